// Writing JSON text for documents people and log collectors read (JSON log
// lines, the run report). Always valid JSON, whatever the input bytes:
//
//   std::string out = "{\"table\":";
//   json::AppendString(out, name);   // "Sales.A"
//
// Not the staging stream's writer (db/staging_writer.h), whose byte rules
// are fixed separately and tuned for speed. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane::json {

// Appends `s` as a JSON string literal: \" \\ \b \f \n \r \t, \u00XX for
// other control characters, and U+FFFD for each byte that is not part of
// valid UTF-8, so the result always parses.
void AppendString(std::string& out, std::string_view s);

void AppendInt(std::string& out, int64_t v);
// The shortest text that reads back as `v`; null for NaN and infinities,
// which JSON cannot hold.
void AppendDouble(std::string& out, double v);

}  // namespace lorvane::json
