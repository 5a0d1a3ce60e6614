#include "config/nearest_name.h"

#include <gtest/gtest.h>

namespace lorvane::config {
namespace {

TEST(NearestNameTest, SuggestsTheClosestKeyOnlyWhenItIsClose) {
  constexpr std::string_view kKeys[] = {"dataset",  "location", "write_disposition", "auto_create_dataset",
                                        "endpoint", "schema"};
  struct Case {
    std::string_view word, want;
  } cases[] = {
      {"write_dispositon", "write_disposition"},  // a letter left out
      {"loaction", "location"},                   // two letters swapped count as one edit
      {"Schema", "schema"},                       // letter case is an edit too
      {"datasets", "dataset"},
      {"autocreate_dataset", "auto_create_dataset"},
      {"colour", ""},  // resembles nothing
      {"", ""},
      {"xy", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NearestName(c.word, kKeys), c.want) << c.word;
  EXPECT_EQ(NearestName("anything", {}), "");
}

}  // namespace
}  // namespace lorvane::config
