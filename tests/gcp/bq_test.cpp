#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compress/gzip_sink.h"
#include "gcp_fixture.h"

namespace lorvane::gcp::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps every written byte in memory so Gzip can return them, and its Write never reports an
// error.
struct StringSink : ByteSink {
  std::string data;
  Error Write(std::string_view b) override {
    data.append(b);
    return {};
  }
};

// Gzip stream of the text, so objects are staged as the exporter stages them; Close comes before
// the bytes are read, so the stream is complete.
std::string Gzip(std::string_view text) {
  StringSink out;
  compress::GzipSink gz(out);
  EXPECT_FALSE(gz.Write(text));
  EXPECT_FALSE(gz.Close());
  return out.data;
}

class BQTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // Default staged object for Load: three NDJSON rows, which matches Load's default extracted
    // count of 3.
    standin_.PutObject("b", "staging/SQLUser.Orders/data.json.gz", Gzip("{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n"));
    // Ids are job_1, job_2 and so on: the counter is incremented before use and shared by every
    // client this test builds.
    opts_.job_id = [this] { return "job_" + std::to_string(++jobs_); };
  }
  // Called after the test has set cfg_ and opts_; a test that changes the configuration calls it
  // again to get a client that uses the change.
  Result<std::unique_ptr<BQClient>> Client() {
    return NewBQClientWithOptions(Context::Background(), sync::BqOptionsFrom(cfg_), opts_);
  }
  // The staged object holds 3 rows.
  Error Load(BQClient& c, std::string_view table = "SQLUser.Orders", int64_t extracted = 3,
             std::string_view schema_fields = "") {
    // One source URI; extracted is the row count the job's output rows are compared with, and an
    // empty schema leaves the load to autodetection.
    return c.LoadNDJSONFromGCS(Context::Background(), table, {"gs://b/staging/SQLUser.Orders/data.json.gz"},
                               extracted, schema_fields);
  }

  // Holds the client's log lines as key=value text, in order, for exact comparison.
  LogCapture logs_;
  int jobs_ = 0;
};

// The dataset exists in US while the configuration says EU: nothing is inserted, and the location
// logged is the dataset's own.
TEST_F(BQTest, ExistingDatasetIsLeftAloneAndItsOwnLocationLogged) {
  standin_.CreateDataset("p", "d", "US");  // configured location is EU
  cfg_.BigQuery.AutoCreateDataset = true;
  auto c = Client();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(standin_.DatasetInserts(), 0);
  EXPECT_EQ(logs_.Lines(), std::vector<std::string>{
                              "level=DEBUG msg=\"BigQuery dataset already exists\" dataset=d location=US"});
}

// A missing dataset is inserted once, with two INFO lines around the insert.
TEST_F(BQTest, MissingDatasetIsCreatedInConfiguredLocation) {
  cfg_.BigQuery.AutoCreateDataset = true;
  auto c = Client();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(standin_.DatasetInserts(), 1);
  EXPECT_EQ(logs_.Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"BigQuery dataset does not exist, creating...\" dataset=d location=EU",
                "level=INFO msg=\"BigQuery dataset created successfully\" dataset=d"}));
  // Loads now run in the dataset's location.
  ASSERT_FALSE(Load(**c));
  EXPECT_EQ(standin_.TableRows("p", "d", "Orders"), 3);
}

// The lookup fails with 403 although the dataset exists, so the insert finds it already there; the
// client takes that as created and logs success.
TEST_F(BQTest, LookupFailureThenAlreadyExistsCountsAsCreated) {
  standin_.CreateDataset("p", "d", "EU");
  standin_.faults().dataset_get_status = 403;
  cfg_.BigQuery.AutoCreateDataset = true;
  auto c = Client();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(logs_.Lines().back(), "level=INFO msg=\"BigQuery dataset created successfully\" dataset=d");
}

// When both the lookup and the insert fail, the insert's error is prefixed with the dataset name
// and nothing else is added.
TEST_F(BQTest, CreationFailureIsReturnedUnwrapped) {
  standin_.faults().dataset_get_status = 403;
  standin_.faults().dataset_insert_status = 403;
  cfg_.BigQuery.AutoCreateDataset = true;
  auto c = Client();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "failed to create dataset d: googleapi: Error 403: Access Denied: Project p: permission denied, "
            "accessDenied");
}

// Without auto-create, no dataset call is made, and the missing dataset shows up only when the
// load job runs.
TEST_F(BQTest, NoAutoCreateMeansNoLookupAndLoadReportsMissingDataset) {
  auto c = Client();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(standin_.DatasetInserts(), 0);
  Error e = Load(**c);
  EXPECT_EQ(e.message(),
            "BigQuery load job execution error for table Orders: Not found: Dataset p:d (reason: "
            "notFound); errors: Not found: Dataset p:d (reason: notFound)");
}

