// Statements, update results and transactions of the native client.
//
//   quorvex::Stmt stmt = conn->Prepare("INSERT INTO T (A, B) VALUES (?, ?)");   // nothing sent
//   const quorvex::Value args[] = {Value::Int64(1), Value::Text("a"),
//                                  Value::Int64(2), Value::Text("b")};        // two batches
//   auto res = stmt.Exec(args);
//   if (!res.ok()) return res.error();           // transport error or SQLError
//   int64_t n = res->RowsAffected();             // summed over the batches
//
//   auto tx = conn->BeginTx(0, /*read_only=*/false);  // "START TRANSACTION"
//   ... conn->Exec(...) ...
//   if (lorvane::Error err = tx->Commit()) ...        // "TC"; only transport errors
//
// Statement hints: Connection::Exec looks at a comment after ";\n":
//   "INSERT INTO T (A) VALUES (?);\n-- ON CONFLICT UPDATE"      runs as INSERT OR UPDATE
//   "INSERT INTO T (A) VALUES (?);\n-- ON CONFLICT DO NOTHING"  an SQL error gives 0 rows, no error
//                                                              (transport errors still come back)
//
// Every object here refers to its Connection, which must outlive it, and
// like the connection belongs to one task at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "quorvex/result_set.h"
#include "quorvex/value.h"

namespace quorvex {

class Connection;
class ConnectionImpl;

// What an update reports. LastInsertId asks the server ("SELECT LAST_IDENTITY()").
class Result {
 public:
  Result() = default;

  // Rows affected, summed over every batch of the statement.
  int64_t RowsAffected() const { return affected_; }
  // The identity the connection's last insert generated; an error when it
  // generated none (or the query fails).
  lorvane::Result<int64_t> LastInsertId() const;

 private:
  friend class Connection;
  Result(Connection* cn, int64_t affected) : cn_(cn), affected_(affected) {}

  Connection* cn_ = nullptr;
  int64_t affected_ = 0;
};

// One statement text on a connection, made by Connection::Prepare.
// Creating and closing one sends nothing: no server-side statement exists
// for it.
class Stmt {
 public:
  // Runs the text through Connection::Query (queries, updates, "update;\nquery").
  lorvane::Result<Rows> Query(std::span<const Value> args) const;
  // Runs the text through Connection::Exec (hints and all).
  lorvane::Result<Result> Exec(std::span<const Value> args) const;
  // Marks the statement closed; it still runs if called. Never fails.
  lorvane::Error Close() {
    closed_ = true;
    return {};
  }
  // -1: no argument count is declared, so none is checked before a call.
  int NumInput() const { return -1; }

  const std::string& sql() const { return sql_; }
  bool closed() const { return closed_; }

 private:
  friend class Connection;
  Stmt(Connection* cn, std::string sql) : cn_(cn), sql_(std::move(sql)) {}

  Connection* cn_;
  std::string sql_;
  bool closed_ = false;
};

// Errors of Connection::BeginTx, joined (Error::Join) so a caller can test
// for either part with Is().
extern const lorvane::Error kCouldNotBeginTransaction;  // "could not begin transaction"
extern const lorvane::Error kMultipleTransactions;      // "multiple transactions"
extern const lorvane::Error kReadOnlyTransactions;      // "read-only transactions are not supported"

// An open transaction, handed out by Connection::BeginTx. Exactly one of
// Commit or Rollback may be called, once: a second call (or a call on a
// moved-from Tx, or after the transaction ended otherwise, by
// Connection::Commit or Rollback) is a programming error that aborts the
// process with "misuse of driver: extra Commit" / "misuse of driver: extra
// Rollback" on standard error, in every build type. Move-only, so no two
// objects own one transaction.
//
// A transaction neither committed nor rolled back is rolled back when its
// Tx is destroyed, and when another Tx is move-assigned over it: the
// assignment ends the open transaction first, so the connection can begin
// the next one. What that rollback reports is dropped. A Tx whose
// transaction already ended sends nothing when it goes. A Tx must not
// outlive its Connection.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&& o) noexcept : c_(std::exchange(o.c_, nullptr)), serial_(o.serial_) {}
  Tx& operator=(Tx&& o) noexcept {
    if (this != &o) {
      Abandon();
      c_ = std::exchange(o.c_, nullptr);
      serial_ = o.serial_;
    }
    return *this;
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() { Abandon(); }

  // "TC" / "TR". The transaction ends even when the exchange fails; the
  // server's answer is not examined, so only transport errors come back.
  lorvane::Error Commit();
  lorvane::Error Rollback();

 private:
  friend class Connection;
  Tx(ConnectionImpl* c, uint64_t serial) : c_(c), serial_(serial) {}

  // Whether this Tx still holds its connection's open transaction.
  bool IsOpen() const;
  // Rolls back the transaction if it is still open.
  void Abandon() noexcept;

  ConnectionImpl* c_ = nullptr;
  uint64_t serial_ = 0;  // which of the connection's transactions this one is
};

}  // namespace quorvex
