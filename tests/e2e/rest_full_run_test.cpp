// The run driver with the real REST exporter (and, outside dry-run mode, the
// real Google Cloud clients): tables read from the database HTTP interface
// stand-in (a child process), staged and loaded through the Google Cloud
// stand-in (in-process, with credentials checked).
#include <gtest/gtest.h>
#include <signal.h>

#include <utility>
#include <cstdlib>
#include <regex>

#include "cli/run.h"
#include "cli/run_environment.h"
#include "db/standin_process.h"
#include "gcp/gcp_fixture.h"
#include "gcp/gunzip.h"
#include "sync/engine.h"

namespace lorvane {
namespace {

using gcp::testing::Gunzip;
using gcp::testing::ReadFile;
using gcp::testing::ServiceAccountJSON;
using gcp::testing::TempDir;

class RESTRunTest : public ::testing::Test {
 protected:
  lorvane::testing::RunEnvironment env_;
};

// Log lines without their time field.
std::vector<std::string> WithoutTime(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.substr(l.find(" level=") + 1, l.size() - l.find(" level=") - 2));
  return out;
}

TEST_F(RESTRunTest, DryRunCopiesEveryTableAndAServerErrorFailsAlone) {
  db::testing::StandinProcess rest({REST_STANDIN_PATH, "--fixtures", REST_TESTDATA "/rest_tables.json",
                                    "--user", "_SYSTEM", "--password", "SYS"});
  ASSERT_GT(rest.port(), 0);
  TempDir dir;
  const std::string config =
      dir.Write("config.yaml", "jdbc:\n  driver: Rest\n  host: 127.0.0.1\n  port: " +
                                   std::to_string(rest.port()) +
                                   "\n  namespace: USER\n  user: _SYSTEM\n  password: SYS\n"
                                   "  tables: [Sample.Person, ServerError, Tricky, Empty]\n"
                                   "sync: {dry_run: true, concurrency: 1}\n");
  std::vector<std::string> lines;
  cli::RunOptions o;
  o.log_writer = [&](std::string_view line) { lines.emplace_back(line); };
  ASSERT_EQ(cli::RunMain({"lorvane", "-dry-run", "-config", config}, o), 1);

  std::vector<std::string> got = WithoutTime(lines);
  ASSERT_EQ(got.size(), 16u) << ::testing::PrintToString(got);
  for (size_t table = 0; table < 4; ++table) got[4 + 3 * table].resize(got[4 + 3 * table].rfind(" duration="));
  got[14].resize(got[14].rfind(" totalDuration="));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "level=INFO msg=\"Starting lorvane modern table sync utility\" version=" LORVANE_VERSION,
                     "level=INFO msg=\"Starting lorvane synchronization run\" tableCount=4 concurrency=1 "
                     "dryRun=true",
                     "level=INFO msg=\"Syncing table...\" table=Sample.Person",
                     "level=INFO msg=\"[DRY-RUN] Simulating table sync...\" table=Sample.Person",
                     "level=INFO msg=\"Table sync completed successfully\" table=Sample.Person rowCount=3",
                     "level=INFO msg=\"Syncing table...\" table=ServerError",
                     "level=INFO msg=\"[DRY-RUN] Simulating table sync...\" table=ServerError",
                     "level=ERROR msg=\"Failed to sync table\" table=ServerError error=\"dry-run extraction "
                     "failed for ServerError: REST query returned status 500: ERROR #5002: ObjectScript error: "
                     "<UNDEFINED>\"",
                     "level=INFO msg=\"Syncing table...\" table=Tricky",
                     "level=INFO msg=\"[DRY-RUN] Simulating table sync...\" table=Tricky",
                     "level=INFO msg=\"Table sync completed successfully\" table=Tricky rowCount=4",
                     "level=INFO msg=\"Syncing table...\" table=Empty",
                     "level=INFO msg=\"[DRY-RUN] Simulating table sync...\" table=Empty",
                     "level=INFO msg=\"Table sync completed successfully\" table=Empty rowCount=0",
                     "level=INFO msg=\"lorvane sync complete\" totalTables=4 successfulTables=3 failedTables=1 "
                     "totalRowsSynced=7",
                     "level=ERROR msg=\"Failed table list\" tables=[ServerError]",
                 }));
}

