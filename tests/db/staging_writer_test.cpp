/*
 * Checks that StagingLineWriter turns strings, numbers, byte blobs, times and whole rows into
 * single-line JSON for the staging stream. Each test builds a fresh writer, appends values, then
 * compares line() with the expected text. String output is checked against fixed cases and against
 * ReferenceJSONString under HTML-safe escaping, which json::AppendString must also match. Row
 * tests pass a RowLayout and FieldValue arrays to WriteRow and inspect what RecordingSink
 * received: one write per row, and nothing for a row that fails.
 */
#include "db/staging_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "db/recording_sink.h"
#include "support/json_reference.h"

namespace lorvane::db {
namespace {

using testing::RecordingSink;

// Uses a fresh writer so the line holds only this one quoted string, and copies it into an owned
// string before w is destroyed.
std::string EncodeString(std::string_view s) {
  StagingLineWriter w;
  w.String(s);
  return std::string(w.line());
}

TEST(StagingStringTest, EscapesByTheStreamRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // Each invalid byte on its own: a lone continuation, a truncated
      // sequence, an overlong form, a surrogate, a byte past U+10FFFF.
      {"\x80", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // A real U+FFFD character is valid text and stays as its bytes.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Runs long enough for the 8-byte fast path, with a special byte late.
      {"abcdefghijklmnopqrstuvwxyz0123<", R"("abcdefghijklmnopqrstuvwxyz0123\u003c")"},
      {"abcdefg\xe2\x80\xa8xyz12345678", R"("abcdefg\u2028xyz12345678")"},
  };
  // Streams the raw input on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(EncodeString(c.in), c.out) << "input: " << c.in;
}

// The staging stream's strings follow the HTML-safe rules.
constexpr auto kHtmlSafe = json::Escaping::kHtmlSafe;

// Inserting each special sequence at every offset puts it at every position relative to the
// writer's block boundaries. Lone lead bytes such as "\xc3" and "\xc2" then act as truncated
// sequences at the end, the start or mid-run.
TEST(StagingStringTest, EveryLengthAndPlaceMatchesTheCharacterRules) {
  // Texts of 0 to 40 bytes (whole blocks, partial ones and the short loads
  // below eight bytes) with one special sequence at each place.
  const std::string specials[] = {"\"", "\\", "<", "&", "\n", std::string(1, '\0'), "\x1f", "\x7f",
                                  "\xc3\xa9", "\xc3", "\xdf\xbf", "\xc2", "\xe2\x80\xa8", "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80", "\x80", "\xff"};
  for (size_t len = 0; len <= 40; ++len) {
    const std::string plain(len, 'a');
    // Plain text is checked before any specials so that a broken copy of unescaped runs shows up
    // at its own length.
    ASSERT_EQ(EncodeString(plain), lorvane::testing::ReferenceJSONString(plain, kHtmlSafe)) << len;
    for (const std::string& special : specials) {
      for (size_t at = 0; at <= len; ++at) {
        std::string in = plain;
        in.insert(at, special);
        ASSERT_EQ(EncodeString(in), lorvane::testing::ReferenceJSONString(in, kHtmlSafe)) << len << " " << at;
        std::string appended;
        json::AppendString(appended, in, kHtmlSafe);
        // Appending to an empty string must give exactly the reference text, so the two encoders
        // are held to the same rules.
        ASSERT_EQ(appended, lorvane::testing::ReferenceJSONString(in, kHtmlSafe)) << len << " " << at;
      }
    }
  }
}

// Each pair is 3 bytes, and 3 shares no factor with a power of two. Over 5000 pairs the two-byte
// character therefore starts at every offset modulo any power-of-two chunk size, so some copies
// are split across a boundary.
TEST(StagingStringTest, LongTextCrossesChunksIntact) {
  // Multi-byte characters straddling the internal chunk boundaries.
  std::string in, want = "\"";
  for (int i = 0; i < 5000; ++i) {
    in += "\xc3\xa9<";
    // Each 3-byte input pair becomes 8 output bytes: the two raw bytes of é plus the six-character
    // escape of '<'.
    want += "\xc3\xa9\\u003c";
  }
  want += "\"";
  EXPECT_EQ(EncodeString(in), want);
  std::string appended;
  json::AppendString(appended, in, kHtmlSafe);
  EXPECT_EQ(appended, want);
}

// Magnitudes from 1e-6 up to but not including 1e21 use plain notation; outside that range an
// exponent is used, with an explicit '+' and no zero padding. 9007199254740993.0 is not
// representable and is stored as 2^53, hence the ...992.
TEST(StagingNumberTest, DoublesShortestWithPlainOrExponentNotation) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {123456.75, "123456.75"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e300, "-1.5e+300"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-19.99, "-19.99"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0000001, "1.0000001"},
      {999999999.999999, "999999999.999999"},
      {1e9 + 0.5, "1000000000.5"},
      {5e-7, "5e-7"},
      // Past 2^53 the shortest digits are padded with zeros.
      {1152921504606846976.0, "1152921504606847000"},
      {18446744073709551615.0, "18446744073709552000"},
      {-9.999999999999999e20, "-999999999999999900000"},
  };
  for (const auto& c : cases) {
    StagingLineWriter w;
    // A false result means no error; the digits are then on the line.
    ASSERT_FALSE(w.Double(c.in));
    EXPECT_EQ(w.line(), c.out) << c.out;
  }
}

