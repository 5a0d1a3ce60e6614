// The test double as a program: prints its port first, serves the fixture,
// stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "quorvex/connection.h"

extern char** environ;

namespace quorvex {
namespace {

TEST(StandinTest, PrintsPortServesQueriesAndUpdatesAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {
      STANDIN_PATH,           "--port",           "0",    "--fixture", IRIS_NATIVE_FIXTURE, "--updates",
      "prepared,fast-insert", "--identity-table", "Auto", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, STANDIN_PATH, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  ASSERT_FALSE(line.empty()) << "no port line";

  {
    auto conn = Connect("127.0.0.1:" + line, "USER", "_SYSTEM", "SYS");
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto rs = (*conn)->Query("SELECT * FROM SQLUser.People", {});
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    int rows = 0;
    for (;;) {
      auto more = (*rs)->Next();
      ASSERT_TRUE(more.ok()) << more.error().message();
      if (!*more) break;
      ++rows;
    }
    EXPECT_EQ(rows, 7);

    const Value args[] = {Value::Int64(1), Value::Text("a"), Value::Int64(2), Value::Text("b")};
    auto res = (*conn)->Exec("INSERT INTO Auto (K, V) VALUES (?, ?)", args);  // DU, then a packed PU
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->RowsAffected(), 2);
    auto id = res->LastInsertId();
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(*id, 2);
    (*conn)->Disconnect();
  }

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvex
