// Runs the built `lorvane` program as a child process and checks what it
// writes and how it exits, for every path that ends before the engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

using Outcome = lorvane::testing::ChildOutcome;

// argv[0] is `program_name`, so the usage text shows it as invoked. The
// child gets only `env` (plus the sanitizer settings of this process).
Outcome RunLorvane(const fs::path& cwd, std::vector<std::string> args, std::vector<std::string> env = {},
                   const std::string& program_name = "lorvane") {
  args.insert(args.begin(), LORVANE_PATH);
  return lorvane::testing::RunChild(
      {.args = std::move(args), .argv0 = program_name, .env = std::move(env), .cwd = cwd});
}

// Log lines with their time field checked and removed.
std::vector<std::string> LogLines(const std::string& out) {
  static const std::regex kTime(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kTime)) << line;
    lines.push_back(m.suffix());
  }
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  return lines;
}

const std::string kUsage =
    "Usage of lorvane:\n"
    "  -check\n"
    "    \tCheck configuration, database and Google Cloud access without copying any table\n"
    "  -concurrency int\n"
    "    \tNumber of concurrent table extraction threads\n"
    "  -config string\n"
    "    \tPath to YAML configuration file\n"
    "  -dry-run\n"
    "    \tSimulate execution without loading into GCP\n"
    "  -log-format string\n"
    "    \tLog line format: text or json (else $LORVANE_LOG_FORMAT, else text)\n"
    "  -report string\n"
    "    \tWrite a JSON report of the run to this file\n"
    "  -run-id string\n"
    "    \tThe id every shard of this run shares, for tables split across shards (else $LORVANE_RUN_ID, else "
    "$CLOUD_RUN_EXECUTION)\n"
    "  -schema string\n"
    "    \tPrint the BigQuery schema of this table, derived from its source columns, and exit\n"
    "  -shard string\n"
    "    \tCopy only shard I of N of the table list, as I/N (0 <= I < N)\n"
    "  -verbose\n"
    "    \tEnable debug log level\n"
    "  -version\n"
    "    \tShow version information\n";

const std::string kStartLine =
    "level=INFO msg=\"Starting lorvane modern table sync utility\" version=" LORVANE_VERSION;

class LorvaneBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lorvane-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(LorvaneBinaryTest, VersionPrintsOneLineAndReadsNothing) {
  Write("config.yaml", "jdbc: [broken");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"},
           {"--version=true"},
           {"-dry-run", "-concurrency", "3", "-version", "-config", "missing.yaml"}}) {
    Outcome r = RunLorvane(dir_, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "lorvane version " LORVANE_VERSION " (built " LORVANE_BUILD_DATE ")\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(LorvaneBinaryTest, HelpWritesUsageAndSucceeds) {
  for (const char* h : {"-h", "--help"}) {
    Outcome r = RunLorvane(dir_, {h});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
  Outcome r = RunLorvane(dir_, {"-help"}, {}, "/opt/bin/lorvane");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Usage of /opt/bin/lorvane:");
}

TEST_F(LorvaneBinaryTest, CommandLineErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-concurrency=abc"}, R"(invalid value "abc" for flag -concurrency: parse error)"},
      {{"-version", "-undefined"}, "flag provided but not defined: -undefined"},
      {{"-config"}, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    Outcome r = RunLorvane(dir_, c.args);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line + "\n" + kUsage);
  }
}

TEST_F(LorvaneBinaryTest, NoConfigurationAnywhereGivesTwoLines) {
  Outcome r = RunLorvane(dir_, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      LogLines(r.out),
      (std::vector<std::string>{
          kStartLine,
          "level=ERROR msg=\"Failed to load configuration\" error=\"invalid configuration: "
          "gcloud.project (or GCP_PROJECT env var) must be set (no configuration file found: -config and "
          "LORVANE_CONFIG are not set, and neither config.yaml nor config.yml is in " +
              fs::canonical(dir_).string() + ")\""}));
}

TEST_F(LorvaneBinaryTest, UnusableConfigurationNamesThePath) {
  struct Case {
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {[&] { Write("config.yaml", "jdbc:\n  tables: [A, B\n"); },
       {},
       "failed to parse YAML config at config.yaml: line 3, column 1: end of sequence flow not found"},
      {[&] { fs::create_directory(dir_ / "config.yaml"); },
       {},
       "failed to read config file at config.yaml: read config.yaml: is a directory"},
      {[&] { Write("c.yaml", "jdbc:\n  port: abc\n"); },
       {"-config", "c.yaml"},
       R"(failed to parse YAML config at c.yaml: line 2: jdbc.port: cannot use \"abc\" as an integer)"},
      // Without -dry-run (which would excuse them) the cloud settings are required.
      {[&] { Write("d.yaml", "jdbc:\n  tables: [A]\n"); },
       {"-config=d.yaml"},
       "invalid configuration: gcloud.project (or GCP_PROJECT env var) must be set"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.setup();
    Outcome r = RunLorvane(dir_, c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(LogLines(r.out),
              (std::vector<std::string>{
                  kStartLine, "level=ERROR msg=\"Failed to load configuration\" error=\"" + c.error + "\""}));
  }
}

TEST_F(LorvaneBinaryTest, PasswordNeverReachesTheOutput) {
  Write("config.yaml", "jdbc:\n  password: hunter2\n  port: [1]\n");
  Outcome r = RunLorvane(dir_, {"-verbose"}, {"IRIS_PASSWORD=env-secret", "IRIS_TABLES=A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("env-secret"), std::string::npos) << r.out;

  // A configuration that loads: the line naming the run's settings shows
  // no password, nor the connection string that may carry one.
  Write("config.yaml",
        "jdbc:\n  url: iris://u:url-secret@127.0.0.1:1/USER\n  password: hunter2\n  tables: [A]\n"
        "sync: {dry_run: true}\n");
  r = RunLorvane(dir_, {"-verbose"}, {"IRIS_PASSWORD=env-secret"});
  EXPECT_EQ(r.status, 1);  // nothing listens on port 1
  EXPECT_NE(r.out.find("msg=\"Configuration loaded\" configFile=config.yaml database=jdbc.url path=native "
                       "project=\"\" dataset=\"\" bucket=\"\"\n"),
            std::string::npos)
      << r.out;
  for (const char* secret : {"hunter2", "env-secret", "url-secret"})
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in " << r.out;
}

}  // namespace