// Two parts holding 2 and 1 rows go into one job: both URIs are sent in the order given, the 3
// rows count against extracted=3, and the start line shows the first URI with parts=2.
TEST_F(BQTest, PartsAreLoadedByOneJobInOrderAndTheLineCountsThem) {
  standin_.CreateDataset("p", "d", "EU");
  standin_.PutObject("b", "staging/S.T/data.json.gz", Gzip("{\"a\":1}\n{\"a\":2}\n"));
  standin_.PutObject("b", "staging/S.T/data-2.json.gz", Gzip("{\"a\":3}\n"));
  auto c = Client();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->LoadNDJSONFromGCS(
      Context::Background(), "S.T", {"gs://b/staging/S.T/data.json.gz", "gs://b/staging/S.T/data-2.json.gz"},
      3, ""));
  EXPECT_EQ(standin_.TableRows("p", "d", "T"), 3);
  ASSERT_EQ(standin_.JobInsertBodies().size(), 1u);
  EXPECT_NE(standin_.JobInsertBodies()[0].find(
                R"("sourceUris":["gs://b/staging/S.T/data.json.gz","gs://b/staging/S.T/data-2.json.gz"],)"),
            std::string::npos)
      << standin_.JobInsertBodies()[0];
  EXPECT_EQ(logs_.Lines().at(0),
            "level=INFO msg=\"Starting BigQuery Load Job\" table=T gcsURI=gs://b/staging/S.T/data.json.gz "
            "writeDisposition=WRITE_TRUNCATE parts=2");
}

// With no schema, the body sets autodetect; the completion line gives outputRows and inputBytes,
// the latter equal to the compressed object's size.
TEST_F(BQTest, LoadSendsExactConfigurationAndLogsStatistics) {
  standin_.CreateDataset("p", "d", "EU");
  auto c = Client();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(Load(**c));
  EXPECT_EQ(standin_.TableRows("p", "d", "Orders"), 3);
  ASSERT_EQ(standin_.JobInsertBodies().size(), 1u);
  EXPECT_EQ(standin_.JobInsertBodies()[0],
            R"({"jobReference":{"projectId":"p","jobId":"job_1"},"configuration":{"load":{"sourceUris":)"
            R"(["gs://b/staging/SQLUser.Orders/data.json.gz"],"sourceFormat":"NEWLINE_DELIMITED_JSON",)"
            R"("autodetect":true,"destinationTable":{"projectId":"p","datasetId":"d","tableId":"Orders"},)"
            R"("writeDisposition":"WRITE_TRUNCATE"}}})");
  size_t gz_size = standin_.GetObject("b", "staging/SQLUser.Orders/data.json.gz")->data.size();
  EXPECT_EQ(logs_.Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"Starting BigQuery Load Job\" table=Orders "
                "gcsURI=gs://b/staging/SQLUser.Orders/data.json.gz writeDisposition=WRITE_TRUNCATE",
                "level=INFO msg=\"BigQuery load job completed successfully\" table=Orders outputRows=3 "
                "inputBytes=" +
                    std::to_string(gz_size)}));
}

// Only WRITE_APPEND, compared without case, gives an append; an empty value, WRITE_EMPTY and
// "append" all give WRITE_TRUNCATE.
TEST_F(BQTest, WriteDispositionAppendOnlyForWriteAppendInAnyCase) {
  standin_.CreateDataset("p", "d", "EU");
  struct Case {
    const char* configured;
    const char* used;
    int64_t rows_after;  // the table starts with 3 rows each time
  } cases[] = {
      {"WRITE_APPEND", "WRITE_APPEND", 6},  {"write_append", "WRITE_APPEND", 6},
      {"Write_Append", "WRITE_APPEND", 6},  {"", "WRITE_TRUNCATE", 3},
      {"WRITE_EMPTY", "WRITE_TRUNCATE", 3}, {"append", "WRITE_TRUNCATE", 3},
  };
  for (const auto& c : cases) {
    // Each case first truncates to a known 3 rows, so an appending second load gives 3+3=6 and a
    // truncating one gives 3.
    cfg_.BigQuery.WriteDisposition = "WRITE_TRUNCATE";
    ASSERT_FALSE(Load(*Client().value()));
    cfg_.BigQuery.WriteDisposition = c.configured;
    ASSERT_FALSE(Load(*Client().value()));
    EXPECT_EQ(standin_.TableRows("p", "d", "Orders"), c.rows_after) << c.configured;
    EXPECT_THAT(standin_.JobInsertBodies().back(),
                HasSubstr(std::string("\"writeDisposition\":\"") + c.used + "\""));
    // The next-to-last line is the second load's start line, because its completion line comes
    // last.
    EXPECT_THAT(logs_.Lines()[logs_.Lines().size() - 2], HasSubstr(std::string("writeDisposition=") + c.used));
  }
}

