// Any byte string is written as a JSON string that reads back as the input
// with each invalid UTF-8 byte replaced by U+FFFD, and that holds no raw
// control characters, <, >, &, U+2028 or U+2029.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "db/staging_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string encoded;
  lorvane::db::AppendJSONString(encoded, in);
  for (unsigned char c : encoded)
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  if (encoded.find("\xE2\x80\xA8") != std::string::npos || encoded.find("\xE2\x80\xA9") != std::string::npos)
    std::abort();

  std::string want;
  for (std::string_view rest = in; !rest.empty();) {
    const auto d = lorvane::utf8::DecodeRune(rest);
    if (d.rune == lorvane::utf8::kRuneError && d.size == 1) {
      want += "\xEF\xBF\xBD";
    } else {
      want.append(rest.data(), d.size);
    }
    rest.remove_prefix(d.size);
  }
  simdjson::dom::parser parser;
  std::string_view got;
  if (parser.parse(encoded).get_string().get(got) != simdjson::SUCCESS || got != want) std::abort();
  return 0;
}
