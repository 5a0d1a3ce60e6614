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
// Opening is bounded: Connect taking a context gives up when the context
// is cancelled or its deadline passes, and the TCP connect and handshake
// together within kConnectTimeout. Once logged in, reads and writes block
// until the peer or the operating system ends them (or Interrupt).
//
// Thread-safety: none. A Connection and the result sets it hands out belong
// to one task at a time; exchanges on it must not interleave (a result set
// being read makes its own "FD"/"JS"/"OE" exchanges on the connection).
// The one exception is Interrupt, which another thread may call to end a
// blocked exchange.
//
// Statements, updates and transactions: see quorvex/statement.h. Globals and
// server code (each one exchange; only transport failures are reported, the
// server's own status is not examined):
//
//   conn->GlobalSet("^Demo", "value", 1, "a");           // ^Demo(1,"a")="value"
//   std::string v;  conn->GlobalGet("^Demo", v, 1, "a");
//   std::string sub;                                     // "" starts the walk
//   while (*conn->GlobalNext("^Demo", sub, 1)) use(sub); // (check ok() first)
//   int64_t sum = 0;  conn->ClassMethod("Test.Math", "Add", sum, 2, 3);
//
// Destinations are filled as ListItem::Get fills them; a Bytes destination
// shares the reply's bytes, which stay valid until the next object or
// global call on this connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "quorvex/list_item.h"
#include "quorvex/result_set.h"
#include "quorvex/statement.h"
#include "quorvex/value.h"

namespace quorvex {

// A typed destination for the first item of a reply: stores through
// ListItem::Get, dropping its error (an item that does not convert leaves
// the destination as the conversion left it).
class ItemDestination {
 public:
  template <class T>
  static ItemDestination Of(T& dest) {
    return ItemDestination(
        &dest, [](const ListItem& item, void* p) { item.Get(*static_cast<T*>(p)).IgnoreError(); });
  }
  void Store(const ListItem& item) const { store_(item, dest_); }

 private:
  using StoreFn = void (*)(const ListItem&, void*);
  ItemDestination(void* dest, StoreFn store) : dest_(dest), store_(store) {}
  void* dest_;
  StoreFn store_;
};

template <class... S>
concept HostValues = (std::is_convertible_v<const S&, HostValue> && ...);

class ConnectionImpl;

// Made by Connect. Its operations are all it offers: the wire exchange
// behind them is private to the library.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Rows the server is asked to send per fetch; only values > 0 are taken.
  void SetMaxRowsPerFetch(int64_t rows);
  // Query timeout sent with every query (the server's unit); only values >= 0 are taken.
  void SetQueryTimeout(int64_t timeout);
  int64_t maxRowsPerFetch() const;
  int64_t queryTimeout() const;

  bool IsOptionFastSelect() const { return (featureOptions() & 1) != 0; }
  bool IsOptionFastInsert() const { return (featureOptions() & 2) != 0; }

  // What the server told about itself during the handshake and login.
  uint16_t version() const;
  bool unicode() const;
  const std::string& locale() const;
  const std::string& info() const;
  uint64_t featureOptions() const;

  // Sends "DC" (no reply is read, a failed write is ignored) and closes the
  // socket. Any later exchange fails. Idempotent.
  void Disconnect();
  bool is_open() const;

  // Runs SQL text. "a;\nb" runs a as an update (with the arguments) and then
  // b (without). Update statements run through DirectUpdate and yield a
  // result set without rows; everything else through DirectQuery. The
  // result set refers to this connection and must not outlive it.
  lorvane::Result<std::unique_ptr<ResultSet>> Query(std::string_view sql, std::span<const Value> args);
  // One "DQ" exchange: the statement description and the first batch of rows.
  lorvane::Result<std::unique_ptr<ResultSet>> DirectQuery(std::string_view sql, std::span<const Value> args);
  // One batch per parameter set: the arguments taken n at a time, n being
  // the placeholders replaced (1 when the text has none but arguments are
  // given); arguments left over are not sent. "DU", then "PU" when the
  // server marked the statement prepared. Rows affected are summed. A
  // failed batch returns only its error: earlier batches are not undone.
  lorvane::Result<Result> DirectUpdate(std::string_view sql, std::span<const Value> args);
  // DirectUpdate with the statement hints of a "-- " comment after ";\n"
  // (see quorvex/statement.h).
  lorvane::Result<Result> Exec(std::string_view sql, std::span<const Value> args);
  // A statement object for `sql`; nothing is sent.
  Stmt Prepare(std::string_view sql) { return Stmt(this, std::string(sql)); }