// Decimal-looking doubles take a shortcut; it must agree with the general
// shortest round-trip algorithm everywhere near it.
TEST(StagingNumberTest, DecimalShortcutMatchesTheGeneralAlgorithm) {
  // The fixed seed makes every run draw the same 200000 values.
  std::mt19937_64 rng(7);
  const double scales[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6, 1e7};
  for (int n = 0; n < 200000; ++n) {
    double v;
    if (n % 2 == 0) {
      // Even iterations divide an integer below 2e12 by a power of ten up to 1e7, giving
      // decimal-looking values with at most seven fractional digits.
      v = static_cast<double>(rng() % 2000000000000ULL) / scales[rng() % std::size(scales)];
    } else {
      // Odd iterations use random bit patterns. Non-finite values are skipped, and fmod brings the
      // rest below 2e9 in magnitude while keeping their sign.
      uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) continue;
      v = std::fmod(v, 2e9);
    }
    if (rng() % 2) v = -v;
    const double a = std::fabs(v);
    // Only the plain-notation range is compared because fixed-format to_chars never uses an
    // exponent; zero is kept.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) continue;
    char want[64];
    // to_chars with a format but no precision writes the shortest digits that round-trip, here in
    // fixed notation, which serves as the expected text.
    const auto r = std::to_chars(want, want + sizeof want, v, std::chars_format::fixed);
    StagingLineWriter w;
    ASSERT_FALSE(w.Double(v));
    ASSERT_EQ(w.line(), std::string_view(want, static_cast<size_t>(r.ptr - want)));
  }
}

// Digits are the shortest that round-trip the float itself, not the double it widens to; 16777217
// rounds to 2^24 as a float.
TEST(StagingNumberTest, FloatsShortestAtSinglePrecision) {
  struct Case {
    float in;
    const char* out;
  } cases[] = {
      {0.1f, "0.1"},  // not 0.10000000149011612
      {-0.0f, "-0"},
      {16777217.0f, "16777216"},
      {3e10f, "30000000000"},  // not 30000001024
      {-1.5e20f, "-150000000000000000000"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-7f, "1e-7"},
      {1e-45f, "1e-45"},
      {1e21f, "1e+21"},
      // 1e-6f lies below 1e-6 as a double, yet at single precision it is
      // the bound itself, so the plain form applies.
      {1e-6f, "0.000001"},
  };
  for (const auto& c : cases) {
    StagingLineWriter w;
    ASSERT_FALSE(w.Float(c.in));
    EXPECT_EQ(w.line(), c.out) << c.out;
  }
}

