// conn: the driver connection the SQL access layer drives, wrapping one
// logged-in quorvex Connection. Private to the driver (made by
// Connector::open), and to its tests.
//
// Thread-safety: one task at a time, except Interrupt, which another thread
// may call.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quorvex/connection.h"
#include "sqldb/driver.h"

namespace quorvex::driver {

namespace sqldrv = lorvane::sqldb::driver;

// Owns its Connection; disconnects it when closed or destroyed.
class conn final : public sqldrv::Conn {  // NOLINT(readability-identifier-naming): the design's name
 public:
  conn(std::unique_ptr<Connection> c, std::string server) : c_(std::move(c)), server_(std::move(server)) {}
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
  // The address it was opened with.
  std::string Server() const override { return server_; }

  Connection& connection() { return *c_; }
  // Records the outcome of an exchange; see IsValid.
  void NoteError(const lorvane::Error& err);

 private:
  std::unique_ptr<Connection> c_;
  const std::string server_;
  std::atomic<bool> broken_{false};  // Interrupt may set it from another thread
};

}  // namespace quorvex::driver
