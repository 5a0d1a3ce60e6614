// The driver through the SQL access layer, against the native-protocol
// double on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "conn.h"
#include "native_double.h"
#include "quorvex/connection.h"
#include "quorvex/driver/connector.h"
#include "quorvex/driver/driver.h"
#include "sqldb/sql.h"
#include "tools/iris_native/wire_codec.h"

namespace quorvex::driver {
namespace {

using lorvane::Context;
using lorvane::sqldb::Value;
using quorvex::testing::NativeDouble;

std::string Url(const NativeDouble& d, std::string_view rest = "") {
  return "iris://_SYSTEM:SYS@" + d.address() + "/USER" + std::string(rest);
}

TEST(DriverOpenTest, AppliesIntegerOptionsWhenTheyRead) {
  NativeDouble d;
  struct Case {
    const char* query;
    int64_t max_rows, timeout;
  } cases[] = {
      {"?max_rows=500&query_timeout=30", 500, 30},
      {"?max_rows=0&query_timeout=0", 0, 0},
      {"?max_rows=-5&query_timeout=-1", 0, 0},
      {"?max_rows=abc&query_timeout=12s", 0, 12},
  };
  for (const Case& c : cases) {
    auto cn = Open(Url(d, c.query));
    ASSERT_TRUE(cn.ok()) << c.query << ": " << cn.error().message();
    auto& qc = static_cast<conn&>(**cn).connection();
    EXPECT_EQ(qc.maxRowsPerFetch(), c.max_rows) << c.query;
    EXPECT_EQ(qc.queryTimeout(), c.timeout) << c.query;
    EXPECT_FALSE((*cn)->Close());
  }
}

TEST(DriverOpenTest, ConnectErrorsComeBackUnchanged) {
  NativeDouble d;
  // A percent-encoded non-ASCII password reaches the login intact.
  auto good = Open("iris://app:s3cr%C3%AAt@" + d.address() + "/USER");
  EXPECT_TRUE(good.ok()) << good.error().message();

  auto direct = quorvex::Connect(d.address(), "USER", "_SYSTEM", "wrong");
  auto via_driver = Open("iris://_SYSTEM:wrong@" + d.address() + "/USER");
  ASSERT_FALSE(direct.ok());
  ASSERT_FALSE(via_driver.ok());
  EXPECT_EQ(via_driver.error().message(), direct.error().message());
}

// The pool opens connections with the statement's context: a server that
// never answers the handshake or the login holds it only until that ends.
TEST(DriverOpenTest, ConnectingEndsWithTheStatementsContext) {
  RegisterDriver();
  for (const char* silent_on : {"HS", "CN"}) {
    iris_native::Options options;
    options.faults.silent_on = silent_on;
    NativeDouble d(options);
    auto db = lorvane::sqldb::Open("iris", Url(d));
    ASSERT_TRUE(db.ok());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto rows = (*db)->QueryContext(ctx, "SELECT * FROM SQLUser.People");
    cancel();
    ASSERT_FALSE(rows.ok()) << silent_on;
    EXPECT_TRUE(rows.error().Is(lorvane::kDeadlineExceeded)) << rows.error().message();
    EXPECT_NE(rows.error().message().find(d.address()), std::string::npos) << rows.error().message();
    EXPECT_EQ((*db)->Stats().open, 0);
  }
}

// The protocol has no unsigned parameters: such an argument goes as its
// decimal text, after the diagnostic line.
TEST(DriverArgumentsTest, UnsignedArgumentsGoAsTextAfterADiagnosticLine) {
  NativeDouble d;
  auto cn = Open(Url(d));
  ASSERT_TRUE(cn.ok()) << cn.error().message();
  auto st = (*cn)->Prepare("INSERT INTO T (A) VALUES (?)");
  ASSERT_TRUE(st.ok());
  const Value args[] = {Value::Uint64(5), Value::Uint64(UINT64_MAX)};
  ::testing::internal::CaptureStdout();
  auto res = (*st)->Exec(args);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(out, "unsupported type: uint64\nunsupported type: uint64\n");
  std::vector<std::string> sent;
  for (const auto& r : d.server().received())
    if (r.code == "DU") sent.push_back(r.body);
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i) {
    std::string item;
    iris_native::PutText(item, i == 0 ? "5" : "18446744073709551615");
    ASSERT_GE(sent[i].size(), item.size());
    EXPECT_EQ(sent[i].substr(sent[i].size() - item.size()), item) << "batch " << i;
  }
  EXPECT_FALSE((*cn)->Close());
}

TEST(DriverRegistrationTest, BothNamesReachTheDatabase) {
  RegisterDriver();
  RegisterDriver();  // a second call changes nothing
  NativeDouble d;
  for (const char* name : {"iris", "intersystems"}) {
    auto db = lorvane::sqldb::Open(name, Url(d, "?max_rows=3"));
    ASSERT_TRUE(db.ok()) << name;
    auto rows = (*db)->QueryContext(Context::Background(), "SELECT * FROM SQLUser.People");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    auto cols = (*rows)->Columns();
    ASSERT_TRUE(cols.ok());
    EXPECT_EQ(*cols, (std::vector<std::string>{"ID", "Name", "Born", "Order.Date"}));
    auto types = (*rows)->ColumnTypes();
    ASSERT_TRUE(types.ok());
    EXPECT_EQ((*types)[0].scan_kind, Value::Kind::kInt64);
    EXPECT_EQ((*types)[2].scan_kind, Value::Kind::kTime);

    std::vector<Value> holders(4);
    std::vector<int64_t> ids;
    while ((*rows)->Next()) {
      ASSERT_FALSE((*rows)->Scan(holders));
      ids.push_back(holders[0].as_int64());
    }
    EXPECT_FALSE((*rows)->Err());
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));  // three batches of at most 3
    EXPECT_FALSE((*rows)->Close());
    EXPECT_FALSE((*db)->Close());
  }
}

