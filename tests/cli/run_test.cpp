// Drives the run driver in-process with an engine built from fakes, so the
// summary, the exit status, the flag overrides and the signal path can be
// checked exactly.
#include "cli/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/run_environment.h"
#include "quorvex/diagnostics.h"
#include "support/log_capture.h"
#include "support/stepping_clock.h"
#include "sync/engine_fakes.h"

namespace lorvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace lorvane::fakes;
using testing::SteppingClock;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lorvane-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A configuration file with every cloud setting and the given tables.
  std::string Config(const std::vector<std::string>& tables, const std::string& sync = "") {
    std::string text =
        "gcloud:\n  project: p\n  bq: {dataset: d}\n  gcs: {tmp_bucket: b}\njdbc:\n"
        "  password: hunter2\n  tables:\n";
    for (const auto& t : tables) text += "    - \"" + t + "\"\n";
    if (!sync.empty()) text += "sync: " + sync + "\n";
    const fs::path p = dir_ / "config.yaml";
    std::ofstream(p) << text;
    return p.string();
  }

  // Runs with an engine made of fakes; `prepare` configures them.
  int RunDriver(std::vector<std::string> args,
                const std::function<void(FakeExporter&, FakeGCS&, FakeBQ&)>& prepare = {}) {
    RunOptions o;
    o.log_writer = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      raw_.emplace_back(line);
      if (line.substr(0, 1) == "{") return;  // JSON lines are looked at whole
      lines_.emplace_back(lorvane::testing::WithoutTime(line));
    };
    o.now = SteppingClock();
    o.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797286981)); };
    o.err = [this](std::string_view text) { err_ += text; };
    o.new_engine = [this, prepare](const Context&,
                                   config::Config cfg) -> Result<std::unique_ptr<sync::Engine>> {
      seen_ = cfg;
      if (engine_error_) return *engine_error_;
      if (clear_tables_) cfg.JDBC.Tables.clear();
      auto e = std::make_unique<FakeExporter>(calls_);
      auto g = std::make_unique<FakeGCS>(calls_);
      auto b = std::make_unique<FakeBQ>(calls_);
      if (prepare) prepare(*e, *g, *b);
      sync::EngineParts parts{std::move(e), std::move(g), std::move(b)};
      return std::make_unique<sync::Engine>(std::move(cfg), std::move(parts), SteppingClock());
    };
    args.insert(args.begin(), "lorvane");
    return RunMain(args, o);
  }

  // One run with `flags` and the configuration file `config`, the
  // variables `env` set for it alone; earlier runs' output is forgotten.
  int RunCase(std::vector<std::string> flags, const std::vector<std::pair<const char*, const char*>>& env,
              const std::string& config) {
    lorvane::testing::RunEnvironment scope;
    for (const auto& [k, v] : env) ::setenv(k, v, 1);
    lines_.clear();
    err_.clear();
    seen_.reset();
    flags.push_back("-config=" + config);
    return RunDriver(flags);
  }

  std::vector<std::string> Lines(std::string_view containing = "") {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }

  lorvane::testing::RunEnvironment env_;  // first in, last out
  fs::path dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> raw_;  // whole lines, time included
  std::string err_;
  CallLog calls_;
  std::optional<config::Config> seen_;
  std::optional<Error> engine_error_;
  bool clear_tables_ = false;
};

TEST_F(RunTest, SummaryCountsFailuresAndRowsOfSuccessesOnly) {
  const std::string path = Config({"A", "B", "C", "D", "E"}, "{concurrency: 1}");
  int status = RunDriver({"-config", path}, [](FakeExporter& e, FakeGCS&, FakeBQ& bq) {
    e.rows = {{"A", 10}, {"C", 20}, {"E", 30}, {"D", 1000}};
    e.fail["B"] = "table not found";
    bq.fail.insert("D");
  });
  EXPECT_EQ(status, 1);
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(),
            "level=INFO msg=\"Starting lorvane modern table sync utility\" version=" LORVANE_VERSION);
  EXPECT_EQ(lines[lines.size() - 2],
            "level=INFO msg=\"lorvane sync complete\" totalTables=5 successfulTables=3 failedTables=2 "
            "totalRowsSynced=60 totalDuration=1s");
  EXPECT_EQ(lines.back(), "level=ERROR msg=\"Failed table list\" tables=\"[B D]\"");
  // Exits with status 1 leave the engine unclosed.
  EXPECT_EQ(std::count(calls_.calls.begin(), calls_.calls.end(), "close exporter"), 0);
}

