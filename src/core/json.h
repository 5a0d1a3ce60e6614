// Writing JSON text. Always valid JSON, whatever the input bytes:
//
//   std::string out = "{\"table\":";
//   json::AppendString(out, name);   // "Sales.A"
//
// One string writer with two rule sets (Escaping below): plain for documents
// people and log collectors read, HTML-safe for what the staging stream and
// the database and BigQuery requests carry. Writers that fill their own
// buffer, such as the staging stream's, use core/json_escape.h. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane::json {

// Which characters a string literal escapes. Both escape \" \\ \b \f \n \r \t
// and write \u00XX for the other controls.
enum class Escaping {
  // Everything else as it is, and U+FFFD for each byte that is not part of
  // valid UTF-8: JSON log lines, the run report, Google request bodies.
  kPlain,
  // Also \u003c \u003e \u0026 for < > &, \u2028 \u2029 (they end lines in
  // JavaScript), and \ufffd for each invalid byte: the staging stream, the
  // REST query body and the load schema, whose bytes are fixed.
  kHtmlSafe,
};

// Appends `s` as a JSON string literal by the rules of `escaping`.
void AppendString(std::string& out, std::string_view s, Escaping escaping = Escaping::kPlain);

void AppendInt(std::string& out, int64_t v);
// The shortest text that reads back as `v`; null for NaN and infinities,
// which JSON cannot hold.
void AppendDouble(std::string& out, double v);

}  // namespace lorvane::json
