// The native client as a driver of the SQL access layer (sqldb), under the
// names "intersystems" and "iris".
//
//   quorvex::driver::RegisterDriver();                 // once, at start
//   auto db = lorvane::sqldb::Open("iris", "iris://_SYSTEM:SYS@db1:1972/USER");
//
// Registration is an explicit call rather than a static initialiser: a
// static library's object file that nothing references is dropped by the
// linker, and its initialiser with it.
//
// Thread-safety: the Driver holds nothing and may open connections from
// several threads at once. A conn (and its statements and rows) belongs to
// one task at a time, except Interrupt, which another thread may call.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "quorvex/connection.h"
#include "sqldb/driver.h"

namespace quorvex::driver {

namespace sqldrv = lorvane::sqldb::driver;

// Registers the one Driver under "intersystems" and then "iris". Safe to
// call more than once and from several threads; only the first call does it.
void RegisterDriver();

// NewConnector, then open with the context; the first error ends it.
lorvane::Result<std::unique_ptr<sqldrv::Conn>> Open(
    std::string_view dsn, const lorvane::Context& ctx = lorvane::Context::Background());

class Driver final : public sqldrv::Driver {
 public:
  lorvane::Result<std::unique_ptr<sqldrv::Conn>> Open(const lorvane::Context& ctx,
                                                      std::string_view dsn) override;
};

// The driver connection: owns a logged-in Connection.
class conn final : public sqldrv::Conn {
 public:
  explicit conn(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
  ~conn() override;

  // A statement bound to the connection and the text; nothing is sent.
  lorvane::Result<std::unique_ptr<sqldrv::Statement>> Prepare(std::string_view query) override;
  // Disconnects; always succeeds.
  lorvane::Error Close() override;
  lorvane::Result<std::unique_ptr<sqldrv::Transaction>> Begin() override;
  lorvane::Result<std::unique_ptr<sqldrv::Transaction>> BeginTx(const lorvane::Context& ctx,
                                                                sqldrv::TxOptions opts) override;
  // Shuts the socket so a blocked fetch ends; the connection is then unusable.
  void Interrupt() override;
  // False after Interrupt or after a failure that was not the database's
  // own SQL error (transport, protocol): the connection has lost its place
  // in the exchange and must not be reused.
  bool IsValid() override { return !broken_.load(); }

  Connection& connection() { return *c_; }
  // Records the outcome of an exchange; see IsValid.
  void noteError(const lorvane::Error& err);

 private:
  std::unique_ptr<Connection> c_;
  std::atomic<bool> broken_{false};  // Interrupt may set it from another thread
};

}  // namespace quorvex::driver