TEST_F(RunTest, SingleFailedTablePrintsBareList) {
  const std::string path = Config({"Sales.A"});
  EXPECT_EQ(
      RunDriver({"-config=" + path}, [](FakeExporter& e, FakeGCS&, FakeBQ&) { e.fail["Sales.A"] = "x"; }), 1);
  EXPECT_EQ(Lines().back(), "level=ERROR msg=\"Failed table list\" tables=[Sales.A]");
}

TEST_F(RunTest, AllTablesSyncedClosesEngineAndSucceeds) {
  const std::string path = Config({"A", "B"});
  EXPECT_EQ(RunDriver({"-config", path}), 0);
  EXPECT_TRUE(Lines("Failed").empty());
  EXPECT_TRUE(Lines("level=DEBUG").empty());  // INFO unless -verbose
  EXPECT_EQ(Lines("msg=\"lorvane sync complete\"").at(0),
            "level=INFO msg=\"lorvane sync complete\" totalTables=2 successfulTables=2 failedTables=0 "
            "totalRowsSynced=6 totalDuration=1s");
  const std::vector<std::string> tail(calls_.calls.end() - 3, calls_.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"close exporter", "close gcs", "close bq"}));
  sigset_t now;  // the normal end gives the signals back
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGTERM));
  EXPECT_FALSE(sigismember(&now, SIGINT));

  lines_.clear();
  EXPECT_EQ(RunDriver({"-verbose", "-config", path}), 0);
  EXPECT_EQ(Lines("level=DEBUG").size(), 2u);  // one cleanup line per table
  for (const auto& l : Lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

TEST_F(RunTest, FlagOverridesApplyAfterLoading) {
  struct Case {
    std::vector<std::string> flags;
    std::string file_sync;
    bool want_dry_run;
    int64_t want_concurrency;
  } cases[] = {
      {{}, "{concurrency: 3}", false, 3},
      {{"-concurrency=0"}, "{concurrency: 3}", false, 3},
      {{"-concurrency=-3"}, "{concurrency: 3}", false, 3},
      {{"-concurrency", "7"}, "{concurrency: 3}", false, 7},
      {{"-concurrency=0x10"}, "", false, 16},
      {{"-dry-run"}, "{dry_run: false}", true, 4},
      {{"-dry-run=false"}, "{dry_run: true}", true, 4},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.flags;
    args.push_back("-config=" + Config({"T"}, c.file_sync));
    seen_.reset();
    RunDriver(args);
    ASSERT_TRUE(seen_.has_value());
    EXPECT_EQ(seen_->Sync.DryRun, c.want_dry_run) << c.file_sync;
    EXPECT_EQ(seen_->Sync.Concurrency, c.want_concurrency) << c.file_sync;
  }
}

TEST_F(RunTest, EngineAndRunFailuresAreLoggedOnce) {
  const std::string path = Config({"T"});
  engine_error_ = Error::New("failed to initialize GCS client: no credentials");
  EXPECT_EQ(RunDriver({"-config", path}), 1);
  EXPECT_EQ(Lines().back(),
            "level=ERROR msg=\"Failed to initialize sync engine\" error=\"failed to initialize GCS "
            "client: no credentials\"");
  EXPECT_EQ(Lines().size(), 3u);  // the start, the settings, the error

  lines_.clear();
  engine_error_.reset();
  clear_tables_ = true;
  EXPECT_EQ(RunDriver({"-config", path}), 1);
  EXPECT_EQ(Lines().back(),
            "level=ERROR msg=\"Synchronization finished with error\" error=\"no tables configured "
            "for sync\"");
}

// A real SIGTERM in the middle of a run: the pipeline in progress and the
// tables still waiting all fail, the summary is logged, and the process
// lives on (a second signal changes nothing).
TEST_F(RunTest, TerminateSignalCancelsTheRunButNotTheProcess) {
  const std::string path = Config({"A", "B", "C"}, "{concurrency: 1}");
  int status = RunDriver({"-config", path}, [](FakeExporter& e, FakeGCS&, FakeBQ&) {
    e.hook = [](const Context& ctx, std::string_view table) {
      if (table == "A") {
        ::kill(::getpid(), SIGTERM);
        ctx.Wait().IgnoreError();  // until the signal watcher cancels the run
      }
      if (table == "B") ::kill(::getpid(), SIGINT);
    };
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Lines("msg=\"Syncing table...\"").size(), 3u);
  EXPECT_EQ(Lines("msg=\"Failed to sync table\"").size(), 3u);
  EXPECT_EQ(Lines("msg=\"lorvane sync complete\"").at(0),
            "level=INFO msg=\"lorvane sync complete\" totalTables=3 successfulTables=0 failedTables=3 "
            "totalRowsSynced=0 totalDuration=1s");
  EXPECT_EQ(Lines().back(), "level=ERROR msg=\"Failed table list\" tables=\"[A B C]\"");

  // A status-1 end keeps the signals away until the process has exited,
  // and nothing of the run is left pending.
  sigset_t now, pending;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_TRUE(sigismember(&now, SIGTERM));
  EXPECT_TRUE(sigismember(&now, SIGINT));
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGTERM));
  EXPECT_FALSE(sigismember(&pending, SIGINT));
}

