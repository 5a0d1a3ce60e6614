// The private side of a Connection: its stream, the running numbers of its
// requests, what the server told at login, the settings sent with queries,
// and the exchange primitives the layers above build on (result sets,
// statements, transactions, object and global calls). The library's own
// files, its tests and fuzz targets include this header; users of quorvex
// see Connection's operations only.
//
//   Connection conn = ConnectionOver(std::make_unique<MyStream>(...));   // tests
//   ConnectionImpl& wire = ConnectionImpl::Of(conn);
//   Message req = NewMessage(codes::kFetchData), reply;
//   if (lorvane::Error err = wire.Exchange(req, reply)) ...
//
// Thread-safety: as Connection's; one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "connection/byte_stream.h"
#include "connection/codes.h"
#include "connection/counters.h"
#include "quorvex/connection.h"
#include "quorvex/result_set.h"
#include "quorvex/value.h"

namespace quorvex {

class Message;

class ConnectionImpl {
 public:
  explicit ConnectionImpl(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

  // A Connection over `stream` (null: a closed one), not yet handshaken:
  // as a value (ConnectionOver) or owned.
  static Connection MakeConnection(std::unique_ptr<ByteStream> stream) {
    return Connection(std::make_unique<ConnectionImpl>(std::move(stream)));
  }
  static std::unique_ptr<Connection> NewConnection(std::unique_ptr<ByteStream> stream) {
    return std::unique_ptr<Connection>(new Connection(std::make_unique<ConnectionImpl>(std::move(stream))));
  }
  static ConnectionImpl& Of(Connection& c) { return *c.impl_; }
  // The Rows face of a result set of `c` (Stmt::Query); `rs` may be null.
  static Rows MakeRows(Connection* c, std::unique_ptr<ResultSet> rs) { return Rows(c, std::move(rs)); }

  // The next message count (0 for the handshake); every request takes one.
  uint32_t count() { return counters_.count(); }
  // A fresh statement id ("DQ", "JS", and once per DirectUpdate call).
  uint32_t statementId() { return counters_.statementId(); }
  // Stamps `req` with count() and writes it whole.
  lorvane::Error Send(Message& req);
  // Reads one reply message.
  lorvane::Error Receive(Message& reply);
  // Send, then Receive.
  lorvane::Error Exchange(Message& req, Message& reply);
  // "OE": the server's message text for an SQLCODE.
  lorvane::Result<std::string> getErrorInfo(int16_t sql_code);
  // The SQLError of a reply status: getErrorInfo's text with the code (or
  // the lookup's own failure).
  lorvane::Error StatusError(int16_t sql_code);
  // "JS": a long value's whole content, as bytes or as text.
  lorvane::Result<Value> FetchStream(std::string_view handle, bool as_bytes);
  // The same, into a reused Value (text kind); no allocation when it fits.
  lorvane::Error FetchStreamInto(std::string_view handle, Value& out);
  // One object or global exchange: `code` then 0xC2, statement id 0, the
  // items in order; the first reply item goes to `dest` when given.
  lorvane::Error ObjectCall(uint8_t code, std::span<const HostValue> items, const ItemDestination* dest);

  // The two steps of logging in over a fresh stream (Connect, ConnectOver).
  lorvane::Error handshake();
  lorvane::Error connect(std::string_view ns, std::string_view user, std::string_view password);

  // Transactions: Begin marks one open and returns its serial number, which
  // the Tx keeps; InTransaction(serial) tells whether that one is still
  // the open one. End sends "TC" or "TR" and closes whatever is open.
  uint64_t BeginTransaction() {
    in_transaction_ = true;
    return ++transaction_serial_;
  }
  bool InTransaction() const { return in_transaction_; }
  bool InTransaction(uint64_t serial) const { return in_transaction_ && transaction_serial_ == serial; }
  lorvane::Error EndTransaction(MessageCode code);

 private:
  friend class Connection;

  std::unique_ptr<ByteStream> stream_;
  MessageCounters counters_;
  bool unicode_ = false;
  std::string locale_;
  uint16_t version_ = 0;
  std::string info_;
  uint64_t feature_options_ = 0;
  int64_t max_rows_per_fetch_ = 0;
  int64_t query_timeout_ = 0;
  bool in_transaction_ = false;
  uint64_t transaction_serial_ = 0;  // of the last transaction begun
  std::string object_reply_;         // body of the last object/global reply (Bytes destinations share it)
};

// A connection over an already-open stream, not yet handshaken (tests and
// fuzz targets script its replies).
inline Connection ConnectionOver(std::unique_ptr<ByteStream> stream) {
  return ConnectionImpl::MakeConnection(std::move(stream));
}

// Handshake and login over a stream the caller opened.
lorvane::Result<std::unique_ptr<Connection>> ConnectOver(std::unique_ptr<ByteStream> stream,
                                                         std::string_view ns, std::string_view user,
                                                         std::string_view password);

}  // namespace quorvex