// The second row breaks off mid-value: the message has the job's main error and then every entry
// of its errors list, each with its reason and, when present, its location.
TEST_F(BQTest, FailedJobsCarryTheServiceMessageAndDetails) {
  standin_.CreateDataset("p", "d", "EU");
  standin_.PutObject("b", "bad.json.gz", Gzip("{\"a\":1}\n{\"a\":\n"));
  auto c = Client().value();

  Error bad = c->LoadNDJSONFromGCS(Context::Background(), "S.Bad", {"gs://b/bad.json.gz"}, 2, "");
  EXPECT_EQ(
      bad.message(),
      "BigQuery load job execution error for table Bad: Error while reading data, error message: JSON table "
      "encountered too many errors, giving up. Rows: 2; errors: 1. Please look into the errors[] collection "
      "for "
      "more details. (reason: invalid); errors: Error while reading data, error message: JSON table "
      "encountered "
      "too many errors, giving up. (reason: invalid); Error while reading data, error message: JSON parsing "
      "error in row starting at position 8: Parser terminated before end of string (reason: invalid, "
      "location: "
      "gs://b/bad.json.gz)");

  Error missing = c->LoadNDJSONFromGCS(Context::Background(), "S.Gone", {"gs://b/gone.json.gz"}, 0, "");
  EXPECT_THAT(missing.message(), HasSubstr("BigQuery load job execution error for table Gone: Not found: URI "
                                           "gs://b/gone.json.gz (reason: notFound)"));

  // The table id is the text after the dot ("S.T" gives T), so "Schema." gives an empty id, and
  // the message reads "table :".
  Error empty_id = c->LoadNDJSONFromGCS(Context::Background(), "Schema.", {"gs://b/bad.json.gz"}, 2, "");
  EXPECT_THAT(empty_id.message(),
              HasSubstr("BigQuery load job execution error for table : Invalid table ID"));

  // The fault stays set, so this load fails with the injected text while the earlier loads did
  // not.
  standin_.faults().job_error = "Quota exceeded";
  EXPECT_THAT(Load(*c).message(),
              HasSubstr("BigQuery load job execution error for table Orders: Quota exceeded"));
}

// A non-empty schema is sent in place of autodetect, at the same place in the body.
TEST_F(BQTest, ASchemaReplacesAutodetectionInTheLoadRequest) {
  standin_.CreateDataset("p", "d", "EU");
  auto c = Client();
  ASSERT_TRUE(c.ok());
  const std::string fields = R"([{"name":"a","type":"INT64","mode":"NULLABLE","description":"INTEGER"}])";
  ASSERT_FALSE(Load(**c, "SQLUser.Orders", 3, fields));
  EXPECT_EQ(standin_.TableRows("p", "d", "Orders"), 3);
  ASSERT_EQ(standin_.JobInsertBodies().size(), 1u);
  EXPECT_EQ(standin_.JobInsertBodies()[0],
            R"({"jobReference":{"projectId":"p","jobId":"job_1"},"configuration":{"load":{"sourceUris":)"
            R"(["gs://b/staging/SQLUser.Orders/data.json.gz"],"sourceFormat":"NEWLINE_DELIMITED_JSON",)"
            R"("schema":{"fields":[{"name":"a","type":"INT64","mode":"NULLABLE","description":"INTEGER"}]},)"
            R"("destinationTable":{"projectId":"p","datasetId":"d","tableId":"Orders"},)"
            R"("writeDisposition":"WRITE_TRUNCATE"}}})");
}

// The stand-in evaluates the query with SQLite over the rows loaded, so
// the answer is the table's, whatever the column is called.
TEST_F(BQTest, ReadMaxRunsAStandardSQLQueryJobOverTheTable) {
  // The Row_V values are 9, 10 and null, and both fields are loaded as INT64, so the maximum is
  // 10; sorted as text it would be 9.
  standin_.CreateDataset("p", "d", "EU");
  standin_.PutObject("b", "staging/S/odd.json", "{\"Row_V\":9,\"n\":1}\n{\"Row_V\":10,\"n\":2}\n{\"Row_V\":null,\"n\":3}\n");
  auto c = Client();
  ASSERT_TRUE(c.ok());
  auto load = [&](std::string_view table, std::string_view uri, int64_t rows) {
    // An empty dataset and no disposition, as given here, load into the configured dataset d with
    // WRITE_TRUNCATE, as the query on p.d.Odd shows.
    return (*c)->Load(Context::Background(), LoadTarget{.table_id = std::string(table), .dataset = "", .write_disposition = std::nullopt, .layout = {}},
                      {std::string(uri)}, rows, R"([{"name":"Row_V","type":"INT64"},{"name":"n","type":"INT64"}])");
  };
  ASSERT_FALSE(load("Odd", "gs://b/staging/S/odd.json", 3));
  Result<ColumnMax> max = (*c)->ReadMax(Context::Background(), "Odd", "Row_V");
  ASSERT_TRUE(max.ok()) << max.error().message();
  EXPECT_EQ(max->value, "10") << "a number, not the text order that would give 9";
  EXPECT_GT(max->bytes_processed, 0);
  // The load was job_1 and the query is job_2; it is a standard SQL query job, not a legacy one.
  ASSERT_EQ(standin_.JobInsertBodies().size(), 2u);
  EXPECT_EQ(standin_.JobInsertBodies()[1],
            R"({"jobReference":{"projectId":"p","jobId":"job_2"},"configuration":{"query":{"query":)"
            R"("SELECT MAX(`Row_V`) FROM `p.d.Odd`","useLegacySql":false}}})");

  // A table whose rows all lack a value has no watermark.
  standin_.PutObject("b", "staging/S/nulls.json", "{\"n\":1}\n");
  // The load is job_3 and the query job_4; MAX over only missing values gives no value, which is
  // reported as an empty optional and not as an error.
  ASSERT_FALSE(load("Nulls", "gs://b/staging/S/nulls.json", 1));
  max = (*c)->ReadMax(Context::Background(), "Nulls", "Row_V");
  ASSERT_TRUE(max.ok()) << max.error().message();
  EXPECT_FALSE(max->value);

  // Names are quoted, whatever they hold.
  Result<ColumnMax> missing = (*c)->ReadMax(Context::Background(), "Nulls", "No`pe\\");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("BigQuery query job job_5 on table Nulls failed: no such column: No`pe\\"), std::string::npos)
      << missing.error().message();
  EXPECT_NE(standin_.JobInsertBodies().back().find(R"(SELECT MAX(`No\\`pe\\\\`) FROM `p.d.Nulls`)"), std::string::npos)
      << standin_.JobInsertBodies().back();
}

