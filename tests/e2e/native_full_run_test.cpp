// A full run with gcloud.bq.schema "source": the run driver with the real SQL
// exporter over the native driver (the native-protocol double in-process)
// and the real Google Cloud clients against the Google Cloud stand-in, which
// reads every staged row under the schema the load carries.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "cli/run.h"
#include "cli/run_environment.h"
#include "tools/iris_native/fixture.h"
#include "gcp/gcp_fixture.h"
#include "compress/gunzip.h"
#include "quorvex/driver/driver.h"
#include "tools/iris_native/server.h"
#include "sync/engine.h"

namespace lorvane {
namespace {

using compress::testing::Gunzip;
using gcp::testing::ReadFile;
using gcp::testing::TempDir;

// The fields array as the load request carries it: the printed file
// without its line breaks.
std::string Compact(std::string pretty) {
  std::string out;
  for (size_t i = 0; i < pretty.size(); ++i) {
    // On a newline the index skips the run of spaces that follows it, and continue then steps past
    // the last of them, so indentation vanishes while spaces inside a line survive: "[", newline,
    // two spaces, {"name": "ID"}, newline, "]" becomes [{"name": "ID"}]. A final newline is
    // dropped too.
    if (pretty[i] == '\n') {
      while (i + 1 < pretty.size() && pretty[i + 1] == ' ') ++i;
      continue;
    }
    out.push_back(pretty[i]);
  }
  return out;
}

TEST(NativeFullRunTest, SourceSchemaLoadsEveryColumnTypeWithItsExactSchema) {
  lorvane::testing::RunEnvironment env;
  // The configuration below names no jdbc driver, unlike the REST tests' driver: rest, so the run
  // goes over the native driver registered here.
  quorvex::driver::RegisterDriver();
  iris_native::Fixture fx;
  // LoadFixtureFile and Start report failure as a non-empty message, so an empty string means the
  // fixture loaded and the double is listening; the fixture is moved into the server and not used
  // after.
  ASSERT_EQ(iris_native::LoadFixtureFile(IRIS_NATIVE_FIXTURE, fx), "");
  iris_native::Server database(std::move(fx), {});
  ASSERT_EQ(database.Start(), "");
  lorvane::testing::GcpStandin google;
  ASSERT_GT(google.Start(0), 0);
  google.CreateBucket("b");
  google.CreateDataset("p", "d", "US");

  TempDir dir;
  const std::string config = dir.Write(
      "config.yaml", "jdbc:\n  host: 127.0.0.1\n  port: " + std::to_string(database.port()) +
                         "\n  user: _SYSTEM\n  password: SYS\n  tables: [SQLUser.AllTypes, SQLUser.People]\n"
                         "gcloud:\n  project: p\n  bq: {dataset: d, schema: source, endpoint: \"" +
                         google.BaseURL() + "\"}\n  gcs: {tmp_bucket: b, endpoint: \"" + google.BaseURL() +
                         "\"}\nsync: {concurrency: 2}\n");
  ::setenv("BIGQUERY_EMULATOR_HOST", google.BaseURL().c_str(), 1);
  ::setenv("STORAGE_EMULATOR_HOST", google.BaseURL().c_str(), 1);

  // With concurrency 2 the log writer can be called from two threads at once, so each append takes
  // the mutex.
  std::mutex mu;
  std::vector<std::string> lines;
  cli::RunOptions o;
  o.log_writer = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  // new_engine lets the test change the loaded configuration before the engine is built;
  // everything else stays the production path.
  o.new_engine = [](const Context& ctx, config::Config cfg) {
    cfg.GCloud.GCS.Cleanup = false;  // keep the staged objects for inspection
    return sync::NewEngine(ctx, std::move(cfg));
  };
  const int status = cli::RunMain({"lorvane", "-config", config}, o);
  ::unsetenv("BIGQUERY_EMULATOR_HOST");
  ::unsetenv("STORAGE_EMULATOR_HOST");
  // On failure the captured log lines are printed, since they hold the run's error.
  ASSERT_EQ(status, 0) << ::testing::PrintToString(lines);

  // Staged objects are named staging/<source table>/data.json.gz; the object is gzip, so it is
  // unpacked before the byte-for-byte comparison with the expected NDJSON.
  auto object = google.GetObject("b", "staging/SQLUser.AllTypes/data.json.gz");
  ASSERT_TRUE(object);
  EXPECT_EQ(Gunzip(object->data), ReadFile(GCP_TESTDATA "/all_types.ndjson"));
  // The stand-in accepted every row under the schema, so stream and schema agree.
  EXPECT_EQ(google.TableRows("p", "d", "AllTypes"), 3);
  // People's staged content is not compared, but all seven of its rows must have been accepted.
  EXPECT_EQ(google.TableRows("p", "d", "People"), 7);

  // One load job per table; with two tables running concurrently the order of the bodies is not
  // fixed, so the AllTypes body is moved to the front.
  std::vector<std::string> bodies = google.JobInsertBodies();
  ASSERT_EQ(bodies.size(), 2u);
  if (bodies[0].find("AllTypes") == std::string::npos) std::swap(bodies[0], bodies[1]);
  // Job ids are lorvane_load_ plus 32 hex digits and differ on each run, so they are replaced with
  // ID before the exact comparison.
  const std::regex job_id("\"jobId\":\"lorvane_load_[0-9a-f]{32}\"");
  // With schema: source the body carries a schema.fields list equal to the compacted schema file
  // and no autodetect flag, unlike the REST run's load bodies.
  EXPECT_EQ(std::regex_replace(bodies[0], job_id, "\"jobId\":\"ID\""),
            "{\"jobReference\":{\"projectId\":\"p\",\"jobId\":\"ID\"},\"configuration\":{\"load\":{"
            "\"sourceUris\":[\"gs://b/staging/SQLUser.AllTypes/data.json.gz\"],"
            "\"sourceFormat\":\"NEWLINE_DELIMITED_JSON\",\"schema\":{\"fields\":" +
                Compact(ReadFile(GCP_TESTDATA "/all_types_schema.json")) +
                "},\"destinationTable\":{\"projectId\":\"p\",\"datasetId\":\"d\",\"tableId\":\"AllTypes\"},"
                "\"writeDisposition\":\"WRITE_TRUNCATE\"}}}");
}

// A run against the native double and the Google Cloud stand-in, with the
// given jdbc settings and bucket; returns the status and fills `lines`.
class NativeRun {
 public:
  NativeRun() {
    quorvex::driver::RegisterDriver();
    iris_native::Fixture fx;
    EXPECT_EQ(iris_native::LoadFixtureFile(IRIS_NATIVE_FIXTURE, fx), "");
    database_ = std::make_unique<iris_native::Server>(std::move(fx), iris_native::Options{});
    EXPECT_EQ(database_->Start(), "");
    EXPECT_GT(google_.Start(0), 0);
    google_.CreateDataset("p", "d", "US");
  }

