/*
 * Tests the JSON writers, each of which appends to a given string: AppendString quotes and escapes
 * a text, while AppendDouble and AppendInt write numbers. Strings are checked against fixed
 * expectations and against ReferenceJSONString under both escaping modes. The reference
 * comparisons run at every length up to 40 bytes and every insert position. simdjson parses the
 * fixed outputs back to prove they are valid JSON.
 */
#include "core/json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <limits>

#include "support/json_reference.h"

namespace lorvane::json {
namespace {

TEST(JSONTest, StringsStayValidWhateverTheBytes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"Sales.A", R"("Sales.A")"},
      {"", R"("")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("nul\0bell\x07"
                        "esc\x1b",
                        13),
       R"("nul\u0000bell\u0007esc\u001b")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      // Each invalid byte becomes U+FFFD; a real U+FFFD passes as it is.
      {"bad\xff\xfe!", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD!\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"surrogate\xED\xA0\x80", "\"surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // One parser is reused across cases. Reading each output back as a string shows that it stays
  // valid JSON even where bytes were replaced.
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
    std::string_view back;
    EXPECT_EQ(parser.parse(out).get(back), simdjson::SUCCESS) << out;
  }
}

TEST(JSONTest, EveryLengthAndPlaceMatchesTheRules) {
  // Texts of 0 to 40 bytes (whole blocks, partial ones and the short loads
  // below eight bytes) with one special sequence at each place, by both rule
  // sets; then one long enough to cross the writer's chunks.
  const std::string specials[] = {"\"", "\\", "<", ">", "&", "\n", std::string(1, '\0'), "\x1f", "\x7f",
                                  "\xc3\xa9", "\xc3", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbf\xbd",
                                  "\xf0\x9f\x98\x80", "\x80", "\xff"};
  for (const Escaping escaping : {Escaping::kPlain, Escaping::kHtmlSafe}) {
    for (size_t len = 0; len <= 40; ++len) {
      for (const std::string& special : specials) {
        // The position runs up to len inclusive, so the special sequence is also tried after the
        // last byte.
        for (size_t at = 0; at <= len; ++at) {
          std::string in(len, 'a');
          in.insert(at, special);
          std::string out;
          AppendString(out, in, escaping);
          ASSERT_EQ(out, testing::ReferenceJSONString(in, escaping)) << len << " " << at;
        }
      }
    }
    std::string in;
    // Four bytes per piece, repeated 5000 times, gives a 20000-byte text.
    for (int i = 0; i < 5000; ++i) in += "\xc3\xa9<\xff";
    std::string out;
    AppendString(out, in, escaping);
    EXPECT_EQ(out, testing::ReferenceJSONString(in, escaping));
  }
}

// Infinity and NaN have no JSON number form, so both are written as null.
TEST(JSONTest, Numbers) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {2, "2"},
      {0.1, "0.1"},
      {93.880914113, "93.880914113"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // The smallest int64 must come out with its sign and all nineteen digits.
  AppendInt(out, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out, "-9223372036854775808");
}

}  // namespace
}  // namespace lorvane::json
