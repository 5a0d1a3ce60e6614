// The SQL access layer against an in-test driver that records what the
// layer does with its connections.
#include "sqldb/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace lorvane::sqldb {
namespace {

namespace drv = sqldb::driver;

// What the fake driver's objects report to the test.
struct Log {
  // The counters are atomic because the concurrency test opens and closes connections from eight
  // threads at once.
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> interrupts{0};
  std::atomic<int> stmt_closes{0};
  std::atomic<int> rows_closes{0};
};

// Behaviour of the rows a query returns.
struct Script {
  // Rows delivered before Next reports the end; the concurrency test raises it to 50.
  int rows = 3;
  // Called inside the driver's fetch of row `i` (0-based), before it returns.
  std::function<void(int i)> during_fetch;
  // fail_at is returned as it is, so a test can compare Err against this very value.
  Error fail_at;  // returned by the fetch of row `fail_row`
  // -1 matches no row index, so by default no fetch fails.
  int fail_row = -1;
  // Runs inside a successful Prepare, letting a test act between the prepare and the query.
  std::function<void()> during_prepare;
  // When set, the statement marks its connection invalid as soon as a query runs, before any row
  // is fetched.
  bool invalid_after_query = false;
};

// Rows that keep references to the test's Log and Script, which must therefore outlive them.
class FakeRows final : public drv::RowSource {
 public:
  FakeRows(Log& log, const Script& s) : log_(log), s_(s) {}
  // The same three columns for every query: an integer id, bytes, and a text that is NULL on odd
  // rows.
  std::vector<std::string> Columns() override { return {"id", "blob", "maybe"}; }
  Result<bool> Next(std::span<Value> dest) override {
    const int i = next_++;
    if (s_.during_fetch) s_.during_fetch(i);
    // The failure is checked before the end, so a fail_row below rows cuts the iteration at that
    // row.
    if (i == s_.fail_row) return s_.fail_at;
    if (i >= s_.rows) return false;
    // One reused buffer, like a driver decoding into its reply buffer, and
    // handed as a view, as such a driver may.
    buffer_ = "bytes-" + std::to_string(i);
    dest[0].SetInt64(i);
    // The view points into buffer_, which the next fetch overwrites, so only a copy keeps row i's
    // bytes.
    dest[1].SetBytesView(buffer_);
    // Odd rows hold NULL in the third column and even rows the text "even"; of three rows only row
    // 1 is NULL there.
    if (i % 2)
      dest[2].SetNull();
    else
      dest[2].SetText("even");
    return true;
  }
  Error Close() override {
    ++log_.rows_closes;
    return {};
  }
  // Only column 0 reports INTEGER and an int64 scan type; blob and maybe both report VARBINARY and
  // bytes.
  std::string ColumnTypeDatabaseTypeName(int i) override { return i == 0 ? "INTEGER" : "VARBINARY"; }
  Value::Kind ColumnTypeScanType(int i) override {
    return i == 0 ? Value::Kind::kInt64 : Value::Kind::kBytes;
  }
  // Only the blob column reports a length, 16, with the second member true; the others give 0 and
  // false.
  std::pair<int64_t, bool> ColumnTypeLength(int i) override { return {i == 1 ? 16 : 0, i == 1}; }
  // Only the third column, maybe, is nullable, and the second member is true for every column.
  std::pair<bool, bool> ColumnTypeNullable(int i) override { return {i == 2, true}; }
  PrecisionScale ColumnTypePrecisionScale(int) override { return {}; }

 private:
  Log& log_;
  const Script& s_;
  // Index of the next row to fetch; it advances on every call, failing or past the end.
  int next_ = 0;
  std::string buffer_;
};

class FakeConn;

class FakeStmt final : public drv::Statement {
 public:
  FakeStmt(Log& log, const Script& s, FakeConn& c) : log_(log), s_(s), c_(c) {}
  int NumInput() override { return -1; }
  Result<std::unique_ptr<drv::RowSource>> Query(std::span<const Value>) override;
  Result<std::unique_ptr<drv::ExecResult>> Exec(std::span<const Value>) override {
    return Error::New("not used");
  }
  Error Close() override {
    ++log_.stmt_closes;
    return {};
  }

