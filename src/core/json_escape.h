// The escaper behind json::AppendString, for writers that fill a buffer of
// their own and cannot afford a call per text (the staging stream):
//
//   char* p = Reserve(2 + json::EscapedRoom(std::min(s.size(), json::kEscapeChunkBytes)));
//   *p++ = '"';
//   for (size_t i = 0;;) {
//     p = json::EscapeChunk<json::Escaping::kHtmlSafe>(s, i, std::min(s.size(), i + json::kEscapeChunkBytes), p);
//     if (i >= s.size()) break;
//     p = Reserve(1 + json::EscapedRoom(...));   // for the next chunk
//   }
//   *p++ = '"';
//
// Pure functions, inlined: they run for every text value, most of them short.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/utf8.h"
#include "base/word_load.h"
#include "core/json.h"

namespace lorvane::json {

// Input bytes to escape per reservation: bounds the worst case (6 output
// bytes per input byte) for very long texts.
inline constexpr size_t kEscapeChunkBytes = 4096;

namespace internal {

// Bytes that cannot be copied straight into a JSON string are looked for
// sixteen bytes at a time in the compilers' portable vector type (SSE2 on
// x86-64, NEON on ARM), so plain ASCII text goes in blocks.
using Block = signed char __attribute__((vector_size(16)));
inline constexpr size_t kBlock = sizeof(Block);
inline constexpr char kLowerHex[] = "0123456789abcdef";

// Copies the n bytes at src (n <= kBlock) to p in whole loads and stores,
// writing kBlock bytes (p has room for them). Returns how many of the n lead
// without a byte that needs care: controls, the quote and backslash, every
// non-ASCII byte (checked for valid UTF-8, and for U+2028/U+2029 when
// HTML-safe), and < > & when HTML-safe. n when none does.
template <Escaping E>
inline size_t CopyClean(const char* src, size_t n, char* p) {
  Block b;
  if (n == kBlock) {
    std::memcpy(&b, src, kBlock);
  } else {
    // Zeros past the text; they read as controls, hence the min below.
    const uint64_t lo = n >= 8 ? word::Load8(src) : word::LoadShort(src, n);
    const uint64_t hi = n > 8 ? word::LoadShort(src + 8, n - 8) : 0;
    std::memcpy(&b, &lo, 8);
    std::memcpy(reinterpret_cast<char*>(&b) + 8, &hi, 8);
  }
  std::memcpy(p, &b, kBlock);
  // Signed bytes: "below 0x20" takes the controls and every byte >= 0x80.
  Block care = (b < 0x20) | (b == '"') | (b == '\\');
  if constexpr (E == Escaping::kHtmlSafe) care |= (b == '<') | (b == '>') | (b == '&');
  uint64_t lo, hi;  // 0xFF for each byte that needs care
  std::memcpy(&lo, &care, 8);
  std::memcpy(&hi, reinterpret_cast<const char*>(&care) + 8, 8);
  const size_t first = lo != 0   ? static_cast<size_t>(std::countr_zero(lo) >> 3)
                       : hi != 0 ? 8 + static_cast<size_t>(std::countr_zero(hi) >> 3)
                                 : kBlock;
  return std::min(first, n);
}

inline char* PutUnicodeEscape(char* p, unsigned code) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kLowerHex[(code >> 12) & 0xF];
  p[3] = kLowerHex[(code >> 8) & 0xF];
  p[4] = kLowerHex[(code >> 4) & 0xF];
  p[5] = kLowerHex[code & 0xF];
  return p + 6;
}

}  // namespace internal

// Room EscapeChunk needs for n input bytes: 6 per byte, plus the whole
// block it may store past its result.
constexpr size_t EscapedRoom(size_t n) { return 6 * n + internal::kBlock; }

// Escapes s[i..end) (and at most 3 bytes past `end` to finish a UTF-8
// sequence) into `p`, which has EscapedRoom(end - i) bytes. Returns the new
// write position; `i` is advanced past what was consumed. No quotes.
template <Escaping E>
[[gnu::always_inline]] inline char* EscapeChunk(std::string_view s, size_t& i, size_t end, char* p) {
  using internal::PutUnicodeEscape;
  const char* src = s.data();
  while (i < end) {
    const size_t n = std::min(end - i, internal::kBlock);
    const size_t clean = internal::CopyClean<E>(src + i, n, p);
    p += clean;
    i += clean;
    if (clean == n) continue;
    const auto c = static_cast<unsigned char>(src[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          p[0] = '\\', p[1] = '"', p += 2;
          break;
        case '\\':
          p[0] = '\\', p[1] = '\\', p += 2;
          break;
        case '\n':
          p[0] = '\\', p[1] = 'n', p += 2;
          break;
        case '\r':
          p[0] = '\\', p[1] = 'r', p += 2;
          break;
        case '\t':
          p[0] = '\\', p[1] = 't', p += 2;
          break;
        case '\b':
          p[0] = '\\', p[1] = 'b', p += 2;
          break;
        case '\f':
          p[0] = '\\', p[1] = 'f', p += 2;
          break;
        default:
          p = PutUnicodeEscape(p, c);
          break;  // other controls, and < > & when HTML-safe
      }
      ++i;
      continue;
    }
    // A two-byte sequence (the accented letters of most languages) is
    // valid as soon as its lead is C2..DF and a continuation byte follows.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(src[i + 1]) & 0xC0) == 0x80) {
      p[0] = src[i], p[1] = src[i + 1], p += 2;
      i += 2;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kRuneError && d.size == 1) {
      if constexpr (E == Escaping::kHtmlSafe) {
        p = PutUnicodeEscape(p, 0xFFFD);
      } else {
        p[0] = '\xEF', p[1] = '\xBF', p[2] = '\xBD', p += 3;
      }
    } else if (E == Escaping::kHtmlSafe && (d.rune == 0x2028 || d.rune == 0x2029)) {
      p = PutUnicodeEscape(p, static_cast<unsigned>(d.rune));
    } else {
      for (size_t k = 0; k < d.size; ++k) p[k] = src[i + k];
      p += d.size;
    }
    i += d.size;
  }
  return p;
}

}  // namespace lorvane::json