// The stand-in runs a MERGE as SQLite statements in one transaction: the
// statement's own dedupe, condition and insert decide the rows.
TEST_F(BQTest, AMergeThroughAnExpiringStagingTableChangesTheTableOnceAndAtomically) {
  standin_.CreateDataset("p", "d", "EU");
  // Dataset s holds the staging table, so it can be given its own expiration and dropped apart
  // from d.
  standin_.CreateDataset("p", "s", "EU");
  auto c = Client().value();
  const std::string fields = R"([{"name":"k","type":"INT64"},{"name":"v","type":"STRING"},{"name":"c","type":"TIMESTAMP"}])";
  standin_.PutObject("b", "staging/T/d.json",
                    "{\"k\":1,\"v\":\"a\",\"c\":\"2024-01-01 00:00:01\"}\n"
                    "{\"k\":2,\"v\":\"b\",\"c\":\"2024-01-01 00:00:05\"}\n");
  ASSERT_FALSE(c->Load(Context::Background(), LoadTarget{.table_id = "T", .dataset = "", .write_disposition = std::nullopt, .layout = {}},
                       {"gs://b/staging/T/d.json"}, 2, fields));
  // The maximum c is 2024-01-01 00:00:05, which is 1704067205 seconds, returned as microseconds;
  // the partition filter adds a WHERE clause that is true for every row, so tables that require a
  // filter can still be read.
  Result<ColumnMax> max = c->ReadMax(Context::Background(), "T", "c", MaxOptions{.unix_micros = true, .partition_filter = "c"});
  ASSERT_TRUE(max.ok()) << max.error().message();
  EXPECT_EQ(max->value, "1704067205000000");
  EXPECT_NE(standin_.JobInsertBodies().back().find(
                "SELECT UNIX_MICROS(MAX(`c`)) FROM `p.d.T` WHERE (`c` IS NULL OR `c` IS NOT NULL)"),
            std::string::npos);

  // The expiration in milliseconds is stored on the table as expirationTime.
  ASSERT_FALSE(c->CreateTable(Context::Background(),
                              TableSpec{.dataset = "s", .table_id = "T_stage", .load_fields = fields,
                                        .expiration_ms = 1893456000000}));
  EXPECT_NE(standin_.TableJSON("p", "s", "T_stage").value_or("").find(R"("expirationTime":"1893456000000")"),
            std::string::npos);
  standin_.PutObject("b", "staging/T/s.json",
                    "{\"k\":1,\"v\":\"a2\",\"c\":\"2024-01-01 00:00:03\"}\n"
                    "{\"k\":1,\"v\":\"a1\",\"c\":\"2024-01-01 00:00:02\"}\n"
                    "{\"k\":2,\"v\":\"b-old\",\"c\":\"2024-01-01 00:00:04\"}\n"
                    "{\"k\":3,\"v\":\"x\",\"c\":\"2024-01-01 00:00:06\"}\n"
                    "{\"k\":3,\"v\":\"y\",\"c\":\"2024-01-01 00:00:06\"}\n");
  // An append into s.T_stage; five staged rows, two of them for k=1 and two for k=3.
  ASSERT_FALSE(c->Load(Context::Background(),
                       LoadTarget{.table_id = "T_stage", .dataset = "s", .write_disposition = core::WriteDisposition::kAppend, .layout = {}},
                       {"gs://b/staging/T/s.json"}, 5, fields));
  EXPECT_EQ(standin_.TableRows("p", "s", "T_stage"), 5);

  // Traced: for k=1, a2@03 beats a1@02 and is newer than the target's @01, so it updates; for k=2,
  // b-old@04 is older than the target's @05, so b stays; for k=3, x and y tie on c and v DESC
  // picks y, which is inserted.
  const std::string merge =
      "MERGE `p.d.T` AS target USING (SELECT `k`, `v`, `c` FROM (SELECT `k`, `v`, `c`, ROW_NUMBER() OVER "
      "(PARTITION BY `k` ORDER BY `c` DESC, `v` DESC) AS _lorvane_rank FROM `p.s.T_stage`) WHERE _lorvane_rank = 1) "
      "AS staged ON target.`k` = staged.`k` WHEN MATCHED AND (target.`c` IS NULL OR target.`c` <= staged.`c`) THEN "
      "UPDATE SET `k` = staged.`k`, `v` = staged.`v`, `c` = staged.`c` WHEN NOT MATCHED THEN INSERT (`k`, `v`, `c`) "
      "VALUES (staged.`k`, staged.`v`, staged.`c`)";
  auto rows = [&] {
    lorvane::testing::QueryAnswer a = standin_.Query("p", "SELECT k, v, c FROM `p.d.T` ORDER BY k");
    std::string out = a.error;
    for (const auto& row : a.rows) out += row[0].value_or("") + "," + row[1].value_or("") + "," + row[2].value_or("") + ";";
    return out;
  };
  const std::string before = rows();
  // The fault makes the MERGE fail, and the check below shows none of its effects remain.
  standin_.SetFault("merge_error", "Transaction is aborted due to concurrent update");
  Result<DmlStats> failed = c->RunDML(Context::Background(), merge);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("failed: Transaction is aborted due to concurrent update"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(rows(), before) << "a failed MERGE changes nothing, its update included";

  standin_.SetFault("merge_error", "");
  Result<DmlStats> merged = c->RunDML(Context::Background(), merge);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  // One insert (k=3) and one update (k=1); k=2 is matched but its condition fails, so it is not
  // counted.
  EXPECT_EQ(merged->inserted_rows, 1);
  EXPECT_EQ(merged->updated_rows, 1);
  EXPECT_EQ(rows(), "1,a2,2024-01-01 00:00:03.000000;2,b,2024-01-01 00:00:05.000000;3,y,2024-01-01 00:00:06.000000;")
      << "the newest version, the destination's newer row kept, a tie to the greatest row";

  // Without the dedupe, two staged rows match one target row: BigQuery refuses.
  Result<DmlStats> twice = c->RunDML(
      Context::Background(),
      "MERGE `p.d.T` AS target USING (SELECT * FROM `p.s.T_stage`) AS staged ON target.`k` = staged.`k` "
      "WHEN MATCHED THEN UPDATE SET `v` = staged.`v` WHEN NOT MATCHED THEN INSERT (`k`) VALUES (staged.`k`)");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().message().find("UPDATE/MERGE must match at most one source row for each target row"),
            std::string::npos);

  // Deleting is idempotent: the second delete of the same table returns no error.
  ASSERT_FALSE(c->DeleteTable(Context::Background(), "s", "T_stage"));
  EXPECT_EQ(standin_.TableRows("p", "s", "T_stage"), -1);
  EXPECT_FALSE(c->DeleteTable(Context::Background(), "s", "T_stage")) << "a table already gone counts as deleted";
}