std::vector<std::string> Names(int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back("T" + std::to_string(i));
  return out;
}

TEST_F(RunTest, ShardFlagBeforeOwnVariablesBeforeCloudRunVariables) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::pair<const char*, const char*>> env;
    std::string shard_line;  // empty: no sharding
    int64_t tables;
  } cases[] = {
      {{}, {}, "", 7},
      {{},
       {{"CLOUD_RUN_TASK_INDEX", "2"}, {"CLOUD_RUN_TASK_COUNT", "4"}},
       "msg=\"Shard selected\" shard=2 shards=4 tables=\"[T2 T6]\"",
       2},
      {{},
       {{"LORVANE_SHARD_INDEX", "0"},
        {"LORVANE_SHARD_COUNT", "2"},
        {"CLOUD_RUN_TASK_INDEX", "2"},
        {"CLOUD_RUN_TASK_COUNT", "4"}},
       "msg=\"Shard selected\" shard=0 shards=2 tables=\"[T0 T2 T4 T6]\"",
       4},
      // The flag wins, even over variables that would be an error.
      {{"-shard", "1/3"},
       {{"LORVANE_SHARD_INDEX", "9"}, {"CLOUD_RUN_TASK_INDEX", "2"}},
       "msg=\"Shard selected\" shard=1 shards=3 tables=\"[T1 T4]\"",
       2},
      {{"-shard=0/1"}, {}, "msg=\"Shard selected\" shard=0 shards=1 tables=\"[T0 T1 T2 T3 T4 T5 T6]\"", 7},
  };
  for (const auto& c : cases) {
    lorvane::testing::RunEnvironment env;
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    lines_.clear();
    std::vector<std::string> args = c.flags;
    args.push_back("-config=" + Config(Names(7)));
    EXPECT_EQ(RunDriver(args), 0) << c.shard_line;
    const auto shard = Lines("Shard selected");
    if (c.shard_line.empty()) {
      EXPECT_TRUE(shard.empty());
    } else {
      ASSERT_EQ(shard.size(), 1u);
      EXPECT_EQ(shard[0], "level=INFO " + c.shard_line);
    }
    EXPECT_EQ(Lines("Starting lorvane synchronization run").at(0),
              "level=INFO msg=\"Starting lorvane synchronization run\" tableCount=" +
                  std::to_string(c.tables) + " concurrency=4 dryRun=false");
    EXPECT_EQ(static_cast<int64_t>(Lines("msg=\"Syncing table...\"").size()), c.tables);
  }
}

