// One table split across the shards of a run: each shard a run of its own
// (-shard I/3, one -run-id), the native-protocol double as the source and
// the Google Cloud stand-in as the meeting place and the destination.
#include <gtest/gtest.h>

#include <algorithm>

#include "standin_run_test.h"

namespace lorvane {
namespace {

// SQLUser.Orders: ID unique, Ref the split key with NULLs, values repeated
// on the range boundaries (11, 21) and gaps. Its Ref bounds 1 and 30 cut
// three ranges: [1, 11), [11, 21), [21, 30], and the NULL keys.
constexpr const char* kSource = R"({"namespaces": ["USER"], "users": [{"user": "_SYSTEM", "password": "SYS"}],
  "tables": [{"name": "SQLUser.Orders", "columns": [{"name": "ID", "type": 4}, {"name": "Ref", "type": 4},
                                                    {"name": "Name", "type": 12}],
              "rows": [[1, 1, "a"], [2, null, "b"], [3, 11, "c"], [4, 11, "d"], [5, 10, "e"], [6, 21, "f"],
                       [7, 21, "g"], [8, 30, "h"], [9, 30, "i"], [10, null, "j"], [11, 2, "k"], [12, 25, "l"]]}]})";
constexpr int kSourceRows = 12;

constexpr const char* kTables =
    "    - {source: SQLUser.Orders, split: {column: Ref, parts: 3, across_shards: true, wait_seconds: 0}}\n";

class SplitShardsTest : public lorvane::testing::StandinRunTest {
 protected:
  void SetUp() override {
    StandinRunTest::SetUp();
    iris_native::Fixture fx;
    ASSERT_EQ(iris_native::ParseFixture(kSource, fx), "");
    Serve(std::move(fx));
  }
  int Shard(int index) {
    flags_ = {"-shard", std::to_string(index) + "/3", "-run-id", "nightly-1"};
    return Run(kTables);
  }
  size_t LoadJobs() {
    const std::vector<std::string> bodies = google_.JobInsertBodies();
    return static_cast<size_t>(std::count_if(bodies.begin(), bodies.end(), [](const std::string& b) {
      return b.find("\"load\"") != std::string::npos;
    }));
  }
  // The destination's IDs, in order, one text.
  std::string DestinationIDs() {
    lorvane::testing::QueryAnswer a = google_.Query("p", "SELECT ID FROM `p.d.Orders` ORDER BY ID");
    std::string ids;
    for (const auto& row : a.rows) ids += (ids.empty() ? "" : " ") + row.at(0).value_or("NULL");
    return ids;
  }
  std::vector<std::string> Objects() { return google_.ObjectNames("b"); }
};

TEST_F(SplitShardsTest, ShardZeroLoadsEveryShardsRangesInOneJobAfterTheOthers) {
  ASSERT_EQ(Shard(1), 0);
  EXPECT_EQ(LinesHolding("msg=\"Table staged for shard 0 to load\"").size(), 1u);
  EXPECT_NE(LinesHolding("msg=\"lorvane sync complete\"").at(0).find(
                "totalTables=1 successfulTables=1 failedTables=0 stagedTables=1 totalRowsSynced=0"),
            std::string::npos);
  ASSERT_EQ(Shard(2), 0);
  EXPECT_EQ(LoadJobs(), 0u) << "only shard 0 loads";
  // Shard 1 read [11, 21); shard 2 [21, 30]; shard 0 [1, 11) and the NULLs.
  EXPECT_EQ(CountHolding(Statements(), "MIN("), 1u) << "the bounds are read once, by the first shard";

  ASSERT_EQ(Shard(0), 0);
  EXPECT_EQ(LoadJobs(), 1u);
  EXPECT_EQ(google_.TableRows("p", "d", "Orders"), kSourceRows);
  EXPECT_EQ(DestinationIDs(), "1 2 3 4 5 6 7 8 9 10 11 12");
  EXPECT_EQ(LinesHolding("msg=\"Table sync completed successfully\"").size(), 1u);
  EXPECT_NE(LinesHolding("msg=\"Table sync completed successfully\"").at(0).find("rowCount=12"),
            std::string::npos);
  EXPECT_TRUE(Objects().empty()) << ::testing::PrintToString(Objects());
}

TEST_F(SplitShardsTest, AShardThatNeverStagedFailsTheTableNamingItsRangeAndNothingIsLoaded) {
  ASSERT_EQ(Shard(1), 0);
  // Shard 2 was killed before its manifest.
  EXPECT_EQ(Shard(0), 1);
  EXPECT_EQ(LoadJobs(), 0u);
  const std::vector<std::string> failed = LinesHolding("msg=\"Failed to sync table\"");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("table SQLUser.Orders split across shards: nothing was loaded: no manifest within "
                           "split.wait_seconds (0 s) for 1 of 4 key "
                           "ranges: [21, 30] (shard 2)"),
            std::string::npos)
      << failed[0];
  EXPECT_EQ(google_.TableRows("p", "d", "Orders"), -1);

  // Its retry stages the range; shard 0 run again loads what is staged,
  // reading nothing twice.
  const size_t statements = Statements().size();
  ASSERT_EQ(Shard(2), 0);
  ASSERT_EQ(Shard(0), 0);
  EXPECT_EQ(LoadJobs(), 1u);
  EXPECT_EQ(DestinationIDs(), "1 2 3 4 5 6 7 8 9 10 11 12");
  EXPECT_EQ(LinesHolding("msg=\"Key range already staged\"").size(), 2u);
  const std::vector<std::string> all = Statements();
  EXPECT_EQ(CountHolding(std::vector<std::string>(all.begin() + static_cast<long>(statements), all.end()), "MIN("),
            0u);
  EXPECT_TRUE(Objects().empty()) << ::testing::PrintToString(Objects());
}

TEST_F(SplitShardsTest, ARetriedShardDoesNotStageItsRangeTwice) {
  ASSERT_EQ(Shard(1), 0);
  ASSERT_EQ(Shard(1), 0);  // the task retried after its manifest was written
  EXPECT_EQ(LinesHolding("msg=\"Key range already staged\"").size(), 1u);
  ASSERT_EQ(Shard(2), 0);
  ASSERT_EQ(Shard(0), 0);
  EXPECT_EQ(LoadJobs(), 1u);
  EXPECT_EQ(DestinationIDs(), "1 2 3 4 5 6 7 8 9 10 11 12");
  EXPECT_TRUE(Objects().empty()) << ::testing::PrintToString(Objects());
}

TEST_F(SplitShardsTest, ManifestsWhoseRowsDisagreeWithTheLoadFailTheTable) {
  ASSERT_EQ(Shard(1), 0);
  ASSERT_EQ(Shard(2), 0);
  // Range [11, 21) holds 2 rows; its manifest says 3.
  const std::string name = "staging/SQLUser.Orders/split-nightly-1/range-001.json";
  std::string manifest = google_.GetObject("b", name).value().data;
  const size_t rows = manifest.find("\"rows\":2,");
  ASSERT_NE(rows, std::string::npos) << manifest;
  manifest.replace(rows, 9, "\"rows\":3,");
  google_.PutObject("b", name, manifest);

  EXPECT_EQ(Shard(0), 1);
  const std::vector<std::string> failed = LinesHolding("msg=\"Failed to sync table\"");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("loaded 12 rows, 13 were extracted"), std::string::npos) << failed[0];
  // The staged ranges stay for a look and for shard 0's next attempt.
  EXPECT_TRUE(google_.GetObject("b", name));
}

}  // namespace
}  // namespace lorvane
