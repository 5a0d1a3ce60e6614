/*
 * Table test of ParseDecimalDigits: only a nonempty run of ASCII digits is accepted, leading zeros
 * included, up to UINT64_MAX; signs, spaces, prefixes, exponents and non-ASCII digits give
 * nullopt.
 */
#include "base/parse_int.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace lorvane {
namespace {

TEST(ParseDecimalDigitsTest, TakesOnlyRunsOfDigitsThatFitIn64Bits) {
  struct Case {
    std::string_view in;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"1972", 1972},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  // The input is streamed so a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(ParseDecimalDigits(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lorvane
