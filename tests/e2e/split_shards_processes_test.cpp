// One table split across three shards that run at once as three `lorvane`
// processes (-shard 0/3, 1/3, 2/3, one -run-id), against the stand-in
// programs of the database's native protocol and of Google Cloud.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/standin_process.h"

namespace {

namespace fs = std::filesystem;
using lorvane::testing::ChildProcess;
using lorvane::testing::StandinProcess;

// Ref, the split key, holds NULLs, values on the range boundaries and gaps:
// ranges [1, 11), [11, 21), [21, 30] and the NULL keys.
constexpr const char* kSource = R"({"namespaces": ["USER"], "users": [{"user": "_SYSTEM", "password": "SYS"}],
  "tables": [{"name": "SQLUser.Orders", "columns": [{"name": "ID", "type": 4}, {"name": "Ref", "type": 4},
                                                    {"name": "Name", "type": 12}],
              "rows": [[1, 1, "a"], [2, null, "b"], [3, 11, "c"], [4, 11, "d"], [5, 10, "e"], [6, 21, "f"],
                       [7, 21, "g"], [8, 30, "h"], [9, 30, "i"], [10, null, "j"], [11, 2, "k"], [12, 25, "l"]]}]})";

// Counts occurrences of `what` in `text`. Each search restarts one character past the previous
// hit, so overlapping matches count too: "aa" in "aaa" counts 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SplitShardsProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the directories of test binaries running at once apart.
    dir_ = fs::temp_directory_path() / ("lorvane-split-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "source.json") << kSource;
    database_ = std::make_unique<StandinProcess>(
        std::vector<std::string>{IRIS_NATIVE_STANDIN_PATH, "--fixture", (dir_ / "source.json").string()});
    ASSERT_GT(database_->port(), 0);
    ASSERT_GT(google_.port(), 0);
    std::ofstream(dir_ / "config.yaml")
        << "jdbc:\n  host: 127.0.0.1\n  port: " << database_->port()
        << "\n  user: _SYSTEM\n  password: SYS\n  tables:\n"
           "    - {source: SQLUser.Orders, split: {column: Ref, parts: 3, across_shards: true, wait_seconds: 600}}\n"
           "gcloud:\n  project: p\n  bq: {dataset: d}\n  gcs: {tmp_bucket: b}\n";
  }
  // Removes the fixture, the config and anything else the shards wrote under dir_.
  void TearDown() override { fs::remove_all(dir_); }

  lorvane::testing::ChildOptions Shard(int index) {
    const std::string google = "http://127.0.0.1:" + std::to_string(google_.port());
    return {.args = {LORVANE_PATH, "-config", (dir_ / "config.yaml").string(), "-shard",
                     std::to_string(index) + "/3", "-run-id", "nightly-7"},
            .argv0 = "lorvane",
            .env = std::vector<std::string>{"STORAGE_EMULATOR_HOST=" + google, "BIGQUERY_EMULATOR_HOST=" + google},
            .cwd = dir_};
  }

  fs::path dir_;
  std::unique_ptr<StandinProcess> database_;
  // Built with the fixture object, so its port already exists when SetUp reads it. Its bucket b
  // matches gcs.tmp_bucket in the config.
  StandinProcess google_{{GCP_STANDIN_PATH, "--port", "0", "--bucket", "b", "--dataset", "p:d@US"}};
};

TEST_F(SplitShardsProcessesTest, ShardZeroLoadsOnceAfterTheOtherTwoFinished) {
  // Shard 0 first: it reads its ranges, then waits for the others'.
  ChildProcess zero(Shard(0));
  // Shard 0 is started without being waited on, so it is still running while shards 1 and 2 each
  // run through to their exit status.
  ASSERT_TRUE(zero.running()) << zero.error();
  lorvane::testing::ChildOutcome one = lorvane::testing::RunChild(Shard(1));
  lorvane::testing::ChildOutcome two = lorvane::testing::RunChild(Shard(2));
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_EQ(two.status, 0) << two.out << two.err;
  // Shards 1 and 2 each log once that the table is staged for shard 0, and neither starts a load
  // job.
  for (const auto* other : {&one, &two}) {
    EXPECT_EQ(Count(other->out, "msg=\"Table staged for shard 0 to load\" table=SQLUser.Orders runId=nightly-7"), 1u)
        << other->out;
    EXPECT_EQ(Count(other->out, "Starting BigQuery Load Job"), 0u) << other->out;
  }

  // Shard 0 is waited on only after the other two have finished; its full output is read after it
  // exits.
  const lorvane::testing::ExitStatus status = zero.Wait();
  std::string out, err;
  zero.ReadToEnd(&out, &err);
  EXPECT_EQ(status.code, 0) << out << err;
  EXPECT_EQ(Count(out, "Starting BigQuery Load Job"), 1u) << out;
  // ranges=4 is the three key ranges plus the NULL keys, and rows=12 is every source row.
  EXPECT_EQ(Count(out, "msg=\"Split table staged by every shard\" table=SQLUser.Orders ranges=4 rows=12"), 1u)
      << out;
  EXPECT_EQ(Count(out, "msg=\"BigQuery load job completed successfully\" table=Orders outputRows=12 "), 1u) << out;
  EXPECT_EQ(Count(out, "totalTables=1 successfulTables=1 failedTables=0 totalRowsSynced=12 "), 1u) << out;
}

}  // namespace
