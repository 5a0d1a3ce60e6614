#include "core/key_ranges.h"

#include <gtest/gtest.h>

#include <limits>

namespace lorvane::core {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The number of keys in `r`, in 128 bits (a range may hold 2^63 or more).
unsigned __int128 Width(const KeyRange& r) {
  const auto span = static_cast<unsigned __int128>(static_cast<uint64_t>(r.hi) - static_cast<uint64_t>(r.lo));
  return r.closed ? span + 1 : span;
}

// Every key of [min, max] lies in exactly one range: the ranges start at
// min, each begins where the one before ends, only the last is closed and
// it ends at max; none is empty and widths differ by at most one.
void ExpectPartition(int64_t min, int64_t max, int parts, const std::vector<KeyRange>& ranges) {
  SCOPED_TRACE(testing::Message() << "[" << min << ", " << max << "] in " << parts);
  const auto count =
      static_cast<unsigned __int128>(static_cast<uint64_t>(max) - static_cast<uint64_t>(min)) + 1;
  const auto want = std::min<unsigned __int128>(static_cast<unsigned>(parts), count);
  ASSERT_EQ(ranges.size(), static_cast<size_t>(want));
  EXPECT_EQ(ranges.front().lo, min);
  EXPECT_EQ(ranges.back().hi, max);
  unsigned __int128 smallest = Width(ranges.front()), largest = smallest, total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const KeyRange& r = ranges[i];
    EXPECT_EQ(r.closed, i + 1 == ranges.size()) << i;
    if (i > 0) {
      EXPECT_EQ(r.lo, ranges[i - 1].hi) << i;
    }
    EXPECT_GT(Width(r), 0u) << i;
    smallest = std::min(smallest, Width(r));
    largest = std::max(largest, Width(r));
    total += Width(r);
  }
  EXPECT_EQ(total, count);
  EXPECT_LE(largest - smallest, 1u);
}

TEST(KeyRangesTest, ExactRanges) {
  struct Case {
    int64_t min, max;
    int parts;
    std::vector<KeyRange> want;
  } cases[] = {
      {1, 10, 2, {{1, 6, false}, {6, 10, true}}},
      {1, 10, 3, {{1, 4, false}, {4, 7, false}, {7, 10, true}}},
      {0,
       6,
       7,
       {{0, 1, false},
        {1, 2, false},
        {2, 3, false},
        {3, 4, false},
        {4, 5, false},
        {5, 6, false},
        {6, 6, true}}},
      // MIN = MAX: one closed range, whatever the parts.
      {42, 42, 7, {{42, 42, true}}},
      // More parts than values: one range per value.
      {5, 6, 3, {{5, 6, false}, {6, 6, true}}},
      {-3, 2, 2, {{-3, 0, false}, {0, 2, true}}},
      // The whole int64 span: no overflow, and the halves meet at zero.
      {kMin, kMax, 2, {{kMin, 0, false}, {0, kMax, true}}},
      {kMax - 1, kMax, 2, {{kMax - 1, kMax, false}, {kMax, kMax, true}}},
      {kMin, kMin + 1, 4, {{kMin, kMin + 1, false}, {kMin + 1, kMin + 1, true}}},
      {kMax, kMax, 2, {{kMax, kMax, true}}},
  };
  for (const Case& c : cases) {
    const std::vector<KeyRange> got = SplitKeyRange(c.min, c.max, c.parts);
    EXPECT_EQ(got, c.want) << "[" << c.min << ", " << c.max << "] in " << c.parts;
    ExpectPartition(c.min, c.max, c.parts, got);
  }
}

TEST(KeyRangesTest, EveryKeyInExactlyOneRange) {
  // Small spans, checked key by key, for every part count the tool allows.
  for (int64_t min : {-9, -1, 0, 3}) {
    for (int64_t max = min; max <= min + 20; ++max) {
      for (int parts : {2, 3, 7, 20, 21, 256}) {
        const std::vector<KeyRange> ranges = SplitKeyRange(min, max, parts);
        ExpectPartition(min, max, parts, ranges);
        for (int64_t key = min - 1; key <= max + 1; ++key) {
          int holders = 0;
          for (const KeyRange& r : ranges) holders += r.Contains(key);
          EXPECT_EQ(holders, key >= min && key <= max ? 1 : 0) << key << " in " << parts;
        }
      }
    }
  }
}

TEST(KeyRangesTest, ExtremeSpansPartitionExactly) {
  const std::pair<int64_t, int64_t> spans[] = {{kMin, kMax},       {kMin, -1},
                                               {0, kMax},          {kMin, kMin + 300},
                                               {kMax - 300, kMax}, {-(int64_t{1} << 62), int64_t{1} << 62}};
  for (const auto& [min, max] : spans)
    for (int parts : {2, 3, 7, 255, 256}) ExpectPartition(min, max, parts, SplitKeyRange(min, max, parts));
  // The extremes belong to the first and the last range.
  const std::vector<KeyRange> all = SplitKeyRange(kMin, kMax, 7);
  EXPECT_TRUE(all.front().Contains(kMin));
  EXPECT_TRUE(all.back().Contains(kMax));
  EXPECT_FALSE(all[5].Contains(all[6].lo));
}

}  // namespace
}  // namespace lorvane::core
