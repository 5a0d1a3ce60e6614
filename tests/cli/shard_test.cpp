#include "cli/shard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "cli/run_environment.h"

namespace lorvane::cli {
namespace {

TEST(ShardTest, ThreeShardsOverSevenTablesCoverEachTableOnce) {
  // Tables are dealt by position modulo the count: positions 0, 3 and 6 go to shard 0, so the
  // repeated T0 lands there twice rather than being merged.
  const std::vector<std::string> tables = {"T0", "T1", "T2", "T3", "T4", "T5", "T0"};  // a name twice
  const std::vector<std::vector<std::string>> want = {{"T0", "T3", "T0"}, {"T1", "T4"}, {"T2", "T5"}};
  std::map<std::string, int> seen;
  for (int64_t i = 0; i < 3; ++i) {
    const std::vector<std::string> mine = SelectShard(tables, Shard{i, 3});
    EXPECT_EQ(mine, want[static_cast<size_t>(i)]) << i;
    for (const auto& t : mine) ++seen[t];
  }
  // Summed over all shards, each name appears exactly as often as in the input.
  EXPECT_EQ(seen,
            (std::map<std::string, int>{{"T0", 2}, {"T1", 1}, {"T2", 1}, {"T3", 1}, {"T4", 1}, {"T5", 1}}));
  EXPECT_EQ(SelectShard(tables, Shard{0, 1}), tables);
  // Positions 0 and 1 never leave remainder 5 modulo 9, so that shard comes back empty rather than
  // as an error.
  EXPECT_TRUE(SelectShard(std::vector<std::string>{"A", "B"}, Shard{5, 9}).empty());
}

TEST(ShardTest, ASplitAcrossShardsIsOnEveryShardAndTheOthersKeepTheirPlaces) {
  std::vector<config::TableEntry> tables;
  for (const char* name : {"T0", "T1", "T2", "T3", "T4"}) tables.emplace_back(name);
  tables[1].split = config::TableSplit{.column = "ID", .parts = 4, .connections = 4, .across_shards = true};
  tables[3].split = config::TableSplit{.column = "ID", .parts = 4, .connections = 4};  // within one shard
  // T1 is on every shard, yet the others are placed by their index in the full list, T1 included:
  // T3 at index 3 goes to shard 0 and T4 at index 4 to shard 1. T3's split lacks across_shards, so
  // it stays on one shard.
  const std::vector<std::vector<std::string>> want = {{"T0", "T1", "T3"}, {"T1", "T4"}, {"T1", "T2"}};
  for (int64_t i = 0; i < 3; ++i)
    EXPECT_EQ(config::SourcesOf(SelectShard(tables, Shard{i, 3})), want[static_cast<size_t>(i)]) << i;
  // With more shards than tables, shard 7 holds no table by position but still gets the split
  // marked across_shards.
  EXPECT_EQ(config::SourcesOf(SelectShard(tables, Shard{7, 9})), std::vector<std::string>{"T1"});
}

TEST(ShardTest, RunIDsThatNameObjectsSafely) {
  // Exactly 128 characters pass and 129 fail; a UTF-8 letter and an embedded NUL byte are rejected
  // like any other character outside the allowed set.
  const std::pair<std::string, std::string_view> cases[] = {
      {"nightly-2026-12-16", ""},
      {"3f6b2c1e-9a4d-4c3b-8f7e-0d1c2b3a4f5e", ""},
      {"Job_1.attempt", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "a run id holds at most 128 characters"},
      {"", "a run id must not be empty"},
      {".", "a run id must not start with '.'"},
      {"..", "a run id must not start with '.'"},
      {"a/b", "a run id holds only letters, digits, '-', '_' and '.'"},
      {"a b", "a run id holds only letters, digits, '-', '_' and '.'"},
      {"r\xc3\xa9", "a run id holds only letters, digits, '-', '_' and '.'"},
      {std::string("a\0b", 3), "a run id holds only letters, digits, '-', '_' and '.'"},
  };
  for (const auto& [id, want] : cases) {
    const Error e = CheckRunID(id);
    // An Error tests true only when it carries a failure, so a passing id compares as the empty
    // message.
    EXPECT_EQ(e ? e.message() : "", want) << id;
  }
}

TEST(ShardTest, ParsesIndexOverCount) {
  struct Case {
    std::string_view text;
    int64_t index, count;  // count 0: an error with this text
    std::string_view error;
  } cases[] = {
      {"0/1", 0, 1, ""},
      {"2/3", 2, 3, ""},
      {"99/100", 99, 100, ""},
      {"3/3", 0, 0, "shard index 3 is not below the shard count 3"},
      {"0/0", 0, 0, "shard count must be at least 1"},
      {"-1/3", 0, 0, R"(shard index "-1" is not a whole number)"},
      {"+1/3", 0, 0, R"(shard index "+1" is not a whole number)"},
      {"1/ 3", 0, 0, R"(shard count " 3" is not a whole number)"},
      {"1/3/4", 0, 0, R"(shard count "3/4" is not a whole number)"},
      {"1", 0, 0, "want I/N with 0 <= I < N"},
      {"", 0, 0, "want I/N with 0 <= I < N"},
      {"/3", 0, 0, R"(shard index "" is not a whole number)"},
      {"0x1/3", 0, 0, R"(shard index "0x1" is not a whole number)"},
      {"1/99999999999999999999", 0, 0, R"(shard count "99999999999999999999" is not a whole number)"},
  };
  // The text splits at its first '/', so "1/3/4" yields count text "3/4"; signs, spaces, hex and
  // values past int64 all fail as not whole numbers, and the index-below-count check runs only
  // after both parse.
  for (const auto& c : cases) {
    Result<Shard> s = ParseShard(c.text);
    if (c.count == 0) {
      ASSERT_FALSE(s.ok()) << c.text;
      EXPECT_EQ(s.error().message(), c.error);
    } else {
      // The streamed message is evaluated only if the assertion fails, so error() is never read
      // from a successful result.
      ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().message();
      EXPECT_EQ(s->index, c.index);
      EXPECT_EQ(s->count, c.count);
    }
  }
}

TEST(ShardTest, OwnVariablesComeBeforeCloudRunsAndHalfAPairIsAnError) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::pair<int64_t, int64_t>> want;
    std::string_view error;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{{"CLOUD_RUN_TASK_INDEX", "4"}, {"CLOUD_RUN_TASK_COUNT", "5"}}, std::make_pair(4, 5), ""},
      {{{"LORVANE_SHARD_INDEX", "1"},
        {"LORVANE_SHARD_COUNT", "2"},
        {"CLOUD_RUN_TASK_INDEX", "4"},
        {"CLOUD_RUN_TASK_COUNT", "5"}},
       std::make_pair(1, 2),
       ""},
      // Empty counts as unset, like every other variable of the tool.
      {{{"LORVANE_SHARD_INDEX", ""},
        {"LORVANE_SHARD_COUNT", ""},
        {"CLOUD_RUN_TASK_INDEX", "0"},
        {"CLOUD_RUN_TASK_COUNT", "1"}},
       std::make_pair(0, 1),
       ""},
      {{{"LORVANE_SHARD_INDEX", "1"}, {"CLOUD_RUN_TASK_INDEX", "0"}, {"CLOUD_RUN_TASK_COUNT", "1"}},
       std::nullopt,
       "LORVANE_SHARD_INDEX and LORVANE_SHARD_COUNT must be set together"},
      {{{"LORVANE_SHARD_INDEX", "2"}, {"LORVANE_SHARD_COUNT", "2"}},
       std::nullopt,
       "invalid shard from LORVANE_SHARD_INDEX and LORVANE_SHARD_COUNT: shard index 2 is not below the shard "
       "count 2"},
      {{{"CLOUD_RUN_TASK_INDEX", "x"}, {"CLOUD_RUN_TASK_COUNT", "2"}},
       std::nullopt,
       R"(invalid shard from CLOUD_RUN_TASK_INDEX and CLOUD_RUN_TASK_COUNT: shard index "x" is not a whole number)"},
  };
  // The LORVANE_SHARD pair wins over the CLOUD_RUN_TASK pair; half of the own pair is an error
  // even with a full cloud pair present, and each error names the pair it came from.
  for (const auto& c : cases) {
    lorvane::testing::RunEnvironment env;
    // The last argument of setenv makes it overwrite any value already set.
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    Result<std::optional<Shard>> got = ShardFromEnvironment();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // A success holding no shard means neither pair was set.
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*got)->index, c.want->first);
      EXPECT_EQ((*got)->count, c.want->second);
    }
  }
}

}  // namespace
}  // namespace lorvane::cli