// In each case, a first row with a null value comes before the row with the bad value.
TEST_F(BQTest, ATypedLoadFailsOnTheFirstValueThatDoesNotFitItsField) {
  standin_.CreateDataset("p", "d", "EU");
  auto c = Client().value();
  auto field = [](const char* name, const char* type) {
    return std::string("{\"name\":\"") + name + "\",\"type\":\"" + type + "\",\"mode\":\"NULLABLE\"}";
  };
  struct Case {
    std::string type;
    std::string value;  // JSON
    std::string detail;
  } cases[] = {
      {"INT64", "1.5", "Could not convert value to integer. Field: v; Value: 1.5"},
      {"INTEGER", "\"12a\"", "Could not convert value to integer. Field: v; Value: 12a"},
      {"BOOL", "\"true\"", "Could not convert value to boolean. Field: v; Value: true"},
      {"NUMERIC", "\"1.0000000001\"", "Invalid NUMERIC value. Field: v; Value: 1.0000000001"},
      {"NUMERIC", "\"123456789012345678901234567890\"",
       "Invalid NUMERIC value. Field: v; Value: 123456789012345678901234567890"},
      {"BIGNUMERIC", "\"0.123456789012345678901234567890123456789\"", "Invalid BIGNUMERIC value."},
      {"BYTES", "\"not base64!\"", "Could not decode base64 string to bytes. Field: v; Value: not base64!"},
      {"BYTES", "\"QQ=\"", "Could not decode base64 string to bytes."},
      {"TIMESTAMP", "\"2024-03-05T07:08:09.1234567Z\"", "Invalid TIMESTAMP string"},
      {"DATE", "\"2024-02-30\"", "Invalid DATE string \"2024-02-30\"."},
      {"TIME", "\"24:00:00\"", "Invalid TIME string"},
      {"STRING", "5", "Could not convert non-string JSON value to STRING type. Field: v; Value: 5"},
  };
  // The first row {"v":null} plus its newline is 11 bytes, so the bad row starts at position 11 in
  // every case.
  for (const auto& k : cases) {
    standin_.PutObject("b", "t.json", "{\"v\":null}\n{\"v\":" + k.value + "}\n");
    Error e = c->LoadNDJSONFromGCS(Context::Background(), "S.T", {"gs://b/t.json"}, 2,
                                   "[" + field("v", k.type.c_str()) + "]");
    EXPECT_THAT(e.message(), HasSubstr("JSON parsing error in row starting at position 11: " + k.detail))
        << k.type << " " << k.value;
  }

  // Members must name fields; field names are BigQuery's and unique in any case.
  standin_.PutObject("b", "t.json", "{\"V\":1,\"w\":2}\n");
  EXPECT_THAT(c->LoadNDJSONFromGCS(Context::Background(), "S.T", {"gs://b/t.json"}, 2,
                                   "[" + field("v", "INT64") + "]")
                  .message(),
              HasSubstr("row starting at position 0: No such field: w."));
  // An invalid field name fails the whole job before any row is read, and the message repeats it
  // as the main error and as the only errors entry.
  EXPECT_EQ(
      c->LoadNDJSONFromGCS(Context::Background(), "S.T", {"gs://b/t.json"}, 2,
                           "[" + field("v", "INT64") + "," + field("a b", "STRING") + "]")
          .message(),
      "BigQuery load job execution error for table T: Invalid field name \"a b\". Fields must contain "
      "only letters, numbers, and underscores, start with a letter or underscore, and be at most 300 "
      "characters long. (reason: invalid); errors: Invalid field name \"a b\". Fields must contain only "
      "letters, numbers, and underscores, start with a letter or underscore, and be at most 300 "
      "characters long. (reason: invalid)");
  // Name and NAME differ only in case, and that counts as a duplicate field.
  EXPECT_THAT(c->LoadNDJSONFromGCS(Context::Background(), "S.T", {"gs://b/t.json"}, 2,
                                   "[" + field("Name", "STRING") + "," + field("NAME", "STRING") + "]")
                  .message(),
              HasSubstr("Field NAME already exists in schema"));
}

