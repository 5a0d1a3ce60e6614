#include "base/utf8.h"

#include <gtest/gtest.h>

namespace lorvane::utf8 {
namespace {

TEST(Utf8Test, DecodeRejectsBadSequences) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\x80", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},  // surrogate
      {"\xE2\x82", kRuneError, 1},      // truncated
      {"\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    auto d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
}

TEST(Utf8Test, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\xC2\xA0"
                      "a b\xE3\x80\x80\n"),
            "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xFF "), "\xFF");
}

TEST(Utf8Test, EqualFoldASCIIIgnoresTheCaseOfASCIILettersOnly) {
  EXPECT_TRUE(EqualFoldASCII("Rest", "rEST"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_TRUE(EqualFoldASCII("a_1@", "A_1@"));
  EXPECT_FALSE(EqualFoldASCII("rest ", "rest"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // 0x40 and 0x60 are no letters
  EXPECT_FALSE(EqualFoldASCII("\xC3\xA9", "\xC3\x89"));  // é and É: not ASCII
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space, as the Unicode Character Database assigns them.
TEST(Utf8Test, IsPrintFollowsTheCharacterDatabase) {
  struct Case {
    char32_t r;
    bool want;
  } cases[] = {
      {' ', true},     {'a', true},      {'~', true},       {0x7F, false},     {0x85, false},
      {0xA0, false},   {0xA1, true},     {0xAD, false},     {0x0377, true},    {0x0378, false},
      {0x0379, false}, {0x037A, true},   {0x0600, false},   {0x0610, true},    {0x200B, false},
      {0x2028, false}, {0x3000, false},  {0x3400, true},    {0x4DBF, true},    {0xD800, false},
      {0xE000, false}, {0xFDD0, false},  {0xFFFD, true},    {0xFFFE, false},   {0x1D455, false},
      {0x1D456, true}, {0x1F600, true},  {0x20000, true},   {0x2A6DF, true},   {0xE0001, false},
      {0xE0100, true}, {0xF0000, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
}

}  // namespace
}  // namespace lorvane::utf8
