// iris:// URLs as connection strings:
//   iris://user:password@host:port/namespace?max_rows=500&query_timeout=30
// ParseURL turns one into connection-info text for parseOpts. Pure; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvex::driver {

// The connection-info text of an iris:// URL: pairs key='value' (values
// escaped for parseOpts, empty ones left out) sorted by their bytes and
// joined by single spaces. The namespace is upper-cased. Errors never
// repeat any part of the user information (user name or password).
lorvane::Result<std::string> ParseURL(std::string_view url);

// Full Unicode simple upper-casing of UTF-8 text (each character mapped on
// its own; invalid bytes become U+FFFD). Uses the C library's UTF-8 case
// tables; ASCII and Latin-1 are mapped even where those are missing.
std::string UpperUnicode(std::string_view s);

}  // namespace quorvex::driver
