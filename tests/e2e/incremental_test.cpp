// Incremental appends through the run driver: the native-protocol double
// as the source, changed between runs, and the Google Cloud stand-in as the
// destination, whose query jobs SQLite evaluates over the rows loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "standin_run_test.h"

namespace lorvane {
namespace {

// A source table of `rows` (ID, "Row Version", Name), the version NULL
// where `null_versions` says.
std::string Source(int rows, const std::vector<int>& null_versions = {}) {
  std::string json = R"({"namespaces": ["USER"], "users": [{"user": "_SYSTEM", "password": "SYS"}],
    "tables": [{"name": "SQLUser.Events",
                "columns": [{"name": "ID", "type": 4}, {"name": "Row Version", "type": -5},
                            {"name": "Name", "type": 12}], "rows": [)";
  for (int i = 1; i <= rows; ++i) {
    const bool null = std::find(null_versions.begin(), null_versions.end(), i) != null_versions.end();
    json += (i > 1 ? "," : "") + ("[" + std::to_string(i) + ", " + (null ? "null" : std::to_string(i * 10)) +
                                  ", \"event " + std::to_string(i) + "\"]");
  }
  return json + "]}]}";
}

class IncrementalTest : public lorvane::testing::StandinRunTest {
 protected:
  // Serves `fixture_json` as the source from now on.
  void SetSource(const std::string& fixture_json) {
    iris_native::Fixture fx;
    ASSERT_EQ(iris_native::ParseFixture(fixture_json, fx), "");
    Serve(std::move(fx));
  }
  // The destination's IDs, in order, one text.
  std::string DestinationIDs(const std::string& table) {
    lorvane::testing::QueryAnswer a = google_.Query("p", "SELECT ID FROM `p.d." + table + "` ORDER BY ID");
    if (!a.error.empty()) return "error: " + a.error;
    std::string out;
    for (const auto& row : a.rows) out += (out.empty() ? "" : " ") + row[0].value_or("NULL");
    return out;
  }
  size_t LoadJobs() {
    const std::vector<std::string> bodies = google_.JobInsertBodies();
    return static_cast<size_t>(std::count_if(bodies.begin(), bodies.end(), [](const std::string& b) {
      return b.find("\"load\"") != std::string::npos;
    }));
  }
};

TEST_F(IncrementalTest, RunsAppendOnlyTheRowsPastTheDestinationsWatermark) {
  // Detected types and the source's own: the watermark compares as a number.
  const struct {
    std::string bq, destination;
  } modes[] = {{"dataset: d", "Events"}, {"dataset: d, schema: source", "TypedEvents"}};
  for (const auto& [bq, destination] : modes) {
    SCOPED_TRACE(destination);
    const std::string entry =
        "    - {source: SQLUser.Events, destination: " + destination + ", cursor: Row Version}\n";
    const size_t jobs_before = LoadJobs();
    bq_ = bq;

    // Run 1: no destination, so the whole table, NULL cursors included.
    SetSource(Source(3, {2}));
    ASSERT_EQ(Run(entry), 0);
    EXPECT_EQ(DestinationIDs(destination), "1 2 3");
    const std::vector<std::string> first = LinesHolding("msg=\"Incremental watermark\"");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("level=INFO msg=\"Incremental watermark\" table=SQLUser.Events cursor=\"Row Version\" "
                            "watermark=none bytesProcessed=0\n"),
              std::string::npos)
        << first[0];
    ASSERT_EQ(Statements().size(), 1u);
    EXPECT_NE(Statements()[0].find("SELECT * FROM SQLUser.Events"), std::string::npos);
    EXPECT_EQ(Statements()[0].find("WHERE"), std::string::npos);
    ASSERT_EQ(LoadJobs(), jobs_before + 1);
    EXPECT_NE(google_.JobInsertBodies().back().find("\"writeDisposition\":\"WRITE_APPEND\""), std::string::npos);

    // Run 2: two new rows, read past the watermark as a bound parameter.
    SetSource(Source(5, {2}));
    ASSERT_EQ(Run(entry), 0);
    EXPECT_EQ(DestinationIDs(destination), "1 2 3 4 5");
    const std::vector<std::string> watermark = LinesHolding("msg=\"Incremental watermark\"");
    ASSERT_EQ(watermark.size(), 1u);
    EXPECT_NE(watermark[0].find("level=INFO msg=\"Incremental watermark\" table=SQLUser.Events "
                                "cursor=\"Row Version\" watermark=30 bytesProcessed="),
              std::string::npos)
        << watermark[0];
    EXPECT_EQ(watermark[0].find("bytesProcessed=0"), std::string::npos) << "the query's statistics";
    ASSERT_EQ(Statements().size(), 1u);
    EXPECT_NE(Statements()[0].find(R"(SELECT * FROM SQLUser.Events WHERE "Row Version" >  :%qpar(1) )"),
              std::string::npos)
        << Statements()[0];
    EXPECT_EQ(LoadJobs(), jobs_before + 2);

    // Run 3: nothing new, so no load job and nothing staged behind.
    ASSERT_EQ(Run(entry), 0);
    EXPECT_EQ(DestinationIDs(destination), "1 2 3 4 5");
    EXPECT_EQ(LoadJobs(), jobs_before + 2) << "no job may touch the table";
    EXPECT_EQ(LinesHolding("No rows past the watermark").size(), 1u);
    EXPECT_TRUE(google_.ObjectNames("b").empty());
  }
}

TEST_F(IncrementalTest, AnAppendRefusesADestinationWhoseCursorIsNoInteger) {
  SetSource(Source(2));
  bq_ = "dataset: d";
  ASSERT_EQ(Run("    - {source: SQLUser.Events, destination: Events, cursor: Name}\n"), 0);
  EXPECT_NE(Run("    - {source: SQLUser.Events, destination: Events, cursor: Name}\n"), 0);
  const std::vector<std::string> failed = LinesHolding("msg=\"Failed to sync table\"");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("cursor Name holds \\\"event 2\\\" in BigQuery table Events, not an integer: an append "
                           "needs an integer cursor (add a primary_key to merge on a time cursor)"),
            std::string::npos)
      << failed[0];
  EXPECT_EQ(Statements().size(), 1u) << "the second run read nothing from the source";
}

}  // namespace
}  // namespace lorvane