  // Transactions. The isolation level is accepted and ignored; read-only
  // transactions are refused. One transaction at a time: the Tx handed out
  // ends it (see quorvex/statement.h).
  lorvane::Result<Tx> BeginTx(int isolation_level, bool read_only);
  // "TC" / "TR" on the connection itself; only transport errors are
  // returned. Either ends the open transaction, if any, so BeginTx may be
  // called again; the Tx that held it then must not be committed or
  // rolled back (it sends nothing when dropped).
  lorvane::Error Commit();
  lorvane::Error Rollback();
  bool InTransaction() const;

  // Ends a blocked read or write from another thread: shuts the socket
  // down, so the exchange in progress fails and every later one too. The
  // only method that may be called while another thread uses the
  // connection; it must not race with Disconnect or destruction. Does
  // nothing for streams that are not sockets.
  void Interrupt();

  // --- Globals (variadic subscripts of any HostValue kind). ---
  template <class T, class... S>
  requires HostValues<S...> lorvane::Error GlobalGet(std::string_view global, T& dest, const S&... subs) {
    const std::array<HostValue, sizeof...(S)> s{HostValue(subs)...};
    return GlobalGet(global, ItemDestination::Of(dest), std::span<const HostValue>(s));
  }
  lorvane::Error GlobalGet(std::string_view global, ItemDestination dest, std::span<const HostValue> subs);

  template <class... S>
  requires HostValues<S...> lorvane::Error GlobalSet(std::string_view global, const HostValue& value,
                                                     const S&... subs) {
    const std::array<HostValue, sizeof...(S)> s{HostValue(subs)...};
    return GlobalSet(global, value, std::span<const HostValue>(s));
  }
  lorvane::Error GlobalSet(std::string_view global, const HostValue& value, std::span<const HostValue> subs);

  template <class... S>
  requires HostValues<S...> lorvane::Error GlobalKill(std::string_view global, const S&... subs) {
    const std::array<HostValue, sizeof...(S)> s{HostValue(subs)...};
    return GlobalKill(global, std::span<const HostValue>(s));
  }
  lorvane::Error GlobalKill(std::string_view global, std::span<const HostValue> subs);

  // The subscript after (GlobalNext) or before (GlobalPrev) `current` among
  // the children of the node `subs`; "" starts and ends the walk. On
  // success `current` takes it and the result tells whether it is
  // non-empty; on failure `current` is unchanged.
  template <class... S>
  requires HostValues<S...> lorvane::Result<bool> GlobalNext(std::string_view global, std::string& current,
                                                             const S&... subs) {
    const std::array<HostValue, sizeof...(S)> s{HostValue(subs)...};
    return GlobalOrder(global, current, std::span<const HostValue>(s), kOrderNext);
  }
  template <class... S>
  requires HostValues<S...> lorvane::Result<bool> GlobalPrev(std::string_view global, std::string& current,
                                                             const S&... subs) {
    const std::array<HostValue, sizeof...(S)> s{HostValue(subs)...};
    return GlobalOrder(global, current, std::span<const HostValue>(s), kOrderPrev);
  }
  static constexpr int64_t kOrderNext = 3;
  static constexpr int64_t kOrderPrev = 7;
  lorvane::Result<bool> GlobalOrder(std::string_view global, std::string& current,
                                    std::span<const HostValue> subs, int64_t direction);

  // (has value, has descendants); (false, false) when the exchange fails.
  template <class... S>
  requires HostValues<S...> std::pair<bool, bool> GlobalIsDefined(std::string_view global, const S&... subs) {
    const std::array<HostValue, sizeof...(S)> s{HostValue(subs)...};
    return GlobalIsDefined(global, std::span<const HostValue>(s));
  }
  std::pair<bool, bool> GlobalIsDefined(std::string_view global, std::span<const HostValue> subs);