TEST_F(RunTest, SplitAcrossShardsIsOnEveryShardAndNeedsARunID) {
  const fs::path path = dir_ / "split.yaml";
  std::ofstream(path) << "gcloud:\n  project: p\n  bq: {dataset: d}\n  gcs: {tmp_bucket: b}\njdbc:\n  tables:\n"
                         "    - T0\n"
                         "    - {source: BIG, split: {column: ID, parts: 4, across_shards: true}}\n"
                         "    - T2\n"
                         "    - T3\n";
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::pair<const char*, const char*>> env;
    int status;                // -1: whatever the fakes make of the run
    std::string want;          // status -1: the run id; 1: the logged error; 2: the line on standard error
    std::vector<std::string> tables;  // status -1: this shard's tables
  } cases[] = {
      {{"-shard=0/3", "-run-id=r-1"}, {}, -1, "r-1", {"T0", "BIG", "T3"}},
      {{"-shard=1/3", "-run-id=r-1"}, {}, -1, "r-1", {"BIG"}},
      {{"-shard=2/3", "-run-id=r-1"}, {{"LORVANE_RUN_ID", "other"}}, -1, "r-1", {"BIG", "T2"}},
      {{"-shard=1/2"}, {{"LORVANE_RUN_ID", "own"}, {"CLOUD_RUN_EXECUTION", "exec"}}, -1, "own", {"BIG", "T3"}},
      {{}, {{"CLOUD_RUN_EXECUTION", "nightly-8xk2p"}}, -1, "nightly-8xk2p", {"T0", "BIG", "T2", "T3"}},
      {{"-shard=1/3"},
       {},
       1,
       "jdbc.tables[1].split.across_shards needs a run id that every shard shares: give -run-id, LORVANE_RUN_ID "
       "or CLOUD_RUN_EXECUTION",
       {}},
      {{}, {{"LORVANE_RUN_ID", "../x"}}, 1, "invalid run id from LORVANE_RUN_ID: a run id must not start with '.'", {}},
      {{}, {{"CLOUD_RUN_EXECUTION", "a b"}}, 1,
       "invalid run id from CLOUD_RUN_EXECUTION: a run id holds only letters, digits, '-', '_' and '.'", {}},
      {{"-run-id=a/b"}, {}, 2,
       R"(invalid value "a/b" for flag -run-id: a run id holds only letters, digits, '-', '_' and '.')", {}},
      {{"-run-id="}, {}, 2, R"(invalid value "" for flag -run-id: a run id must not be empty)", {}},
  };
  for (const auto& c : cases) {
    const int status = RunCase(c.flags, c.env, path.string());
    if (c.status == 2) {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(err_.substr(0, err_.find('\n')), c.want);
    } else if (c.status == 1) {
      EXPECT_EQ(status, 1);
      EXPECT_FALSE(seen_.has_value());
      EXPECT_EQ(Lines("Failed to load configuration"),
                std::vector<std::string>{"level=ERROR msg=\"Failed to load configuration\" error=\"" + c.want + "\""});
    } else {
      ASSERT_TRUE(seen_.has_value()) << c.want;
      EXPECT_EQ(seen_->Sync.RunID, c.want);
      EXPECT_EQ(config::SourcesOf(seen_->JDBC.Tables), c.tables) << c.want;
    }
  }
}

TEST_F(RunTest, RunIDVariablesAreLeftAloneWithoutASplitAcrossShards) {
  ::setenv("CLOUD_RUN_EXECUTION", "not/an/id", 1);
  EXPECT_EQ(RunDriver({"-shard=1/2", "-config=" + Config(Names(4))}), 0);
  ASSERT_TRUE(seen_.has_value());
  EXPECT_EQ(seen_->Sync.RunID, "");
  EXPECT_EQ(seen_->Sync.ShardIndex, 1);
  EXPECT_EQ(seen_->Sync.ShardCount, 2);
}

TEST_F(RunTest, EmptyShardEndsWithTheSummaryAndSuccess) {
  const fs::path report = dir_ / "report.json";
  const std::string config = Config({"A", "B"});
  EXPECT_EQ(RunDriver({"-shard", "2/3", "-report", report.string(), "-config", config}), 0);
  EXPECT_FALSE(seen_.has_value());  // no engine for nothing to copy
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"Starting lorvane modern table sync utility\" version=" LORVANE_VERSION,
                "level=INFO msg=\"Configuration loaded\" configFile=" + config +
                    " host=localhost port=1972 namespace=USER path=native project=p dataset=d bucket=b",
                "level=INFO msg=\"Shard selected\" shard=2 shards=3 tables=[]",
                "level=INFO msg=\"lorvane sync complete\" totalTables=0 successfulTables=0 "
                "failedTables=0 totalRowsSynced=0 totalDuration=1s"}));
  std::ifstream in(report);
  std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(doc.find("\"shard\":{\"index\":2,\"count\":3},\"status\":\"ok\",\"error\":null,\"tables\":[],"
                     "\"totals\":{\"totalTables\":0,\"successfulTables\":0,\"failedTables\":0,"
                     "\"totalRowsSynced\":0,\"totalDurationSeconds\":0}}"),
            std::string::npos)
      << doc;
}

