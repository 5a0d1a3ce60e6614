// What a person at a terminal sees: the real program against the database
// HTTP interface and Google Cloud stand-ins, its standard error on a
// pseudo-terminal. Live lines per running table, erased in place, then the
// closing table; and none of it (nor any other change of the log stream)
// without a terminal or with JSON logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/standin_process.h"

namespace {

namespace fs = std::filesystem;
using lorvane::testing::ChildOutcome;
using lorvane::testing::StandinProcess;

class TerminalViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(rest_.port(), 0);
    ASSERT_GT(gcp_.port(), 0);
    dir_ = fs::temp_directory_path() / ("lorvane-terminal-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.yaml") << "jdbc:\n  driver: rest\n  host: 127.0.0.1\n  port: " << rest_.port()
                                        << "\n  namespace: USER\n  user: demo\n"
                                           "  tables: [Sample.Person, SQLUser.Orders, Sample.Broken]\n"
                                           "gcloud: {project: p, bq: {dataset: d}, gcs: {tmp_bucket: b}}\n"
                                           "sync: {concurrency: 2}\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  ChildOutcome Run(bool terminal, std::vector<std::string> extra_args = {}) {
    const std::string gcp = "127.0.0.1:" + std::to_string(gcp_.port());
    std::vector<std::string> args = {LORVANE_PATH};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return lorvane::testing::RunChild({.args = std::move(args),
                                       .env = std::vector<std::string>{"IRIS_PASSWORD=demo-pass",
                                                                       "STORAGE_EMULATOR_HOST=" + gcp,
                                                                       "BIGQUERY_EMULATOR_HOST=" + gcp},
                                       .cwd = dir_,
                                       .stderr_terminal = terminal});
  }

  StandinProcess rest_{{IRIS_REST_STANDIN_PATH, "--fixtures", DEMO_TABLES, "--port", "0", "--user", "demo",
                        "--password", "demo-pass"}};
  StandinProcess gcp_{{GCP_STANDIN_PATH, "--port", "0", "--bucket", "b", "--dataset", "p:d"}};
  fs::path dir_;
};

// Log lines with their times taken out, so two runs compare.
std::string WithoutTimes(const std::string& log) {
  return std::regex_replace(log, std::regex(R"(time=\S+ |duration=\S+|totalDuration=\S+)"), "");
}

TEST_F(TerminalViewTest, TerminalShowsLiveLinesThenTheClosingTable) {
  const ChildOutcome plain = Run(false);
  const ChildOutcome shown = Run(true);
  ASSERT_EQ(plain.status, 1) << plain.err;  // Sample.Broken fails on the server
  ASSERT_EQ(shown.status, 1) << shown.err;

  // Standard output, a pipe in both runs, carries the same log lines.
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(WithoutTimes(shown.out).size(), WithoutTimes(plain.out).size());
  EXPECT_NE(shown.out.find("msg=\"lorvane sync complete\" totalTables=3 successfulTables=2 failedTables=1"),
            std::string::npos);

  // The live lines: a table appears as it starts, reading; each redraw
  // first moves back over what it drew and clears it.
  const std::string& tty = shown.err;
  EXPECT_TRUE(std::regex_search(tty, std::regex(R"(  Sample\.Person +reading +\d+ rows +\d+\.\d MB +\d+\.\d MB/s\n)")))
      << tty;
  EXPECT_TRUE(std::regex_search(tty, std::regex(R"(  SQLUser\.Orders +loading +3 rows )"))) << tty;
  EXPECT_NE(tty.find("\r\x1b[1A\x1b[J"), std::string::npos) << tty;

  // Gone at the end: after the last erase comes the closing table alone.
  const size_t last_erase = tty.rfind("\x1b[J");
  ASSERT_NE(last_erase, std::string::npos);
  const std::string closing = tty.substr(last_erase + 3);
  EXPECT_TRUE(std::regex_match(
      closing,
      std::regex("\n"
                 "TABLE +STATUS +ROWS +SIZE +TIME +BIGQUERY TABLE +ERROR\n"
                 "Sample\\.Person +ok +4 +\\d+ B +\\d+\\.\\ds +p\\.d\\.Person\n"
                 "SQLUser\\.Orders +ok +3 +\\d+ B +\\d+\\.\\ds +p\\.d\\.Orders\n"
                 "Sample\\.Broken +failed +- +- +\\d+\\.\\ds +p\\.d\\.Broken +failed to upload staging data to "
                 "GCS: .*REST query returned status 500: .*\n")))
      << closing;

  // Without a terminal, standard error stays empty.
  EXPECT_EQ(plain.err, "");
}

TEST_F(TerminalViewTest, JSONLogsShowNothingOnTheTerminal) {
  const ChildOutcome r = Run(true, {"-log-format", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(R"("message":"lorvane sync complete")"), std::string::npos);
}

}  // namespace
