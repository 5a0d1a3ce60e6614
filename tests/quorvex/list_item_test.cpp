#include "quorvex/list_item.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "list/number_text.h"
#include "list/pow10_table.h"
#include "quorvex/diagnostics.h"
#include "wire_bytes.h"

namespace quorvex {
namespace {

using testing::B;
using testing::Hex;

// Builds an item from the value and returns its whole frame as a new string, so each case compares
// complete wire bytes.
std::string Encode(const HostValue& v) { return NewListItem(v).Dump(); }

// ---------------------------------------------------------------- encoding

struct EncodeCase {
  const char* name;
  HostValue value;
  std::string wire;
};

// Text that fits Latin-1 goes as one byte per character with type 0x01. Any character above U+00FF
// moves the whole string to UTF-16 little-endian with type 0x02, and U+1F600 becomes a surrogate
// pair. Invalid UTF-8 is sent as U+FFFD, which also forces UTF-16.
TEST(NewListItemTest, EncodesHostValuesToExactBytes) {
  const std::string text300(300, 'a');
  // The long form is 0x00, then 0x012D = 301 little-endian (the 300 payload bytes plus the type
  // byte), then type 0x01.
  std::string long300 = B({0x00, 0x2D, 0x01, 0x01}) + text300;
  const std::string shared = "shared";
  // Integers drop high zero bytes when non-negative and high 0xFF bytes when negative. So 0 and -1
  // carry no payload, -129 (0xFF7F) sends only 0x7F, and 300 goes as 0x2C 0x01. NaN sends only the
  // top two bytes of its double and infinities the top two of their float, while 1.5 and float
  // zero go whole.
  const EncodeCase cases[] = {
      {"absent", HostValue(), B({0x01})},
      {"nullptr", nullptr, B({0x01})},
      {"zero", 0, B({0x02, 0x04})},
      {"false", false, B({0x03, 0x04, 0x00})},
      {"true", true, B({0x03, 0x04, 0x01})},
      {"empty text", "", B({0x02, 0x01})},
      {"300", 300, B({0x04, 0x04, 0x2C, 0x01})},
      {"-1", -1, B({0x02, 0x05})},
      {"-128", -128, B({0x03, 0x05, 0x80})},
      {"-129", -129, B({0x03, 0x05, 0x7F})},
      {"-256", -256, B({0x03, 0x05, 0x00})},
      {"int8 -1", int8_t{-1}, B({0x02, 0x05})},
      {"int16 -32768", int16_t{-32768}, B({0x04, 0x05, 0x00, 0x80})},
      {"max int64", std::numeric_limits<int64_t>::max(),
       B({0x0A, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {"min int64", std::numeric_limits<int64_t>::min(),
       B({0x0A, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80})},
      {"uint8 255", uint8_t{255}, B({0x03, 0x04, 0xFF})},
      {"uint64 2^63", uint64_t{1} << 63, B({0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80})},
      {"double 1.5", 1.5, B({0x0A, 0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"double NaN", std::nan(""), B({0x04, 0x09, 0xF8, 0x7F})},
      {"double -NaN", -std::nan(""), B({0x04, 0x09, 0xF8, 0xFF})},
      {"+Inf", std::numeric_limits<double>::infinity(), B({0x04, 0x08, 0x80, 0x7F})},
      {"-Inf", -std::numeric_limits<double>::infinity(), B({0x04, 0x08, 0x80, 0xFF})},
      {"float 1", 1.0f, B({0x06, 0x08, 0x00, 0x00, 0x80, 0x3F})},
      // Sent whole: dropping the high zero bytes would make it undecodable.
      {"float +0", 0.0f, B({0x06, 0x08, 0x00, 0x00, 0x00, 0x00})},
      {"text U+00E9", "\u00e9", B({0x03, 0x01, 0xE9})},
      {"text U+20AC", "\u20ac", B({0x04, 0x02, 0xAC, 0x20})},
      {"text U+1F600", "\U0001F600", B({0x06, 0x02, 0x3D, 0xD8, 0x00, 0xDE})},
      {"mixed latin1 and euro", "\u00e9\u20ac", B({0x06, 0x02, 0xE9, 0x00, 0xAC, 0x20})},
      {"invalid UTF-8 goes as U+FFFD", "a\xff", B({0x06, 0x02, 0x61, 0x00, 0xFD, 0xFF})},
      {"300-char text: long form", text300, long300},
      {"text ref", TextRef{&shared}, B({0x08, 0x01}) + "shared"},
      {"null text ref", TextRef{}, B({0x01})},
      {"bytes", Bytes(std::string_view("\x00\xff", 2)), B({0x04, 0x01, 0x00, 0xFF})},
      {"oref", Oref{"12@Cls"}, B({0x08, 0x19}) + "12@Cls"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Encode(c.value)), Hex(c.wire)) << c.name;
}

// Text refs and orefs report by-ref in memory, yet the encoding cases frame a text ref with plain
// type 0x01.
TEST(NewListItemTest, MarksReferencesAndOrefsWithoutWritingTheMark) {
  const std::string s = "x";
  ListItem ref = NewListItem(TextRef{&s});
  EXPECT_TRUE(ref.byRef());
  EXPECT_EQ(ref.itemType(), ListItemType::kString8);
  ListItem oref = NewListItem(Oref{"1@A"});
  EXPECT_TRUE(oref.byRef());
  EXPECT_EQ(oref.itemType(), ListItemType::kOref);
  EXPECT_FALSE(NewListItem("x").byRef());
}

// The item's payload points straight at the caller's buffer, so that buffer has to outlive the
// item.
TEST(NewListItemTest, PlacesByteStringsWithoutCopy) {
  const std::string buffer = "payload";
  ListItem item = NewListItem(Bytes(std::string_view(buffer)));
  EXPECT_EQ(item.data().data(), buffer.data());
}

TEST(NewListItemTest, ItemOwnsItsPayloadAcrossCopies) {
  ListItem copy;
  {
    std::string text = "temporary text";
    ListItem item = NewListItem(text);
    // Overwriting the source after the item is built, then reading the copy after the original
    // item is gone, shows the item keeps its own text.
    text.assign(text.size(), 'z');
    copy = item;
  }
  EXPECT_EQ(copy.getString(), "temporary text");
}

// std::complex<double> is sent as the text (1,2) with type 0x01. A line of the form "unknown:
// kind{value} kind" goes to stdout.
TEST(NewListItemTest, OtherKindsGoAsTextAfterADiagnosticLine) {
  ::testing::internal::CaptureStdout();
  std::string wire = Encode(std::complex<double>(1, 2));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(wire, B({0x07, 0x01}) + "(1,2)");
  EXPECT_EQ(out, "unknown: std::complex<double>{(1,2)} std::complex<double>\n");
}

// Global so the capture-free lambda below can reach it. Cleared at the start of the test.
std::vector<std::string> routed_diagnostics;

TEST(NewListItemTest, DiagnosticLineGoesWhereTheProgramRoutesIt) {
  routed_diagnostics.clear();
  SetDiagnosticWriter([](std::string_view line) { routed_diagnostics.emplace_back(line); });
  ::testing::internal::CaptureStdout();
  std::string wire = Encode(std::complex<double>(1, 2));
  std::string out = ::testing::internal::GetCapturedStdout();
  // Resetting with nullptr before the checks restores the stdout route the other diagnostic test
  // relies on, whether or not these checks pass.
  SetDiagnosticWriter(nullptr);
  EXPECT_EQ(wire, B({0x07, 0x01}) + "(1,2)");
  EXPECT_EQ(out, "");
  EXPECT_EQ(routed_diagnostics,
            std::vector<std::string>{"unknown: std::complex<double>{(1,2)} std::complex<double>"});
}

// The short length byte counts payload plus length and type bytes: 253 + 2 = 255 = 0xFF.
TEST(DumpTest, LengthBoundaries) {
  // 253 bytes is the longest short form; 254 switches to the long form.
  EXPECT_EQ(Encode(std::string(253, 'a')).substr(0, 2), B({0xFF, 0x01}));
  // The long length counts payload plus type byte: 254 + 1 = 255, little-endian FF 00.
  EXPECT_EQ(Encode(std::string(254, 'a')).substr(0, 4), B({0x00, 0xFF, 0x00, 0x01}));
  // 65534 + 1 = 65535 = 0xFFFF, the largest two-byte length.
  EXPECT_EQ(Encode(std::string(65534, 'a')).substr(0, 4), B({0x00, 0xFF, 0xFF, 0x01}));
  // Oversized payloads cannot be framed; the frame stays self-consistent.
  std::string big = Encode(std::string(70000, 'a'));
  // The payload is cut to 65534 bytes, so the 0xFFFF length still matches what follows.
  EXPECT_EQ(big.size(), 4u + 65534u);
  EXPECT_EQ(big.substr(0, 4), B({0x00, 0xFF, 0xFF, 0x01}));
}

// Dump with an argument appends and keeps existing bytes. 5 becomes 03 04 05 and the absent value
// the single 0x01.
TEST(DumpTest, AppendsIntoTheCallersBuffer) {
  std::string out = "prefix";
  NewListItem(5).Dump(out);
  NewListItem(HostValue()).Dump(out);
  EXPECT_EQ(out, "prefix" + B({0x03, 0x04, 0x05, 0x01}));
}

// ---------------------------------------------------------------- decoding

struct DecodeCase {
  const char* name;
  std::string buffer;
  size_t start;
  size_t end;  // position after the call
  bool is_null;
  // Kept as int so unknown codes such as 3 and 64 compare directly.
  int type;
  std::string payload;
  bool by_ref;
};

// Reading at or past the end returns null without moving, while a 0x01 byte is a null item that
// consumes one byte. In short form, types 0x21 through 0x3F mean by-ref and are reported with 0x20
// removed (0x21 → 1, 0x3F → 31). 0x40 and the long form's 0x21 stay as written. Any truncated
// frame, or a long length of zero, gives null and leaves pos unchanged.
TEST(GetListItemTest, DecodesAndGuardsEveryForm) {
  const DecodeCase cases[] = {
      {"at end", B({0x02, 0x04}), 2, 2, true, 0, "", false},
      {"past end", B({0x02, 0x04}), 7, 7, true, 0, "", false},
      {"empty buffer", "", 0, 0, true, 0, "", false},
      {"null byte", B({0x01, 0x02, 0x04}), 0, 1, true, 0, "", false},
      {"short", B({0x04, 0x04, 0x2C, 0x01}), 0, 4, false, 4, B({0x2C, 0x01}), false},
      {"empty payload", B({0x02, 0x01}), 0, 2, false, 1, "", false},
      {"by-ref 0x21", B({0x03, 0x21, 0x41}), 0, 3, false, 1, "A", true},
      {"by-ref 0x3F", B({0x02, 0x3F}), 0, 2, false, 31, "", true},
      {"0x40 is not by-ref", B({0x02, 0x40}), 0, 2, false, 64, "", false},
      {"unknown type carried", B({0x03, 0x03, 0x07}), 0, 3, false, 3, B({0x07}), false},
      {"long form", B({0x00, 0x03, 0x00, 0x01, 0x41, 0x42}), 0, 6, false, 1, "AB", false},
      {"long form keeps type 0x21", B({0x00, 0x01, 0x00, 0x21}), 0, 4, false, 0x21, "", false},
      {"mid-buffer", B({0x01, 0x03, 0x04, 0x09}), 1, 4, false, 4, B({0x09}), false},
      // Truncations: a null item and the position does not move.
      {"short without type", B({0x03}), 0, 0, true, 0, "", false},
      {"short payload cut", B({0x05, 0x01, 0x41}), 0, 0, true, 0, "", false},
      {"long without length", B({0x00, 0x05}), 0, 0, true, 0, "", false},
      {"long without type", B({0x00, 0x05, 0x00}), 0, 0, true, 0, "", false},
      {"long payload cut", B({0x00, 0x05, 0x00, 0x01, 0x41}), 0, 0, true, 0, "", false},
      {"long length zero", B({0x00, 0x00, 0x00, 0x01}), 0, 0, true, 0, "", false},
  };
  for (const auto& c : cases) {
    size_t pos = c.start;
    ListItem item = GetListItem(c.buffer, pos);
    EXPECT_EQ(pos, c.end) << c.name;
    EXPECT_EQ(item.IsNull(), c.is_null) << c.name;
    EXPECT_EQ(static_cast<int>(item.itemType()), c.type) << c.name;
    EXPECT_EQ(Hex(item.data()), Hex(c.payload)) << c.name;
    EXPECT_EQ(item.size(), c.payload.size()) << c.name;
    EXPECT_EQ(item.byRef(), c.by_ref) << c.name;
  }
}

// The payload points two bytes into the buffer, past the length and type bytes, so the buffer must
// outlive the item.
TEST(GetListItemTest, RefersIntoTheBuffer) {
  const std::string buffer = B({0x04, 0x01}) + "hi";
  size_t pos = 0;
  ListItem item = GetListItem(buffer, pos);
  EXPECT_EQ(item.data().data(), buffer.data() + 2);
}

// Each frame advances pos by its full length, including the null item's single byte, which reads
// back as "". true reads back as "1".
TEST(GetListItemTest, RoundTripsARowOfEncodedValues) {
  std::string row;
  const std::vector<HostValue> values = {
      HostValue(), 42, -7, "h\u00e9llo", "\u20ac", 2.5, std::string(1000, 'x'), true};
  for (const auto& v : values) NewListItem(v).Dump(row);
  size_t pos = 0;
  std::vector<std::string> texts;
  while (pos < row.size()) {
    std::string s;
    EXPECT_FALSE(GetListItem(row, pos).asString(s));
    texts.push_back(s);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"", "42", "-7", "h\u00e9llo", "\u20ac", "2.5",
                                             std::string(1000, 'x'), "1"}));
}

// ---------------------------------------------------------------- conversions

ListItem Item(std::string wire) {
  // A deque never moves existing elements on push_back, so items returned earlier still point at
  // valid bytes. The strings stay alive until the program exits.
  static std::deque<std::string> keep;  // decoded items refer into these
  keep.push_back(std::move(wire));
  size_t pos = 0;
  return GetListItem(keep.back(), pos);
}

struct ConvertCase {
  const char* name;
  std::string wire;
  std::string text;  // asString result
  std::string text_err;
  int64_t i;  // asInt result
  std::string int_err;
  double f;  // asFloat64 result (NaN compares by isnan)
  std::string float_err;
};

// Text converts to an integer only when it is a whole number, so "2.5" fails. Out-of-range
// integers saturate to the int64 limits with a range error. Float overflow gives -Inf with an
// error, and underflow gives 0 without one. For scaled decimals the byte after the type is a
// signed power of ten and the rest is a little-endian mantissa: FE with 0x3039 gives 12345 × 1e-2
// = 123.45. asInt truncates that to 123 and saturates for 1e128, while float kinds give "not
// implemented".
TEST(ConversionTest, ConvertsEveryItemType) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::string ni = "not implemented";
  // 0xFF with mantissa 3 gives 3 × 0.1 = 0.30000000000000004. Type 0x07 fills the mantissa with
  // 0xFF, so 0xF9 is -7 and the result is -0.7000000000000001. Compact floats take 2, 4 or 8
  // bytes, and 2 bytes are the top half of a float (0x3FC0 → 0x3FC00000 = 1.5). Type 0x09 takes 8
  // bytes or the two-byte NaN forms, and 0xF0 0x7F is rejected.
  const ConvertCase cases[] = {
      {"null", B({0x01}), "", "", 0, "", 0, ""},
      {"text number", B({0x05, 0x01}) + "-42", "-42", "", -42, "", -42, ""},
      {"text plus sign", B({0x05, 0x01}) + "+42", "+42", "", 42, "", 42, ""},
      {"text float", B({0x05, 0x01}) + "2.5", "2.5", "", 0, "parsing \"2.5\": invalid syntax", 2.5, ""},
      {"text not a number", B({0x05, 0x01}) + "abc", "abc", "", 0, "parsing \"abc\": invalid syntax", 0,
       "parsing \"abc\": invalid syntax"},
      {"text too big", B({0x16, 0x01}) + "99999999999999999999", "99999999999999999999", "",
       std::numeric_limits<int64_t>::max(), "parsing \"99999999999999999999\": value out of range", 1e20, ""},
      {"text too small", B({0x17, 0x01}) + "-99999999999999999999", "-99999999999999999999", "",
       std::numeric_limits<int64_t>::min(), "parsing \"-99999999999999999999\": value out of range", -1e20,
       ""},
      {"text float overflow", B({0x08, 0x01}) + "-1e999", "-1e999", "", 0,
       "parsing \"-1e999\": invalid syntax", -inf, "parsing \"-1e999\": value out of range"},
      {"text float underflow", B({0x08, 0x01}) + "1e-999", "1e-999", "", 0,
       "parsing \"1e-999\": invalid syntax", 0, ""},
      {"utf16 number", B({0x06, 0x02, '7', 0, '7', 0}), "77", "", 77, "", 77, ""},
      {"latin1 text", B({0x03, 0x01, 0xE9}), "\u00e9", "", 0, "parsing \"\u00e9\": invalid syntax", 0,
       "parsing \"\u00e9\": invalid syntax"},
      {"oref", B({0x05, 0x19}) + "1@A", "1@A", "", 0, ni, 0, ni},
      {"pos int 0", B({0x02, 0x04}), "0", "", 0, "", 0, ""},
      {"pos int 300", B({0x04, 0x04, 0x2C, 0x01}), "300", "", 300, "", 300, ""},
      {"neg int -1", B({0x02, 0x05}), "-1", "", -1, "", -1, ""},
      {"neg int -256", B({0x03, 0x05, 0x00}), "-256", "", -256, "", -256, ""},
      {"neg int -129", B({0x04, 0x05, 0x7F, 0xFF}), "-129", "", -129, "", -129, ""},
      {"uint64 2^63 reads negative", B({0x0A, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x80}), "-9223372036854775808", "",
       std::numeric_limits<int64_t>::min(), "", -9223372036854775808.0, ""},
      {"pos int over 8 bytes uses 8", B({0x0B, 0x04, 1, 0, 0, 0, 0, 0, 0, 0, 9}), "1", "", 1, "", 1, ""},
      {"scaled 0xFF/3", B({0x04, 0x06, 0xFF, 0x03}), "0.30000000000000004", "", 0, "", 0.30000000000000004,
       ""},
      {"scaled 0xFE/12345", B({0x05, 0x06, 0xFE, 0x39, 0x30}), "123.45", "", 123, "", 123.45, ""},
      {"scaled negative", B({0x04, 0x07, 0xFF, 0xF9}), "-0.7000000000000001", "", 0, "", -0.7000000000000001,
       ""},
      {"scaled 0x80 is 1e-128", B({0x04, 0x06, 0x80, 0x01}), "1e-128", "", 0, "", 1e-128, ""},
      // The product of the stored entry, not a correctly rounded 1e128.
      {"scaled 1e127 x 10", B({0x04, 0x06, 0x7F, 0x0A}), "9.999999999999999e+127", "",
       std::numeric_limits<int64_t>::max(), "", 1e127 * 10, ""},
      {"scaled without scale byte", B({0x02, 0x06}), "", "invalid scaled decimal data length", 0,
       "invalid scaled decimal data length", 0, "invalid scaled decimal data length"},
      {"compact 4 bytes", B({0x06, 0x08, 0x00, 0x00, 0xC0, 0x3F}), "1.5", "", 0, ni, 1.5, ""},
      {"compact 4 bytes 0.1f", B({0x06, 0x08, 0xCD, 0xCC, 0xCC, 0x3D}), "0.10000000149011612", "", 0, ni,
       0.10000000149011612, ""},
      {"compact 2 bytes", B({0x04, 0x08, 0xC0, 0x3F}), "1.5", "", 0, ni, 1.5, ""},
      {"compact +Inf", B({0x04, 0x08, 0x80, 0x7F}), "+Inf", "", 0, ni, inf, ""},
      {"compact -Inf", B({0x04, 0x08, 0x80, 0xFF}), "-Inf", "", 0, ni, -inf, ""},
      {"compact 8 bytes", B({0x0A, 0x08, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}), "1.5", "", 0, ni, 1.5, ""},
      {"compact 3 bytes", B({0x05, 0x08, 0, 0, 0x3F}), "", "invalid compact float data length", 0, ni, 0,
       "invalid compact float data length"},
      {"compact empty", B({0x02, 0x08}), "", "invalid compact float data length", 0, ni, 0,
       "invalid compact float data length"},
      {"double", B({0x0A, 0x09, 0, 0, 0, 0, 0x80, 0x84, 0x2E, 0x41}), "1e+06", "", 0, ni, 1e6, ""},
      {"double NaN", B({0x04, 0x09, 0xF8, 0x7F}), "NaN", "", 0, ni, nan, ""},
      {"double -NaN", B({0x04, 0x09, 0xF8, 0xFF}), "NaN", "", 0, ni, nan, ""},
      {"double 4 bytes", B({0x06, 0x09, 0, 0, 0xC0, 0x3F}), "", "invalid IEEE double data length", 0, ni, 0,
       "invalid IEEE double data length"},
      {"double other 2 bytes", B({0x04, 0x09, 0xF0, 0x7F}), "", "invalid IEEE double data length", 0, ni, 0,
       "invalid IEEE double data length"},
      {"type 0", B({0x03, 0x00, 0x01}), "", ni, 0, ni, 0, ni},
      {"type 3", B({0x03, 0x03, 0x01}), "", ni, 0, ni, 0, ni},
      {"type 10", B({0x03, 0x0A, 0x01}), "", ni, 0, ni, 0, ni},
  };
  for (const auto& c : cases) {
    ListItem item = Item(c.wire);
    // The sentinels show each conversion writes its destination even on error: asString leaves ""
    // and asInt leaves 0.
    std::string s = "stale";
    EXPECT_EQ(item.asString(s).message(), c.text_err) << c.name;
    EXPECT_EQ(s, c.text) << c.name;
    int64_t i = 99;
    EXPECT_EQ(item.asInt(i).message(), c.int_err) << c.name;
    EXPECT_EQ(i, c.i) << c.name;
    double f = 99;
    EXPECT_EQ(item.asFloat64(f).message(), c.float_err) << c.name;
    if (std::isnan(c.f)) {
      EXPECT_TRUE(std::isnan(f)) << c.name;
    } else {
      EXPECT_EQ(f, c.f) << c.name;
    }
  }
}

// The 0xFF high byte carries the sign bit, which the decoded NaN keeps.
TEST(ConversionTest, NaNKeepsItsSign) {
  double f = 0;
  ASSERT_FALSE(Item(B({0x04, 0x09, 0xF8, 0xFF})).asFloat64(f));
  EXPECT_TRUE(std::signbit(f));
  ASSERT_FALSE(Item(B({0x04, 0x09, 0xF8, 0x7F})).asFloat64(f));
  EXPECT_FALSE(std::signbit(f));
}

// UTF-16 payloads are little-endian code units, and an unpaired surrogate becomes U+FFFD. An
// odd-length UTF-16 payload is read as Latin-1 bytes, and so is an integer payload.
TEST(ConversionTest, GetStringDecodesUTF16AndLatin1) {
  const struct {
    const char* name;
    std::string wire;
    std::string text;
  } cases[] = {
      {"utf16 euro", B({0x04, 0x02, 0xAC, 0x20}), "\u20ac"},
      {"utf16 pair", B({0x06, 0x02, 0x3D, 0xD8, 0x00, 0xDE}), "\U0001F600"},
      {"utf16 lone high surrogate", B({0x06, 0x02, 0x3D, 0xD8, 0x41, 0x00}), "\ufffdA"},
      {"utf16 lone low surrogate", B({0x04, 0x02, 0x00, 0xDE}), "\ufffd"},
      {"utf16 odd length is bytes", B({0x05, 0x02, 0x41, 0xE9, 0x42}), "A\u00e9B"},
      {"latin1", B({0x05, 0x01, 0x63, 0x61, 0xFF}), "ca\u00ff"},
      // Long enough for whole words of ASCII before, between and after.
      {"latin1 words",
       std::string("\x1f\x01") + "Stra\xDF"
                                 "e 12, M\xFC"
                                 "nchen-Schwabing\xE9",
       "Stra\u00dfe 12, M\u00fcnchen-Schwabing\u00e9"},
      {"latin1 high byte ending a word", std::string("\x12\x01") + "0123456789abcde\x80",
       "0123456789abcde\u0080"},
      {"int payload as bytes", B({0x03, 0x04, 0x41}), "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Item(c.wire).getString(), c.text) << c.name;
}

// Only a type 0x01 item with no payload counts as empty. An empty UTF-16 item does not, and
// neither does null, which IsNull reports instead.
TEST(ConversionTest, EmptyIsAnEmptyString8Only) {
  EXPECT_TRUE(Item(B({0x02, 0x01})).IsEmpty());
  EXPECT_FALSE(Item(B({0x02, 0x02})).IsEmpty());
  EXPECT_FALSE(Item(B({0x03, 0x01, 0x00})).IsEmpty());
  EXPECT_FALSE(Item(B({0x01})).IsEmpty());
  EXPECT_TRUE(Item(B({0x01})).IsNull());
}

// Integer destinations take the value cut to their width: 300 = 0x012C keeps 0x2C = 44 in eight
// bits.
TEST(GetTest, StoresIntoTypedDestinations) {
  const ListItem n300 = Item(B({0x04, 0x04, 0x2C, 0x01}));
  int8_t i8 = 0;
  int16_t i16 = 0;
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  EXPECT_FALSE(n300.Get(i8));
  EXPECT_FALSE(n300.Get(i16));
  EXPECT_FALSE(n300.Get(u8));
  EXPECT_FALSE(n300.Get(u32));
  EXPECT_FALSE(n300.Get(i64));
  EXPECT_EQ(i8, 44);  // cut to the destination's width
  EXPECT_EQ(i16, 300);
  EXPECT_EQ(u8, 44);
  EXPECT_EQ(u32, 300u);
  EXPECT_EQ(i64, 300);

  uint64_t big = 0;
  // A uint64 with the top bit set comes back intact into an unsigned destination, although asInt
  // reads the same bytes as negative.
  EXPECT_FALSE(NewListItem(uint64_t{1} << 63 | 5).Get(big));
  EXPECT_EQ(big, uint64_t{1} << 63 | 5);

  // bool becomes true for any non-zero integer and false for zero.
  bool b = false;
  EXPECT_FALSE(n300.Get(b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(Item(B({0x02, 0x04})).Get(b));
  EXPECT_FALSE(b);

  double d = 0;
  float f = 0;
  // Both floating destinations take the scaled 123.45, and float rounds it to 123.45f.
  const ListItem scaled = Item(B({0x05, 0x06, 0xFE, 0x39, 0x30}));
  EXPECT_FALSE(scaled.Get(d));
  EXPECT_FALSE(scaled.Get(f));
  EXPECT_EQ(d, 123.45);
  EXPECT_EQ(f, 123.45f);

  std::string s;
  Oref o;
  EXPECT_FALSE(scaled.Get(s));
  EXPECT_EQ(s, "123.45");
  EXPECT_FALSE(Item(B({0x05, 0x19}) + "1@A").Get(o));
  EXPECT_EQ(o.value, "1@A");

  const std::string wire = B({0x04, 0x01, 0x00, 0xFF});
  size_t pos = 0;
  Bytes bytes;
  EXPECT_FALSE(GetListItem(wire, pos).Get(bytes));
  EXPECT_EQ(bytes.bytes.data(), wire.data() + 2);  // shared, not copied
  EXPECT_EQ(bytes.bytes.size(), 2u);

  // A destination type with no conversion reports "not implemented".
  struct Unsupported {
  } other;
  EXPECT_EQ(n300.Get(other).message(), "not implemented");
}

// On error the destination still gets what the conversion produced: 0 for the failed integer
// parse, false for a NaN read as bool.
TEST(GetTest, ErrorsPassThroughWithTheValueProduced) {
  int32_t i = 7;
  EXPECT_EQ(Item(B({0x05, 0x01}) + "abc").Get(i).message(), "parsing \"abc\": invalid syntax");
  EXPECT_EQ(i, 0);
  float f = 7;
  EXPECT_EQ(Item(B({0x06, 0x09, 0, 0, 0, 0})).Get(f).message(), "invalid IEEE double data length");
  bool b = true;
  EXPECT_EQ(Item(B({0x04, 0x09, 0xF8, 0x7F})).Get(b).message(), "not implemented");
  EXPECT_FALSE(b);
}

// A default-constructed item is null. Every Get clears its destination without error, including
// the byte view.
TEST(GetTest, NullGivesZeroValuesWithoutError) {
  const ListItem null;
  std::string s = "x";
  int64_t i = 1;
  double d = 1;
  bool b = true;
  Bytes bytes(std::string_view("x"));
  EXPECT_FALSE(null.Get(s));
  EXPECT_FALSE(null.Get(i));
  EXPECT_FALSE(null.Get(d));
  EXPECT_FALSE(null.Get(b));
  EXPECT_FALSE(null.Get(bytes));
  EXPECT_EQ(s, "");
  EXPECT_EQ(i, 0);
  EXPECT_EQ(d, 0);
  EXPECT_FALSE(b);
  EXPECT_TRUE(bytes.bytes.empty());
}

// ---------------------------------------------------------------- number text

TEST(Pow10TableTest, EntriesAreTheNearestDoubles) {
  // Index i is the scale byte read unsigned: 0..127 are exponents 0..127, and 128..255 wrap to
  // -128..-1 (200 → -56). Each entry must equal the double parsed from "1e<exponent>".
  for (int i = 0; i < 256; ++i) {
    const int exponent = i < 128 ? i : i - 256;
    const std::string literal = "1e" + std::to_string(exponent);
    double nearest = 0;
    ASSERT_FALSE(list::ParseFloat64(literal, nearest));
    EXPECT_EQ(list::kPow10[i], nearest) << literal;
  }
}

// The cases switch to exponent form when the decimal exponent is below -4 or is 6 or more. So
// 123456.7 (exponent 5) stays plain, while 1234567 (exponent 6) becomes 1.234567e+06. Exponents
// keep at least two digits, and non-finite values print as NaN, +Inf and -Inf.
TEST(NumberTextTest, FormatsDoublesShortestWithExponentSwitch) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {123.45, "123.45"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {123456.7, "123456.7"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    list::AppendFloat64(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

// An integer must be one optional sign followed by decimal digits, with no spaces or prefixes.
// Each rejection zeroes the output and quotes the input in the message.
TEST(NumberTextTest, ParsesOnlyWholeNumbers) {
  const char* bad[] = {"", "+", "-", "+-1", "1x", " 1", "1 ", "0x10", "--1"};
  for (const char* s : bad) {
    int64_t i = 5;
    EXPECT_EQ(list::ParseInt64(s, i).message(), lorvane::Sprintf("parsing %q: invalid syntax", {s})) << s;
    EXPECT_EQ(i, 0) << s;
  }
  double d = 0;
  // Float parsing accepts a leading plus, an exponent and "inf". A second decimal point is an
  // error.
  EXPECT_FALSE(list::ParseFloat64("+1.5e3", d));
  EXPECT_EQ(d, 1500);
  EXPECT_FALSE(list::ParseFloat64("-inf", d));
  EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(list::ParseFloat64("1.5.2", d));
}

}  // namespace
}  // namespace quorvex