TEST_F(RunTest, BadShardOrLogFormatIsACommandLineOrConfigurationError) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::pair<const char*, const char*>> env;
    int status;
    std::string message;  // status 2: the line on standard error; 1: the logged error
  } cases[] = {
      {{"-shard=3/3"},
       {},
       2,
       R"(invalid value "3/3" for flag -shard: shard index 3 is not below the shard count 3)"},
      {{"-shard", "a"}, {}, 2, R"(invalid value "a" for flag -shard: want I/N with 0 <= I < N)"},
      {{"-shard="}, {}, 2, R"(invalid value "" for flag -shard: want I/N with 0 <= I < N)"},
      {{"-schema="}, {}, 2, R"(invalid value "" for flag -schema: want a table name)"},
      {{"-schema", ""}, {}, 2, R"(invalid value "" for flag -schema: want a table name)"},
      {{"-log-format=xml"}, {}, 2, R"(invalid value "xml" for flag -log-format: want text or json)"},
      {{"-log-format", ""},
       {{"LORVANE_LOG_FORMAT", "json"}},
       2,
       R"(invalid value "" for flag -log-format: want text or json)"},
      {{},
       {{"LORVANE_SHARD_COUNT", "3"}},
       1,
       "LORVANE_SHARD_INDEX and LORVANE_SHARD_COUNT must be set together"},
      {{},
       {{"CLOUD_RUN_TASK_INDEX", "1"}, {"CLOUD_RUN_TASK_COUNT", "0"}},
       1,
       "invalid shard from CLOUD_RUN_TASK_INDEX and CLOUD_RUN_TASK_COUNT: shard count must be at least 1"},
      {{}, {{"LORVANE_LOG_FORMAT", "JSON"}}, 1, R"(invalid LORVANE_LOG_FORMAT \"JSON\": want text or json)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunCase(c.flags, c.env, Config({"A"})), c.status) << c.message;
    EXPECT_FALSE(seen_.has_value());
    if (c.status == 2) {
      EXPECT_EQ(err_.substr(0, err_.find('\n')), c.message);
      EXPECT_NE(err_.find("Usage of lorvane:"), std::string::npos);
      EXPECT_TRUE(lines_.empty());
    } else {
      EXPECT_EQ(Lines(),
                (std::vector<std::string>{
                    "level=INFO msg=\"Starting lorvane modern table sync utility\" version=" LORVANE_VERSION,
                    "level=ERROR msg=\"Failed to load configuration\" error=\"" + c.message + "\""}));
    }
  }
}

// Renders a JSON log line's fields the way the text format writes them,
// so the two formats can be compared field by field.
std::string AsTextLine(const std::string& json_line) {
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  EXPECT_EQ(parser.parse(json_line).get(obj), simdjson::SUCCESS) << json_line;
  std::string out;
  for (auto [key, value] : obj) {
    if (key == "time") continue;
    if (!out.empty()) out.push_back(' ');
    if (key == "severity") {
      std::string_view sev = value.get_string().value();
      out += "level=" + std::string(sev == "WARNING" ? "WARN" : sev);
      continue;
    }
    log::AppendText(out, key == "message" ? "msg" : key);
    out.push_back('=');
    if (value.is_int64()) {
      out += std::to_string(value.get_int64().value());
    } else if (value.is_bool()) {
      out += value.get_bool().value() ? "true" : "false";
    } else if (value.is_string()) {
      log::AppendText(out, value.get_string().value());
    } else if (value.is_array()) {
      std::string joined = "[";
      for (auto e : value.get_array()) {
        if (joined.size() > 1) joined.push_back(' ');
        joined += e.get_string().value();
      }
      log::AppendText(out, joined + "]");
    } else {
      ADD_FAILURE() << "unexpected value in " << json_line;
    }
  }
  return out;
}

