// Tables split on a key, through the run driver: the native-protocol
// double in-process evaluates the bounds and every range's statement, the
// Google Cloud stand-in keeps the rows loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/key_ranges.h"
#include "standin_run_test.h"

namespace lorvane {
namespace {

// The key of every row, with NULLs (nullopt), gaps and values repeated on
// the boundaries of the ranges of 2, 3 and 7 parts.
std::vector<std::optional<int64_t>> Keys() {
  std::vector<std::optional<int64_t>> keys = {-40,  -40,  -39,          0,           0, 17, 260, 261,
                                              1000, 1000, std::nullopt, std::nullopt};
  for (int parts : {2, 3, 7}) {
    for (const core::KeyRange& r : core::SplitKeyRange(-40, 1000, parts)) {
      keys.insert(keys.end(), {r.lo, r.lo, r.hi, r.hi, r.hi - 1});
    }
  }
  keys.push_back(std::nullopt);
  return keys;
}

// SQLUser.Orders: ID 1, 2, ... and the key "Order No" as Keys() gives it;
// Amount is an item cut short (announcing 5 bytes, holding 2) in the row
// whose ID is `bad_id`.
std::string Orders(const std::vector<std::optional<int64_t>>& keys, int bad_id = 0) {
  std::string json = R"({"namespaces": ["USER"], "users": [{"user": "_SYSTEM", "password": "SYS"}],
    "tables": [{"name": "SQLUser.Orders",
                "columns": [{"name": "ID", "type": 4}, {"name": "Order No", "type": -5},
                            {"name": "Amount", "type": 4}], "rows": [)";
  for (size_t i = 0; i < keys.size(); ++i) {
    const int id = static_cast<int>(i) + 1;
    json +=
        (i ? "," : "") + ("[" + std::to_string(id) + ", " + (keys[i] ? std::to_string(*keys[i]) : "null") +
                          ", " + (id == bad_id ? R"({"raw": "05 01"})" : std::to_string(id * 3)) + "]");
  }
  return json + "]}]}";
}

std::string Entry(int parts, int connections) {
  return "    - source: SQLUser.Orders\n      split: {column: Order No, parts: " + std::to_string(parts) +
         ", connections: " + std::to_string(connections) + "}\n";
}

class SplitTableTest : public lorvane::testing::StandinRunTest {
 protected:
  void SetSource(const std::string& fixture_json, iris_native::Options options = {}) {
    iris_native::Fixture fx;
    ASSERT_EQ(iris_native::ParseFixture(fixture_json, fx), "");
    Serve(std::move(fx), std::move(options));
  }
  // The destination's IDs, in order, one text.
  std::string DestinationIDs() {
    lorvane::testing::QueryAnswer a = google_.Query("p", "SELECT ID FROM `p.d.Orders` ORDER BY ID");
    if (!a.error.empty()) return "error: " + a.error;
    std::string out;
    for (const auto& row : a.rows) out += (out.empty() ? "" : " ") + row[0].value_or("NULL");
    return out;
  }
  std::vector<std::string> LoadBodies() {
    std::vector<std::string> bodies = google_.JobInsertBodies();
    std::erase_if(bodies, [](const std::string& b) { return b.find("\"load\"") == std::string::npos; });
    return bodies;
  }
};

TEST_F(SplitTableTest, EveryRowIsLoadedOnceThroughOneLoadJob) {
  const std::vector<std::optional<int64_t>> keys = Keys();
  std::string all_ids;
  for (size_t i = 1; i <= keys.size(); ++i) all_ids += (i > 1 ? " " : "") + std::to_string(i);
  for (int parts : {2, 3, 7}) {
    SCOPED_TRACE(parts);
    SetSource(Orders(keys));
    const size_t loads_before = LoadBodies().size();
    ASSERT_EQ(Run(Entry(parts, parts)), 0) << ::testing::PrintToString(lines_);
    EXPECT_EQ(DestinationIDs(), all_ids);

    // One job over every range's parts, in range order, the NULL keys last.
    const std::vector<std::string> loads = LoadBodies();
    ASSERT_EQ(loads.size(), loads_before + 1);
    const std::string& load = loads.back();
    size_t at = 0;
    for (int r = 0; r <= parts; ++r) {
      char part[64];
      std::snprintf(part, sizeof part, "\"gs://b/staging/SQLUser.Orders/range-%03d/data.json.gz\"", r);
      const size_t found = load.find(part);
      ASSERT_NE(found, std::string::npos) << part << " in " << load;
      EXPECT_GT(found, at) << part;
      at = found;
    }
    EXPECT_NE(load.find("\"writeDisposition\":\"WRITE_TRUNCATE\""), std::string::npos);
    EXPECT_TRUE(google_.ObjectNames("b").empty()) << "every part deleted";

    // The bounds once, then each range with its bounds as parameters.
    const std::vector<std::string> statements = Statements();
    EXPECT_EQ(CountHolding(statements, "SELECT MIN(\"Order No\"), MAX(\"Order No\") FROM SQLUser.Orders"),
              1u);
    EXPECT_EQ(CountHolding(statements,
                           "SELECT * FROM SQLUser.Orders WHERE \"Order No\" >=  :%qpar(1)  AND "
                           "\"Order No\" <  :%qpar(2) "),
              static_cast<size_t>(parts - 1));
    EXPECT_EQ(CountHolding(statements, "\"Order No\" <=  :%qpar(2) "), 1u);
    EXPECT_EQ(CountHolding(statements, "SELECT * FROM SQLUser.Orders WHERE \"Order No\" IS NULL"), 1u);

    // The log names the ranges, their rows and the slowest.
    const std::vector<std::string> planned = LinesHolding("msg=\"Split table key ranges\"");
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_NE(planned[0].find("table=SQLUser.Orders column=\"Order No\" min=-40 max=1000 ranges=" +
                              std::to_string(parts) + " connections=" + std::to_string(parts)),
              std::string::npos)
        << planned[0];
    EXPECT_EQ(LinesHolding("msg=\"Key range staged\"").size(), static_cast<size_t>(parts + 1));
    EXPECT_EQ(LinesHolding("msg=\"Key range staged\" table=SQLUser.Orders range=NULL rows=3 ").size(), 1u);
    const std::vector<std::string> staged = LinesHolding("msg=\"Split table staged\"");
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_NE(staged[0].find("reads=" + std::to_string(parts + 1) + " rows=" + std::to_string(keys.size()) +
                             " slowestRange="),
              std::string::npos)
        << staged[0];
  }
}

TEST_F(SplitTableTest, KeysThatAreAllNullAreReadByTheNullRead) {
  SetSource(Orders({std::nullopt, std::nullopt}));
  ASSERT_EQ(Run(Entry(3, 2)), 0) << ::testing::PrintToString(lines_);
  EXPECT_EQ(DestinationIDs(), "1 2");
  EXPECT_EQ(LinesHolding("min=none max=none ranges=0").size(), 1u);
  const std::vector<std::string> loads = LoadBodies();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_NE(loads[0].find("\"sourceUris\":[\"gs://b/staging/SQLUser.Orders/range-000/data.json.gz\"]"),
            std::string::npos)
      << loads[0];
}

TEST_F(SplitTableTest, AnAppendingSplitTableReadsOnlyTheRowsPastTheWatermarkInEachRange) {
  const std::string entry =
      "    - {source: SQLUser.Orders, destination: Orders, cursor: Amount, split: {column: Order No, parts: "
      "3}}\n";
  const std::vector<std::optional<int64_t>> keys = {5, std::nullopt, 1, 9, 2};
  SetSource(Orders({keys.begin(), keys.begin() + 3}));
  ASSERT_EQ(Run(entry), 0) << ::testing::PrintToString(lines_);
  EXPECT_EQ(DestinationIDs(), "1 2 3");
  SetSource(Orders(keys));
  ASSERT_EQ(Run(entry), 0) << ::testing::PrintToString(lines_);
  EXPECT_EQ(DestinationIDs(), "1 2 3 4 5");
  EXPECT_EQ(CountHolding(Statements(),
                         "SELECT * FROM SQLUser.Orders WHERE \"Amount\" >  :%qpar(1)  AND "
                         "\"Order No\" >=  :%qpar(2)  AND \"Order No\" <  :%qpar(3) "),
            2u);
}

TEST_F(SplitTableTest, RangeReadersOverlapOnTheirOwnConnections) {
  // The double holds every query's rows until three are open at once, so
  // readers that overlap at all are seen to.
  iris_native::Options options;
  options.hold_rows_until_queries = 3;
  SetSource(Orders(Keys()), std::move(options));
  ASSERT_EQ(Run(Entry(7, 3)), 0) << ::testing::PrintToString(lines_);
  EXPECT_EQ(database_->PeakConnections(), 3) << "three readers at once, never more";
  EXPECT_EQ(LinesHolding("msg=\"Key range staged\"").size(), 8u);
}

TEST_F(SplitTableTest, AFailingReaderFailsTheTableAndStopsTheOthers) {
  // Keys 1..40: ranges [1, 11) [11, 21) [21, 31) [31, 40] and the NULL keys.
  std::vector<std::optional<int64_t>> keys;
  for (int k = 1; k <= 40; ++k) keys.push_back(k);
  keys.push_back(std::nullopt);
  // One row per batch; every batch after the first waits until the double
  // stops, so a reader that is not stopped never ends. The row keyed 21
  // cannot be decoded.
  iris_native::Options options;
  options.default_rows_per_fetch = 1;
  options.hold_rows_until_queries = 4;
  options.faults.stall_ms = 24 * 3600 * 1000;
  SetSource(Orders(keys, 21), std::move(options));

  // The run ends at all only because the failure stopped the other readers.
  EXPECT_NE(Run(Entry(4, 4)), 0);
  const std::vector<std::string> failed = LinesHolding("msg=\"Failed to sync table\"");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("failed to upload staging data to GCS: key range [21, 31): "), std::string::npos)
      << failed[0];
  EXPECT_TRUE(LinesHolding("msg=\"Key range staged\"").empty());
  EXPECT_TRUE(LoadBodies().empty()) << "nothing loaded";
  // The NULL keys' reader never started: every connection had a range.
  EXPECT_EQ(CountHolding(Statements(), "IS NULL"), 0u);
}

}  // namespace
}  // namespace lorvane