  // Writes a configuration with four tables: the two source tables under their own names and again
  // as AllTypes2 and People2. The password is quoted so an empty one stays an empty YAML string;
  // concurrency 4 lets all four tables run at once. The run also writes report.json into the
  // temporary directory, which Report reads back.
  int Run(const std::string& password, const std::string& bucket) {
    ::setenv("BIGQUERY_EMULATOR_HOST", google_.BaseURL().c_str(), 1);
    ::setenv("STORAGE_EMULATOR_HOST", google_.BaseURL().c_str(), 1);
    const std::string config =
        dir_.Write("config.yaml",
                   "jdbc:\n  host: 127.0.0.1\n  port: " + std::to_string(database_->port()) +
                       "\n  user: _SYSTEM\n  password: \"" + password +
                       "\"\n  tables: [SQLUser.AllTypes, SQLUser.People, {source: SQLUser.AllTypes, destination: AllTypes2},\n"
                       "    {source: SQLUser.People, destination: People2}]\n"
                       "gcloud:\n  project: p\n  bq: {dataset: d, endpoint: \"" +
                       google_.BaseURL() + "\"}\n  gcs: {tmp_bucket: " + bucket + ", endpoint: \"" +
                       google_.BaseURL() + "\"}\nsync: {concurrency: 4}\n");
    cli::RunOptions o;
    o.log_writer = [&](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return cli::RunMain({"lorvane", "-config", config, "-report", (dir_.path / "report.json").string()}, o);
  }

  // Counts the requests the double received with the given message code; the tests use CN for
  // logins and DQ for row reads.
  int Requests(std::string_view code) const {
    int n = 0;
    for (const iris_native::Received& r : database_->received()) n += r.code == code;
    return n;
  }
  // Only meaningful after Run, which names this file with -report.
  std::string Report() const { return ReadFile((dir_.path / "report.json").string()); }
  lorvane::testing::GcpStandin& google() { return google_; }
  // Returns the captured lines containing the text, in the order they were written, copied under
  // the same lock the writer takes.
  std::vector<std::string> Lines(std::string_view containing) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  lorvane::testing::RunEnvironment env_;
  std::unique_ptr<iris_native::Server> database_;
  lorvane::testing::GcpStandin google_;
  TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// For both a wrong and an empty password, each with a fresh double: all four tables fail, yet the
// double sees exactly one CN, so the refused login is not retried per table.
TEST(NativeFullRunTest, WrongPasswordCostsOneLoginForEveryTable) {
  for (const char* password : {"wrong", ""}) {
    NativeRun run;
    run.google().CreateBucket("b");
    EXPECT_EQ(run.Run(password, "b"), 1);
    EXPECT_EQ(run.Requests("CN"), 1) << password;
    const std::vector<std::string> failed = run.Lines("msg=\"Failed to sync table\"");
    ASSERT_EQ(failed.size(), 4u);
    // The refusal text says whether a password was given, so the empty case expects the other
    // wording.
    const std::string said = *password ? "with a password set" : "with no password set";
    for (const std::string& line : failed) {
      // Inside the texts that always wrapped an extraction failure.
      EXPECT_NE(line.find("error=\"failed to upload staging data to GCS: error writing NDJSON stream to GCS "
                          "object staging/SQLUser."),
                std::string::npos)
          << line;
      EXPECT_NE(line.find(": login refused for user \\\"_SYSTEM\\\" at 127.0.0.1:"), std::string::npos)
          << line;
      EXPECT_NE(line.find(", namespace USER, " + said + ": Access Denied\""), std::string::npos) << line;
    }
  }
}

// Bucket gone is never created, so every table fails before extraction and the double receives no
// DQ.
TEST(NativeFullRunTest, MissingBucketFailsEveryTableBeforeAnyIsRead) {
  NativeRun run;
  EXPECT_EQ(run.Run("SYS", "gone"), 1);
  EXPECT_EQ(run.Requests("DQ"), 0);  // not a row read
  const std::vector<std::string> failed = run.Lines("msg=\"Failed to sync table\"");
  ASSERT_EQ(failed.size(), 4u);
  for (const std::string& line : failed)
    EXPECT_NE(line.find("error=\"failed to upload staging data to GCS: staging bucket gone cannot be used: "
                        "googleapi: Error 404: The specified bucket does not exist., notFound\""),
              std::string::npos)
        << line;
  // The report says so too, table by table, with where each would have gone.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // The report is JSON; on a parse failure its raw text is shown.
  ASSERT_EQ(parser.parse(run.Report()).get(doc), simdjson::SUCCESS) << run.Report();
  EXPECT_EQ(doc["status"].get_string().value(), "failed");
  EXPECT_EQ(doc["totals"]["failedTables"].get_int64().value(), 4);
  // The second configured table, SQLUser.People, is reported with the destination
  // project.dataset.table, its schema prefix dropped, although nothing was loaded.
  EXPECT_EQ(doc["tables"].at(1)["destination"].get_string().value(), "p.d.People");
}

TEST(NativeFullRunTest, ReportCarriesDestinationLocationAndTotals) {
  NativeRun run;
  run.google().CreateBucket("b");
  ASSERT_EQ(run.Run("SYS", "b"), 0);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(run.Report()).get(doc), simdjson::SUCCESS) << run.Report();
  EXPECT_EQ(doc["status"].get_string().value(), "ok");
  simdjson::dom::array tables = doc["tables"].get_array().value();
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_EQ(tables.at(0)["destination"].get_string().value(), "p.d.AllTypes");
  EXPECT_EQ(tables.at(1)["destination"].get_string().value(), "p.d.People");
  // The location is dataset d's US, set in the constructor.
  EXPECT_EQ(tables.at(1)["location"].get_string().value(), "US");
  EXPECT_EQ(doc["totals"]["totalTables"].get_int64().value(), 4);
  EXPECT_EQ(doc["totals"]["successfulTables"].get_int64().value(), 4);
  // Each source table is copied twice, so the total is (3 + 7) × 2 = 20 rows.
  EXPECT_EQ(doc["totals"]["totalRowsSynced"].get_int64().value(), 20);
}

}  // namespace
}  // namespace lorvane
