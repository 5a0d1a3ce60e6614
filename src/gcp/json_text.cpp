/*
 * Builds quoted JSON string literals and parses whole strings as signed 64-bit decimal integers.
 */
#include "gcp/json_text.h"

#include <charconv>

namespace lorvane::gcp {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::optional<int64_t> ParseInt64Text(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty text, trailing characters or overflow give nullopt; from_chars takes no leading '+' or
  // whitespace.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace lorvane::gcp