// The job's output rows must match the rows extracted into the object:
// rows lost on the way fail the load instead of reading as success. A job
// without load statistics has nothing to compare.
TEST_F(BQTest, OutputRowsAreReconciledWithTheExtractedRows) {
  // The object has 3 rows and 4 are claimed, so the job itself succeeds and the client turns it
  // into an error.
  standin_.CreateDataset("p", "d", "EU");
  auto c = Client().value();
  EXPECT_EQ(Load(*c, "SQLUser.Orders", 4).message(),
            "BigQuery load job job_1 loaded 3 rows, 4 were extracted");
  standin_.faults().job_lost_rows = 1;
  EXPECT_EQ(Load(*c).message(), "BigQuery load job job_2 loaded 2 rows, 3 were extracted");
  // The run report names the job and its rows even when the load fails.
  LoadOutcome outcome;
  standin_.faults().job_lost_rows = 2;
  // With two rows lost the load fails, yet the outcome still gives the job id and the 1 row it
  // loaded, and no success line is logged.
  EXPECT_TRUE(c->LoadNDJSONFromGCS(Context::Background(), "SQLUser.Orders",
                                   {"gs://b/staging/SQLUser.Orders/data.json.gz"}, 3, "", &outcome));
  EXPECT_EQ(outcome.job_id, "job_3");
  EXPECT_EQ(outcome.output_rows, 1);
  EXPECT_THAT(logs_.Lines().back(), Not(HasSubstr("completed successfully")));
  // Without load statistics there is nothing to compare: the load succeeds, and its completion
  // line has no counts.
  standin_.faults().job_hide_load_stats = true;
  EXPECT_FALSE(Load(*c));
  EXPECT_EQ(logs_.Lines().back(), "level=INFO msg=\"BigQuery load job completed successfully\" table=Orders");
  // All faults are cleared, and the same load now succeeds again.
  standin_.faults() = {};
  EXPECT_FALSE(Load(*c));
}

