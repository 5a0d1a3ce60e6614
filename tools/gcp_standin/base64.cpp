/*
 * Encodes and decodes base64 under the options base64.h declares. Encoding maps each three bytes
 * to four digits and pads by alphabet. Decoding folds six bits per character into bytes and emits
 * one byte each time eight bits gather, with strict or lenient rules for alphabet and "=".
 */
#include "base64.h"

#include <cstdint>

namespace lorvane::testing {

std::string EncodeBase64(std::string_view in, Base64Alphabet alphabet) {
  const bool url = alphabet == Base64Alphabet::kUrl;
  const char* digits = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                           : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) -> uint32_t { return static_cast<unsigned char>(in[k]); };
  // Each group of three bytes forms 24 bits, written as four six-bit digits starting from the
  // highest.
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(digits[(v >> s) & 63]);
  }
  // One or two bytes remain; they give two or three digits. So a 5-byte input encodes as 4 + 3
  // digits, plus one "=" in the standard alphabet.
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out.push_back(digits[(v >> 18) & 63]);
    out.push_back(digits[(v >> 12) & 63]);
    if (rest == 2) out.push_back(digits[(v >> 6) & 63]);
    if (!url) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view in, Base64Decoding decoding) {
  const bool strict = decoding == Base64Decoding::kStrict;
  if (strict && in.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || (!strict && c == '-'))
      v = 62;
    else if (c == '/' || (!strict && c == '_'))
      v = 63;
    else if (c == '=' && !strict)
      break;
    else if (c == '=' && i + 2 >= in.size()) {
      ++pad;
      continue;
    } else
      return std::nullopt;
    if (pad) return std::nullopt;  // data after padding
    // Bits shifted off the top of acc are never read, because each byte taken comes from its
    // lowest bits + 8.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace lorvane::testing
