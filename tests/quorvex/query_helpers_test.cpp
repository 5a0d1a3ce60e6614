// Pure helpers of the protocol layer: credential scrambling, placeholder
// rewriting, update routing, date-time forms and the SQL error value.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "connection/mod.h"
#include "connection/odbc_time.h"
#include "connection/socket.h"
#include "connection/sql.h"
#include "connection/user_posix.h"
#include "quorvex/sql_error.h"
#include "utc_seconds.h"

namespace quorvex {
namespace {

// The second form of the scrambling formula, as an independent oracle.
std::string EncodeOracle(std::string_view in) {
  // Each input byte is XORed with 0xA7, its distance from the end (n-i-1) is added modulo 256, the
  // result is rotated right by 3 bits within the byte, and it is written at the mirrored position,
  // so the output comes out reversed.
  size_t n = in.size();
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    unsigned v = (n - i - 1 + (static_cast<uint8_t>(in[i]) ^ 0xA7u)) & 0xFF;
    out[n - 1 - i] = static_cast<char>(((v >> 3) | (v << 5)) & 0xFF);
  }
  return out;
}

TEST(EncodeTest, MatchesBothFormsOfTheFormula) {
  EXPECT_EQ(encode(""), "");
  // Worked example: 'a' is 0x61; XOR 0xA7 gives 0xC6; adding distance 0 leaves 0xC6; rotating
  // right by 3 gives 0x18 | 0xC0 = 0xD8.
  EXPECT_EQ(encode("a"), "\xD8");
  // The inputs include non-ASCII UTF-8, a NUL and a 0xFF byte, and one input longer than 32 bytes.
  for (std::string_view s : std::initializer_list<std::string_view>{
           "a", "_SYSTEM", "SYS", "pässwörd", std::string_view("\0\xff", 2),
           "a-long-password-of-more-than-thirty-two-bytes!"})
    EXPECT_EQ(encode(s), EncodeOracle(s)) << s;
}

TEST(EncodeTest, LastByteDependsOnlyOnFirstInputByteAndLength) {
  // The last output byte comes from input byte 0 at distance n-1, so only the first byte and the
  // length change it.
  EXPECT_EQ(encode("xabc").back(), encode("xzzz").back());
  EXPECT_NE(encode("xabc").back(), encode("yabc").back());
  EXPECT_NE(encode("xabc").back(), encode("xabcd").back());
}

TEST(SystemUserTest, FallsBackToUserThenToClientWord) {
  // The test runs in a forked child because setuid cannot be undone. Each failed step exits with
  // its own code, 10 to 13, which the parent's exit-status check reports.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
  // In a child: become a uid with no password entry, then try with and without $USER.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setuid(54321) != 0) _exit(10);
    setenv("USER", "envuser", 1);
    if (systemUser() != "envuser") _exit(11);
    setenv("USER", "", 1);
    // With USER set but empty, the name falls back to kClientType, and userCurrent also fails for
    // this uid.
    if (systemUser() != kClientType || userCurrent().ok()) _exit(12);
    unsetenv("USER");
    if (systemUser() != kClientType) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SystemUserTest, NamesTheCurrentUser) {
  // root's entry exists on every system this runs on; others at least get a name.
  EXPECT_FALSE(systemUser().empty());
  if (geteuid() == 0) {
    EXPECT_EQ(systemUser(), "root");
  }
}

// FormatQuery replaces each ? with " :%qpar(n) " while arguments remain, even inside quotes. The
// count is the number replaced, but at least 1 once any argument is given, as the SELECT 1 case
// with two arguments shows.
TEST(FormatQueryTest, Cases) {
  struct Case {
    std::string_view sql;
    size_t args;
    std::string_view text;
    int count;
  } cases[] = {
      {"SELECT 1", 0, "SELECT 1", 0},
      {"SELECT ?", 0, "SELECT ?", 0},
      {"A = ? AND B = ?", 2, "A =  :%qpar(1)  AND B =  :%qpar(2) ", 2},
      {"A = ? AND B = ?", 1, "A =  :%qpar(1)  AND B = ?", 1},
      {"A = ?", 3, "A =  :%qpar(1) ", 1},
      {"SELECT 1", 2, "SELECT 1", 1},              // no "?" at all still counts one
      {"'?'?", 2, "' :%qpar(1) ' :%qpar(2) ", 2},  // quoted ones count too
  };
  for (const auto& c : cases) {
    std::vector<Value> args(c.args, Value::Int64(1));
    auto got = FormatQuery(c.sql, args);
    EXPECT_EQ(got.text, c.text) << c.sql;
    EXPECT_EQ(got.count, c.count) << c.sql;
  }
}

// isUpdateQuery trims leading white space, including U+3000, upper-cases the text and tests a
// keyword prefix. So UPDATEX matches, and a statement opening with WITH does not.
TEST(IsUpdateQueryTest, Cases) {
  struct Case {
    std::string_view sql;
    bool update;
  } cases[] = {
      {"SELECT * FROM T", false},
      {"  \t\n insert into T values (1)", true},
      {"TrUnCaTe TABLE T", true},
      {"WITH x AS (SELECT 1) INSERT INTO T SELECT * FROM x", false},
      {"UPDATEX", true},              // plain prefix, no word boundary
      {"\u3000delete from t", true},  // Unicode white space is trimmed
      {"\u0131nsert into t", true},   // dotless i upper-cases to I
      {"merge", true},
      {"replace into t", true},
      {"", false},
      {"CALL p()", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUpdateQuery(c.sql), c.update) << c.sql;
}

TEST(ParseTimestampTest, AcceptsAndRejects) {
  struct Case {
    std::string_view text;
    bool ok;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"2024-02-29 7:05:09.5", true, testing::UTCSeconds(2024, 2, 29, 7, 5, 9), 500000000},
      {"2024-03-05 07:08:09", true, testing::UTCSeconds(2024, 3, 5, 7, 8, 9), 0},
      {"2024-03-05 07:08:09,123456789999", true, testing::UTCSeconds(2024, 3, 5, 7, 8, 9), 123456789},
      {"1969-12-31 23:59:59.000000001", true, -1, 1},
      {"9999-12-31 23:59:59", true, testing::UTCSeconds(9999, 12, 31, 23, 59, 59), 0},
      {"0001-01-01 00:00:00", true, -62135596800, 0},
      {"2024-02-30 07:05:09", false, 0, 0},  // 30 February
      {"2023-02-29 07:05:09", false, 0, 0},  // not a leap year
      {"2024-13-01 00:00:00", false, 0, 0},
      {"2024-00-01 00:00:00", false, 0, 0},
      {"2024-01-01 24:00:00", false, 0, 0},
      {"2024-01-01 00:60:00", false, 0, 0},
      {"2024-01-01 00:00:60", false, 0, 0},
      {"2024-01-01 123:00:00", false, 0, 0},
      {"2024-01-01 00:00:00.", false, 0, 0},
      {"2024-01-01 00:00:00 ", false, 0, 0},
      {"2024-01-01T00:00:00", false, 0, 0},
      {"24-01-01 00:00:00", false, 0, 0},
      {"", false, 0, 0},
      // Every field read at its fixed place, digits only.
      {"0000-01-01 00:00:00", true, -62167219200, 0},
      {"2024-0a-01 00:00:00", false, 0, 0},
      {"2024-01-0+ 00:00:00", false, 0, 0},
      {"2024-01-01 0+:00:00", false, 0, 0},
      {"2024-01-01 -1:00:00", false, 0, 0},
      {"2024-01-01 00:0 :00", false, 0, 0},
      {"2024-01-01 00:00:0", false, 0, 0},
      {"2024-01-01 0:00:00.x", false, 0, 0},
      {"2024/01-01 00:00:00", false, 0, 0},
      {"2024-01-01 00:00:00.12345678", true, testing::UTCSeconds(2024, 1, 1, 0, 0, 0), 123456780},
  };
  for (const auto& c : cases) {
    auto got = ParseTimestamp(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(*got, (Timestamp{c.seconds, c.nanos})) << c.text;
    }
  }
}

TEST(ParseTimestampTest, NineDigitFormRequiresExactlyNineDigits) {
  // With the second argument true, the fraction must be present and have exactly nine digits.
  EXPECT_TRUE(ParseTimestamp("2024-03-05 07:08:09.123456789", true));
  EXPECT_TRUE(ParseTimestamp("2024-03-05 07:08:09,000000000", true));
  EXPECT_FALSE(ParseTimestamp("2024-03-05 07:08:09.12345678", true));
  EXPECT_FALSE(ParseTimestamp("2024-03-05 07:08:09.1234567890", true));
  EXPECT_FALSE(ParseTimestamp("2024-03-05 07:08:09", true));
}

TEST(PackedMicrosTest, Cases) {
  // With bit 60 set, the low bits read as microseconds from 1970: 1500001 gives 1 s and 500001000
  // ns. -1 floors to second -1 with 999999000 ns.
  const int64_t bit60 = int64_t{1} << 60;
  EXPECT_EQ(FromPackedMicros(bit60 + 1000000), (Timestamp{1, 0}));
  EXPECT_EQ(FromPackedMicros(bit60 + 1500001), (Timestamp{1, 500001000}));
  EXPECT_EQ(FromPackedMicros(-1), (Timestamp{-1, 999999000}));  // before 1970
  // Zero sets bits 61 and 62: far in the future, but representable.
  EXPECT_EQ(FromPackedMicros(0), (Timestamp{(int64_t{3} << 61) / 1000000,
                                            static_cast<int32_t>(((int64_t{3} << 61) % 1000000) * 1000)}));
}

TEST(FormatTimestampTest, NineFractionDigitsInUtc) {
  // The fraction always has nine digits, so 5 ns prints as .000000005.
  EXPECT_EQ(FormatTimestamp({testing::UTCSeconds(2024, 3, 5, 7, 8, 9), 5}), "2024-03-05 07:08:09.000000005");
  EXPECT_EQ(FormatTimestamp({-1, 0}), "1969-12-31 23:59:59.000000000");
}

// An IPv6 host must be bracketed, and the brackets are removed. An empty host is allowed, while a
// missing port, an unbracketed IPv6 host or an unclosed bracket fails.
TEST(SplitHostPortTest, Cases) {
  struct Case {
    std::string_view address, host, port;
    bool ok;
  } cases[] = {
      {"db1:1972", "db1", "1972", true}, {"[fe80::1]:1972", "fe80::1", "1972", true},
      {":1972", "", "1972", true},       {"db1", "", "", false},
      {"fe80::1:1972", "", "", false},   {"[fe80::1:1972", "", "", false},
  };
  for (const auto& c : cases) {
    std::string host, port;
    lorvane::Error err = SplitHostPort(c.address, host, port);
    EXPECT_EQ(!err, c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

TEST(SQLErrorTest, TextAndDetailSurviveWrapping) {
  auto err = NewSQLError(-30, "Table 'X' not found");
  EXPECT_EQ(err.message(), "Error Code: -30, Message: Table 'X' not found");
  // The %w verb wraps err, so As<SQLError> still finds it and its fields beneath the added text.
  auto wrapped = lorvane::Errorf("query table %s failed: %w", {"X", err});
  const auto* sql = wrapped.As<SQLError>();
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->SQLCode, -30);
  EXPECT_EQ(sql->Message, "Table 'X' not found");
}

}  // namespace
}  // namespace quorvex