 private:
  Log& log_;
  const Script& s_;
  // The connection that prepared this statement, whose valid flag Query may clear.
  FakeConn& c_;
};

class FakeConn final : public drv::Conn {
 public:
  FakeConn(Log& log, const Script& s) : log_(log), s_(s) {}
  Result<std::unique_ptr<drv::Statement>> Prepare(std::string_view query) override {
    // The query text "BAD" fails preparation, which the failure test uses to see the connection
    // returned to the pool.
    if (query == "BAD") return Error::New("syntax error");
    if (s_.during_prepare) s_.during_prepare();
    return std::unique_ptr<drv::Statement>(std::make_unique<FakeStmt>(log_, s_, *this));
  }
  Error Close() override {
    ++log_.closes;
    return {};
  }
  Result<std::unique_ptr<drv::Transaction>> Begin() override { return Error::New("not used"); }
  Result<std::unique_ptr<drv::Transaction>> BeginTx(const Context&, drv::TxOptions) override {
    return Error::New("not used");
  }
  // Counts the interrupt and wakes any fetch parked in BlockUntilInterrupted; the flag is set
  // under the mutex so the waiter cannot miss it.
  void Interrupt() override {
    ++log_.interrupts;
    std::lock_guard lock(mu);
    interrupted = true;
    cv.notify_all();
  }
  bool IsValid() override { return valid; }

  // A fetch that blocks until Interrupt, like a read from a stalled server.
  Error BlockUntilInterrupted() {
    // The predicate wait returns at once if Interrupt already ran, then reports the dropped
    // connection as a driver would.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return interrupted; });
    return Error::New("connection reset");
  }

  // Public so FakeStmt::Query and the tests can reach them; valid is what IsValid reports.
  bool valid = true;
  std::mutex mu;
  std::condition_variable cv;
  bool interrupted = false;

