/*
 * Decodes and classifies UTF-8. DecodeRune reads one rune and its byte length, returning
 * kRuneError with size 1 for any invalid or truncated sequence so callers can skip one byte and go
 * on; size 0 comes only from empty input. Valid, TrimSpace and Quote rely on that pair to tell bad
 * bytes from a real U+FFFD. IsPrint binary-searches sorted range tables from print_ranges.h, split
 * at U+FFFF.
 */
#include "base/utf8.h"

#include <algorithm>
#include <iterator>

#include "base/print_ranges.h"

namespace lorvane::utf8 {

Decoded DecodeRune(std::string_view s) noexcept {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0, 0xC1 and above 0xF4 fall to the error branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need + 1) return {kRuneError, 1};
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms, e.g. E0 80 80 decodes to 0, below 0x800; UTF-16 surrogates and
  // values past U+10FFFF are rejected too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  char buf[4];
  out.append(buf, static_cast<size_t>(EncodeRune(buf, r) - buf));
}

bool Valid(std::string_view s) noexcept {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

bool IsSpace(char32_t r) noexcept {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// upper_bound finds the first range whose lo exceeds r, so the range just before it is the only
// candidate. With ranges 0x100-0x17F and 0x200-0x24F, r = 0x180 lands after the first range's end
// and is not printable.
bool IsPrint(char32_t r) noexcept {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The last range starting at or below r decides.
  auto inside = [r](const auto& ranges) {
    auto after = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                                  [](char32_t v, const auto& range) { return v < range.lo; });
    return after != std::begin(ranges) && r <= std::prev(after)->hi;
  };
  return r <= 0xFFFF ? inside(internal::kPrint16) : inside(internal::kPrint32);
}

std::string_view TrimSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    // Leading trim stops at the first non-space rune or undecodable byte.
    if (!(d.size > 0 && IsSpace(d.rune) && !(d.rune == kRuneError && d.size == 1))) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Walk back to the start of the last character.
    size_t start = s.size() - 1;
    // Backs up over at most three continuation bytes; if the rune decoded there does not end
    // exactly at the string's end, as with a stray continuation byte, trimming stops.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto d = DecodeRune(s.substr(start));
    if (d.size != s.size() - start || !IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// Only A to Z fold; bytes from 0x80 up must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace lorvane::utf8