TEST_F(RunTest, JSONLogsCarryTheTextFormatsMessagesAndAttributes) {
  const std::string path = Config({"A", "B", "C"}, "{concurrency: 1}");
  auto prepare = [](FakeExporter& e, FakeGCS& g, FakeBQ&) {
    e.rows = {{"A", 12}};
    // Quotes, controls and bytes that are not UTF-8 in an error text.
    e.fail["B"] = "bad \"name\"\t\x01\xff\xfe end";
    g.fail_cleanup.insert("C");
  };
  EXPECT_EQ(RunDriver({"-verbose", "-config", path}, prepare), 1);
  std::vector<std::string> text = Lines();
  // The one difference: JSON cannot hold the bytes that are not UTF-8, so
  // each becomes U+FFFD where the text format writes \xNN.
  for (std::string& l : text)
    if (size_t at = l.find("\\xff\\xfe"); at != std::string::npos)
      l.replace(at, 8, "\xEF\xBF\xBD\xEF\xBF\xBD");

  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"-log-format", "json"}, std::vector<std::string>{}}) {
    lorvane::testing::RunEnvironment env;
    if (how.empty()) ::setenv("LORVANE_LOG_FORMAT", "json", 1);
    raw_.clear();
    std::vector<std::string> args = how;
    for (const char* a : {"-verbose", "-config"}) args.push_back(a);
    args.push_back(path);
    EXPECT_EQ(RunDriver(args, prepare), 1);
    std::vector<std::string> from_json;
    for (const std::string& line : raw_) {
      ASSERT_EQ(line.back(), '\n');
      EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line per record
      EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line;
      from_json.push_back(AsTextLine(line));
    }
    EXPECT_EQ(from_json, text);
  }
  // Severity and numbers as collectors want them.
  EXPECT_NE(raw_.back().find("\"severity\":\"ERROR\",\"message\":\"Failed table list\",\"tables\":[\"B\"]}"),
            std::string::npos);
  std::string warn;
  for (const auto& l : raw_)
    if (l.find("Failed to clean up") != std::string::npos) warn = l;
  EXPECT_NE(warn.find("\"severity\":\"WARNING\""), std::string::npos) << warn;
  EXPECT_NE(raw_[raw_.size() - 2].find("\"totalTables\":3,\"successfulTables\":2,\"failedTables\":1,"
                                       "\"totalRowsSynced\":15,\"totalDuration\":\"1s\"}"),
            std::string::npos)
      << raw_[raw_.size() - 2];
}

// The native client's diagnostic lines would be the only lines of standard
// output that do not parse as JSON; with JSON logs they are WARNING records.
TEST_F(RunTest, JSONLogsCarryTheNativeClientsDiagnosticLines) {
  const std::string path = Config({"A"});
  auto prepare = [](FakeExporter& e, FakeGCS&, FakeBQ&) {
    e.after_rows = [](std::string_view) { quorvex::WriteDiagnosticLine("unsupported type: uint64"); };
  };
  EXPECT_EQ(RunDriver({"-log-format", "json", "-config", path}, prepare), 0);
  std::vector<std::string> diagnostics;
  for (const std::string& line : raw_)
    if (line.find("unsupported type") != std::string::npos)
      diagnostics.push_back(line.substr(line.find(",\"severity")));
  EXPECT_EQ(diagnostics, std::vector<std::string>{
                             ",\"severity\":\"WARNING\",\"message\":\"unsupported type: uint64\"}\n"});
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(RunTest, ReportAfterARunWithOneFailingTable) {
  const fs::path report = dir_ / "report.json";
  const int status =
      RunDriver({"-report", report.string(), "-config", Config({"A", "B"}, "{concurrency: 1}")},
                [](FakeExporter& e, FakeGCS&, FakeBQ&) {
                  e.rows = {{"A", 5}};
                  e.fail["B"] = "table not found";
                });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ReadAll(report),
            "{\"version\":\"" LORVANE_VERSION
            "\",\"start\":\"2026-12-14T22:23:01.000Z\","
            "\"end\":\"2026-12-14T22:23:01.000Z\",\"dryRun\":false,\"shard\":null,\"status\":\"failed\","
            "\"error\":null,\"tables\":["
            "{\"table\":\"A\",\"status\":\"ok\",\"rows\":5,\"bytes\":50,\"stagedBytes\":50,"
            "\"stagingUris\":[\"gs://bucket/staging/A/data.json.gz\"],\"jobId\":\"job_A\",\"outputRows\":5,"
            "\"durationSeconds\":1,\"error\":null,\"destination\":\"p.d.A\",\"location\":\"US\"},"
            "{\"table\":\"B\",\"status\":\"failed\",\"rows\":null,\"bytes\":null,\"stagedBytes\":null,"
            "\"stagingUris\":[],\"jobId\":null,\"outputRows\":null,\"durationSeconds\":1,"
            "\"error\":\"failed to upload staging data to GCS: error writing NDJSON stream to GCS object "
            "staging/B/data.json.gz: table not found\",\"destination\":\"p.d.B\",\"location\":null}],"
            "\"totals\":{\"totalTables\":2,\"successfulTables\":1,\"failedTables\":1,\"totalRowsSynced\":5,"
            "\"totalDurationSeconds\":0}}\n");
  EXPECT_EQ(Lines().back(), "level=ERROR msg=\"Failed table list\" tables=[B]");

  // An engine that cannot be built still leaves a report saying why.
  engine_error_ = Error::New("failed to initialize GCS client: no credentials");
  EXPECT_EQ(RunDriver({"-report=" + report.string(), "-config", Config({"A"})}), 1);
  EXPECT_NE(ReadAll(report).find("\"status\":\"failed\",\"error\":\"failed to initialize GCS client: no "
                                 "credentials\",\"tables\":[],"),
            std::string::npos);
}