 private:
  Log& log_;
  const Script& s_;
};

Result<std::unique_ptr<drv::RowSource>> FakeStmt::Query(std::span<const Value>) {
  // The connection turns invalid at query time, before any row is read, so giving back its cursor
  // must close it.
  if (s_.invalid_after_query) c_.valid = false;
  return std::unique_ptr<drv::RowSource>(std::make_unique<FakeRows>(log_, s_));
}

class FakeDriver final : public drv::Driver {
 public:
  // The dsn "unreachable" fails before counting an open, so opens counts only connections really
  // made.
  Result<std::unique_ptr<drv::Conn>> Open(const Context&, std::string_view dsn) override {
    if (dsn == "unreachable") return Error::New("dial tcp: connection refused");
    ++log.opens;
    auto c = std::make_unique<FakeConn>(log, script);
    // A raw pointer to the newest connection, whose ownership passes to the caller with the
    // returned unique_ptr; the stall test blocks on it.
    last = c.get();
    return std::unique_ptr<drv::Conn>(std::move(c));
  }
  Log log;
  Script script;
  // Null until the first successful Open.
  FakeConn* last = nullptr;
};

// Each test registers its own driver under a fresh name.
std::shared_ptr<FakeDriver> Registered(std::string_view name) {
  auto d = std::make_shared<FakeDriver>();
  // Register returns an empty Error on success, so a name already taken by another test fails
  // here.
  EXPECT_FALSE(Register(name, d));
  return d;
}

std::unique_ptr<DB> OpenDb(std::string_view name, std::string dsn = "fake") {
  auto db = Open(name, std::move(dsn));
  EXPECT_TRUE(db.ok()) << db.error().message();
  return std::move(*db);
}

TEST(RegistryTest, OpenFindsDriversByNameWithoutConnecting) {
  auto d = Registered("registry");
  auto db = OpenDb("registry");
  // Open only looks the driver up; no connection is made until a statement or ping needs one.
  EXPECT_EQ(d->log.opens, 0);

  auto unknown = Open("no-such-driver", "x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "sql: unknown driver \"no-such-driver\" (is its RegisterDriver called at start?)");

  EXPECT_EQ(Register("registry", std::make_shared<FakeDriver>()).message(),
            "sql: Register called twice for driver registry");
  // A null driver and an empty name are both refused.
  EXPECT_TRUE(Register("nil-driver", nullptr));
  EXPECT_TRUE(Register("", std::make_shared<FakeDriver>()));
}

TEST(PoolTest, OpensOnDemandAndKeepsAtMostTwoIdle) {
  auto d = Registered("pool");
  auto db = OpenDb("pool");
  const Context ctx = Context::Background();

  std::vector<std::unique_ptr<Cursor>> cursors;
  for (int i = 0; i < 3; ++i) {
    // Each cursor stays open and holds its connection, so every query needs a new one.
    auto rows = db->QueryContext(ctx, "SELECT");
    ASSERT_TRUE(rows.ok());
    cursors.push_back(std::move(*rows));
  }
  EXPECT_EQ(d->log.opens, 3);  // no upper limit: one per running statement
  EXPECT_EQ(db->Stats().in_use, 3);

  for (auto& c : cursors) EXPECT_FALSE(c->Close());
  EXPECT_EQ(db->Stats().idle, 2);
  EXPECT_EQ(db->Stats().open, 2);
  EXPECT_EQ(d->log.closes, 1);  // the third one given back found two idle

  // An idle connection is reused before a new one is opened.
  auto again = db->QueryContext(ctx, "SELECT");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(d->log.opens, 3);
  EXPECT_EQ(db->Stats().in_use, 1);
  EXPECT_FALSE((*again)->Close());
  EXPECT_FALSE((*again)->Close());  // idempotent: given back once
  EXPECT_EQ(db->Stats().idle, 2);

  // The ping borrows an idle connection rather than opening a fourth.
  EXPECT_FALSE(db->PingContext(ctx));
  EXPECT_EQ(d->log.opens, 3);
}

TEST(PoolTest, FailuresGiveTheConnectionBackOrReportTheDriversError) {
  auto d = Registered("pool-failures");
  auto db = OpenDb("pool-failures");
  const Context ctx = Context::Background();

  auto bad = db->QueryContext(ctx, "BAD");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "syntax error");
  // After the failed prepare the one connection opened is idle again and nothing is in use.
  EXPECT_EQ(db->Stats().idle, 1);
  EXPECT_EQ(db->Stats().in_use, 0);

  // A connection the driver calls unusable is closed, not pooled.
  d->script.invalid_after_query = true;
  auto rows = db->QueryContext(ctx, "SELECT");
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE((*rows)->Close());
  // The connection flagged invalid at query time is closed when its cursor closes, so nothing
  // stays open and closes reaches 1.
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_EQ(d->log.closes, 1);

  // Open succeeds for an unreachable dsn because it does not connect; the driver's error appears
  // only with the ping.
  auto unreachable = OpenDb("pool-failures", "unreachable");
  EXPECT_EQ(unreachable->PingContext(ctx).message(), "dial tcp: connection refused");
  EXPECT_EQ(unreachable->Stats().open, 0);
}

TEST(CursorTest, RowIsTheCurrentRowInPlace) {
  auto d = Registered("row");
  auto db = OpenDb("row");
  auto rows = db->QueryContext(Context::Background(), "SELECT");
  ASSERT_TRUE(rows.ok());
  Cursor& r = **rows;
  EXPECT_TRUE(r.Row().empty());  // before the first Next

  std::vector<Value> holders(3);
  int n = 0;
  // Row is a view of the current row; its values are compared with the copies Scan makes.
  while (r.Next()) {
    const std::span<const Value> row = r.Row();
    ASSERT_EQ(row.size(), 3u);
    ASSERT_FALSE(r.Scan(holders));
    for (size_t i = 0; i < row.size(); ++i) EXPECT_EQ(row[i], holders[i]) << n << " " << i;
    // text() of the bytes column reads the current fetch's buffer, "bytes-" and the row index.
    EXPECT_EQ(row[1].text(), "bytes-" + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(r.Row().empty());  // after the end
}

TEST(ValueTest, ViewsAreReadInPlaceAndEveryCopyOwnsItsText) {
  std::string buffer = "driver bytes";
  Value view;
  view.SetTextView(buffer);
  EXPECT_EQ(view.text().data(), buffer.data());  // not copied

  Value constructed = view;
  Value assigned = Value::Int64(1);
  assigned = view;
  Value copied;
  copied.CopyFrom(view);
  Value moved = std::move(view);  // a view is copied, not stolen
  // Each copy, the moved-to value included, points at storage of its own, so overwriting the
  // buffer leaves all four reading "driver bytes".
  for (Value* v : {&constructed, &assigned, &copied, &moved}) EXPECT_NE(v->text().data(), buffer.data());
  buffer.assign("overwritten!");
  for (const Value& v : {constructed, assigned, copied, moved}) EXPECT_EQ(v, Value::Text("driver bytes"));

  // Owned texts move with their storage, long and short alike; a value
  // copied onto itself keeps its text.
  for (const std::string& text : {std::string(100, 'x'), std::string("short")}) {
    Value owned = Value::Bytes(text);
    Value target = std::move(owned);
    EXPECT_EQ(target, Value::Bytes(text));
    // Self-copy and the vector's reallocation are each checked for a 100-byte and a 5-byte text.
    target.CopyFrom(target);
    EXPECT_EQ(target, Value::Bytes(text));
    std::vector<Value> grown(1, target);
    grown.resize(100);  // moves the elements
    EXPECT_EQ(grown[0], Value::Bytes(text));
  }
}

TEST(CursorTest, ScanCopiesValuesOutOfTheDriversBuffers) {
  auto d = Registered("cursor");
  auto db = OpenDb("cursor");
  auto rows = db->QueryContext(Context::Background(), "SELECT");
  ASSERT_TRUE(rows.ok());
  Cursor& r = **rows;

  std::vector<Value> holders(3);
  // Scan before any Next returns an error, while Columns and ColumnTypes already work before the
  // first row.
  EXPECT_EQ(r.Scan(holders).message(), "sql: Scan called without calling Next");
  auto cols = r.Columns();
  ASSERT_TRUE(cols.ok());
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "blob", "maybe"}));
  auto types = r.ColumnTypes();
  ASSERT_TRUE(types.ok());
  EXPECT_EQ((*types)[1].database_type_name, "VARBINARY");
  EXPECT_EQ((*types)[1].length, 16);
  EXPECT_TRUE((*types)[2].nullable);

  std::vector<std::vector<Value>> seen;
  while (r.Next()) {
    ASSERT_FALSE(r.Scan(holders));
    // holders is copied into seen; the checks after the loop show these copies survive the driver
    // reusing its buffer.
    seen.push_back(holders);
    std::vector<Value> two(2);
    // A destination count other than the column count is rejected on every row without ending the
    // iteration.
    EXPECT_EQ(r.Scan(two).message(), "sql: expected 3 destination arguments in Scan, not 2");
  }
  EXPECT_FALSE(r.Err());  // a clean end is no error
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0][1], Value::Bytes("bytes-0"));  // not overwritten by later fetches
  // Row 1, the odd one, holds NULL in its third column.
  EXPECT_EQ(seen[1][2], Value::Null());
  EXPECT_EQ(seen[2][0], Value::Int64(2));

  // The end of the rows closed the cursor and gave its connection back.
  EXPECT_EQ(db->Stats().idle, 1);
  EXPECT_EQ(d->log.rows_closes, 1);
  EXPECT_EQ(d->log.stmt_closes, 1);
  // After the end Columns fails and Next stays false, because the cursor is closed.
  EXPECT_FALSE(r.Columns().ok());
  EXPECT_FALSE(r.Next());
}

