// Any byte string is written, by either rule set, as a JSON string that
// reads back as the input with each invalid UTF-8 byte replaced by U+FFFD
// and holds no raw control characters; HTML-safe output also holds no <, >,
// &, U+2028 or U+2029.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "core/json.h"

namespace {

using lorvane::json::Escaping;

void Check(std::string_view in, const std::string& want, Escaping escaping) {
  std::string encoded;
  lorvane::json::AppendString(encoded, in, escaping);
  const bool html_safe = escaping == Escaping::kHtmlSafe;
  for (unsigned char c : encoded)
    if (c < 0x20 || (html_safe && (c == '<' || c == '>' || c == '&'))) std::abort();
  if (html_safe && (encoded.find("\xE2\x80\xA8") != std::string::npos ||
                    encoded.find("\xE2\x80\xA9") != std::string::npos))
    std::abort();
  simdjson::dom::parser parser;
  std::string_view got;
  if (parser.parse(encoded).get_string().get(got) != simdjson::SUCCESS || got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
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
  Check(in, want, Escaping::kPlain);
  Check(in, want, Escaping::kHtmlSafe);
  return 0;
}