TEST_F(RunTest, ConfigurationFailureReplacesTheLastReportWithAFailedOne) {
  const fs::path report = dir_ / "report.json";
  ASSERT_EQ(RunDriver({"-report", report.string(), "-config", Config({"A"})}), 0);
  ASSERT_NE(ReadAll(report).find("\"status\":\"ok\""), std::string::npos);

  const std::string missing = (dir_ / "missing.yaml").string();
  EXPECT_EQ(RunDriver({"-report", report.string(), "-config", missing}), 1);
  EXPECT_EQ(
      ReadAll(report),
      "{\"version\":\"" LORVANE_VERSION
      "\",\"start\":\"2026-12-14T22:23:01.000Z\",\"end\":\"2026-12-14T22:23:01.000Z\","
      "\"dryRun\":false,\"shard\":null,\"status\":\"failed\",\"error\":\"failed to read config file at " +
          missing + ": open " + missing +
          ": no such file or directory\",\"tables\":[],\"totals\":{\"totalTables\":0,"
          "\"successfulTables\":0,\"failedTables\":0,\"totalRowsSynced\":0,\"totalDurationSeconds\":0}}\n");
}

TEST_F(RunTest, ReportAfterTerminateSignalListsEveryTableAsFailed) {
  const fs::path report = dir_ / "report.json";
  int status = RunDriver({"-report", report.string(), "-config", Config({"A", "B", "C"}, "{concurrency: 1}")},
                         [](FakeExporter& e, FakeGCS&, FakeBQ&) {
                           e.hook = [](const Context& ctx, std::string_view table) {
                             if (table == "A") {
                               ::kill(::getpid(), SIGTERM);
                               ctx.Wait().IgnoreError();  // until the run is cancelled
                             }
                           };
                         });
  EXPECT_EQ(status, 1);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.load(report.string()).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(doc["status"].get_string().value(), "failed");
  simdjson::dom::array tables = doc["tables"].get_array().value();
  ASSERT_EQ(tables.size(), 3u);
  for (auto t : tables) {
    EXPECT_EQ(t["status"].get_string().value(), "failed");
    EXPECT_NE(t["error"].get_string().value().find("context canceled"), std::string_view::npos);
  }
  EXPECT_EQ(doc["error"].get_string().value(), "the run was interrupted by SIGTERM");
  EXPECT_EQ(Lines("Signal received"),
            std::vector<std::string>{"level=WARN msg=\"Signal received, stopping the run\" signal=SIGTERM"});
}

TEST_F(RunTest, ReportFolderThatCannotBeWrittenFailsBeforeAnyTable) {
  const std::string unwritable = (dir_ / "missing" / "report.json").string();
  EXPECT_EQ(RunDriver({"-report", unwritable, "-config", Config({"A", "B"})}), 1);
  EXPECT_FALSE(seen_.has_value());  // no engine: nothing was copied
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          "level=INFO msg=\"Starting lorvane modern table sync utility\" version=" LORVANE_VERSION,
          "level=ERROR msg=\"Failed to load configuration\" error=\"-report " + unwritable +
              ": cannot create a file in " + (dir_ / "missing").string() + ": no such file or directory\""}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // config.yaml alone
}