TEST(CursorTest, TypeCodesAndValuesAsStoredOnlyFromDriversThatOfferThem) {
  auto d = Registered("optional");
  auto db = OpenDb("optional");
  auto rows = db->QueryContext(Context::Background(), "SELECT");
  ASSERT_TRUE(rows.ok());
  auto types = (*rows)->ColumnTypes();
  ASSERT_TRUE(types.ok());
  // The fake gives no SQL type codes, so has_sql_type is false and sql_type stays 0.
  EXPECT_FALSE((*types)[0].has_sql_type);
  EXPECT_EQ((*types)[0].sql_type, 0);
  // SetExactValues needs driver support; after Close the closed state is reported instead.
  EXPECT_EQ((*rows)->SetExactValues().message(), "sql: the driver cannot deliver values as stored");
  ASSERT_FALSE((*rows)->Close());
  EXPECT_EQ((*rows)->SetExactValues().message(), "sql: Rows are closed");
}

TEST(CursorTest, DriverErrorEndsTheIteration) {
  auto d = Registered("cursor-error");
  d->script.fail_row = 1;
  d->script.fail_at = Error::New("unexpected EOF");
  auto db = OpenDb("cursor-error");
  auto rows = db->QueryContext(Context::Background(), "SELECT");
  ASSERT_TRUE(rows.ok());
  int n = 0;
  while ((*rows)->Next()) ++n;
  // Row 0 is delivered and the fetch of row 1 fails, so Next stops after one row and Err returns
  // that exact error.
  EXPECT_EQ(n, 1);
  EXPECT_EQ((*rows)->Err(), d->script.fail_at);
}

TEST(ContextTest, CheckedBeforeTheConnectionAndAfterPrepare) {
  auto d = Registered("ctx-checks");
  auto db = OpenDb("ctx-checks");

  auto [ended, cancel] = Context::WithCancel(Context::Background());
  // A context cancelled before the query fails it without opening a connection, and the ping fails
  // the same way.
  cancel();
  auto before = db->QueryContext(ended, "SELECT");
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().Is(kCanceled));
  EXPECT_EQ(d->log.opens, 0);
  EXPECT_TRUE(db->PingContext(ended).Is(kCanceled));

  auto [live, cancelLive] = Context::WithCancel(Context::Background());
  // The cancel fires inside Prepare; the checks below show the statement closed and the connection
  // kept.
  d->script.during_prepare = cancelLive;
  auto after_prepare = db->QueryContext(live, "SELECT");
  ASSERT_FALSE(after_prepare.ok());
  EXPECT_TRUE(after_prepare.error().Is(kCanceled));
  EXPECT_EQ(d->log.stmt_closes, 1);
  EXPECT_EQ(db->Stats().idle, 1);  // the statement never ran: the connection is fine
}

TEST(ContextTest, EndDuringAFetchClosesTheCursorOnceTheFetchHasFinished) {
  auto d = Registered("ctx-fetch");
  auto db = OpenDb("ctx-fetch");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels while fetching row 1, after row 0 was delivered.
  d->script.during_fetch = [&, cancel = cancel](int i) {
    if (i == 1) cancel();
  };
  auto rows = db->QueryContext(ctx, "SELECT");
  ASSERT_TRUE(rows.ok());
  int n = 0;
  while ((*rows)->Next()) ++n;
  EXPECT_EQ(n, 1);  // the row fetched while the context ended is not delivered
  EXPECT_TRUE((*rows)->Err().Is(kCanceled));
  // The cancelled cursor is closed, so its connection is no longer in use.
  EXPECT_EQ(db->Stats().in_use, 0);
}

