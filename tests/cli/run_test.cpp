// Drives the run driver in-process with an engine built from fakes, so the
// summary, the exit status, the flag overrides and the signal path can be
// checked exactly.
#include "cli/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/run_environment.h"
#include "sync/engine_fakes.h"

namespace lorvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace lorvane::fakes;

std::function<std::chrono::steady_clock::time_point()> SteppingClock() {
  auto t = std::make_shared<std::atomic<int64_t>>(0);
  return [t] { return std::chrono::steady_clock::time_point(std::chrono::seconds(t->fetch_add(1))); };
}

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
                std::function<void(FakeExporter&, FakeGCS&, FakeBQ&)> prepare = {}) {
    RunOptions o;
    o.log_writer = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      line.remove_prefix(line.find(' ') + 1);
      line.remove_suffix(1);
      lines_.emplace_back(line);
    };
    o.now = SteppingClock();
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
  EXPECT_EQ(Lines().size(), 2u);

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
        (void)ctx.Wait();  // until the signal watcher cancels the run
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

}  // namespace
}  // namespace lorvane::cli
