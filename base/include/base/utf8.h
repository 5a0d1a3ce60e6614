// UTF-8 decoding and the character classes that quoting and trimming need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lorvane::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t size;    // bytes consumed: 1 for an invalid byte, 0 only at the end
};

// Decodes the first character of `s`. An invalid or truncated sequence,
// an overlong form or a surrogate yields {kRuneError, 1}.
Decoded DecodeRune(std::string_view s) noexcept;

// Writes the UTF-8 form of `r` (kRuneError for surrogates and values past
// U+10FFFF), one to four bytes, at `p` and returns the end. Inline: text
// decoders call it for every character.
inline char* EncodeRune(char* p, char32_t r) noexcept {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    *p++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *p++ = static_cast<char>(0xC0 | (r >> 6));
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (r >> 12));
    *p++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (r >> 18));
    *p++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return p;
}

// Appends the UTF-8 form of `r` (kRuneError for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

bool Valid(std::string_view s) noexcept;

// Unicode White_Space property.
bool IsSpace(char32_t r) noexcept;
// Printable: letters, marks, numbers, punctuation, symbols (general
// categories L, M, N, P, S of the Unicode Character Database this was built
// with) and the ASCII space. Other spaces, controls, format characters,
// surrogates, private use, noncharacters and unassigned code points are not.
bool IsPrint(char32_t r) noexcept;

// Removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s) noexcept;

// Equal when ASCII letters are compared without regard to case; every
// other byte must match exactly ("rest" and "REST", not "ß" and "SS").
bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept;

}  // namespace lorvane::utf8