TEST(ContextTest, EndInterruptsAFetchStalledOnTheServer) {
  auto d = Registered("ctx-stall");
  auto db = OpenDb("ctx-stall");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  std::mutex mu;
  std::condition_variable cv;
  bool fetching = false;
  // At row 1 the fetch signals the canceller and then blocks until the layer interrupts the
  // connection, like a server that stopped answering.
  d->script.during_fetch = [&](int i) {
    if (i != 1) return;
    {
      std::lock_guard lock(mu);
      fetching = true;
    }
    cv.notify_all();
    d->last->BlockUntilInterrupted().IgnoreError();  // the interruption is what the test waits for
  };
  // The canceller waits until the fetch is stuck before cancelling, so the cancel always lands
  // mid-fetch.
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return fetching; });
    cancel();
  });

  auto rows = db->QueryContext(ctx, "SELECT");
  ASSERT_TRUE(rows.ok());
  int n = 0;
  while ((*rows)->Next()) ++n;
  canceller.join();
  EXPECT_EQ(n, 1);
  EXPECT_TRUE((*rows)->Err().Is(kCanceled));
  // The cancel reached the stalled driver only through exactly one Interrupt call.
  EXPECT_EQ(d->log.interrupts, 1);
  // An interrupted connection is closed, never pooled.
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_EQ(d->log.closes, 1);
}

TEST(CloseTest, ClosesIdleConnectionsNowAndBusyOnesWhenGivenBack) {
  auto d = Registered("close");
  auto db = OpenDb("close");
  const Context ctx = Context::Background();
  auto busy = db->QueryContext(ctx, "SELECT");
  auto idle = db->QueryContext(ctx, "SELECT");
  ASSERT_TRUE(busy.ok() && idle.ok());
  // One cursor is closed to leave an idle connection; the other stays busy.
  EXPECT_FALSE((*idle)->Close());

  // Closing the database closes the idle connection at once; a second Close is accepted and closes
  // nothing more.
  EXPECT_FALSE(db->Close());
  EXPECT_EQ(d->log.closes, 1);
  EXPECT_FALSE(db->Close());

  // The busy cursor still reads; its connection is closed when given back.
  EXPECT_TRUE((*busy)->Next());
  EXPECT_FALSE((*busy)->Close());
  EXPECT_EQ(d->log.closes, 2);
  EXPECT_EQ(db->Stats().open, 0);

  // Once closed, the database refuses new statements.
  auto late = db->QueryContext(ctx, "SELECT");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "sql: database is closed");
}

TEST(ConcurrencyTest, ManyTasksShareOneHandle) {
  auto d = Registered("concurrent");
  // Eight threads each run five queries of 50 rows, so 2000 successful Scans are expected.
  d->script.rows = 50;
  auto db = OpenDb("concurrent");
  std::atomic<int> total{0};
  std::vector<std::thread> tasks;
  tasks.reserve(8);
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&] {
      for (int q = 0; q < 5; ++q) {
        auto rows = db->QueryContext(Context::Background(), "SELECT");
        // A failed query leaves this thread's share uncounted, which makes the total fall short.
        if (!rows.ok()) return;
        // Each thread keeps its own holders, so no two Scans share destinations.
        std::vector<Value> holders(3);
        while ((*rows)->Next())
          if (!(*rows)->Scan(holders)) ++total;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(total, 8 * 5 * 50);
  EXPECT_EQ(db->Stats().in_use, 0);
  // Idle stays capped at two whatever the contention, and every connection opened is either closed
  // or still counted as open.
  EXPECT_LE(db->Stats().idle, 2);
  EXPECT_EQ(d->log.opens - d->log.closes, db->Stats().open);
}

}  // namespace
}  // namespace lorvane::sqldb
