/*
 * Tests of Error: the empty value, wrapping with %w and Join (both keep causes findable by Is and
 * As), the Sprintf verbs, Quote's escaping of control and non-printable code points, and
 * ErrnoText's lower-cased system messages.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/errno_text.h"

namespace lorvane {
namespace {

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, DefaultIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
}

TEST(ErrorTest, WrapKeepsCauseAndText) {
  Error sql = Error::WithDetail("Error Code: -30, Message: no table", std::make_shared<CodeDetail>(-30));
  Error q = Errorf("query table %s failed: %w", {"Sales.A", sql});
  Error up = Errorf("failed to upload staging data to GCS: %w", {q});
  EXPECT_EQ(up.message(),
            "failed to upload staging data to GCS: query table Sales.A failed: Error Code: -30, "
            "Message: no table");
  // Is and As search the whole chain of %w causes, so the outermost error still finds the detail
  // attached two levels down.
  EXPECT_TRUE(up.Is(sql));
  EXPECT_EQ(up.cause(), q);
  ASSERT_NE(up.As<CodeDetail>(), nullptr);
  EXPECT_EQ(up.As<CodeDetail>()->code, -30);
  EXPECT_FALSE(up.Is(kCanceled));
}

TEST(ErrorTest, JoinKeepsBothParts) {
  Error a = Error::New("could not begin transaction");
  Error b = Error::New("multiple transactions");
  Error j = Error::Join(a, b);
  EXPECT_EQ(j.message(), "could not begin transaction\nmultiple transactions");
  EXPECT_TRUE(j.Is(a));
  EXPECT_TRUE(j.Is(b));
  // Joining with an empty Error yields the other error unchanged.
  EXPECT_EQ(Error::Join(Error(), b), b);
}

TEST(ErrorTest, SprintfVerbs) {
  // Each case pairs Sprintf's output with the expected text; a verb without an argument prints
  // %!s(MISSING) instead of failing, and %% gives a literal percent sign.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d rows", {int64_t{-7}}), "-7 rows"},
      {Sprintf("%q", {"a\"b\\c\n"}), R"("a\"b\\c\n")"},
      {Sprintf("%q", {std::string("\x01\xff")}), R"("\x01\xff")"},
      {Sprintf("100%% %s", {"done"}), "100% done"},
      {Sprintf("%s %s", {"one"}), "one %!s(MISSING)"},
      {Sprintf("%v", {true}), "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorTest, QuoteNonPrintable) {
  EXPECT_EQ(Quote("\xE2\x80\xA8"), R"("\u2028")");
  EXPECT_EQ(Quote("\xCD\xB8\xF3\xA0\x80\x81"), R"("\u0378\U000e0001")");  // unassigned, format
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // A NUL byte inside a string_view is escaped as \x00 rather than ending the string.
  EXPECT_EQ(Quote(std::string_view("\0", 1)), R"("\x00")");
}

TEST(ErrorTest, ErrnoTextStartsLowerButKeepsAcronyms) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  // The text for EDOTDOT keeps its leading acronym in upper case while the others start lower
  // case.
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

}  // namespace
}  // namespace lorvane
