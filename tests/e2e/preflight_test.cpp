// lorvane -check through the run driver with the production exporter and
// Google Cloud clients: the database HTTP interface stand-in as a child
// process, the Google Cloud stand-in in-process with credentials checked.
#include <gtest/gtest.h>

#include <functional>

#include "cli/run.h"
#include "cli/run_environment.h"
#include "gcp/gcp_fixture.h"
#include "support/log_capture.h"
#include "support/standin_process.h"

namespace lorvane {
namespace {

using gcp::testing::ReadFile;
using gcp::testing::ServiceAccountJSON;
using gcp::testing::TempDir;

constexpr const char* kRestTables = REST_TESTDATA "/rest_tables.json";

// One preflight setup; the defaults make every check pass, and each failure case changes one to
// three fields.
struct CheckSetup {
  std::string password = "SYS";
  std::string tables = "[Sample.Person, Tricky]";
  std::string bucket = "b";
  std::string bucket_location = "EU";
  std::string dataset_location = "EU";  // empty: no dataset
  bool auto_create = false;
  bool refuse_tokens = false;
  int refuse_uploads = 0;  // the status every upload chunk is answered with
  std::string more_yaml;   // appended to the configuration file
};

class PreflightTest : public ::testing::Test {
 protected:
  // Runs lorvane -check; returns the exit status, the log lines without
  // their time field in `lines`.
  int Check(const CheckSetup& s, std::vector<std::string>* lines) {
    lorvane::testing::GcpStandin google;
    EXPECT_TRUE(google.SetPublicKeyPEM(ReadFile(TESTDATA_DIR "/test_key.pub.pem")));
    google.RequireAuth(true);
    EXPECT_GT(google.Start(0), 0);
    google.CreateBucket("b", s.bucket_location);
    if (!s.dataset_location.empty()) google.CreateDataset("p", "d", s.dataset_location);
    google.faults().refuse_tokens = s.refuse_tokens;
    if (s.refuse_uploads != 0) {
      google.faults().chunk_status_on = 1;
      google.faults().chunk_status = s.refuse_uploads;
    }

    TempDir dir;
    const std::string key = dir.Write("key.json", ServiceAccountJSON(google.BaseURL() + "/token"));
    // With no dataset the configuration still asks for EU, so the dataset check fails unless
    // auto_create_dataset is on.
    const std::string config = dir.Write(
        "config.yaml",
        "jdbc:\n  driver: rest\n  host: 127.0.0.1\n  port: " + std::to_string(rest_.port()) +
            "\n  namespace: USER\n  user: _SYSTEM\n  password: " + s.password + "\n  tables: " + s.tables +
            "\ngcloud:\n  project: p\n  service_account_key_path: " + key +
            "\n  bq: {dataset: d, location: " + (s.dataset_location.empty() ? "EU" : s.dataset_location) +
            ", auto_create_dataset: " + (s.auto_create ? "true" : "false") + ", endpoint: \"" +
            google.BaseURL() + "\"}\n  gcs: {tmp_bucket: " + s.bucket + ", endpoint: \"" + google.BaseURL() +
            "\"}\n" + s.more_yaml);
    cli::RunOptions o;
    // Each line is stored with its time field removed so lines compare exactly.
    o.log_writer = [lines](std::string_view line) {
      lines->emplace_back(lorvane::testing::WithoutTime(line));
    };
    const int status = cli::RunMain({"lorvane", "-check", "-config", config}, o);
    // Nothing is left behind, and nothing was copied or created.
    EXPECT_TRUE(google.ObjectNames("b").empty()) << ::testing::PrintToString(google.ObjectNames("b"));
    EXPECT_EQ(google.DatasetInserts(), 0);
    EXPECT_TRUE(google.JobInsertBodies().empty());
    // The number of upload chunks the check put, read by the tests after Check returns.
    probe_uploads_ = google.ChunkPuts();
    return status;
  }

  lorvane::testing::RunEnvironment env_;
  lorvane::testing::StandinProcess rest_{{REST_STANDIN_PATH, "--fixtures", kRestTables,
                                          "--user", "_SYSTEM", "--password", "SYS"}};
  int probe_uploads_ = 0;
};

// First line of every check run; the version comes from the build.
const std::string kStart =
    "level=INFO msg=\"Starting lorvane modern table sync utility\" version=" LORVANE_VERSION;

// All nine checks pass in this fixed order, and the only write is the probe object, deleted again
// before Check returns.
TEST_F(PreflightTest, EverythingPassesAndTheProbeObjectIsGone) {
  ASSERT_GT(rest_.port(), 0);
  std::vector<std::string> lines;
  EXPECT_EQ(Check(CheckSetup{}, &lines), 0);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                kStart,
                "level=INFO msg=\"Check passed\" check=configuration",
                "level=INFO msg=\"Check passed\" check=database",
                "level=INFO msg=\"Check passed\" check=table table=Sample.Person",
                "level=INFO msg=\"Check passed\" check=table table=Tricky",
                "level=INFO msg=\"Check passed\" check=credentials",
                "level=INFO msg=\"Check passed\" check=bucket bucket=b location=EU locationType=multi-region",
                "level=INFO msg=\"Check passed\" check=staging bucket=b prefix=staging",
                "level=INFO msg=\"Check passed\" check=dataset dataset=d location=EU exists=true",
                "level=INFO msg=\"Check passed\" check=location bucketLocation=EU datasetLocation=EU",
                "level=INFO msg=\"Checks finished\" passedChecks=9 failedChecks=0",
            }));
  EXPECT_EQ(probe_uploads_, 1);  // the probe object was written, then deleted
}

