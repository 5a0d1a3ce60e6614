// The child-process helper every suite runs programs with: what the child
// gets (arguments, environment, directory), what comes back (output, exit
// status) and that nothing is left running.
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace lorvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(RunChild, GivesArgumentsEnvironmentAndDirectoryAndCapturesBothOutputs) {
  ::setenv("LORVANE_CHILD_TEST_INHERITED", "yes", 1);
  // sh -c takes the word after the script as $0, so "zero" and "two" print as $0 and $1; the given
  // environment replaces the inherited one, so the variable set above reads none.
  const ChildOutcome given = RunChild(
      {.args = {"sh", "-c",
                "echo \"$0 $1 $FOO ${LORVANE_CHILD_TEST_INHERITED:-none} $(pwd)\"; echo oops >&2; exit 3",
                "zero", "two"},
       .env = std::vector<std::string>{"FOO=bar"},
       .cwd = "/"});
  EXPECT_EQ(given.status, 3);
  EXPECT_EQ(given.out, "zero two bar none /\n");
  EXPECT_EQ(given.err, "oops\n");

  // With no env given, the child inherits this process's variables.
  const ChildOutcome inherited = RunChild({.args = {"sh", "-c", "echo $LORVANE_CHILD_TEST_INHERITED"}});
  EXPECT_EQ(inherited.out, "yes\n");
  ::unsetenv("LORVANE_CHILD_TEST_INHERITED");
}

TEST(RunChild, LargeOutputsOnBothStreamsDoNotBlock) {
  // Far beyond a pipe's 64 KiB on both streams, written interleaved.
  const ChildOutcome r =
      RunChild({.args = {"sh", "-c",
                         "i=0; while [ $i -lt 3000 ]; do echo "
                         "0123456789012345678901234567890123456789; echo e >&2; i=$((i+1)); done"}});
  EXPECT_EQ(r.status, 0);
  // Each standard-output line is 41 bytes (40 digits and a line feed), and each standard-error
  // line is 2 bytes.
  EXPECT_EQ(r.out.size(), 3000u * 41);
  EXPECT_EQ(r.err.size(), 3000u * 2);
}

TEST(ChildProcess, ProgramsThatCannotRunSayWhy) {
  // The path has a slash, so it is not searched for; execve fails, and its errno comes back
  // through the exec-error pipe.
  ChildProcess missing({.args = {"/nonexistent/program"}});
  EXPECT_FALSE(missing.running());
  EXPECT_NE(missing.error().find("cannot run /nonexistent/program: No such file or directory"),
            std::string::npos)
      << missing.error();
  // A bare name not found in $PATH fails before any fork.
  ChildProcess unknown({.args = {"no-such-program-anywhere"}});
  EXPECT_FALSE(unknown.running());
  EXPECT_EQ(unknown.error(), "no-such-program-anywhere: not found in $PATH");
  EXPECT_EQ(RunChild({.args = {"/nonexistent/program"}}).status, -1);
}

TEST(ChildProcess, ReadsLinesSignalsAndWaits) {
  // exec makes sleep the child itself, so SIGTERM reaches it rather than a shell.
  ChildProcess child({.args = {"sh", "-c", "echo first; printf 'second\\nlast'; exec sleep 60"}});
  ASSERT_TRUE(child.running()) << child.error();
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line));
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(child.ReadLine(&line));
  EXPECT_EQ(line, "second");
  // A timeout gives an empty optional, which tests false.
  EXPECT_FALSE(child.WaitFor(50ms)) << "still sleeping";
  EXPECT_TRUE(child.Signal(SIGTERM));
  const ExitStatus status = child.Wait();
  EXPECT_FALSE(status.exited());
  EXPECT_EQ(status.signal, SIGTERM);
  // Output already in the pipe or in the buffer stays readable after the child is reaped.
  ASSERT_TRUE(child.ReadLine(&line)) << "a last line without a line feed still counts";
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(child.ReadLine(&line));
  EXPECT_FALSE(child.Signal(SIGTERM)) << "reaped";
}

TEST(ChildProcess, DestructionStopsAndReapsAChildStillRunning) {
  pid_t pid;
  {
    ChildProcess child({.args = {"sleep", "60"}});
    ASSERT_TRUE(child.running());
    pid = child.pid();
  }
  // kill with signal 0 only checks that the process exists; a zombie would still pass, so a
  // failure shows the child was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "gone, not a zombie";
}

}  // namespace
}  // namespace lorvane::testing
