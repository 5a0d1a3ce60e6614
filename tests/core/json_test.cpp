#include "core/json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <limits>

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
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
    std::string_view back;
    EXPECT_EQ(parser.parse(out).get(back), simdjson::SUCCESS) << out;
  }
}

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
  AppendInt(out, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out, "-9223372036854775808");
}

}  // namespace
}  // namespace lorvane::json