// A load carries the layout it creates the table with; the table resource
// reads back as the layout; a patch changes the clustering and the
// partition filter requirement in place; a load with another partitioning
// is refused with BigQuery's words.
TEST_F(BQTest, LayoutTravelsWithTheLoadAndReadsBackFromTheTable) {
  standin_.CreateDataset("p", "d", "EU");
  auto c = Client().value();
  // An append with RANGE partitioning on a over 0..10 in steps of 2, clustered by a; the layout
  // goes after writeDisposition in the body.
  LoadTarget target{.table_id = "orders", .write_disposition = core::WriteDisposition::kAppend, .layout = {}};
  target.layout.range = core::RangePartitioning{.field = "a", .start = 0, .end = 10, .interval = 2};
  target.layout.clustering = {"a"};
  EXPECT_FALSE(c->Load(Context::Background(), target, {"gs://b/staging/SQLUser.Orders/data.json.gz"}, 3, ""));
  EXPECT_NE(standin_.JobInsertBodies().back().find(
                "\"writeDisposition\":\"WRITE_APPEND\",\"rangePartitioning\":{\"field\":\"a\",\"range\":{"
                "\"start\":\"0\",\"end\":\"10\",\"interval\":\"2\"}},\"clustering\":{\"fields\":[\"a\"]}}}}"),
            std::string::npos)
      << standin_.JobInsertBodies().back();
  EXPECT_EQ(logs_.Lines()[0],
            "level=INFO msg=\"Starting BigQuery Load Job\" table=orders "
            "gcsURI=gs://b/staging/SQLUser.Orders/data.json.gz writeDisposition=WRITE_APPEND "
            "partitioning=RANGE(a,0,10,2) clustering=[a]");

  // GetTable returns an optional: a table that is absent is an empty value, not an error, and
  // field_names come from the autodetected schema.
  auto got = c->GetTable(Context::Background(), "orders");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->layout.range, target.layout.range);
  EXPECT_EQ((*got)->layout.clustering, target.layout.clustering);
  EXPECT_EQ((*got)->field_names, std::vector<std::string>{"a"});
  EXPECT_FALSE(c->GetTable(Context::Background(), "missing").value().has_value());

  // Only clustering and the partition filter flag change; the range partitioning is sent again as
  // it is.
  core::TableLayout patched = target.layout;
  patched.clustering.clear();
  patched.require_partition_filter = true;
  ASSERT_FALSE(c->PatchTable(Context::Background(), "orders", patched));
  got = c->GetTable(Context::Background(), "orders");
  EXPECT_TRUE((*got)->layout.clustering.empty());
  EXPECT_TRUE((*got)->layout.require_partition_filter);

  target.layout.range.reset();
  target.layout.time = core::TimePartitioning{.type = core::TimeUnit::kMonth, .field = "a", .expiration_days = {}};
  EXPECT_THAT(c->Load(Context::Background(), target, {"gs://b/staging/SQLUser.Orders/data.json.gz"}, 3, "")
                  .message(),
              HasSubstr("Incompatible table partitioning specification. Expects partitioning specification "
                        "range(field:a,start:0,end:10,interval:2), but input partitioning specification is "
                        "interval(type:month,field:a) clustering(a)"));
}

// Four polls that are not yet done give waits of 1, 2, 4 and 8 seconds, each doubling the one
// before.
TEST_F(BQTest, PollsWithBackoffUntilDone) {
  standin_.CreateDataset("p", "d", "EU");
  standin_.faults().job_polls = 4;
  ASSERT_FALSE(Load(*Client().value()));
  EXPECT_EQ(sleeper_.waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000),
                                                      milliseconds(4000), milliseconds(8000)}));
}

// The first insert's reply is lost, and the retry sends the same body with the same job id, so the
// conflict it gets back means the job exists; one wait comes before the retry.
TEST_F(BQTest, LostInsertReplyIsRetriedAndTheConflictMeansItLanded) {
  standin_.CreateDataset("p", "d", "EU");
  standin_.faults().job_insert_lost_replies = 1;
  ASSERT_FALSE(Load(*Client().value()));
  auto bodies = standin_.JobInsertBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]) << "the retry reuses the job id";
  EXPECT_EQ(standin_.TableRows("p", "d", "Orders"), 3);
  EXPECT_EQ(sleeper_.waits.size(), 1u);
}

// A wait that is cancelled leaves the job running: its outcome is not known,
// and the error says how to learn it.
TEST_F(BQTest, CancelledWaitLeavesTheOutcomeUnknown) {
  // The sleeper cancels the context on its first wait and returns the context's error, so the
  // first poll wait ends the call.
  standin_.CreateDataset("p", "d", "EU");
  standin_.faults().job_polls = 1000;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  opts_.sleeper = [cancel = cancel](const Context& c, milliseconds) {
    cancel();
    return c.Err();
  };
  LoadOutcome outcome;
  Error e = Client().value()->LoadNDJSONFromGCS(
      ctx, "SQLUser.Orders", {"gs://b/staging/SQLUser.Orders/data.json.gz"}, 3, "", &outcome);
  EXPECT_EQ(e.message(),
            "BigQuery load job job_1 for table Orders has an unknown outcome, check it before rerunning (bq "
            "--project_id=p --location=EU show -j job_1): context canceled");
  // The error keeps kCanceled and outcome_unknown is set, so callers can tell that the job may
  // still land.
  EXPECT_TRUE(e.Is(kCanceled));
  EXPECT_TRUE(outcome.outcome_unknown);
  EXPECT_EQ(outcome.job_id, "job_1");
}

