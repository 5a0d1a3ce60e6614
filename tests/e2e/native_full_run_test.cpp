// A full run with gcloud.bq.schema "source": the run driver with the real SQL
// exporter over the native driver (the native-protocol double in-process)
// and the real Google Cloud clients against the Google Cloud stand-in, which
// reads every staged row under the schema the load carries.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "cli/run.h"
#include "cli/run_environment.h"
#include "fixture.h"
#include "gcp/gcp_fixture.h"
#include "compress/gunzip.h"
#include "quorvex/driver/driver.h"
#include "server.h"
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
  quorvex::driver::RegisterDriver();
  iris_native::Fixture fx;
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

  std::mutex mu;
  std::vector<std::string> lines;
  cli::RunOptions o;
  o.log_writer = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  o.new_engine = [](const Context& ctx, config::Config cfg) {
    cfg.GCloud.GCS.Cleanup = false;  // keep the staged objects for inspection
    return sync::NewEngine(ctx, std::move(cfg));
  };
  const int status = cli::RunMain({"lorvane", "-config", config}, o);
  ::unsetenv("BIGQUERY_EMULATOR_HOST");
  ::unsetenv("STORAGE_EMULATOR_HOST");
  ASSERT_EQ(status, 0) << ::testing::PrintToString(lines);

  auto object = google.GetObject("b", "staging/SQLUser.AllTypes/data.json.gz");
  ASSERT_TRUE(object);
  EXPECT_EQ(Gunzip(object->data), ReadFile(GCP_TESTDATA "/all_types.ndjson"));
  // The stand-in accepted every row under the schema, so stream and schema agree.
  EXPECT_EQ(google.TableRows("p", "d", "AllTypes"), 3);
  EXPECT_EQ(google.TableRows("p", "d", "People"), 7);

  std::vector<std::string> bodies = google.JobInsertBodies();
  ASSERT_EQ(bodies.size(), 2u);
  if (bodies[0].find("AllTypes") == std::string::npos) std::swap(bodies[0], bodies[1]);
  const std::regex job_id("\"jobId\":\"lorvane_load_[0-9a-f]{32}\"");
  EXPECT_EQ(std::regex_replace(bodies[0], job_id, "\"jobId\":\"ID\""),
            "{\"jobReference\":{\"projectId\":\"p\",\"jobId\":\"ID\"},\"configuration\":{\"load\":{"
            "\"sourceUris\":[\"gs://b/staging/SQLUser.AllTypes/data.json.gz\"],"
            "\"sourceFormat\":\"NEWLINE_DELIMITED_JSON\",\"schema\":{\"fields\":" +
                Compact(ReadFile(GCP_TESTDATA "/all_types_schema.json")) +
                "},\"destinationTable\":{\"projectId\":\"p\",\"datasetId\":\"d\",\"tableId\":\"AllTypes\"},"
                "\"writeDisposition\":\"WRITE_TRUNCATE\"}}}");
}

}  // namespace
}  // namespace lorvane