TEST(DriverInterruptTest, CancelEndsAFetchStalledOnTheServer) {
  RegisterDriver();
  iris_native::Options options;
  options.faults.stall_ms = 600'000;  // every "FD" reply waits until the server stops
  NativeDouble d(options);
  auto db = lorvane::sqldb::Open("iris", Url(d, "?max_rows=2"));
  ASSERT_TRUE(db.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto rows = (*db)->QueryContext(ctx, "SELECT * FROM SQLUser.People");
  ASSERT_TRUE(rows.ok()) << rows.error().message();

  // Cancel once the server holds the fetch of the second batch.
  std::thread canceller([&, cancel = cancel] {
    for (;;) {
      for (const auto& r : d.server().received())
        if (r.code == "FD") return cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int n = 0;
  while ((*rows)->Next()) ++n;
  canceller.join();
  EXPECT_EQ(n, 2);
  EXPECT_TRUE((*rows)->Err().Is(lorvane::kCanceled)) << (*rows)->Err().message();
  EXPECT_FALSE((*rows)->Close());
  // The interrupted connection was closed, not kept for the next statement.
  EXPECT_EQ((*db)->Stats().open, 0);
}

TEST(DriverValidityTest, ASQLErrorKeepsTheConnectionATransportErrorDropsIt) {
  RegisterDriver();
  NativeDouble d;
  auto db = lorvane::sqldb::Open("iris", Url(d));
  ASSERT_TRUE(db.ok());
  auto missing = (*db)->QueryContext(Context::Background(), "SELECT * FROM SQLUser.Nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ((*db)->Stats().idle, 1);

  iris_native::Options options;
  options.faults.close_after_rows = 3;
  options.default_rows_per_fetch = 2;
  NativeDouble broken(options);
  auto db2 = lorvane::sqldb::Open("iris", Url(broken));
  ASSERT_TRUE(db2.ok());
  auto rows = (*db2)->QueryContext(Context::Background(), "SELECT * FROM SQLUser.People");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  while ((*rows)->Next()) {
  }
  EXPECT_TRUE((*rows)->Err());
  EXPECT_FALSE((*rows)->Close());
  EXPECT_EQ((*db2)->Stats().open, 0);
}

}  // namespace
}  // namespace quorvex::driver
