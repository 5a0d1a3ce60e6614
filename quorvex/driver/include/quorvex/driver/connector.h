// Connector: the options of one connection string, ready to open a
// connection with them. Made by NewConnector for every connection the SQL
// access layer opens, and dropped after it.
//
//   auto c = quorvex::driver::NewConnector("iris://app:pw@db1:1972/USER");
//   if (!c.ok()) return c.error();        // URL or connection-info syntax
//   auto cn = c->open(ctx);                // connect, handshake, login
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quorvex/driver/scanner.h"
#include "sqldb/driver.h"

namespace quorvex::driver {

class Connector {
 public:
  explicit Connector(values opts) : opts_(std::move(opts)) {}

  const values& opts() const { return opts_; }

  // Connects with the options: host (an IPv6 literal is bracketed), port,
  // namespace, user, password; then max_rows (> 0) and query_timeout (>= 0)
  // when they read as integers. A connect failure is returned unchanged.
  // Connecting ends with the context (cancellation, deadline) and within
  // quorvex::kConnectTimeout for the TCP connect and the handshake.
  lorvane::Result<std::unique_ptr<lorvane::sqldb::driver::Conn>> open(const lorvane::Context& ctx) const;

  // The address Connect is given: host:port, or [host]:port when host holds
  // a colon.
  std::string address() const;

 private:
  values opts_;
};

// Options from an iris:// (or IRIS://) URL or from connection-info text:
// host "localhost" and port "1972" unless given, client_encoding checked
// (absent or UTF-8) and set to "UTF8".
lorvane::Result<Connector> NewConnector(std::string_view dsn);

}  // namespace quorvex::driver