TEST_F(PreflightTest, EachFaultFailsItsOwnCheck) {
  ASSERT_GT(rest_.port(), 0);
  // Each case states the failed lines expected, as prefixes, and how many checks pass; a case with
  // no failed lines must pass all nine.
  struct Case {
    std::function<void(CheckSetup&)> change;
    std::vector<std::string> failed;  // the "Check failed" lines, error cut at its first 60 bytes
    int passed;
  } cases[] = {
      {[](CheckSetup& s) { s.password = "wrong"; },
       {"level=ERROR msg=\"Check failed\" check=database error=\"login refused for user \\\"_SYSTEM\\\" at "
        "127.0.0.1:"},
       6},  // no table probes without a login
      {[](CheckSetup& s) { s.more_yaml = "sync:\n  dryrun: true\n"; },
       {"level=ERROR msg=\"Check failed\" check=configuration error=\"unknown configuration keys: "
        "sync.dryrun at "
        "line 15 (did you mean dry_run?)\""},
       8},  // the other checks still run
      {[](CheckSetup& s) { s.tables = "[Sample.Person, No.Such]"; },
       {"level=ERROR msg=\"Check failed\" check=table table=No.Such error=\"REST query returned status "
        "400: "},
       8},
      {[](CheckSetup& s) { s.bucket = "nobucket"; },
       {"level=ERROR msg=\"Check failed\" check=bucket bucket=nobucket error=\"failed to get bucket "
        "nobucket: "
        "googleapi: Error 404: The specified bucket does not exist., notFound\""},
       6},
      {[](CheckSetup& s) { s.bucket_location = "europe-west2"; },
       {"level=ERROR msg=\"Check failed\" check=location bucketLocation=EUROPE-WEST2 datasetLocation=EU "
        "error=\"a dataset in EU loads only from a bucket in EU or in a region inside it, not from "
        "EUROPE-WEST2\""},
       8},
      {[](CheckSetup& s) {
         // A single-region dataset with its bucket in that same region passes all nine checks.
         s.bucket_location = "europe-west1";
         s.dataset_location = "europe-west1";
       },
       {},
       9},
      {[](CheckSetup& s) {
         // No dataset but auto_create_dataset on: the dataset check passes without creating it, as
         // Check asserts no dataset insert, and an EUR4 bucket is accepted against the EU
         // location.
         s.bucket_location = "EUR4";
         s.dataset_location = "";
         s.auto_create = true;
       },
       {},
       9},
      {[](CheckSetup& s) { s.dataset_location = ""; },
       {"level=ERROR msg=\"Check failed\" check=dataset dataset=d error=\"dataset d does not exist in "
        "project p "
        "and auto_create_dataset is off\""},
       7},
      {[](CheckSetup& s) { s.refuse_uploads = 403; },
       {"level=ERROR msg=\"Check failed\" check=staging bucket=b prefix=staging error=\"failed to create "
        "probe "
        "object staging/lorvane-check-"},
       8},
      {[](CheckSetup& s) { s.refuse_tokens = true; },
       {"level=ERROR msg=\"Check failed\" check=credentials error=\""},
       4},
  };
  for (const auto& c : cases) {
    CheckSetup s;
    c.change(s);
    std::vector<std::string> lines;
    const int status = Check(s, &lines);
    // Exit status 1 exactly when some check is expected to fail.
    EXPECT_EQ(status, c.failed.empty() ? 0 : 1) << ::testing::PrintToString(lines);
    std::vector<std::string> failed;
    for (const auto& l : lines) {
      if (l.find("msg=\"Check failed\"") == std::string::npos) continue;
      // Only as much of the line as the case states: error texts from
      // below (the database, the token endpoint) are not ours to fix here.
      const std::string& want = failed.size() < c.failed.size() ? c.failed[failed.size()] : l;
      failed.push_back(l.substr(0, want.size()));
    }
    EXPECT_EQ(failed, c.failed) << ::testing::PrintToString(lines);
    ASSERT_FALSE(lines.empty());
    // Skipped checks are counted neither way: with refused tokens 4 pass and 1 fails, so the four
    // checks after credentials never run.
    EXPECT_EQ(lines.back(), "level=INFO msg=\"Checks finished\" passedChecks=" + std::to_string(c.passed) +
                                " failedChecks=" + std::to_string(c.failed.size()));
  }
}

}  // namespace
}  // namespace lorvane