// A status that cannot be read says nothing of the job, which runs on: it
// is asked for again, so a job that succeeds is never reported failed (and
// an appending load never rerun on top of itself), while a job that fails
// still fails the load with its own error.
TEST_F(BQTest, UnreadableJobStatusIsAskedAgainUntilTheJobIsDone) {
  standin_.CreateDataset("p", "d", "EU");
  // Appending makes any rerun of a job visible: a second run of the same load would add 3 more
  // rows.
  cfg_.BigQuery.WriteDisposition = "WRITE_APPEND";
  auto c = Client().value();
  struct Case {
    int status;  // 0: the reply breaks off
    int failures;
  } cases[] = {{404, 3}, {403, 3}, {503, 12}, {0, 12}};
  int64_t rows = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    standin_.faults().job_poll_status = k.status;
    standin_.faults().job_poll_failures = k.failures;
    LoadOutcome outcome;
    EXPECT_FALSE(c->LoadNDJSONFromGCS(Context::Background(), "SQLUser.Orders",
                                      {"gs://b/staging/SQLUser.Orders/data.json.gz"}, 3, "", &outcome));
    EXPECT_FALSE(outcome.outcome_unknown);
    EXPECT_EQ(standin_.faults().job_poll_failures, 0);
    // Running totals of 3, 6, 9 and 12 mean each job appended once, whatever the status failures
    // were.
    EXPECT_EQ(standin_.TableRows("p", "d", "Orders"), rows += 3) << "each job appended once";
  }
  EXPECT_THAT(logs_.Lines(),
              Contains("level=WARN msg=\"BigQuery load job status unavailable, polling again\" "
                       "jobId=job_1 error=\"googleapi: Error 404: Job status unavailable: p:job_1, "
                       "notFound\""));

  // After two unreadable polls the job's own failure is reported, not the polling error.
  standin_.faults().job_poll_status = 404;
  standin_.faults().job_poll_failures = 2;
  standin_.faults().job_error = "Quota exceeded";
  Error failed = Load(*c);
  EXPECT_THAT(failed.message(), HasSubstr("BigQuery load job execution error for table Orders: "));
  EXPECT_THAT(failed.message(), HasSubstr("Quota exceeded"));
}

// A status still unreadable at the job's deadline: the outcome is given up
// as unknown, with the last reason and the job to check.
TEST_F(BQTest, StatusUnreadableUntilTheDeadlineLeavesTheOutcomeUnknown) {
  standin_.CreateDataset("p", "d", "EU");
  standin_.faults().job_poll_status = 404;
  standin_.faults().job_poll_failures = 1000000;
  // The clock moves with the waits, so the deadline comes without waiting.
  const auto start = std::chrono::system_clock::now();
  // Now is the start time plus the sum of recorded waits, so the clock moves only as the client
  // waits.
  opts_.now = [&] {
    std::lock_guard lock(sleeper_.mu);
    milliseconds waited{0};
    for (milliseconds w : sleeper_.waits) waited += w;
    return start + waited;
  };
  opts_.load_job_deadline = std::chrono::minutes(10);
  LoadOutcome outcome;
  Error e =
      Client().value()->LoadNDJSONFromGCS(Context::Background(), "SQLUser.Orders",
                                          {"gs://b/staging/SQLUser.Orders/data.json.gz"}, 3, "", &outcome);
  EXPECT_EQ(e.message(),
            "BigQuery load job job_1 for table Orders has an unknown outcome, check it before rerunning (bq "
            "--project_id=p --location=EU show -j job_1): job status unreadable until the job's deadline: "
            "googleapi: Error 404: Job status unavailable: p:job_1, notFound");
  EXPECT_TRUE(outcome.outcome_unknown);
  milliseconds waited{0};
  for (milliseconds w : sleeper_.waits) waited += w;
  // The total wait reaches the 10-minute deadline but stays under 11 minutes, so the wait that
  // passed the deadline was the last.
  EXPECT_GE(waited, std::chrono::minutes(10));
  EXPECT_LT(waited, std::chrono::minutes(11));
}

TEST_F(BQTest, RejectedInsertFailsToLaunch) {
  standin_.CreateDataset("p", "d", "EU");
  standin_.faults().reject_tokens = true;
  Error e = Load(*Client().value());
  EXPECT_EQ(e.message(),
            "failed to launch BigQuery load job for table Orders: googleapi: Error 401: Request had "
            "invalid authentication credentials., authError");
}

TEST_F(BQTest, EmulatorHostSendsNoCredentials) {
  standin_.CreateDataset("p", "d", "EU");
  standin_.RequireAuth(false);
  const char* old = std::getenv("BIGQUERY_EMULATOR_HOST");
  ASSERT_EQ(old, nullptr);
  // The variable is set only while the client is built and is unset right after, so the client
  // keeps what it read at construction.
  setenv("BIGQUERY_EMULATOR_HOST", standin_.BaseURL().c_str(), 1);    // a full URL works too
  cfg_.ServiceAccountKeyPath = (dir_.path / "missing.json").string();  // never looked up
  cfg_.BigQuery.Endpoint = "http://127.0.0.1:1";                      // the emulator wins
  auto c = Client();
  unsetenv("BIGQUERY_EMULATOR_HOST");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_FALSE(Load(**c));
  // The load succeeds with no token request, although the key file is missing and the endpoint
  // points at an unused port.
  EXPECT_EQ(standin_.TokenRequests(), 0);
}

// Without the emulator variable, a key file that is missing fails client creation itself.
TEST_F(BQTest, CreationFailsWithoutCredentials) {
  cfg_.ServiceAccountKeyPath = (dir_.path / "missing.json").string();
  auto c = Client();
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(),
              HasSubstr("failed to create BigQuery client: cannot read credentials file"));
}

}  // namespace
}  // namespace lorvane::gcp::testing
