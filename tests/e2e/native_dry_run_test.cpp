// `lorvane -dry-run` with the native driver against iris_native_standin:
// the whole SQL path of the real program (driver registration, connection
// string, pool, native protocol, staging writer) with every byte discarded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/standin_process.h"

namespace {

namespace fs = std::filesystem;

using Outcome = lorvane::testing::ChildOutcome;

// Binary mode keeps the bytes exactly as stored, so the comparison with standard output is byte
// for byte.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The child runs in cwd, where the tests write config.yaml and give no path to it.
Outcome RunLorvane(const fs::path& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), LORVANE_PATH);
  return lorvane::testing::RunChild(
      {.args = std::move(args), .argv0 = "lorvane", .env = std::vector<std::string>{}, .cwd = cwd});
}

class NativeDryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process id, so concurrent test processes do not share it. TearDown
    // removes it after each test.
    dir_ = fs::temp_directory_path() / ("lorvane-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ASSERT_GT(standin_.port(), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const std::vector<std::string>& tables, const std::string& schema = "") {
    std::ofstream cfg(dir_ / "config.yaml");
    // The password holds bytes outside ASCII, so a non-ASCII password must reach the server
    // intact.
    cfg << "jdbc:\n  driver: iris\n  host: 127.0.0.1\n  port: " << standin_.port()
        << "\n  namespace: USER\n  user: app\n  password: \"s3cr\xC3\xAAt\"\n  tables:\n";
    for (const auto& t : tables) cfg << "    - " << t << "\n";
    cfg << "gcloud:\n  project: p\n  bq:\n    dataset: d\n";
    // The schema line goes under bq only when given. Otherwise the config leaves the schema mode
    // unset.
    if (!schema.empty()) cfg << "    schema: " << schema << "\n";
    cfg << "  gcs:\n    tmp_bucket: b\nsync:\n  concurrency: 2\n";
  }

  lorvane::testing::StandinProcess standin_{{IRIS_NATIVE_STANDIN_PATH, "--port", "0"}};
  fs::path dir_;
};

