#include "sqldb/sql.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <utility>

namespace lorvane::sqldb {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<driver::Driver>, std::less<>> drivers;
};

Registry& GlobalRegistry() {
  static Registry r;
  return r;
}

const Error& ErrDBClosed() {
  static const Error kClosed = Error::New("sql: database is closed");
  return kClosed;
}

const Error& ErrCursorClosed() {
  static const Error kClosed = Error::New("sql: Rows are closed");
  return kClosed;
}

// The context's end as the phase that it cut short, naming the server when
// the driver says which.
Error Ended(const Context& ctx, std::string_view phase, const driver::Conn& conn) {
  const std::string server = conn.Server();
  if (server.empty()) return Errorf("%s: %w", {phase, ctx.Err()});
  return Errorf("%s %s: %w", {phase, server, ctx.Err()});
}

}  // namespace

// A statement and then its fetches, blocked on a stalled server, would not
// see the context end on their own: the watcher thread interrupts the
// connection when it does.
class ContextWatch {
 public:
  ContextWatch(const Context& ctx, driver::Conn* conn) : conn_(conn) {
    on_cancel_ = ctx.OnCancel([done = done_] { *done = true; });
    auto [ended, stop] = Context::WithCancel(ctx);
    stop_ = std::move(stop);
    thread_ = std::thread([this, ended = ended] {
      ended.Wait().IgnoreError();  // either end of the context is a reason to look
      std::lock_guard lock(mu_);
      if (stopped_) return;
      *done_ = true;
      interrupted_ = true;
      conn_->Interrupt();
    });
  }
  ~ContextWatch() { Stop(); }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  // After it returns the connection is never interrupted; call it before
  // the connection closes. Idempotent.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    on_cancel_.reset();
    if (stop_) std::exchange(stop_, nullptr)();
    if (thread_.joinable()) thread_.join();
  }

  // The context has ended: at once on cancellation, at a deadline once the
  // watcher has seen it. A flag, so Next tests it instead of walking the
  // context chain twice per row.
  bool done() const { return *done_; }
  // The connection was interrupted and has lost its place in the protocol.
  bool interrupted() const { return interrupted_; }

 private:
  driver::Conn* const conn_;
  // Orders the watcher's Interrupt against Stop, so Interrupt never meets
  // a closing connection.
  std::mutex mu_;
  bool stopped_ = false;
  std::atomic<bool> interrupted_{false};
  // Shared: a cancellation callback may still be running while the watch
  // goes away.
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Context::Registration> on_cancel_;
  std::function<void()> stop_;
  std::thread thread_;
};

Error Register(std::string_view name, std::shared_ptr<driver::Driver> drv) {
  if (!drv) return Error::New("sql: Register driver is nil");
  if (name.empty()) return Error::New("sql: Register called with an empty driver name");
  Registry& r = GlobalRegistry();
  std::lock_guard lock(r.mu);
  if (r.drivers.find(name) != r.drivers.end())
    return Error::New("sql: Register called twice for driver " + std::string(name));
  r.drivers.emplace(std::string(name), std::move(drv));
  return {};
}

Result<std::unique_ptr<DB>> Open(std::string_view driver_name, std::string dsn) {
  std::shared_ptr<driver::Driver> drv;
  {
    Registry& r = GlobalRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.drivers.find(driver_name);
    if (it == r.drivers.end())
      return Errorf("sql: unknown driver %q (is its RegisterDriver called at start?)", {driver_name});
    drv = it->second;
  }
  return std::make_unique<DB>(std::move(drv), std::move(dsn));
}

// ---------------------------------------------------------------- DB

DB::DB(std::shared_ptr<driver::Driver> drv, std::string dsn)
    : driver_(std::move(drv)), dsn_(std::move(dsn)) {}

DB::~DB() { Close().IgnoreError(); }  // a destructor has nobody to tell

Result<std::unique_ptr<driver::Conn>> DB::Acquire(const Context& ctx) {
  if (Error e = ctx.Err()) return e;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrDBClosed();
    if (!idle_.empty()) {
      std::unique_ptr<driver::Conn> c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    ++open_;  // counted while it opens, so Stats never undercounts
  }
  // The driver's connect and login end with the context.
  Result<std::unique_ptr<driver::Conn>> c = driver_->Open(ctx, dsn_);
  if (!c.ok()) {
    std::lock_guard lock(mu_);
    --open_;
  }
  return c;
}

void DB::Release(std::unique_ptr<driver::Conn> c, bool reusable) {
  reusable = reusable && c->IsValid();
  {
    std::lock_guard lock(mu_);
    if (!closed_ && reusable && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(c));
      return;
    }
    --open_;
  }
  c->Close().IgnoreError();  // nobody is waiting for the outcome of discarding it
}

Error DB::PingContext(const Context& ctx) {
  Result<std::unique_ptr<driver::Conn>> c = Acquire(ctx);
  if (!c.ok()) return c.error();
  Release(std::move(*c), true);
  return {};
}

