// A real SIGTERM to the real `lorvane` program while it waits on a database
// that never answers (the HTTP query interface stand-in's stalling table):
// the run is cancelled, every table still gets its result line, the summary
// is logged and the status is 1; a second signal changes nothing. The same
// for the native path against a host that accepts and never answers the
// handshake or the query, or never completes the TCP connect: SIGTERM, or
// the tables' query_timeout, ends the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "tools/loopback_http/syn_dropping_listener.h"

namespace {

namespace fs = std::filesystem;

using lorvane::testing::ChildProcess;

// A child in `cwd` whose standard output we read line by line; of this
// process's environment it gets only the sanitizer settings.
lorvane::testing::ChildOptions InDir(std::vector<std::string> args, const fs::path& cwd) {
  return {.args = std::move(args), .env = std::vector<std::string>{}, .cwd = cwd};
}

// How many of `lines` hold `what`.
int CountLines(const std::vector<std::string>& lines, const std::string& what) {
  int n = 0;
  for (const auto& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

TEST(LorvaneSignalTest, TerminateDuringStalledExtractionStillSummarises) {
  char tmpl[] = "/tmp/lorvane-signal-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "fixtures.json")
      << R"({"namespaces": ["USER"], "tables": {"Very.Slow": {"stall": true}, "Also.Stalled": {"stall": true}}})";

  ChildProcess standin(
      InDir({STANDIN_PATH, "--fixtures", (dir / "fixtures.json").string(), "--port", "0"}, dir));
  std::string port;
  ASSERT_TRUE(standin.ReadLine(&port));

  std::ofstream(dir / "config.yaml") << "jdbc:\n  driver: rest\n  host: 127.0.0.1\n  port: " << port
                                     << "\n  namespace: USER\n  tables: [Very.Slow, Also.Stalled]\n"
                                        "sync:\n  dry_run: true\n  concurrency: 1\n";

  ChildProcess lorvane(InDir({LORVANE_PATH}, dir));
  std::vector<std::string> lines;
  std::string line;
  bool signalled = false, signalled_again = false;
  while (lorvane.ReadLine(&line)) {
    lines.push_back(line);
    if (!signalled && line.find("msg=\"Syncing table...\"") != std::string::npos) {
      lorvane.Signal(SIGTERM);
      signalled = true;
    } else if (!signalled_again && line.find("msg=\"Failed to sync table\"") != std::string::npos) {
      lorvane.Signal(SIGTERM);
      signalled_again = true;
    }
  }
  EXPECT_EQ(lorvane.Wait().code, 1);
  fs::remove_all(dir);

  auto count = [&](const std::string& what) { return CountLines(lines, what); };
  EXPECT_EQ(count("msg=\"Syncing table...\""), 2);
  EXPECT_EQ(count("msg=\"Failed to sync table\" table=Very.Slow"), 1);
  EXPECT_EQ(count("msg=\"Failed to sync table\" table=Also.Stalled"), 1);
  EXPECT_EQ(count("context canceled"), 2);
  EXPECT_EQ(count("msg=\"lorvane sync complete\" totalTables=2 successfulTables=0 failedTables=2 "
                  "totalRowsSynced=0 "),
            1);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("msg=\"Failed table list\" tables=\"[Very.Slow Also.Stalled]\""),
            std::string::npos)
      << lines.back();
}

// Both tables of a native dry run wait on `host`; the run ends by SIGTERM
// (query_timeout absent, so 300 s) or by a query_timeout of 1 s. A run
// that outlives a minute is killed, and fails.
TEST(LorvaneSignalTest, UnansweringNativeHostEndsBySignalOrQueryTimeout) {
  struct Case {
    const char* name;
    bool drops_syn;            // else: accepts, never answers `silent_on`
    const char* silent_on;
    bool terminate;
    const char* cause;
  } cases[] = {
      {"silent host, SIGTERM", false, "HS", true, "context canceled"},
      {"silent host, query_timeout", false, "HS", false, "context deadline exceeded"},
      {"SYN-dropping host, SIGTERM", true, "", true, "context canceled"},
      {"SYN-dropping host, query_timeout", true, "", false, "context deadline exceeded"},
      {"silent after login, SIGTERM", false, "DQ", true, "context canceled"},
      {"silent after login, query_timeout", false, "DQ", false,
       "running the query on 127.0.0.1:PORT: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/lorvane-signal-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::optional<lorvane::testing::SynDroppingListener> dropping;
    std::optional<ChildProcess> silent;
    std::string port;
    if (c.drops_syn) {
      ASSERT_TRUE(dropping.emplace().ok());
      port = std::to_string(dropping->port());
    } else {
      silent.emplace(InDir({IRIS_NATIVE_STANDIN_PATH, "--port", "0", "--silent-on", c.silent_on}, dir));
      ASSERT_TRUE(silent->ReadLine(&port));
    }
    std::ofstream(dir / "config.yaml")
        << "jdbc:\n  host: 127.0.0.1\n  port: " << port
        << "\n  namespace: USER\n  user: _SYSTEM\n  password: SYS\n"
           "  tables: [A.One, A.Two]\n"
        << (c.terminate ? "" : "  query_timeout: 1\n") << "sync:\n  dry_run: true\n  concurrency: 1\n";

    ChildProcess lorvane(InDir({LORVANE_PATH}, dir));
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false, killed = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended; })) killed = lorvane.Signal(SIGKILL);
    });
    std::vector<std::string> lines;
    std::string line;
    bool signalled = false;
    while (lorvane.ReadLine(&line)) {
      lines.push_back(line);
      if (c.terminate && !signalled && line.find("msg=\"Syncing table...\"") != std::string::npos) {
        // Most likely while it waits on the host; a signal before the wait
        // ends the run the same way.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lorvane.Signal(SIGTERM);
        signalled = true;
      }
    }
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_one();
    watchdog.join();
    EXPECT_FALSE(killed) << "the run outlived its bounds";
    EXPECT_EQ(lorvane.Wait().code, 1);
    fs::remove_all(dir);

    auto count = [&](const std::string& what) { return CountLines(lines, what); };
    EXPECT_EQ(count("msg=\"Failed to sync table\""), 2);
    // A table that meets the signal before it connects fails without one.
    if (!c.terminate) {
      EXPECT_EQ(count("127.0.0.1:" + port), 2) << "each error names the address";
    }
    std::string cause = c.cause;
    if (size_t p = cause.find("PORT"); p != std::string::npos) cause.replace(p, 4, port);
    EXPECT_EQ(count(cause), 2);
    EXPECT_EQ(count("msg=\"lorvane sync complete\" totalTables=2 successfulTables=0 failedTables=2 "), 1);
  }
}

}  // namespace
