// Table entries given as mappings, through the run driver with the real SQL
// exporter over the native driver (the native-protocol double in-process)
// and the real Google Cloud clients against the Google Cloud stand-in,
// which keeps each table's layout and schema as BigQuery does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "standin_run_test.h"
#include "sync/engine.h"

namespace lorvane {
namespace {

using TableOptionsTest = lorvane::testing::StandinRunTest;

// Entry appended under the tables list: month partitioning on Born, clustering Name then ID, a
// required partition filter and an explicit column list; the second run changes only MONTH to DAY.
constexpr const char* kByMonth =
    "    - source: SQLUser.People\n"
    "      destination: people_by_month\n"
    "      columns: [ID, Name, Born]\n"
    "      time_partitioning: {field: Born, type: MONTH}\n"
    "      clustering: [Name, ID]\n"
    "      require_partition_filter: true\n";
// Second entry for the same source, sent as a query with no column list; it has no clustering, so
// adding one later is the only change made to it.
constexpr const char* kByRange =
    "    - source: SQLUser.People\n"
    "      destination: people_by_id\n"
    "      query: SELECT ID, \"Name\" FROM SQLUser.People\n"
    "      range_partitioning: {field: ID, start: 0, end: 100, interval: 10}\n";

TEST_F(TableOptionsTest, LayoutIsAppliedOnCreateAndAChangedPartitioningFailsOnlyItsTable) {
  // Three entries; exit code 0 means every table synced.
  ASSERT_EQ(Run(std::string(kByMonth) + kByRange + "    - SQLUser.AllTypes\n"), 0)
      << ::testing::PrintToString(lines_);

  // The column list and the query reached the database as written, the
  // list also in the description the layout's fields were checked with.
  const std::vector<std::string> first = Statements();
  // The description statement (WHERE 1=0) also holds this text, so 2 is the export plus the
  // description.
  EXPECT_EQ(CountHolding(first, "SELECT \"ID\", \"Name\", \"Born\" FROM SQLUser.People"), 2u);
  EXPECT_EQ(CountHolding(first, "SELECT \"ID\", \"Name\", \"Born\" FROM SQLUser.People WHERE 1=0"), 1u);
  // A query entry runs only as written: one statement and no description query.
  EXPECT_EQ(CountHolding(first, "SELECT ID, \"Name\" FROM SQLUser.People"), 1u);

  // Each table was created with exactly the configured layout.
  const std::string by_month = Table("people_by_month");
  // numRows 7 means every People row was loaded; the text also fixes the order of the layout keys
  // in the resource.
  EXPECT_NE(by_month.find("\"timePartitioning\":{\"type\":\"MONTH\",\"field\":\"Born\"},"
                          "\"clustering\":{\"fields\":[\"Name\",\"ID\"]},\"requirePartitionFilter\":true,"
                          "\"numRows\":\"7\""),
            std::string::npos)
      << by_month;
  EXPECT_NE(Table("people_by_id").find("\"rangePartitioning\":{\"field\":\"ID\",\"range\":{\"start\":\"0\","
                                       "\"end\":\"100\",\"interval\":\"10\"}},\"numRows\":\"7\""),
            std::string::npos);
  // The plain entry has no layout, so neither timePartitioning nor rangePartitioning appears.
  EXPECT_EQ(Table("AllTypes").find("Partitioning"), std::string::npos);
  // Two entries of one source stage apart; a text as it always did.
  const std::vector<std::string> bodies = google_.JobInsertBodies();
  // A source with two destinations stages under a folder per destination; a source with one
  // destination keeps the path without one.
  EXPECT_EQ(CountHolding(bodies, "gs://b/staging/SQLUser.People/people_by_month/data.json.gz"), 1u);
  EXPECT_EQ(CountHolding(bodies, "gs://b/staging/SQLUser.People/people_by_id/data.json.gz"), 1u);
  EXPECT_EQ(CountHolding(bodies, "gs://b/staging/SQLUser.AllTypes/data.json.gz"), 1u);
  const std::vector<std::string> starts = LinesHolding("msg=\"Starting BigQuery Load Job\" table=people_by_month");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("writeDisposition=WRITE_TRUNCATE partitioning=MONTH(Born) clustering=\"[Name ID]\""),
            std::string::npos)
      << starts[0];

