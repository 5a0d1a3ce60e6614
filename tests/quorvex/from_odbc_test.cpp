// Row item -> Value conversion by column type, from exact item bytes.
#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "connection/sql.h"
#include "quorvex/list_item.h"
#include "wire_bytes.h"

namespace quorvex {
namespace {

using testing::B;

std::string Text8(std::string_view s) {
  std::string item(1, static_cast<char>(s.size() + 2));
  item.push_back(1);
  item.append(s);
  return item;
}

// An ASCII text as a UTF-16 item (type 2).
std::string Text16(std::string_view ascii) {
  std::string item(1, static_cast<char>(2 * ascii.size() + 2));
  item.push_back(2);
  for (char c : ascii) item.append({c, '\0'});
  return item;
}

std::string IntItem(int64_t v) { return NewListItem(v).Dump(); }

// One list item read under a column's type code, and the value it must give.
struct ConversionCase {
  const char* name;
  int32_t type;
  std::string item;
  Value want;
};

TEST(FromODBCTest, ConvertsByColumnType) {
  const int64_t posix = (int64_t{1} << 60) + 1000000;
  const ConversionCase cases[] = {
      {"null item, any type", 8, B({0x01}), Value::Null()},
      {"empty 8-bit text is NULL", 4, B({0x02, 0x01}), Value::Null()},
      {"VARCHAR U+0000 is the empty text", 12, B({0x03, 0x01, 0x00}), Value::Text("")},
      {"VARCHAR Latin-1", 12, B({0x03, 0x01, 0xE9}), Value::Text("\u00e9")},
      {"VARCHAR UTF-16", 12, B({0x04, 0x02, 0xAC, 0x20}), Value::Text("\u20ac")},
      {"VARCHAR empty UTF-16 payload", 12, B({0x02, 0x02}), Value::Null()},
      {"CHAR keeps U+0000", 1, B({0x03, 0x01, 0x00}), Value::Text(std::string(1, '\0'))},
      {"INTEGER from non-numeric text is 0", 4, Text8("abc"), Value::Int64(0)},
      {"INTEGER from numeric text", 4, Text8("-17"), Value::Int64(-17)},
      {"BIGINT", -5, IntItem(INT64_MIN), Value::Int64(INT64_MIN)},
      {"SMALLINT from a double is 0", 5, NewListItem(2.5).Dump(), Value::Int64(0)},
      {"BIT true", -7, IntItem(1), Value::Bool(true)},
      {"BIT from text", -7, Text8("x"), Value::Bool(false)},
      {"VARBINARY is its payload, byte for byte", -3, B({0x06, 0x01, 0x00, 0xFF, 0x80, 0x41}),
       Value::Bytes(B({0x00, 0xFF, 0x80, 0x41}))},
      {"LONGVARBINARY is its text", -4, Text8("abc"), Value::Text("abc")},
      {"GUID empty UTF-16 payload", -11, B({0x02, 0x02}), Value::Null()},
      {"NUMERIC scaled decimal", 2, B({0x05, 0x06, 0xFE, 0x39, 0x30}), Value::Double(123.45)},
      {"DOUBLE from integer", 8, IntItem(3), Value::Double(3)},
      {"DOUBLE from numeric text", 8, Text8("2.5"), Value::Double(2.5)},
      {"REAL narrows to single", 7, NewListItem(0.1).Dump(), Value::Float(0.1f)},
      {"TIMESTAMP one-digit hour and fraction", 93, Text8("2024-02-29 7:05:09.5"),
       Value::Time(Timestamp{1709190309, 500000000})},
      {"TIMESTAMP as UTF-16 text", 93, Text16("2024-02-29 07:05:09.25"),
       Value::Time(Timestamp{1709190309, 250000000})},
      {"TIMESTAMP before 1970 in year 999", 93, Text8("0999-12-31 23:59:59.000000001"),
       Value::Time(Timestamp{-30610224001, 1})},
      {"1093 packed microseconds", 1093, IntItem(posix), Value::Time(Timestamp{1, 0}, Value::Zone::kLocal)},
      {"1093 text with nine fraction digits", 1093, Text8("1970-01-01 00:00:02.000000001"),
       Value::Time(Timestamp{2, 1})},
      {"1093 other text reads as integer 0", 1093, Text8("1970-01-01 00:00:02"),
       Value::Time(
           Timestamp{(int64_t{3} << 61) / 1000000, static_cast<int32_t>((int64_t{3} << 61) % 1000000 * 1000)},
           Value::Zone::kLocal)},
      {"DATE is text", 91, Text8("2024-03-05"), Value::Text("2024-03-05")},
      {"unknown code is text", 4242, IntItem(300), Value::Text("300")},
  };
  Value v = Value::Text("stale");  // reused across cases, as in a row buffer
  for (const auto& c : cases) {
    size_t pos = 0;
    ListItem item = GetListItem(c.item, pos);
    ASSERT_EQ(pos, c.item.size()) << c.name;
    lorvane::Error err = fromODBC(c.type, item, v);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    if (c.want.kind() == Value::Kind::kDouble) {
      ASSERT_EQ(v.kind(), Value::Kind::kDouble) << c.name;
      EXPECT_DOUBLE_EQ(v.as_double(), c.want.as_double()) << c.name;
    } else {
      EXPECT_EQ(v, c.want) << c.name;
    }
  }
}

TEST(FromODBCTest, FailsTheRowOnlyForDoubleSingleAndTimestamp) {
  struct Case {
    const char* name;
    int32_t type;
    std::string item;
    std::string error;
  } cases[] = {
      {"DOUBLE from non-numeric text", 8, Text8("abc"), ""},
      {"NUMERIC from a 4-byte type-9 item", 2, B({0x06, 0x09, 1, 2, 3, 4}),
       "invalid IEEE double data length"},
      {"FLOAT from a 3-byte compact float", 6, B({0x05, 0x08, 1, 2, 3}), "invalid compact float data length"},
      {"TIMESTAMP on 30 February", 93, Text8("2024-02-30 07:05:09"),
       "parsing time \"2024-02-30 07:05:09\": not a valid TIMESTAMP"},
      {"TIMESTAMP hour 24", 93, Text8("2024-02-28 24:00:00"),
       "parsing time \"2024-02-28 24:00:00\": not a valid TIMESTAMP"},
      {"TIMESTAMP from an integer", 11 + 82, IntItem(5), "parsing time \"5\": not a valid TIMESTAMP"},
      // A one-byte-per-character text is parsed as it lies; the message
      // still shows it converted to UTF-8.
      {"TIMESTAMP with a Latin-1 letter", 93, Text8("2024-02-28 0\xE9:00:00"),
       "parsing time \"2024-02-28 0\u00e9:00:00\": not a valid TIMESTAMP"},
      {"TIMESTAMP with a letter for a digit", 93, Text8("2024-0a-28 00:00:00"),
       "parsing time \"2024-0a-28 00:00:00\": not a valid TIMESTAMP"},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    ListItem item = GetListItem(c.item, pos);
    Value v;
    lorvane::Error err = fromODBC(c.type, item, v);
    ASSERT_TRUE(err) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error) << c.name;
    }
  }
}

