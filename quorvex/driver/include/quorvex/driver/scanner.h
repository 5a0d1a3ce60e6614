// Connection-info text ("host=db1 port=1972 user='O\'Brien'") and the
// option map it fills. Pure functions and a cursor over one text; safe from
// any thread on their own data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvex::driver {

// Connection options: key -> value. Ordered, so the connection-info text
// built from a URL and dumps in tests are stable.
// The driver's own lower-case type names are the design's (values, scanner, conn).
using values = std::map<std::string, std::string, std::less<>>;  // NOLINT(readability-identifier-naming)

// A cursor over the Unicode code points of a text (a byte that does not
// begin a valid UTF-8 sequence reads as U+FFFD).
class scanner {  // NOLINT(readability-identifier-naming): the design's name
 public:
  explicit scanner(std::string_view text);

  // The next code point, consumed; nullopt at the end.
  std::optional<char32_t> Next();
  // The next code point that is not white space, consumed; nullopt at the end.
  std::optional<char32_t> SkipSpaces();
  // The next code point without consuming it; nullopt at the end.
  std::optional<char32_t> Peek() const;
  // Whether `wanted` comes, among the code points not yet read, before the
  // first `stop` (or the end).
  bool Ahead(char32_t wanted, char32_t stop) const;

 private:
  std::vector<char32_t> runes_;
  size_t pos_ = 0;
};

// Parses key=value pairs separated by white space into `o` (a later value
// replaces an earlier one). Values may be 'quoted' (backslash escapes the
// next code point) or plain (backslash escapes the next code point, white
// space included).
[[nodiscard]] lorvane::Error parseOpts(std::string_view text, values& o);

// An ASCII letter lower-cased, an ASCII digit unchanged, anything else
// dropped (nullopt).
std::optional<char32_t> alnumLowerASCII(char32_t r);

// An integer option: leading white space other than line breaks skipped, an
// optional sign, then a run of digits that must fit a signed 64-bit
// integer; whatever follows the run is ignored ("100abc" is 100).
// nullopt when there is no such number.
std::optional<int64_t> ReadIntOption(std::string_view text);

}  // namespace quorvex::driver