TEST_F(RunTest, UnwritableReportFailsTheRunButHidesNoTableResult) {
  // The folder takes files, but a directory stands where the report goes.
  const std::string unwritable = (dir_ / "taken").string();
  fs::create_directory(unwritable);
  std::ofstream(dir_ / "taken" / "x") << "x";
  auto last_is_report_failure = [&](const std::vector<std::string>& lines) {
    const std::string prefix =
        "level=ERROR msg=\"Failed to write run report\" path=" + unwritable + " error=\"rename ";
    return lines.back().rfind(prefix, 0) == 0;
  };
  EXPECT_EQ(RunDriver({"-report", unwritable, "-config", Config({"A", "B"})}), 1);
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("msg=\"lorvane sync complete\" totalTables=2 successfulTables=2 "),
            std::string::npos);
  EXPECT_TRUE(last_is_report_failure(lines)) << lines.back();
  EXPECT_EQ(std::count(calls_.calls.begin(), calls_.calls.end(), "close exporter"), 0);

  lines_.clear();
  EXPECT_EQ(RunDriver({"-report", unwritable, "-config", Config({"A", "B"})},
                      [](FakeExporter& e, FakeGCS&, FakeBQ&) { e.fail["A"] = "x"; }),
            1);
  lines = Lines();
  EXPECT_EQ(lines[lines.size() - 2], "level=ERROR msg=\"Failed table list\" tables=[A]");
  EXPECT_TRUE(last_is_report_failure(lines)) << lines.back();
}

TEST_F(RunTest, StrayArgumentIsACommandLineErrorSuggestingConfig) {
  Config({"A"});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"config.yaml"},
                                               {"-verbose", "config.yaml", "-dry-run"},
                                               {"--", "config.yaml"}}) {
    err_.clear();
    EXPECT_EQ(RunDriver(args), 2);
    EXPECT_EQ(err_.substr(0, err_.find('\n')),
              "unexpected argument \"config.yaml\": name the configuration file with -config (-config "
              "config.yaml)");
    EXPECT_NE(err_.find("Usage of lorvane:"), std::string::npos);
  }
  EXPECT_TRUE(Lines().empty());
  EXPECT_FALSE(seen_.has_value());
}

TEST_F(RunTest, UnknownKeysAndIgnoredValuesAreWarnedBeforeTheFirstTable) {
  const fs::path path = dir_ / "typo.yaml";
  std::ofstream(path) << "gcloud:\n  project: p\n  bq: {dataset: d, write_dispositon: WRITE_APPEND}\n"
                         "  gcs: {tmp_bucket: b}\njdbc:\n  driver: odbc\n  tables: [A]\n";
  EXPECT_EQ(RunDriver({"-config", path.string()}), 0);
  const std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "level=WARN msg=\"Unknown configuration key ignored\" key=gcloud.bq.write_dispositon line=3 "
            "hint=\"did you mean write_disposition?\"");
  EXPECT_EQ(
      lines[2],
      "level=WARN msg=\"Configuration value ignored\" setting=jdbc.driver value=odbc using=\"the native "
      "protocol (iris); \\\"rest\\\" selects the HTTP query interface\"");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3].rfind("level=INFO msg=\"Configuration loaded\"", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("level=INFO msg=\"Starting lorvane synchronization run\"", 0), 0u) << lines[4];
}

TEST_F(RunTest, DryRunFlagRelaxesTheCloudSettings) {
  const fs::path path = dir_ / "bare.yaml";
  std::ofstream(path) << "jdbc: {tables: [A]}\n";
  EXPECT_EQ(RunDriver({"-config", path.string()}), 1);
  EXPECT_EQ(
      Lines().back(),
      "level=ERROR msg=\"Failed to load configuration\" error=\"invalid configuration: gcloud.project (or "
      "GCP_PROJECT env var) must be set\"");
  EXPECT_EQ(RunDriver({"-dry-run", "-config", path.string()}), 0);
  ASSERT_TRUE(seen_.has_value());
  EXPECT_TRUE(seen_->Sync.DryRun);
}

}  // namespace
}  // namespace lorvane::cli