// One writer accumulates every value on a single line, with Raw placing the separators, which also
// checks the int64 and uint64 extremes.
TEST(StagingNumberTest, IntegersAndBooleans) {
  StagingLineWriter w;
  w.Int(std::numeric_limits<int64_t>::min());
  w.Raw(',');
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Raw(',');
  w.Int(0);
  w.Raw(',');
  w.Bool(true);
  w.Raw(',');
  w.Bool(false);
  w.Raw(',');
  w.Null();
  EXPECT_EQ(w.line(), "-9223372036854775808,18446744073709551615,0,true,false,null");
}

// Output is quoted and padded with '=' to a multiple of four characters; the 0xfb 0xff 0xfe bytes
// produce '/' from the standard alphabet.
TEST(StagingBase64Test, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"f", R"("Zg==")"},
      {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},
      {"foob", R"("Zm9vYg==")"},
      {std::string("\x00\x01\xfb\xff\xfe", 5), R"("AAH7//4=")"},
  };
  for (const auto& c : cases) {
    StagingLineWriter w;
    w.Base64(c.in);
    EXPECT_EQ(w.line(), c.out);
  }
}

// Seconds count from the Unix epoch. Trailing zeros of the nanoseconds are trimmed and the
// fraction is dropped when it is zero. Years are padded to four digits, can be 0000 or negative,
// and grow to five digits past 9999. With -1 and 999999999 the fraction is added to 23:59:59.
TEST(StagingTimeTest, RFC3339InUTCWithTrimmedFraction) {
  struct Case {
    int64_t secs;
    uint32_t nanos;
    const char* out;
  } cases[] = {
      {1709622489, 0, R"("2024-03-05T07:08:09Z")"},
      {1709622489, 500000000, R"("2024-03-05T07:08:09.5Z")"},
      {1709622489, 123456789, R"("2024-03-05T07:08:09.123456789Z")"},
      {1709622489, 1000, R"("2024-03-05T07:08:09.000001Z")"},
      {0, 0, R"("1970-01-01T00:00:00Z")"},
      {-1, 0, R"("1969-12-31T23:59:59Z")"},
      {951782400, 0, R"("2000-02-29T00:00:00Z")"},
      {-62135596800, 0, R"("0001-01-01T00:00:00Z")"},
      {253402300799, 0, R"("9999-12-31T23:59:59Z")"},
      // Years outside 1000-9999 and every length of fraction.
      {-30610224001, 1, R"("0999-12-31T23:59:59.000000001Z")"},
      {-62167219200, 0, R"("0000-01-01T00:00:00Z")"},
      {-62167219201, 0, R"("-0001-12-31T23:59:59Z")"},
      {253402300800, 0, R"("10000-01-01T00:00:00Z")"},
      {-1, 999999999, R"("1969-12-31T23:59:59.999999999Z")"},
      {0, 120000000, R"("1970-01-01T00:00:00.12Z")"},
      {0, 123000000, R"("1970-01-01T00:00:00.123Z")"},
      {0, 123400000, R"("1970-01-01T00:00:00.1234Z")"},
      {0, 123450000, R"("1970-01-01T00:00:00.12345Z")"},
      {0, 100000, R"("1970-01-01T00:00:00.0001Z")"},
      {0, 10, R"("1970-01-01T00:00:00.00000001Z")"},
      {0, 100, R"("1970-01-01T00:00:00.0000001Z")"},
  };
  for (const auto& c : cases) {
    StagingLineWriter w;
    w.Time(c.secs, c.nanos);
    EXPECT_EQ(w.line(), c.out);
  }
}

