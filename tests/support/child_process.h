// Child processes for tests: run a program with its own arguments,
// environment and working directory, read what it writes, signal it, wait
// for it. Every suite that runs a program (the built `lorvane`, a stand-in
// of tools/, a system tool) goes through here.
//
//   ChildProcess standin({.args = {STANDIN_PATH, "--port", "0"}});
//   std::string port;
//   standin.ReadLine(&port);
//   ...
//   standin.Signal(SIGTERM);
//   EXPECT_EQ(standin.Wait().code, 0);
//
//   ChildOutcome r = RunChild({.args = {LORVANE_PATH, "-version"}, .env = std::vector<std::string>{}});
//   EXPECT_EQ(r.out, "...");
//
// A ChildProcess belongs to one test thread. Its destructor stops a child
// still running (SIGTERM, then SIGKILL after a grace period) and reaps it,
// so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lorvane::testing {

struct ChildOptions {
  // args[0] is the program: a path, or a bare name looked up in $PATH.
  std::vector<std::string> args = {};
  // What the child sees as argv[0]; args[0] when empty.
  std::string argv0 = {};
  // The child's whole environment, plus this process's sanitizer settings
  // (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS); absent: this process's.
  std::optional<std::vector<std::string>> env = {};
  // Its working directory; empty: this process's.
  std::filesystem::path cwd = {};
  // Standard error through a pipe read by ReadToEnd(); else it is shared
  // with this process (and shows in the test's output).
  bool capture_stderr = false;
  // Standard error is a pseudo-terminal (raw, 120 columns) instead, whose
  // output ReadToEnd() returns as standard error: the child sees a person's
  // terminal there while its standard output stays a pipe.
  bool stderr_terminal = false;
  // The child gets SIGTERM when the thread that started it ends, so a test
  // that crashes leaves no server running.
  bool die_with_parent = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // its exit code; -1 when it did not exit normally
  int signal = 0;  // the signal that ended it, if one did
  bool exited() const { return code >= 0; }
};

class ChildProcess {
 public:
  // Starts the child; running() is false, and error() says why, when it
  // could not be started (exec failures included).
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // The next line of its standard output without the line feed; false at
  // the end of the output (a last line without a line feed is returned).
  bool ReadLine(std::string* line);
  // Stops reading its standard output: further writes fail (EPIPE).
  void CloseStdout();
  // Reads standard output (and standard error when captured) to their end.
  void ReadToEnd(std::string* out, std::string* err);

  // Sends `signal`; false when the child is gone or was never started.
  bool Signal(int signal);
  // Waits for the child to end and reaps it.
  ExitStatus Wait();
  // The same, giving up after `timeout` (the child keeps running).
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffered_;  // read from out_ past the last line returned
  std::string error_;
};

// What a program that ran to its end wrote, and how it ended.
struct ChildOutcome {
  int status = -1;  // the exit code; -1 when it did not start or exit normally
  std::string out, err;
};

// Runs a program to its end, standard output and standard error captured.
ChildOutcome RunChild(ChildOptions options);

// The program `name` as found in $PATH; empty when it is not installed.
std::string FindProgram(const std::string& name);

}  // namespace lorvane::testing
