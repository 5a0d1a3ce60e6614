// The SQL access layer: named drivers, a pooled database handle and row
// cursors, independent of any particular database.
//
//   sqldb::Register("iris", driver);                    // once, at start
//   auto db = sqldb::Open("iris", dsn);                  // no connection yet
//   auto rows = (*db)->QueryContext(ctx, "SELECT * FROM T");
//   if (!rows.ok()) return rows.error();                 // connect, prepare, run
//   std::vector<sqldb::Value> holders((*rows)->Columns()->size());
//   while ((*rows)->Next()) {
//     if (Error e = (*rows)->Scan(holders)) ...;   // or read (*rows)->Row()
//   }
//   if (Error e = (*rows)->Err()) ...;                    // none after a clean end
//   // destroying the cursor (or its Close) gives the connection back
//
// Pool: a connection is opened through the driver whenever a statement
// needs one and none is idle, with no upper limit. One given back stays
// open while fewer than kMaxIdle are idle, otherwise it is closed; so is
// one the driver reports unusable.
//
// Context: looked at before a connection is taken, after the statement is
// prepared and before it is run. Connecting ends with it (the driver's
// Open takes it); so do running the statement and every fetch until the
// cursor is closed: at its end the driver is told to give up the exchange
// in progress (driver::Conn::Interrupt), and the query fails, or Next
// returns false, with the context's error naming the phase and the server
// ("running the query on db1:1972: context deadline exceeded", "reading
// rows from db1:1972: context canceled").
//
// Thread-safety: a DB is shared by any number of tasks. A Cursor
// belongs to the one task that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "sqldb/driver.h"
#include "sqldb/value.h"

namespace lorvane::sqldb {

// Makes a driver available under `name`. Fails for an empty name, a null
// driver or a name already taken.
[[nodiscard]] Error Register(std::string_view name, std::shared_ptr<driver::Driver> drv);

class DB;
class Cursor;
class ContextWatch;

// A handle for the driver `driver_name` and the connection string `dsn`.
// Makes no connection and does not look at `dsn`; fails only when no
// driver is registered under the name.
Result<std::unique_ptr<DB>> Open(std::string_view driver_name, std::string dsn);

struct PoolStats {
  int open = 0;    // connections open, idle or in use
  int idle = 0;    // connections waiting in the pool
  int in_use = 0;  // connections lent out
};

// A description of one result column.
struct ColumnType {
  std::string name;
  std::string database_type_name;
  Value::Kind scan_kind = Value::Kind::kText;
  int64_t length = 0;
  bool has_length = false;
  bool nullable = false;
  bool has_nullable = false;
  int64_t precision = 0;
  int64_t scale = 0;
  bool has_precision_scale = false;
  int32_t sql_type = 0;  // ODBC's code (see driver::RowSource::ColumnTypeSQLType)
  bool has_sql_type = false;
};

class DB {
 public:
  static constexpr size_t kMaxIdle = 2;

  DB(std::shared_ptr<driver::Driver> drv, std::string dsn);
  // Closes what is still open, like Close. Every cursor must be closed first.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Takes a connection (opening one when none is idle) and gives it back.
  [[nodiscard]] Error PingContext(const Context& ctx);
  // Runs `query` with `args` and returns a cursor that holds its connection
  // until it is closed.
  Result<std::unique_ptr<Cursor>> QueryContext(const Context& ctx, std::string_view query,
                                               std::span<const Value> args = {});
  // Closes the idle connections now and every busy one when it is given
  // back. Later calls fail with "sql: database is closed". Idempotent.
  [[nodiscard]] Error Close();

  PoolStats Stats() const;

 private:
  friend class Cursor;
  Result<std::unique_ptr<driver::Conn>> Acquire(const Context& ctx);
  // `reusable` false: close it whatever the pool holds.
  void Release(std::unique_ptr<driver::Conn> c, bool reusable);

  const std::shared_ptr<driver::Driver> driver_;
  const std::string dsn_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<driver::Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// A cursor over a statement's rows. Holds its connection until Close.
class Cursor {
 public:
  ~Cursor();  // closes
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Column names; fails once the cursor is closed.
  Result<std::vector<std::string>> Columns() const;
  Result<std::vector<ColumnType>> ColumnTypes() const;
  // Asks the driver for values as stored (driver::RowSource::SetExactValues):
  // exact numerics as decimal text, binary values as byte sequences. Call
  // before the first Next. Fails when the driver has no such forms.
  [[nodiscard]] Error SetExactValues();
  // Advances to the next row: false at the end of the rows, on failure and
  // once the context has ended (see Err). The cursor closes itself then.
  bool Next();
  // Copies the current row into `dest`, one holder per column: null gives a
  // null holder, byte sequences and texts are copied out of the driver's
  // buffers.
  [[nodiscard]] Error Scan(std::span<Value> dest);
  // The current row without a copy, one value per column. Its texts and
  // byte sequences may be views of the driver's buffers: read it before
  // the next Next or Close, and Scan what must last longer. Empty without
  // a current row.
  std::span<const Value> Row() const {
    return has_row_ ? std::span<const Value>(current_) : std::span<const Value>();
  }
  // The error that ended the iteration; none after a clean end.
  Error Err() const { return err_; }
  // Gives the connection back. Idempotent.
  [[nodiscard]] Error Close();

 private:
  friend class DB;
  Cursor(DB* db, std::unique_ptr<driver::Conn> conn, std::unique_ptr<driver::Statement> stmt,
         std::unique_ptr<driver::RowSource> rows, const Context& ctx, std::unique_ptr<ContextWatch> watch);
  void CloseWith(Error cause);

  DB* db_;
  std::unique_ptr<driver::Conn> conn_;
  std::unique_ptr<driver::Statement> stmt_;
  std::unique_ptr<driver::RowSource> rows_;
  Context ctx_;
  std::vector<std::string> columns_;
  std::vector<Value> current_;
  bool has_row_ = false;
  bool closed_ = false;
  Error err_;
  Error close_err_;

  // Interrupts the connection when the context ends; set up before the
  // statement ran, stopped by Close.
  std::unique_ptr<ContextWatch> watch_;
};

}  // namespace lorvane::sqldb