Result<std::unique_ptr<Cursor>> DB::QueryContext(const Context& ctx, std::string_view query,
                                                 std::span<const Value> args) {
  Result<std::unique_ptr<driver::Conn>> c = Acquire(ctx);
  if (!c.ok()) return c.error();
  std::unique_ptr<driver::Conn> cn = std::move(*c);

  Result<std::unique_ptr<driver::Statement>> st = cn->Prepare(query);
  if (!st.ok()) {
    Release(std::move(cn), true);
    return st.error();
  }
  std::unique_ptr<driver::Statement> stmt = std::move(*st);
  // The statement's own close failure would hide the error that ended it.
  auto fail = [&](Error e) -> Error {
    stmt->Close().IgnoreError();
    Release(std::move(cn), true);
    return e;
  };
  if (Error e = ctx.Err()) return fail(e);
  if (int want = stmt->NumInput(); want >= 0 && static_cast<size_t>(want) != args.size())
    return fail(Errorf("sql: expected %d arguments, got %d", {want, args.size()}));

  auto watch = std::make_unique<ContextWatch>(ctx, cn.get());
  Result<std::unique_ptr<driver::RowSource>> rs = stmt->Query(args);
  if (!rs.ok()) {
    watch->Stop();
    // An interrupted exchange fails with a transport error whose real
    // cause is the context.
    Error err = watch->done() ? Ended(ctx, "running the query on", *cn) : rs.error();
    stmt->Close().IgnoreError();  // err is what the caller hears
    Release(std::move(cn), !watch->interrupted());
    return err;
  }
  return std::unique_ptr<Cursor>(
      new Cursor(this, std::move(cn), std::move(stmt), std::move(*rs), ctx, std::move(watch)));
}

Error DB::Close() {
  std::vector<std::unique_ptr<driver::Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  Error err;
  for (auto& c : idle) err = Error::Join(err, c->Close());
  return err;
}

PoolStats DB::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = s.open - s.idle;
  return s;
}

// ---------------------------------------------------------------- Cursor

Cursor::Cursor(DB* db, std::unique_ptr<driver::Conn> conn, std::unique_ptr<driver::Statement> stmt,
               std::unique_ptr<driver::RowSource> rows, const Context& ctx, std::unique_ptr<ContextWatch> watch)
    : db_(db),
      conn_(std::move(conn)),
      stmt_(std::move(stmt)),
      rows_(std::move(rows)),
      ctx_(ctx),
      watch_(std::move(watch)) {
  columns_ = rows_->Columns();
  current_.resize(columns_.size());
}

Cursor::~Cursor() { Close().IgnoreError(); }  // a destructor has nobody to tell

Result<std::vector<std::string>> Cursor::Columns() const {
  if (closed_) return ErrCursorClosed();
  return columns_;
}

Result<std::vector<ColumnType>> Cursor::ColumnTypes() const {
  if (closed_) return ErrCursorClosed();
  std::vector<ColumnType> types(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    const int idx = static_cast<int>(i);
    ColumnType& t = types[i];
    t.name = columns_[i];
    t.database_type_name = rows_->ColumnTypeDatabaseTypeName(idx);
    t.scan_kind = rows_->ColumnTypeScanType(idx);
    std::tie(t.length, t.has_length) = rows_->ColumnTypeLength(idx);
    std::tie(t.nullable, t.has_nullable) = rows_->ColumnTypeNullable(idx);
    driver::RowSource::PrecisionScale ps = rows_->ColumnTypePrecisionScale(idx);
    t.precision = ps.precision;
    t.scale = ps.scale;
    t.has_precision_scale = ps.ok;
    std::tie(t.sql_type, t.has_sql_type) = rows_->ColumnTypeSQLType(idx);
  }
  return types;
}

Error Cursor::SetExactValues() {
  if (closed_) return ErrCursorClosed();
  if (!rows_->SetExactValues()) return Error::New("sql: the driver cannot deliver values as stored");
  return {};
}

bool Cursor::Next() {
  has_row_ = false;
  if (closed_) return false;
  if (watch_->done()) {
    CloseWith(Ended(ctx_, "reading rows from", *conn_));
    return false;
  }
  Result<bool> more = rows_->Next(current_);
  // The context's end wins over what the fetch reported: an interrupted
  // fetch fails with a transport error whose real cause is the context.
  if (watch_->done()) {
    CloseWith(Ended(ctx_, "reading rows from", *conn_));
    return false;
  }
  if (!more.ok()) {
    CloseWith(more.error());
    return false;
  }
  if (!*more) {
    CloseWith({});
    return false;
  }
  has_row_ = true;
  return true;
}

Error Cursor::Scan(std::span<Value> dest) {
  if (!has_row_) return closed_ ? ErrCursorClosed() : Error::New("sql: Scan called without calling Next");
  if (dest.size() != current_.size())
    return Errorf("sql: expected %d destination arguments in Scan, not %d", {current_.size(), dest.size()});
  for (size_t i = 0; i < dest.size(); ++i) dest[i].CopyFrom(current_[i]);
  return {};
}

void Cursor::CloseWith(Error cause) {
  err_ = std::move(cause);
  Close().IgnoreError();  // the cause is the cursor's error from now on
}

Error Cursor::Close() {
  if (closed_) return close_err_;
  closed_ = true;
  has_row_ = false;
  watch_->Stop();
  close_err_ = Error::Join(rows_->Close(), stmt_->Close());
  rows_.reset();
  stmt_.reset();
  // An interrupted connection has lost its place in the protocol.
  db_->Release(std::move(conn_), !watch_->interrupted());
  return close_err_;
}

}  // namespace lorvane::sqldb