// A space in a name becomes '_', so "Order Date" and "Order_Date" collide and eight columns give
// seven keys. Keys are sorted by unsigned bytes.
TEST(StagingRowTest, LayoutSortsCleansAndLetsTheRightmostColumnWin) {
  const std::vector<std::string> columns = {"b", "Order Date", "A", "Order_Date", "a", "ab", "é", "Z"};
  RowLayout layout{std::span<const std::string>(columns)};
  ASSERT_EQ(layout.column_count(), 8u);
  std::vector<std::string> keys;
  for (size_t i = 0; i < layout.key_count(); ++i) keys.emplace_back(layout.key(i));
  // Unsigned byte order: upper case first, prefixes first, non-ASCII last.
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "Order_Date", "Z", "a", "ab", "b", "é"}));
  // Key index 1 maps to column 3, so the "left" value in column 1 never reaches the output.
  EXPECT_EQ(layout.column(1), 3u);  // Order_Date comes from the rightmost column

  const FieldValue row[] = {FieldValue::Int(2),        FieldValue::Text("left"), FieldValue::Bool(true),
                            FieldValue::Text("right"), FieldValue::Null(),       FieldValue::Double(0.5),
                            FieldValue::Bytes("\x01"), FieldValue::Float(1.5f)};
  RecordingSink sink;
  StagingLineWriter w;
  ASSERT_FALSE(w.WriteRow(layout, row, sink));
  ASSERT_EQ(sink.writes.size(), 1u);
  // Values follow key order rather than column order: the Float in column 7 lands under "Z", and
  // the Bytes are base64-encoded.
  EXPECT_EQ(sink.writes[0],
            "{\"A\":true,\"Order_Date\":\"right\",\"Z\":1.5,\"a\":null,\"ab\":0.5,\"b\":2,\"\xc3\xa9\":\"AQ=="
            "\"}\n");
}

TEST(StagingRowTest, EachLineIsOneWriteAndAFailedRowWritesNothing) {
  const std::vector<std::string> columns = {"id", "v"};
  RowLayout layout{std::span<const std::string>(columns)};
  RecordingSink sink;
  StagingLineWriter w;
  const std::string long_text(10000, 'x');
  const FieldValue good[] = {FieldValue::Int(1), FieldValue::Text(long_text)};
  ASSERT_FALSE(w.WriteRow(layout, good, sink));
  // NaN and both infinities are rejected with a message that starts "unsupported value: ".
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    const FieldValue row[] = {FieldValue::Int(2), FieldValue::Double(bad)};
    Error err = w.WriteRow(layout, row, sink);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("unsupported value: ", 0), 0u) << err.message();
  }
  const FieldValue nan_float[] = {FieldValue::Int(2), FieldValue::Float(std::nanf(""))};
  EXPECT_EQ(w.WriteRow(layout, nan_float, sink).message(), "unsupported value: NaN");
  const FieldValue next[] = {FieldValue::Int(3), FieldValue::Null()};
  // The writer stays usable after failed rows, and the next row is written normally.
  ASSERT_FALSE(w.WriteRow(layout, next, sink));
  // Only the good row and the row after the failures reach the sink, each as one whole write even
  // with 10000 bytes of text.
  ASSERT_EQ(sink.writes.size(), 2u);
  EXPECT_EQ(sink.writes[0], "{\"id\":1,\"v\":\"" + std::string(10000, 'x') + "\"}\n");
  EXPECT_EQ(sink.writes[1], "{\"id\":3,\"v\":null}\n");
}

TEST(StagingRowTest, NoColumnsGivesEmptyObjectsAndSinkErrorsPassThrough) {
  RowLayout layout{std::span<const std::string>()};
  // With fail_at set to 1, the first write succeeds and the second returns sink.failure, as the
  // checks below show.
  RecordingSink sink(/*fail_at=*/1);
  StagingLineWriter w;
  ASSERT_FALSE(w.WriteRow(layout, {}, sink));
  // The sink's error is returned as is, and All() holds only the first line.
  EXPECT_EQ(w.WriteRow(layout, {}, sink), sink.failure);
  EXPECT_EQ(sink.All(), "{}\n");
}

// Keys go through the same HTML-safe escaping as string values.
TEST(StagingRowTest, KeysAreEscapedLikeStrings) {
  const std::vector<std::string> columns = {"a<b", "q\""};
  RowLayout layout{std::span<const std::string>(columns)};
  RecordingSink sink;
  StagingLineWriter w;
  const FieldValue row[] = {FieldValue::Int(1), FieldValue::Int(2)};
  ASSERT_FALSE(w.WriteRow(layout, row, sink));
  EXPECT_EQ(sink.All(), "{\"a\\u003cb\":1,\"q\\\"\":2}\n");
}

}  // namespace
}  // namespace lorvane::db