  // --- Server code (variadic arguments of any HostValue kind). ---
  template <class T, class... A>
  requires HostValues<A...> lorvane::Error ClassMethod(std::string_view cls, std::string_view method, T& dest,
                                                       const A&... args) {
    const std::array<HostValue, sizeof...(A)> a{HostValue(args)...};
    return ClassMethod(cls, method, ItemDestination::Of(dest), std::span<const HostValue>(a));
  }
  lorvane::Error ClassMethod(std::string_view cls, std::string_view method, ItemDestination dest,
                             std::span<const HostValue> args);

  template <class... A>
  requires HostValues<A...> lorvane::Error ClassMethodVoid(std::string_view cls, std::string_view method,
                                                           const A&... args) {
    const std::array<HostValue, sizeof...(A)> a{HostValue(args)...};
    return ClassMethodVoid(cls, method, std::span<const HostValue>(a));
  }
  lorvane::Error ClassMethodVoid(std::string_view cls, std::string_view method,
                                 std::span<const HostValue> args);

  template <class T, class... A>
  requires HostValues<A...> lorvane::Error Method(const Oref& object, std::string_view method, T& dest,
                                                  const A&... args) {
    const std::array<HostValue, sizeof...(A)> a{HostValue(args)...};
    return Method(object, method, ItemDestination::Of(dest), std::span<const HostValue>(a));
  }
  lorvane::Error Method(const Oref& object, std::string_view method, ItemDestination dest,
                        std::span<const HostValue> args);

  // The object travels as an object-reference item, as for Method.
  template <class... A>
  requires HostValues<A...> lorvane::Error MethodVoid(const Oref& object, std::string_view method,
                                                      const A&... args) {
    const std::array<HostValue, sizeof...(A)> a{HostValue(args)...};
    return MethodVoid(object, method, std::span<const HostValue>(a));
  }
  lorvane::Error MethodVoid(const Oref& object, std::string_view method, std::span<const HostValue> args);

  template <class T>
  lorvane::Error PropertyGet(const Oref& object, std::string_view property, T& dest) {
    return PropertyGet(object, property, ItemDestination::Of(dest));
  }
  lorvane::Error PropertyGet(const Oref& object, std::string_view property, ItemDestination dest);

  // %SYSTEM.Version.GetVersion(): the server's version text, or the
  // transport error (and no text).
  lorvane::Result<std::string> ServerVersion();

 private:
  // Made by the library only (Connect, ConnectOver): the wire exchange and
  // everything the server told live behind `impl_`.
  friend class ConnectionImpl;
  explicit Connection(std::unique_ptr<ConnectionImpl> impl);

  std::unique_ptr<ConnectionImpl> impl_;
};

// How long the TCP connect and the handshake may take together, whatever
// the context allows: a host that drops SYN packets, or accepts and never
// answers, must not hold a caller for minutes.
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);

// The error a bounded wait ends with when its own time limit passes
// ("i/o timeout"); a context's end shows as kCanceled or kDeadlineExceeded.
extern const lorvane::Error kIOTimeout;

// Resolves `address` ("host:port", "[v6]:port"), connects over TCP, then
// handshakes and logs in. A refused login's error text is the server's own
// text, unchanged. On any failure nothing stays open.
//
// The TCP connect, the handshake and the login end early when `ctx` is
// cancelled or its deadline passes, and the TCP connect and the handshake
// also when `connect_timeout` has passed since the call. Such a failure
// wraps kIOTimeout, kCanceled or kDeadlineExceeded and names the address:
// "dial tcp 10.0.0.5:1972: connect: i/o timeout", "handshake with
// db1:1972: read tcp 10.0.0.5:1972: context canceled", "login to ...".
// The name lookup is not bounded.
lorvane::Result<std::unique_ptr<Connection>> Connect(
    const lorvane::Context& ctx, std::string_view address, std::string_view ns, std::string_view user,
    std::string_view password, std::chrono::milliseconds connect_timeout = kConnectTimeout);
// The same without a context: bounded by kConnectTimeout alone.
lorvane::Result<std::unique_ptr<Connection>> Connect(std::string_view address, std::string_view ns,
                                                     std::string_view user, std::string_view password);

}  // namespace quorvex