// A scaled-decimal item (type 6 or 7): scale byte, then the mantissa's
// little-endian bytes without its high sign bytes.
std::string Scaled(int64_t mantissa, int8_t scale) {
  std::string payload(1, static_cast<char>(scale));
  const uint64_t word = static_cast<uint64_t>(mantissa);
  const uint8_t drop = mantissa < 0 ? 0xFF : 0x00;
  int n = 8;
  while (n > 0 && static_cast<uint8_t>(word >> (8 * (n - 1))) == drop) --n;
  for (int k = 0; k < n; ++k) payload.push_back(static_cast<char>(word >> (8 * k)));
  std::string item(1, static_cast<char>(payload.size() + 2));
  item.push_back(mantissa < 0 ? 7 : 6);
  return item + payload;
}

TEST(FromODBCTest, ExactValuesKeepEveryDecimalDigitAndBinaryByte) {
  const std::string digits38 = "12345678901234567890123456789012345678";
  const ConversionCase cases[] = {
      {"NUMERIC(19,4) beyond a double's digits", 2, Scaled(1234567890123456789, -4),
       Value::Text("123456789012345.6789")},
      {"the same through the double path", 2, Scaled(1234567890123456789, -4), Value::Text("")},
      {"negative mantissa", 3, Scaled(-5, -1), Value::Text("-0.5")},
      {"trailing fractional zeros dropped", 2, Scaled(1234500, -4), Value::Text("123.45")},
      {"leading zeros after the point", 2, Scaled(5, -3), Value::Text("0.005")},
      {"positive scale", 2, Scaled(5, 3), Value::Text("5000")},
      {"zero", 2, Scaled(0, -2), Value::Text("0")},
      {"most negative mantissa", 2, Scaled(INT64_MIN, -2), Value::Text("-92233720368547758.08")},
      {"38 digits as text", 3, Text8(digits38), Value::Text(digits38)},
      {"text with exponent", 2, Text8("-1.50E+2"), Value::Text("-150")},
      {"integer item", 2, IntItem(-42), Value::Text("-42")},
      {"double item by its shortest digits", 2, NewListItem(0.1).Dump(), Value::Text("0.1")},
      {"BINARY keeps bytes a text reading would widen", -2, B({0x04, 0x01, 0xE9, 0x00}),
       Value::Bytes(B({0xE9, 0x00}))},
      {"LONGVARBINARY keeps bytes", -4, Text8("abc"), Value::Bytes("abc")},
      {"VARBINARY as before", -3, B({0x03, 0x01, 0xFF}), Value::Bytes(B({0xFF}))},
      {"DOUBLE unchanged", 8, NewListItem(0.1).Dump(), Value::Double(0.1)},
      {"null stays null", 2, B({0x01}), Value::Null()},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    ListItem item = GetListItem(c.item, pos);
    Value v = Value::Text("stale");
    const bool exact = std::string_view(c.name) != "the same through the double path";
    lorvane::Error err = fromODBC(c.type, item, v, exact);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    if (!exact) {
      // The host form rounds to a double: the last digits are gone.
      ASSERT_EQ(v.kind(), Value::Kind::kDouble) << c.name;
      char shortest[32];
      const auto r = std::to_chars(shortest, shortest + sizeof shortest, v.as_double());
      EXPECT_EQ(std::string(shortest, r.ptr).substr(0, 17), "123456789012345.6") << c.name;
      EXPECT_NE(std::string(shortest, r.ptr), "123456789012345.6789") << c.name;
      continue;
    }
    EXPECT_EQ(v, c.want) << c.name;
  }
}

TEST(FromODBCTest, ExactDecimalFailsTheRowForWhatIsNoNumber) {
  struct Case {
    std::string item;
    std::string error;
  } cases[] = {
      {Text8("abc"), "parsing \"abc\": not a decimal number"},
      {Text8("1e"), "parsing \"1e\": not a decimal number"},
      {Text8(" 1"), "parsing \" 1\": not a decimal number"},
      {Text8("1e999999"), "parsing \"1e999999\": not a decimal number"},
      {B({0x04, 0x09, 0xF8, 0x7F}), "parsing \"NaN\": not a decimal number"},
      {B({0x02, 0x06}), "invalid scaled decimal data length"},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    ListItem item = GetListItem(c.item, pos);
    Value v;
    lorvane::Error err = fromODBC(2, item, v, /*exact=*/true);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.message(), c.error);
  }
}

}  // namespace
}  // namespace quorvex
