#include "quorvex/driver/scanner.h"

#include <charconv>

#include "base/utf8.h"

namespace quorvex::driver {

using lorvane::Error;
using lorvane::Errorf;

scanner::scanner(std::string_view text) {
  runes_.reserve(text.size());
  while (!text.empty()) {
    lorvane::utf8::Decoded d = lorvane::utf8::DecodeRune(text);
    runes_.push_back(d.rune);
    text.remove_prefix(d.size);
  }
}

std::optional<char32_t> scanner::Next() {
  if (pos_ >= runes_.size()) return std::nullopt;
  return runes_[pos_++];
}

std::optional<char32_t> scanner::SkipSpaces() {
  for (;;) {
    std::optional<char32_t> r = Next();
    if (!r || !lorvane::utf8::IsSpace(*r)) return r;
  }
}

std::optional<char32_t> scanner::Peek() const {
  if (pos_ >= runes_.size()) return std::nullopt;
  return runes_[pos_];
}

bool scanner::Ahead(char32_t wanted, char32_t stop) const {
  for (size_t i = pos_; i < runes_.size() && runes_[i] != stop; ++i)
    if (runes_[i] == wanted) return true;
  return false;
}

namespace {

constexpr std::string_view kRedacted = "xxxxx";

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         lorvane::utf8::EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

// The key a missing "=" error shows. A connection string that is a URL the
// driver does not take ("Iris://", "u:pw@host/USER", "//u:pw@host") lands
// here as one long key holding the user information, or, when the password
// holds a space, as the head of it with the "@" still ahead; a
// word after a user name or password that holds a space is a piece of it.
// None of that is ever shown.
std::string ShownKey(std::string key, bool at_ahead, std::string_view previous_key) {
  if (at_ahead || EndsWithFold(previous_key, "password") || EndsWithFold(previous_key, "user"))
    return std::string(kRedacted);
  const size_t at = key.rfind('@');
  if (at == std::string::npos) return key;
  // A scheme ("Iris://") may stay; anything before an earlier ":" or "@"
  // may be user information itself.
  const size_t authority = key.find("://");
  const bool scheme = authority != std::string::npos && authority < at && key.find_first_of(":@") == authority;
  const size_t start = scheme ? authority + 3 : 0;
  return key.replace(start, at - start, kRedacted);
}

}  // namespace

Error parseOpts(std::string_view text, values& o) {
  scanner s(text);
  std::string key, value;
  // A plain value ends at white space, so a stray word after it may be
  // the rest of that value.
  std::string after_plain_value;
  for (;;) {
    std::optional<char32_t> r = s.SkipSpaces();
    if (!r) return {};

    key.clear();
    while (r && *r != '=' && !lorvane::utf8::IsSpace(*r)) {
      lorvane::utf8::AppendRune(key, *r);
      r = s.Next();
    }
    if (r && *r != '=') r = s.SkipSpaces();  // white space before the "="
    if (!r || *r != '=')
      return Errorf("missing \"=\" after %q in connection info string\"",
                    {ShownKey(key, (r && *r == '@') || s.Ahead('@', '='), after_plain_value)});

    r = s.SkipSpaces();
    if (!r) {
      o[key] = "";
      return {};
    }

    value.clear();
    after_plain_value.clear();
    if (*r == '\'') {
      for (;;) {
        r = s.Next();
        if (!r) return Error::New("unterminated quoted string literal in connection string");
        if (*r == '\'') break;
        if (*r == '\\') {
          r = s.Next();
          if (!r) return Error::New("unterminated quoted string literal in connection string");
        }
        lorvane::utf8::AppendRune(value, *r);
      }
    } else {
      // The first code point is already read; the value runs to white space.
      while (r && !lorvane::utf8::IsSpace(*r)) {
        if (*r == '\\') {
          r = s.Next();
          if (!r) return Error::New("missing character after backslash");
        }
        lorvane::utf8::AppendRune(value, *r);
        r = s.Next();
      }
      after_plain_value = key;
    }
    o[key] = value;
  }
}

std::optional<char32_t> alnumLowerASCII(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) return r;
  return std::nullopt;
}

std::optional<int64_t> ReadIntOption(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    lorvane::utf8::Decoded d = lorvane::utf8::DecodeRune(text.substr(i));
    if (d.rune == '\n' || d.rune == '\r' || !lorvane::utf8::IsSpace(d.rune)) break;
    i += d.size;
  }
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digits = i;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '_')) ++i;
  std::string_view run = text.substr(digits, i - digits);
  // Underscores join the run but make it no plain decimal number.
  if (run.empty() || run.find('_') != std::string_view::npos) return std::nullopt;
  std::string_view number = text.substr(start, i - start);
  if (number.front() == '+') number.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

}  // namespace quorvex::driver
