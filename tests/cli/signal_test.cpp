// A real SIGTERM to the real `lorvane` program while it waits on a database
// that never answers (the HTTP query interface stand-in's stalling table):
// the run is cancelled, every table still gets its result line, the summary
// is logged and the status is 1; a second signal changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A child process whose standard output we read line by line.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> a = args, e = env;
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(fds[1]);
    out = ::fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) ::fclose(out);
  }

  // The next line without its line feed, or nothing at end of output.
  bool ReadLine(std::string* line) {
    line->clear();
    for (int c; (c = std::fgetc(out)) != EOF;) {
      if (c == '\n') return true;
      line->push_back(static_cast<char>(c));
    }
    return !line->empty();
  }
  // Waits for the exit; -1 unless it exited normally.
  int Wait() {
    int status = 0;
    const pid_t p = ::waitpid(pid, &status, 0);
    pid = -1;
    if (p < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
};

TEST(LorvaneSignalTest, TerminateDuringStalledExtractionStillSummarises) {
  char tmpl[] = "/tmp/lorvane-signal-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "fixtures.json")
      << R"({"namespaces": ["USER"], "tables": {"Very.Slow": {"stall": true}, "Also.Slow": {"stall": true}}})";

  Child standin({STANDIN_PATH, "--fixtures", (dir / "fixtures.json").string(), "--port", "0"}, {}, dir);
  std::string port;
  ASSERT_TRUE(standin.ReadLine(&port));

  std::ofstream(dir / "config.yaml") << "jdbc:\n  driver: rest\n  host: 127.0.0.1\n  port: " << port
                                     << "\n  namespace: USER\n  tables: [Very.Slow, Also.Slow]\n"
                                        "sync:\n  dry_run: true\n  concurrency: 1\n";

  Child lorvane({LORVANE_PATH}, {}, dir);
  std::vector<std::string> lines;
  std::string line;
  bool signalled = false, signalled_again = false;
  while (lorvane.ReadLine(&line)) {
    lines.push_back(line);
    if (!signalled && line.find("msg=\"Syncing table...\"") != std::string::npos) {
      ::kill(lorvane.pid, SIGTERM);
      signalled = true;
    } else if (!signalled_again && line.find("msg=\"Failed to sync table\"") != std::string::npos) {
      ::kill(lorvane.pid, SIGTERM);
      signalled_again = true;
    }
  }
  EXPECT_EQ(lorvane.Wait(), 1);
  fs::remove_all(dir);

  auto count = [&](const std::string& what) {
    int n = 0;
    for (const auto& l : lines) n += l.find(what) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("msg=\"Syncing table...\""), 2);
  EXPECT_EQ(count("msg=\"Failed to sync table\" table=Very.Slow"), 1);
  EXPECT_EQ(count("msg=\"Failed to sync table\" table=Also.Slow"), 1);
  EXPECT_EQ(count("context canceled"), 2);
  EXPECT_EQ(count("msg=\"lorvane sync complete\" totalTables=2 successfulTables=0 failedTables=2 "
                  "totalRowsSynced=0 "),
            1);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("msg=\"Failed table list\" tables=\"[Very.Slow Also.Slow]\""),
            std::string::npos)
      << lines.back();
}

}  // namespace
