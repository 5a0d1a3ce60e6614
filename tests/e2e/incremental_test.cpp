// Incremental appends through the run driver: the native-protocol double
// as the source, changed between runs, and the Google Cloud stand-in as the
// destination, whose query jobs SQLite evaluates over the rows loaded.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "standin_run_test.h"

namespace lorvane {
namespace {

// A source table of `rows` (ID, "Row Version", Name), the version NULL
// where `null_versions` says.
std::string Source(int rows, const std::vector<int>& null_versions = {}) {
  // The fixture is built as JSON text, and each column's type is given as the numeric code the
  // fixture reader takes.
  std::string json = R"({"namespaces": ["USER"], "users": [{"user": "_SYSTEM", "password": "SYS"}],
    "tables": [{"name": "SQLUser.Events",
                "columns": [{"name": "ID", "type": 4}, {"name": "Row Version", "type": -5},
                            {"name": "Name", "type": 12}], "rows": [)";
  // Example: Source(3, {2}) gives [1, 10, "event 1"], [2, null, "event 2"], [3, 30, "event 3"].
  // The version is ten times the ID, so after run 1 the highest non-NULL version is 30.
  for (int i = 1; i <= rows; ++i) {
    const bool null = std::find(null_versions.begin(), null_versions.end(), i) != null_versions.end();
    // A comma precedes every row but the first, which keeps the rows array valid JSON.
    json += (i > 1 ? "," : "") + ("[" + std::to_string(i) + ", " + (null ? "null" : std::to_string(i * 10)) +
                                  ", \"event " + std::to_string(i) + "\"]");
  }
  // Closes, in order, the rows array, the table object, the tables array and the top-level object.
  return json + "]}]}";
}

// A row of the merged source: its key, cursor (empty: NULL) and name.
struct Order {
  int key;
  // Written as a quoted string unless the cursor type is 4. For type 4 it is spliced in bare, so
  // it must then be a number literal such as "10".
  std::string changed;
  std::string name;
};

// A source table SQLUser.Orders ("Order No", "Changed At" of `cursor_type`,
// a time stamp by default, Name).
std::string Orders(const std::vector<Order>& rows, int cursor_type = 93) {
  // The cursor column's type code is spliced between two raw strings, so one fixture shape serves
  // every cursor type the tests try.
  std::string json = R"({"namespaces": ["USER"], "users": [{"user": "_SYSTEM", "password": "SYS"}],
    "tables": [{"name": "SQLUser.Orders",
                "columns": [{"name": "Order No", "type": 4}, {"name": "Changed At", "type": )" +
                     std::to_string(cursor_type) + R"(},
                            {"name": "Name", "type": 12}], "rows": [)";
  for (size_t i = 0; i < rows.size(); ++i) {
    const Order& r = rows[i];
    // A name is quoted but not escaped, so it must not hold a double quote or a backslash.
    // Example: {2, "", "two"} becomes [2, null, "two"].
    json += (i > 0 ? "," : "") + ("[" + std::to_string(r.key) + ", " +
                                  (r.changed.empty()    ? "null"
                                   : cursor_type == 4 ? r.changed
                                                      : "\"" + r.changed + "\"") +
                                  ", \"" + r.name + "\"]");
  }
  return json + "]}]}";
}

class IncrementalTest : public lorvane::testing::StandinRunTest {
 protected:
  // Serves `fixture_json` as the source from now on.
  void SetSource(const std::string& fixture_json) {
    // ParseFixture returns an error text, which is empty on success.
    iris_native::Fixture fx;
    // An ASSERT here leaves only SetSource, not the calling test, and the previous source then
    // stays in place.
    ASSERT_EQ(iris_native::ParseFixture(fixture_json, fx), "");
    Serve(std::move(fx));
  }
  // Runs `entry` against `fixture_json` served so that the extraction past
  // the watermark stalls after the rows' description, and stops the run
  // there with SIGTERM, as a scheduler would; returns the run's status.
  int RunStoppedInExtraction(const std::string& entry, const std::string& fixture_json) {
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that returns int.
    iris_native::Fixture fx;
    EXPECT_EQ(iris_native::ParseFixture(fixture_json, fx), "");
    iris_native::Options options;
    options.faults.stall_query_at = "rows";
    // The server is replaced directly rather than through Serve, because the stall fault travels
    // in the options. Assigning database_ destroys the previous server.
    database_ = std::make_unique<iris_native::Server>(std::move(fx), options);
    EXPECT_EQ(database_->Start(), "");
    // Polls at most 6000 times at 10 ms, about a minute, for the bound-parameter statement. The
    // signal is sent even if that statement never appears, so the test ends rather than hangs.
    std::thread stopper([this] {
      // Until the filtered read has been asked (it then stalls for good).
      for (int i = 0; i < 6000 && CountHolding(Statements(), ":%qpar(1)") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(::getpid(), SIGTERM);
    });
    // Run blocks until the stopped run exits. The join comes after it, because the thread sends
    // the signal that ends Run.
    const int status = Run(entry);
    stopper.join();
    return status;
  }
  // The destination's IDs, in order, one text.
  std::string DestinationIDs(const std::string& table) {
    // The table name is spliced into the dataset path p.d, so it must not hold a backtick.
    lorvane::testing::QueryAnswer a = google_.Query("p", "SELECT ID FROM `p.d." + table + "` ORDER BY ID");
    if (!a.error.empty()) return "error: " + a.error;
    std::string out;
    // Gives the IDs joined by single spaces, for example "1 2 3", with NULL cells written as
    // "NULL".
    for (const auto& row : a.rows) out += (out.empty() ? "" : " ") + row[0].value_or("NULL");
    return out;
  }
  // The destination's rows in key order: key,cursor,name;...
  std::string DestinationRows(const std::string& table) {
    // The destination names its fields with underscores, for example "Order No" becomes Order_No.
    lorvane::testing::QueryAnswer a =
        google_.Query("p", "SELECT `Order_No`, `Changed_At`, `Name` FROM `p.d." + table + "` ORDER BY `Order_No`");
    if (!a.error.empty()) return "error: " + a.error;
    std::string out;
    // Each row ends with ';', and time stamps come back with six fractional digits, for example
    // "1,2024-03-05 07:00:00.000000,one;".
    for (const auto& row : a.rows)
      out += row[0].value_or("NULL") + "," + row[1].value_or("NULL") + "," + row[2].value_or("NULL") + ";";
    return out;
  }
  // Counts only the job bodies that mention "load", leaving query jobs out. The count grows across
  // runs, so tests compare it with a count taken earlier.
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
    // Job bodies pile up across both passes, so load counts are measured from this point.
    const size_t jobs_before = LoadJobs();
    bq_ = bq;

    // Run 1: no destination, so the whole table, NULL cursors included.
    SetSource(Source(3, {2}));
    ASSERT_EQ(Run(entry), 0);
    EXPECT_EQ(DestinationIDs(destination), "1 2 3");
    // Run 1 finds no destination, so no watermark is read and no bytes are processed.
    const std::vector<std::string> first = LinesHolding("msg=\"Incremental watermark\"");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("level=INFO msg=\"Incremental watermark\" table=SQLUser.Events cursor=\"Row Version\" "
                            "watermark=none bytesProcessed=0\n"),
              std::string::npos)
        << first[0];
    // A single statement with no WHERE clause means the whole table was read, including row 2 with
    // its NULL version.
    ASSERT_EQ(Statements().size(), 1u);
    EXPECT_NE(Statements()[0].find("SELECT * FROM SQLUser.Events"), std::string::npos);
    EXPECT_EQ(Statements()[0].find("WHERE"), std::string::npos);
    ASSERT_EQ(LoadJobs(), jobs_before + 1);
    // Even the first load appends. Compare the merge test, whose first load truncates.
    EXPECT_NE(google_.JobInsertBodies().back().find("\"writeDisposition\":\"WRITE_APPEND\""), std::string::npos);

    // Run 2: two new rows, read past the watermark as a bound parameter.
    SetSource(Source(5, {2}));
    ASSERT_EQ(Run(entry), 0);
    // Rows 1 to 3 are not loaded again: the result holds each ID once.
    EXPECT_EQ(DestinationIDs(destination), "1 2 3 4 5");
    const std::vector<std::string> watermark = LinesHolding("msg=\"Incremental watermark\"");
    ASSERT_EQ(watermark.size(), 1u);
    // 30 is the largest version in the destination: versions 10 and 30, while row 2's NULL takes
    // no part.
    EXPECT_NE(watermark[0].find("level=INFO msg=\"Incremental watermark\" table=SQLUser.Events "
                                "cursor=\"Row Version\" watermark=30 bytesProcessed="),
              std::string::npos)
        << watermark[0];
    EXPECT_EQ(watermark[0].find("bytesProcessed=0"), std::string::npos) << "the query's statistics";
    // First the rows the cursor never selects are counted, then read.
    ASSERT_EQ(Statements().size(), 2u);
    // Only row 2 has a NULL version, which gives rows=1 in the warning checked below.
    EXPECT_NE(Statements()[0].find(R"(SELECT COUNT(*) FROM SQLUser.Events WHERE "Row Version" IS NULL)"),
              std::string::npos)
        << Statements()[0];
    // A strict '>' is used, because rows at the watermark went out in the earlier append. The
    // spaces around the placeholder are part of the expected text.
    EXPECT_NE(Statements()[1].find(R"(SELECT * FROM SQLUser.Events WHERE "Row Version" >  :%qpar(1) )"),
              std::string::npos)
        << Statements()[1];
    const std::vector<std::string> nulls = LinesHolding("Rows with a NULL cursor are not copied");
    ASSERT_EQ(nulls.size(), 1u);
    EXPECT_NE(nulls[0].find("level=WARN msg=\"Rows with a NULL cursor are not copied\" table=SQLUser.Events "
                            "cursor=\"Row Version\" rows=1\n"),
              std::string::npos)
        << nulls[0];
    EXPECT_EQ(LoadJobs(), jobs_before + 2);

    // Run 3: nothing new, so no load job and nothing staged behind.
    ASSERT_EQ(Run(entry), 0);
    EXPECT_EQ(DestinationIDs(destination), "1 2 3 4 5");
    EXPECT_EQ(LoadJobs(), jobs_before + 2) << "no job may touch the table";
    EXPECT_EQ(LinesHolding("No rows past the watermark").size(), 1u);
    // The bucket "b" is where parts are staged, so it must be empty when a run ends.
    EXPECT_TRUE(google_.ObjectNames("b").empty());
  }
}

TEST_F(IncrementalTest, AnAppendRefusesADestinationWhoseCursorIsNoInteger) {
  SetSource(Source(2));
  bq_ = "dataset: d";
  // Run 1 creates the destination, typing the Name column from its text.
  ASSERT_EQ(Run("    - {source: SQLUser.Events, destination: Events, cursor: Name}\n"), 0);
  // Run 2 reads the largest Name in the destination, "event 2", and refuses it as an append
  // cursor.
  EXPECT_NE(Run("    - {source: SQLUser.Events, destination: Events, cursor: Name}\n"), 0);
  const std::vector<std::string> failed = LinesHolding("msg=\"Failed to sync table\"");
  ASSERT_EQ(failed.size(), 1u);
  // The quotes are escaped because the error sits inside a quoted log value.
  EXPECT_NE(failed[0].find("cursor Name holds \\\"event 2\\\" in BigQuery table Events, not an integer: an append "
                           "needs an integer cursor (add a primary_key to merge on a time cursor)"),
            std::string::npos)
      << failed[0];
  EXPECT_EQ(Statements().size(), 1u) << "the second run read nothing from the source";
}

TEST_F(IncrementalTest, AMergeReflectsEveryChangedAndNewRowExactlyOnce) {
  const std::string entry =
      "    - {source: SQLUser.Orders, destination: Orders, cursor: Changed At, primary_key: Order No}\n";
  // Run 1: no destination, so the whole table, NULL cursor included, by
  // one WRITE_TRUNCATE load and no MERGE.
  SetSource(Orders({{1, "2024-03-05 07:00:00", "one"}, {2, "2024-03-05 08:00:00", "two"}, {3, "", "three"}}));
  ASSERT_EQ(Run(entry), 0);
  EXPECT_EQ(DestinationRows("Orders"),
            "1,2024-03-05 07:00:00.000000,one;2,2024-03-05 08:00:00.000000,two;3,NULL,three;");
  ASSERT_EQ(LoadJobs(), 1u);
  EXPECT_NE(google_.JobInsertBodies().back().find("\"writeDisposition\":\"WRITE_TRUNCATE\""), std::string::npos);
  EXPECT_TRUE(LinesHolding("Merge completed").empty());
  // No WHERE clause in any statement: the first run reads the source whole.
  EXPECT_EQ(CountHolding(Statements(), "WHERE"), 0u);

  // Run 2: row 2 changed, row 4 committed at exactly the watermark, two
  // versions of row 5, and two rows 6 with one cursor (the greater row wins).
  SetSource(Orders({{1, "2024-03-05 07:00:00", "one"},
                    {2, "2024-03-05 09:30:00.250000", "two, changed"},
                    {3, "", "three"},
                    {4, "2024-03-05 08:00:00", "four"},
                    {5, "2024-03-05 09:00:00", "five, first"},
                    {5, "2024-03-05 09:10:00", "five, second"},
                    {6, "2024-03-05 09:20:00", "six a"},
                    {6, "2024-03-05 09:20:00", "six b"}}));
  // The rows read are those with a cursor >= 08:00, which are rows 2, 4, 5, 5, 6 and 6. Row 1, at
  // 07:00, is not read but remains in the destination.
  ASSERT_EQ(Run(entry), 0);
  const std::string merged =
      "1,2024-03-05 07:00:00.000000,one;2,2024-03-05 09:30:00.250000,two, changed;3,NULL,three;"
      "4,2024-03-05 08:00:00.000000,four;5,2024-03-05 09:10:00.000000,five, second;6,2024-03-05 09:20:00.000000,six b;";
  // Row 3 keeps the NULL cursor it was loaded with in run 1. Row 5 takes its later version, at
  // 09:10.
  EXPECT_EQ(DestinationRows("Orders"), merged);
  const std::vector<std::string> watermark = LinesHolding("msg=\"Incremental watermark\"");
  ASSERT_EQ(watermark.size(), 1u);
  // The watermark is the larger of 07:00 and 08:00. It is quoted because the value holds a space.
  EXPECT_NE(watermark[0].find("cursor=\"Changed At\" watermark=\"2024-03-05 08:00:00\" bytesProcessed="),
            std::string::npos)
      << watermark[0];
  // The watermark is bound as a parameter: it is not in the statement.
  ASSERT_EQ(Statements().size(), 2u);
  EXPECT_NE(Statements()[0].find(R"(SELECT COUNT(*) FROM SQLUser.Orders WHERE "Changed At" IS NULL)"),
            std::string::npos);
  // '>=' is used so that row 4, whose cursor equals the watermark, is read.
  EXPECT_NE(Statements()[1].find(R"(SELECT * FROM SQLUser.Orders WHERE "Changed At" >=  :%qpar(1) )"),
            std::string::npos)
      << Statements()[1];
  EXPECT_EQ(LinesHolding("level=WARN msg=\"Rows with a NULL cursor are not copied\" table=SQLUser.Orders "
                         "cursor=\"Changed At\" rows=1").size(),
            1u);
  const std::vector<std::string> done = LinesHolding("msg=\"Merge completed\"");
  ASSERT_EQ(done.size(), 1u);
  // After duplicate keys are collapsed, 4, 5 and 6 are new and 2 existed, which gives 3 inserted
  // and 1 updated.
  EXPECT_NE(done[0].find("msg=\"Merge completed\" table=SQLUser.Orders insertedRows=3 updatedRows=1\n"),
            std::string::npos)
      << done[0];
  const std::vector<std::string> bodies = google_.JobInsertBodies();
  // One WRITE_TRUNCATE load from run 1, plus the staging load from run 2.
  ASSERT_EQ(LoadJobs(), 2u);
  EXPECT_EQ(std::count_if(bodies.begin(), bodies.end(),
                          [](const std::string& b) { return b.find("MERGE `p.d.Orders` AS target") != b.npos; }),
            1);
  EXPECT_EQ(google_.TableIDs("p", "d"), std::vector<std::string>{"Orders"}) << "no staging table left";

  // Run 3: nothing changed; the rows at the watermark are merged again, to
  // the same values.
  ASSERT_EQ(Run(entry), 0);
  EXPECT_EQ(DestinationRows("Orders"), merged);
  EXPECT_EQ(LinesHolding("insertedRows=0 updatedRows=1").size(), 1u);
  EXPECT_EQ(google_.TableIDs("p", "d"), std::vector<std::string>{"Orders"});
  EXPECT_TRUE(google_.ObjectNames("b").empty());
}

TEST_F(IncrementalTest, AFailedMergeOrLoadChangesNothingAndTheNextRunConverges) {
  const std::string entry =
      "    - {source: SQLUser.Orders, destination: Orders, cursor: Changed At, primary_key: Order No}\n";
  // Staging goes to a separate dataset, which must exist before the run, hence the next line.
  bq_ = "dataset: d, schema: source, staging_dataset: scratch";
  google_.CreateDataset("p", "scratch", "US");
  SetSource(Orders({{1, "2024-03-05 07:00:00", "one"}, {2, "2024-03-05 08:00:00", "two"}}));
  ASSERT_EQ(Run(entry), 0);
  const std::string before = DestinationRows("Orders");

  const std::vector<Order> changed = {
      {1, "2024-03-05 07:00:00", "one"}, {2, "2024-03-05 10:00:00", "two, changed"}, {7, "2024-03-05 11:00:00", "seven"}};
  SetSource(Orders(changed));
  // This fault makes the MERGE job fail, while the staging load before it still succeeds.
  google_.SetFault("merge_error", "Could not serialize access to table p:d.Orders due to concurrent update");
  EXPECT_NE(Run(entry), 0);
  EXPECT_EQ(DestinationRows("Orders"), before);
  EXPECT_TRUE(google_.TableIDs("p", "scratch").empty()) << "the staging table is deleted after a failed MERGE";
  const std::vector<std::string> failed = LinesHolding("msg=\"Failed to sync table\"");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("failed to merge into BigQuery table Orders: BigQuery query job "), std::string::npos)
      << failed[0];

  google_.SetFault("merge_error", "");
  // The fault moves to the load into the staging table, one step earlier than the MERGE.
  google_.SetFault("job_error", "Error while reading data");
  EXPECT_NE(Run(entry), 0);
  EXPECT_EQ(DestinationRows("Orders"), before) << "a failed load into the staging table";
  EXPECT_TRUE(google_.TableIDs("p", "scratch").empty());

  google_.SetFault("job_error", "");
  ASSERT_EQ(Run(entry), 0);
  // Row 1, at 07:00, lies below the watermark and is not read, yet it remains from run 1.
  EXPECT_EQ(DestinationRows("Orders"),
            "1,2024-03-05 07:00:00.000000,one;2,2024-03-05 10:00:00.000000,two, changed;7,2024-03-05 11:00:00.000000,seven;");
  EXPECT_TRUE(google_.TableIDs("p", "scratch").empty());
  // The staging table went to the configured dataset, typed as the destination.
  const std::vector<std::string> bodies = google_.JobInsertBodies();
  const auto staged = std::find_if(bodies.begin(), bodies.end(), [](const std::string& b) {
    // The staging table takes the destination's name plus this prefix, and the check lets the rest
    // of the name vary.
    return b.find(R"("datasetId":"scratch","tableId":"Orders_lorvane_merge_)") != b.npos;
  });
  ASSERT_NE(staged, bodies.end());
  // Under schema: source the staging fields copy the destination's types, for example INT64 and
  // TIMESTAMP.
  EXPECT_NE(staged->find(R"("schema":{"fields":[{"name":"Order_No","type":"INT64","mode":"NULLABLE"},)"
                         R"({"name":"Changed_At","type":"TIMESTAMP","mode":"NULLABLE"})"),
            std::string::npos)
      << *staged;
}

TEST_F(IncrementalTest, ADestinationThatRequiresAPartitionFilterGetsOneInEveryQuery) {
  const std::string entry =
      "    - {source: SQLUser.Orders, destination: Orders, cursor: Changed At, primary_key: Order No,\n"
      "       time_partitioning: {field: Changed_At}, require_partition_filter: true}\n";
  SetSource(Orders({{1, "2024-03-05 07:00:00", "one"}}));
  ASSERT_EQ(Run(entry), 0);
  // The first run must create the table with the filter requirement, or the later checks would
  // prove nothing.
  ASSERT_NE(Table("Orders").find("\"requirePartitionFilter\":true"), std::string::npos) << Table("Orders");
  SetSource(Orders({{1, "2024-03-05 07:30:00", "one, changed"}, {2, "2024-03-06 07:00:00", "two"}}));
  ASSERT_EQ(Run(entry), 0);
  EXPECT_EQ(DestinationRows("Orders"),
            "1,2024-03-05 07:30:00.000000,one, changed;2,2024-03-06 07:00:00.000000,two;");
  const std::vector<std::string> bodies = google_.JobInsertBodies();
  // The filter `IS NULL OR IS NOT NULL` matches every row but names the partition column, as a
  // table requiring a partition filter demands.
  EXPECT_EQ(CountHolding(bodies, "SELECT UNIX_MICROS(MAX(`Changed_At`)) FROM `p.d.Orders` WHERE (`Changed_At` IS "
                                 "NULL OR `Changed_At` IS NOT NULL)"),
            1u);
  // The same always-true filter on target rows, checked in the MERGE.
  EXPECT_EQ(CountHolding(bodies, "AND (target.`Changed_At` IS NULL OR target.`Changed_At` IS NOT NULL)"), 1u);
}

TEST_F(IncrementalTest, AStoppedOrFailedRunIsMadeGoodByTheNextOne) {
  const struct {
    std::string entry, first, second, table, expected;
  } cases[] = {
      {"    - {source: SQLUser.Events, destination: Events, cursor: Row Version}\n", Source(3), Source(5), "Events",
       ""},
      {"    - {source: SQLUser.Orders, destination: Orders, cursor: Changed At, primary_key: Order No}\n",
       Orders({{1, "2024-03-05 07:00:00", "one"}, {2, "2024-03-05 08:00:00", "two"}}),
       Orders({{1, "2024-03-05 09:00:00", "one, changed"}, {2, "2024-03-05 08:00:00", "two"},
               {3, "2024-03-05 10:00:00", "three"}}),
       "Orders",
       "1,2024-03-05 09:00:00.000000,one, changed;2,2024-03-05 08:00:00.000000,two;3,2024-03-05 "
       "10:00:00.000000,three;"},
  };
  // The run takes SIGTERM on a thread of its own, by sigwait: no other
  // thread may take it first, so the stand-ins' threads start with it
  // blocked, as the tool's own do.
  sigset_t stop, was;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &was), 0);
  google_.Stop();
  ASSERT_GT(google_.Start(0), 0);
  ::setenv("BIGQUERY_EMULATOR_HOST", google_.BaseURL().c_str(), 1);
  ::setenv("STORAGE_EMULATOR_HOST", google_.BaseURL().c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Cases whose expected text is empty compare IDs only. The others compare full rows.
    auto rows = [&] { return c.expected.empty() ? DestinationIDs(c.table) : DestinationRows(c.table); };
    SetSource(c.first);
    ASSERT_EQ(Run(c.entry), 0);
    const std::string before = rows();

    EXPECT_NE(RunStoppedInExtraction(c.entry, c.second), 0);
    EXPECT_EQ(LinesHolding("msg=\"Signal received, stopping the run\" signal=SIGTERM").size(), 1u);
    // Exactly one table was cancelled while it was reading.
    EXPECT_EQ(LinesHolding("context canceled").size(), 1u) << "the table stopped while reading";
    EXPECT_EQ(rows(), before);
    EXPECT_TRUE(google_.ObjectNames("b").empty()) << "a stopped table deletes its parts";
    EXPECT_EQ(CountHolding(google_.TableIDs("p", "d"), "_lorvane_merge_"), 0u) << "no staging table left";

    SetSource(c.second);
    // The source now holds the new rows, but the load fails, so the destination must stay as it
    // was.
    google_.SetFault("job_error", "Error while reading data");
    EXPECT_NE(Run(c.entry), 0);
    EXPECT_EQ(rows(), before) << "a failed load";
    EXPECT_EQ(CountHolding(google_.TableIDs("p", "d"), "_lorvane_merge_"), 0u);

    google_.SetFault("job_error", "");
    ASSERT_EQ(Run(c.entry), 0);
    // After the stop and the failure, one good run reaches the same result a single successful run
    // would.
    EXPECT_EQ(rows(), c.expected.empty() ? "1 2 3 4 5" : c.expected);
    ASSERT_EQ(Run(c.entry), 0);
    EXPECT_EQ(rows(), c.expected.empty() ? "1 2 3 4 5" : c.expected) << "a rerun changes nothing";
  }
  database_.reset();
  google_.Stop();
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

TEST_F(IncrementalTest, EachCursorTypeGivesAWatermarkOfItsType) {
  const struct {
    int type;
    std::string destination, low, high, higher, watermark, expected;
  } cases[] = {
      {4, "Numbered", "10", "20", "30", "watermark=20 ", "1,10,one;2,30,two, changed;3,20,three;"},
      {91, "Dated", "2024-03-04", "2024-03-05", "2024-03-06", "watermark=2024-03-05 ",
       "1,2024-03-04,one;2,2024-03-06,two, changed;3,2024-03-05,three;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    const std::string entry = "    - {source: SQLUser.Orders, destination: " + c.destination +
                              ", cursor: Changed At, primary_key: Order No}\n";
    // Run 1: an empty source makes an empty destination; run 2 then has no
    // watermark and copies the table whole.
    SetSource(Orders({}, c.type));
    ASSERT_EQ(Run(entry), 0);
    SetSource(Orders({{1, c.low, "one"}, {2, c.high, "two"}}, c.type));
    ASSERT_EQ(Run(entry), 0);
    // The destination exists but is empty, so no watermark is found and run 2 loads all rows
    // without a MERGE.
    EXPECT_EQ(LinesHolding("watermark=none").size(), 1u);
    EXPECT_TRUE(LinesHolding("Merge completed").empty());
    // Run 3: one row changed, one new at exactly the watermark.
    SetSource(Orders({{1, c.low, "one"}, {2, c.higher, "two, changed"}, {3, c.high, "three"}}, c.type));
    ASSERT_EQ(Run(entry), 0);
    EXPECT_EQ(LinesHolding(c.watermark).size(), 1u) << c.watermark;
    EXPECT_EQ(LinesHolding("insertedRows=1 updatedRows=1").size(), 1u);
    EXPECT_EQ(DestinationRows(c.destination), c.expected);
  }
}

}  // namespace
}  // namespace lorvane
