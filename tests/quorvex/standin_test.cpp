// The test double as a program: prints its port first, serves the fixture,
// stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "quorvex/connection.h"
#include "support/child_process.h"

namespace quorvex {
namespace {

// With --port 0 the double picks its own port and prints it as the first line of its stdout.
TEST(StandinTest, PrintsPortServesQueriesAndUpdatesAndStopsOnSigterm) {
  lorvane::testing::ChildProcess standin(
      {.args = {STANDIN_PATH, "--port", "0", "--fixture", IRIS_NATIVE_FIXTURE, "--updates",
                "prepared,fast-insert", "--identity-table", "Auto"}});
  ASSERT_TRUE(standin.running()) << standin.error();

  std::string line;
  standin.ReadLine(&line);
  // Stdout is closed once the port line is read, so nothing further is read from it.
  standin.CloseStdout();
  ASSERT_FALSE(line.empty()) << "no port line";

  {
    // The line holds only the port, which is joined to the loopback address.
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
    // Four arguments for two placeholders make two batches, so two rows are affected; Auto is the
    // identity table, so the second row's identity, 2, is the last insert id.
    auto res = (*conn)->Exec("INSERT INTO Auto (K, V) VALUES (?, ?)", args);  // DU, then a packed PU
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->RowsAffected(), 2);
    auto id = res->LastInsertId();
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(*id, 2);
    (*conn)->Disconnect();
  }

  // SIGTERM has to end the double with a normal exit and code 0.
  ASSERT_TRUE(standin.Signal(SIGTERM));
  const lorvane::testing::ExitStatus status = standin.Wait();
  ASSERT_TRUE(status.exited());
  EXPECT_EQ(status.code, 0);
}

}  // namespace
}  // namespace quorvex
