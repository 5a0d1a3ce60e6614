/*
 * Checks how PlanSlices cuts a key span into numbered slices with a trailing slice for NULL keys,
 * and how SliceLabel writes each range. Also checks that SliceStagingName gives each slice a
 * folder that sorts in slice order.
 */
#include "sync/split_table.h"

#include <gtest/gtest.h>

#include <limits>

namespace lorvane::sync {
namespace {

TEST(SplitTableTest, SlicesAreTheRangesThenTheNullKeys) {
  // 1..9 in three parts gives [1, 4), [4, 7) and the closed [7, 9], then NULL as index 3.
  const std::vector<SplitSlice> three = PlanSlices(db::KeyBounds{.min = 1, .max = 9}, 3);
  ASSERT_EQ(three.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(three[static_cast<size_t>(i)].index, i);
  EXPECT_EQ(SliceLabel(three[0]), "[1, 4)");
  EXPECT_EQ(SliceLabel(three[2]), "[7, 9]");
  EXPECT_EQ(SliceLabel(three[3]), "NULL");
  // No row holds a key: only the NULL keys are read.
  EXPECT_EQ(PlanSlices(std::nullopt, 5), (std::vector<SplitSlice>{{.index = 0, .range = std::nullopt}}));
  // One value: one range of it, whatever the parts.
  const std::vector<SplitSlice> one = PlanSlices(db::KeyBounds{.min = -3, .max = -3}, 4);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(SliceLabel(one[0]), "[-3, -3]");
  // The last range is closed, so a single key at the int64 maximum is labelled without any value
  // past it.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(SliceLabel(PlanSlices(db::KeyBounds{.min = kMax, .max = kMax}, 2)[0]),
            "[9223372036854775807, 9223372036854775807]");
}

TEST(SplitTableTest, EachSliceStagesInAFolderOfItsOwnThatSortsInSliceOrder) {
  // Indexes are zero-padded to three digits, which is why range-009 sorts before range-010 as
  // text.
  EXPECT_EQ(SliceStagingName("SQLUser.Orders", SplitSlice{.index = 0, .range = std::nullopt}),
            "SQLUser.Orders/range-000");
  EXPECT_EQ(SliceStagingName("S.T/dest", SplitSlice{.index = 256, .range = std::nullopt}),
            "S.T/dest/range-256");
  EXPECT_LT(SliceStagingName("T", SplitSlice{.index = 9, .range = std::nullopt}),
            SliceStagingName("T", SplitSlice{.index = 10, .range = std::nullopt}));
}

}  // namespace
}  // namespace lorvane::sync