  // Partitioned by DAY now: that table fails before its query reaches the
  // database and stays as it was; the others are copied.
  std::string by_day = kByMonth;
  // The 5 is the length of MONTH, and the first MONTH is in the time_partitioning line.
  by_day.replace(by_day.find("MONTH"), 5, "DAY");
  // A clustering change alone is applied in place.
  std::string reclustered = kByRange;
  // Appended after kByRange's last line, so the clustering belongs to that entry.
  reclustered += "      clustering: [Name]\n";
  // Exit code 1: one table failed while the others still ran.
  ASSERT_EQ(Run(by_day + reclustered + "    - SQLUser.AllTypes\n"), 1);
  const std::vector<std::string> failed = LinesHolding("msg=\"Failed to sync table\"");
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines_);
  EXPECT_NE(failed[0].find("error=\"BigQuery table people_by_month is partitioned by MONTH(Born) and clustered by "
                           "Name, ID; the configuration asks for partitioned by DAY(Born) and clustered by Name, "
                           "ID: a table's partitioning cannot change, so nothing was copied"),
            std::string::npos)
      << failed[0];
  const std::vector<std::string> second = Statements();
  // Statements accumulate across runs: still 2 for the column list means no statement was sent for
  // people_by_month in the second run, while the query now counts 2, one from each run.
  EXPECT_EQ(CountHolding(second, "SELECT \"ID\", \"Name\", \"Born\" FROM SQLUser.People"), 2u);
  EXPECT_EQ(CountHolding(second, "SELECT ID, \"Name\" FROM SQLUser.People"), 2u);
  // The failed table's resource is unchanged, byte for byte.
  EXPECT_EQ(Table("people_by_month"), by_month);
  EXPECT_EQ(LinesHolding("msg=\"Updating BigQuery table clustering\" table=SQLUser.People "
                         "destination=people_by_id from=[] to=[Name]")
                .size(),
            1u)
      << ::testing::PrintToString(lines_);
  EXPECT_NE(Table("people_by_id").find("\"clustering\":{\"fields\":[\"Name\"]}"), std::string::npos);

  // -check reports the same refusal as a failed check of that table.
  ASSERT_EQ(Run(by_day + reclustered, /*check=*/true), 1);
  // The refusal shows up once, as the destination check of that table.
  EXPECT_EQ(LinesHolding("msg=\"Check failed\" check=destination").size(), 1u) << ::testing::PrintToString(lines_);
}

TEST_F(TableOptionsTest, NothingShortReplacesATable) {
  // Seeds kept with the 7 People rows, so the later failure can be seen to leave them as they
  // were.
  ASSERT_EQ(Run("    - {source: SQLUser.People, destination: kept}\n"), 0) << ::testing::PrintToString(lines_);
  const size_t loads = google_.JobInsertBodies().size();

  // SQLUser.Empty gives 0 rows against min_rows 1 and People gives 7 against 8, so both entries
  // fail before loading.
  ASSERT_EQ(Run("    - {source: SQLUser.Empty, destination: kept, min_rows: 1}\n"
                "    - {source: SQLUser.People, destination: short, min_rows: 8}\n"),
            1);
  const std::vector<std::string> failed = LinesHolding("msg=\"Failed to sync table\"");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].find("table SQLUser.Empty yielded 0 rows, fewer than min_rows 1: BigQuery table kept was not "
                           "changed"),
            std::string::npos)
      << failed[0];
  EXPECT_NE(failed[1].find("table SQLUser.People yielded 7 rows, fewer than min_rows 8: BigQuery table short was "
                           "not changed"),
            std::string::npos)
      << failed[1];
  // No job insert was added, so neither table was loaded.
  EXPECT_EQ(google_.JobInsertBodies().size(), loads) << "no load job";
  EXPECT_EQ(google_.TableRows("p", "d", "kept"), 7);
  // -1: the table short was never created.
  EXPECT_EQ(google_.TableRows("p", "d", "short"), -1);
  // The staging files of both failed tables were removed, so the bucket is empty.
  EXPECT_EQ(google_.ObjectNames("b"), std::vector<std::string>{}) << "every staging part deleted";
}

TEST_F(TableOptionsTest, TruncateDataKeepsTheSchemaAndRefusesAColumnItLacks) {
  ASSERT_EQ(Run("    - {source: SQLUser.People, destination: described, columns: [ID, Name]}\n"), 0)
      << ::testing::PrintToString(lines_);
  ASSERT_EQ(google_.PatchTable("p", "d", "described",
                               R"({"schema":{"fields":[{"name":"ID","type":"INT64","description":"the key"},)"
                               R"({"name":"Name","type":"STRING","description":"who"}]}})"),
            200);

  ASSERT_EQ(Run("    - {source: SQLUser.People, destination: described, columns: [ID, Name], "
                "write_disposition: WRITE_TRUNCATE_DATA}\n"),
            0)
      << ::testing::PrintToString(lines_);
  // WRITE_TRUNCATE_DATA replaced the 7 rows but kept the patched schema, descriptions included.
  EXPECT_NE(Table("described").find("\"description\":\"the key\""), std::string::npos) << Table("described");
  EXPECT_EQ(google_.TableRows("p", "d", "described"), 7);

  // Baseline, so the failing run's statements can be counted.
  const size_t statements = Statements().size();
  ASSERT_EQ(Run("    - {source: SQLUser.People, destination: described, columns: [ID, Name, Born], "
                "write_disposition: WRITE_TRUNCATE_DATA}\n"),
            1);
  EXPECT_EQ(LinesHolding("column Born of SQLUser.People is not in the schema of BigQuery table described, which "
                         "WRITE_TRUNCATE_DATA keeps")
                .size(),
            1u)
      << ::testing::PrintToString(lines_);
  // Born was refused on the description alone, so the rows were never queried.
  EXPECT_EQ(Statements().size(), statements + 1) << "only the description was asked for";
  EXPECT_NE(Table("described").find("\"description\":\"who\""), std::string::npos);
}

}  // namespace
}  // namespace lorvane
