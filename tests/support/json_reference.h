// JSON string rules written out one character at a time, the plain way, for
// checking the block-wise writers (json::AppendString, the staging stream)
// against at every length and position.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "core/json.h"

namespace lorvane::testing {

inline std::string ReferenceJSONString(std::string_view s, json::Escaping escaping) {
  const bool html_safe = escaping == json::Escaping::kHtmlSafe;
  std::string out = "\"";
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    const char32_t r = d.rune;
    char hex[8];
    if (d.size == 1 && r == utf8::kRuneError) {
      out += html_safe ? "\\ufffd" : "\xEF\xBF\xBD";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n' || r == '\r' || r == '\t' || r == '\b' || r == '\f') {
      out += '\\';
      out += r == '\n' ? 'n' : r == '\r' ? 'r' : r == '\t' ? 't' : r == '\b' ? 'b' : 'f';
    } else if (r < 0x20 || (html_safe && (r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029))) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(r));
      out += hex;
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out + "\"";
}

}  // namespace lorvane::testing