bool Contains(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

TEST_F(NativeDryRunTest, EveryTablesRowCountIsLogged) {
  WriteConfig({"SQLUser.AllTypes", "SQLUser.People", "SQLUser.PackedPeople", "SQLUser.Empty"});
  Outcome r = RunLorvane(dir_, {"-dry-run"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& [table, rows] : std::vector<std::pair<std::string, int>>{{"SQLUser.AllTypes", 3},
                                                                            {"SQLUser.People", 7},
                                                                            {"SQLUser.PackedPeople", 7},
                                                                            {"SQLUser.Empty", 0}}) {
    EXPECT_TRUE(Contains(r.out, "msg=\"Table sync completed successfully\" table=" + table +
                                    " rowCount=" + std::to_string(rows) + " "))
        << table << "\n"
        << r.out;
  }
  // 3 + 7 + 7 + 0 = 17 rows over the four tables.
  EXPECT_TRUE(Contains(r.out, "totalTables=4 successfulTables=4 failedTables=0 totalRowsSynced=17 "))
      << r.out;
}

TEST_F(NativeDryRunTest, AFailingTableDoesNotStopTheOthers) {
  WriteConfig({"SQLUser.People", "SQLUser.Nope"});
  // One worker, so the failing table runs after or before People, never at the same time.
  Outcome r = RunLorvane(dir_, {"-dry-run", "-concurrency", "1"});
  // Exit status 1 reports the failed table, even though People still synced its 7 rows.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "table=SQLUser.People rowCount=7 ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "query table SQLUser.Nope failed: Error Code: -30")) << r.out;
  EXPECT_TRUE(Contains(r.out, "failedTables=1 totalRowsSynced=7 ")) << r.out;
}

// -check judges a table as the run does: with a source schema, columns
// whose fields BigQuery would refuse or take for one fail the check, before
// any row, as they fail the run.
TEST(NativeCheckTest, ASourceSchemaTableTheRunRefusesFailsTheCheck) {
  // A separate directory from the fixture's, so this test does not collide with
  // NativeDryRunTest's.
  const fs::path dir = fs::temp_directory_path() / ("lorvane-e2e-check-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Orders has two columns that differ only in case once the space is replaced, Prices has a
  // column holding parentheses, and Fine has neither.
  std::ofstream(dir / "fixtures.json") << R"x({"namespaces": ["USER"],
    "users": [{"user": "app", "password": "pw"}],
    "tables": [
      {"name": "SQLUser.Orders", "columns": [{"name": "Order Date", "type": 9}, {"name": "order_date", "type": 9}],
       "rows": []},
      {"name": "SQLUser.Prices", "columns": [{"name": "Price(USD)", "type": 8}], "rows": []},
      {"name": "SQLUser.Fine", "columns": [{"name": "ID", "type": 4}], "rows": []}]})x";
  lorvane::testing::StandinProcess standin(
      {IRIS_NATIVE_STANDIN_PATH, "--port", "0", "--fixture", (dir / "fixtures.json").string()});
  ASSERT_GT(standin.port(), 0);
  // With detected types both tables pass, so only "source" expects failures.
  for (const std::string schema : {"source", "auto"}) {
    SCOPED_TRACE(schema);
    std::ofstream(dir / "config.yaml")
        << "jdbc:\n  host: 127.0.0.1\n  port: " << standin.port()
        << "\n  namespace: USER\n  user: app\n  password: pw\n"
           "  tables: [SQLUser.Orders, SQLUser.Prices, SQLUser.Fine]\n"
           "gcloud:\n  project: p\n  bq:\n    dataset: d\n    schema: "
        << schema << "\n  gcs:\n    tmp_bucket: b\nsync:\n  dry_run: true\n";
    // The same config serves both the check and the dry run, so their verdicts can be compared.
    Outcome check = RunLorvane(dir, {"-check"});
    Outcome run = RunLorvane(dir, {});
    if (schema == "auto") {
      EXPECT_EQ(check.status, 0) << check.out;
      EXPECT_EQ(run.status, 0) << run.out;
      continue;
    }
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_EQ(run.status, 1) << run.out;
    const std::string clash =
        R"(columns \"Order Date\" and \"order_date\" become the fields \"Order_Date\" and \"order_date\", )"
        "which BigQuery takes for one field (field names ignore letter case)";
    const std::string refused = R"x(column \"Price(USD)\" becomes the field \"Price(USD)\", which BigQuery )x"
                                "refuses: a field name holds only letters, digits and underscores";
    EXPECT_TRUE(Contains(check.out, "msg=\"Check failed\" check=table table=SQLUser.Orders error=\"" + clash))
        << check.out;
    EXPECT_TRUE(Contains(check.out, "msg=\"Check failed\" check=table table=SQLUser.Prices error=\"" + refused))
        << check.out;
    EXPECT_TRUE(Contains(check.out, "msg=\"Check passed\" check=table table=SQLUser.Fine")) << check.out;
    EXPECT_TRUE(Contains(run.out, clash)) << run.out;
    EXPECT_TRUE(Contains(run.out, refused)) << run.out;
  }
  fs::remove_all(dir);
}

TEST_F(NativeDryRunTest, SchemaFlagPrintsTheFieldsAloneOnStandardOutput) {
  WriteConfig({"SQLUser.People"});
  // The field list alone goes to standard output, while log lines go to standard error.
  Outcome r = RunLorvane(dir_, {"-schema", "SQLUser.AllTypes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ReadFile(GCP_TESTDATA "/all_types_schema.json"));
  EXPECT_TRUE(Contains(r.err, "msg=\"Starting lorvane modern table sync utility\"")) << r.err;

  r = RunLorvane(dir_, {"-schema", "SQLUser.Nope"});
  EXPECT_EQ(r.status, 1);
  // On failure, standard output stays empty, so a caller capturing it never gets partial JSON.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Contains(r.err,
                       "msg=\"Failed to derive BigQuery schema\" table=SQLUser.Nope "
                       "error=\"query table SQLUser.Nope failed: Error Code: -30"))
      << r.err;
}

TEST_F(NativeDryRunTest, SourceSchemaDryRunLogsEachTablesSchema) {
  WriteConfig({"SQLUser.AllTypes", "SQLUser.People"}, "source");
  Outcome r = RunLorvane(dir_, {"-dry-run", "-verbose"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "msg=\"BigQuery schema from source columns\" table=SQLUser.People "
                       "schema=\"[{\\\"name\\\":\\\"ID\\\",\\\"type\\\":\\\"INT64\\\","))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "msg=\"BigQuery schema from source columns\" table=SQLUser.AllTypes "))
      << r.out;
  // 7 rows from People plus 3 from AllTypes makes 10.
  EXPECT_TRUE(Contains(r.out, "totalTables=2 successfulTables=2 failedTables=0 totalRowsSynced=10 "))
      << r.out;
}

}  // namespace