TEST_F(RESTRunTest, EveryTableIsStagedByteForByteAndLoaded) {
  db::testing::StandinProcess rest({REST_STANDIN_PATH, "--fixtures", REST_TESTDATA "/rest_tables.json",
                                    "--user", "_SYSTEM", "--password", "SYS"});
  ASSERT_GT(rest.port(), 0);
  lorvane::testing::GcpStandin google;
  ASSERT_TRUE(google.SetPublicKeyPEM(ReadFile(TESTDATA_DIR "/test_key.pub.pem")));
  google.RequireAuth(true);
  ASSERT_GT(google.Start(0), 0);
  google.CreateBucket("b");
  google.faults().job_polls = 1;

  TempDir dir;
  const std::string key = dir.Write("key.json", ServiceAccountJSON(google.BaseURL() + "/token"));
  const std::string config = dir.Write(
      "config.yaml", "jdbc:\n  driver: rest\n  host: 127.0.0.1\n  port: " + std::to_string(rest.port()) +
                         "\n  namespace: USER\n  user: _SYSTEM\n  password: SYS\n"
                         "  tables: [Tricky, Sample.Person]\n"
                         "gcloud:\n  project: p\n  service_account_key_path: " +
                         key + "\n  bq: {dataset: d, location: EU, auto_create_dataset: true, endpoint: \"" +
                         google.BaseURL() + "\"}\n  gcs: {tmp_bucket: b, endpoint: \"" + google.BaseURL() +
                         "\"}\nsync: {concurrency: 2}\n");

  std::mutex mu;
  std::vector<std::string> lines;
  cli::RunOptions o;
  o.log_writer = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  // Everything is the production path but the clean-up after the load,
  // switched off so the staged objects stay for inspection.
  o.new_engine = [](const Context& ctx, config::Config cfg) {
    cfg.GCloud.GCS.Cleanup = false;
    return sync::NewEngine(ctx, std::move(cfg));
  };
  ASSERT_EQ(cli::RunMain({"lorvane", "-config", config}, o), 0) << ::testing::PrintToString(lines);

  auto staged = [&](const std::string& table) {
    auto obj = google.GetObject("b", "staging/" + table + "/data.json.gz");
    if (!obj) return std::string("<missing>");
    EXPECT_EQ(obj->content_type, "application/x-gzip");
    return Gunzip(obj->data);
  };
  EXPECT_EQ(staged("Tricky"), ReadFile(REST_TESTDATA "/tricky_expected.ndjson"));
  EXPECT_EQ(staged("Sample.Person"),
            "{\"ID\":1,\"Name\":\"Ada\"}\n{\"ID\":2,\"Name\":\"Grace\"}\n{\"ID\":3,\"Name\":\"Kate\"}\n");
  EXPECT_EQ(google.TableRows("p", "d", "Tricky"), 4);
  EXPECT_EQ(google.TableRows("p", "d", "Person"), 3);

  std::vector<std::string> bodies = google.JobInsertBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The two loads run concurrently: Person's body first.
  if (bodies[0].find("Person") == std::string::npos) std::swap(bodies[0], bodies[1]);
  const std::regex job_id("\"jobId\":\"lorvane_load_[0-9a-f]{32}\"");
  auto load = [](const std::string& object, const std::string& table) {
    return "{\"jobReference\":{\"projectId\":\"p\",\"jobId\":\"ID\"},\"configuration\":{\"load\":{"
           "\"sourceUris\":[\"gs://b/staging/" +
           object +
           "/data.json.gz\"],\"sourceFormat\":\"NEWLINE_DELIMITED_JSON\",\"autodetect\":true,"
           "\"destinationTable\":{\"projectId\":\"p\",\"datasetId\":\"d\",\"tableId\":\"" +
           table + "\"},\"writeDisposition\":\"WRITE_TRUNCATE\"}}}";
  };
  EXPECT_EQ(std::regex_replace(bodies[0], job_id, "\"jobId\":\"ID\""), load("Sample.Person", "Person"));
  EXPECT_EQ(std::regex_replace(bodies[1], job_id, "\"jobId\":\"ID\""), load("Tricky", "Tricky"));

  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("msg=\"lorvane sync complete\" totalTables=2 successfulTables=2 failedTables=0 "
                              "totalRowsSynced=7 "),
            std::string::npos)
      << lines.back();
}

}  // namespace
}  // namespace lorvane
