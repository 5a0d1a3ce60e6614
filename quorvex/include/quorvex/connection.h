// Connection: one open, logged-in connection to the database server over its
// native TCP protocol.
//
//   auto conn = quorvex::Connect("db1:1972", "USER", "_SYSTEM", "SYS");
//   if (!conn.ok()) return conn.error();      // resolver, TCP, handshake or login error
//   (*conn)->SetMaxRowsPerFetch(500);
//   auto rs = (*conn)->Query("SELECT * FROM T", {});
//   ... iterate (*rs)->Next() ...
//   (*conn)->Disconnect();
//
// The connection owns its socket: it is closed by Disconnect, by the
// destructor, and when Connect fails after the TCP connection was made.
// There are no client-side timeouts; reads and writes block until the peer
// or the operating system ends them.
//
// Thread-safety: none. A Connection and the result sets it hands out belong
// to one task at a time; exchanges on it must not interleave (a result set
// being read makes its own "FD"/"JS"/"OE" exchanges on the connection).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "quorvex/result_set.h"
#include "quorvex/value.h"

namespace quorvex {

class ByteStream;
class Message;

class Connection {
 public:
  // A connection over an already-open stream, not yet handshaken: use
  // Connect (or ConnectOver for a stream of your own) instead.
  explicit Connection(std::unique_ptr<ByteStream> stream);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Rows the server is asked to send per fetch; only values > 0 are taken.
  void SetMaxRowsPerFetch(int64_t rows) {
    if (rows > 0) maxRowsPerFetch_ = rows;
  }
  // Query timeout sent with every query (the server's unit); only values >= 0 are taken.
  void SetQueryTimeout(int64_t timeout) {
    if (timeout >= 0) queryTimeout_ = timeout;
  }
  int64_t maxRowsPerFetch() const { return maxRowsPerFetch_; }
  int64_t queryTimeout() const { return queryTimeout_; }

  bool IsOptionFastSelect() const { return (featureOptions_ & 1) != 0; }
  bool IsOptionFastInsert() const { return (featureOptions_ & 2) != 0; }

  // What the server told about itself during the handshake and login.
  uint16_t version() const { return version_; }
  bool unicode() const { return unicode_; }
  const std::string& locale() const { return locale_; }
  const std::string& info() const { return info_; }
  uint64_t featureOptions() const { return featureOptions_; }

  // Sends "DC" (no reply is read, a failed write is ignored) and closes the
  // socket. Any later exchange fails. Idempotent.
  void Disconnect();
  bool is_open() const { return stream_ != nullptr; }

  // Runs SQL text. "a;\nb" runs a as an update (with the arguments) and then
  // b (without). Update statements run through DirectUpdate and yield a
  // result set without rows; everything else through DirectQuery. The
  // result set refers to this connection and must not outlive it.
  lorvane::Result<std::unique_ptr<ResultSet>> Query(std::string_view sql, std::span<const Value> args);
  // One "DQ" exchange: the statement description and the first batch of rows.
  lorvane::Result<std::unique_ptr<ResultSet>> DirectQuery(std::string_view sql, std::span<const Value> args);
  // Runs a data-changing statement; returns the rows affected.
  lorvane::Result<int64_t> DirectUpdate(std::string_view sql, std::span<const Value> args);

  // --- Exchange primitives, for the layers built on this connection. ---

  // The next message count (0 for the handshake); every request takes one.
  uint32_t count() { return messageCount_++; }
  // A fresh statement id ("DQ", "JS", and once per DirectUpdate call).
  uint32_t statementId() { return statement_++; }
  // Stamps `req` with count() and writes it whole.
  lorvane::Error send(Message& req);
  // Reads one reply message.
  lorvane::Error receive(Message& reply);
  // send, then receive.
  lorvane::Error exchange(Message& req, Message& reply);
  // "OE": the server's message text for an SQLCODE.
  lorvane::Result<std::string> getErrorInfo(int16_t sqlCode);
  // getErrorInfo, turned into an SQLError (or the lookup's own failure).
  lorvane::Error sqlError(int16_t sqlCode);
  // "JS": a long value's whole content, as bytes or as text.
  lorvane::Result<Value> fetchStream(std::string_view handle, bool asBytes);
  // The same, into a reused Value (text kind); no allocation when it fits.
  lorvane::Error fetchStreamInto(std::string_view handle, Value& out);

  // Steps of Connect, public for ConnectOver and tests.
  lorvane::Error handshake();
  lorvane::Error connect(std::string_view ns, std::string_view user, std::string_view password);

 private:
  std::unique_ptr<ByteStream> stream_;
  uint32_t messageCount_ = 0;
  uint32_t statement_ = 0;
  bool unicode_ = false;
  std::string locale_;
  uint16_t version_ = 0;
  std::string info_;
  uint64_t featureOptions_ = 0;
  int64_t maxRowsPerFetch_ = 0;
  int64_t queryTimeout_ = 0;
};

// Resolves `address` ("host:port", "[v6]:port"), connects over TCP, then
// handshakes and logs in. A refused login's error text is the server's own
// text, unchanged. On any failure nothing stays open.
lorvane::Result<std::unique_ptr<Connection>> Connect(std::string_view address, std::string_view ns,
                                                     std::string_view user, std::string_view password);

// Handshake and login over a stream the caller opened (tests, tunnels).
lorvane::Result<std::unique_ptr<Connection>> ConnectOver(std::unique_ptr<ByteStream> stream,
                                                         std::string_view ns, std::string_view user,
                                                         std::string_view password);

}  // namespace quorvex
