// The driver side of the SQL access layer: what a database driver
// implements so that sqldb::DB can pool its connections and run statements
// on them. A driver is registered once under a name (sqldb::Register) and
// then found by that name in sqldb::Open.
//
// Thread-safety: a Driver may be asked to Open connections from several
// threads at once. A Conn, and the statements, rows and transactions made
// from it, are used by one task at a time; the pool never lends one
// connection to two tasks. The one exception is Conn::Interrupt, which the
// layer may call from another thread while the connection's owner is
// blocked in a fetch.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "sqldb/value.h"

namespace lorvane::sqldb::driver {

// The result of a statement without rows.
class ExecResult {
 public:
  virtual ~ExecResult() = default;
  [[nodiscard]] virtual Result<int64_t> LastInsertId() = 0;
  [[nodiscard]] virtual Result<int64_t> RowsAffected() = 0;
};

// A row iterator over a statement's results.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Column names in statement order.
  virtual std::vector<std::string> Columns() = 0;
  // Fills `dest` (one Value per column) with the next row: true with a row,
  // false at the end of the data (not an error), or the error that ends the
  // iteration. Text and byte values may be copied into `dest` or set as
  // views of the driver's buffers (Value::SetTextView); the layer reads
  // them only until the next call of Next or Close.
  [[nodiscard]] virtual Result<bool> Next(std::span<Value> dest) = 0;
  [[nodiscard]] virtual Error Close() = 0;

  // Column descriptions.
  virtual std::string ColumnTypeDatabaseTypeName(int index) = 0;
  virtual Value::Kind ColumnTypeScanType(int index) = 0;
  // (length, known)
  virtual std::pair<int64_t, bool> ColumnTypeLength(int index) = 0;
  // (nullable, known)
  virtual std::pair<bool, bool> ColumnTypeNullable(int index) = 0;
  struct PrecisionScale {
    int64_t precision = 0;
    int64_t scale = 0;
    bool ok = false;
  };
  virtual PrecisionScale ColumnTypePrecisionScale(int index) = 0;
  // Optional. The column's SQL data type code as ODBC numbers them (12
  // VARCHAR, 2 NUMERIC, 93 TIMESTAMP...) and whether the driver knows it.
  virtual std::pair<int32_t, bool> ColumnTypeSQLType(int /*index*/) { return {0, false}; }

  // Optional. Asks for values as stored instead of their usual host forms:
  // exact numerics as decimal text (never through a double), binary values
  // as byte sequences. Called before the first Next. False when the driver
  // has no such forms.
  virtual bool SetExactValues() { return false; }
};

// A prepared statement bound to its connection.
class Statement {
 public:
  virtual ~Statement() = default;
  // The number of placeholders, or -1 when the driver declares none (the
  // layer then checks no argument count).
  virtual int NumInput() = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<RowSource>> Query(std::span<const Value> args) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<ExecResult>> Exec(std::span<const Value> args) = 0;
  [[nodiscard]] virtual Error Close() = 0;
};

class Transaction {
 public:
  virtual ~Transaction() = default;
  [[nodiscard]] virtual Error Commit() = 0;
  [[nodiscard]] virtual Error Rollback() = 0;
};

struct TxOptions {
  int isolation = 0;  // driver-defined level; 0 is the default
  bool read_only = false;
};

// One open database connection.
class Conn {
 public:
  virtual ~Conn() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<Statement>> Prepare(std::string_view query) = 0;
  // Releases the connection; the layer calls it once, when it discards it.
  [[nodiscard]] virtual Error Close() = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Transaction>> Begin() = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Transaction>> BeginTx(const Context& ctx, TxOptions opts) = 0;

  // Optional. Ends an exchange blocked on the network, from another thread,
  // so that a cancelled statement does not wait for a stalled server. The
  // connection is unusable afterwards. Never called concurrently with Close.
  virtual void Interrupt() {}
  // Optional. False once the connection is known to be unusable (broken
  // transport, interrupted); the pool then closes it instead of keeping it.
  virtual bool IsValid() { return true; }
  // Optional. The server's address ("host:port") for error texts; empty
  // when the driver does not say.
  virtual std::string Server() const { return {}; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a new connection from the handle's connection string. Called for
  // every connection the pool opens, on the task that needs it, with that
  // task's context: opening should give up when the context ends.
  [[nodiscard]] virtual Result<std::unique_ptr<Conn>> Open(const Context& ctx, std::string_view dsn) = 0;
};

}  // namespace lorvane::sqldb::driver
