// A loopback server speaking the database's native protocol, for tests,
// benchmarks and local runs: handshake ("HS"), login ("CN", checking the
// scrambled credentials; 417 with a reason when they are wrong), queries
// ("DQ" of a SELECT that select.h evaluates: a column description reply, then rows
// in batches of the requested size, status 0 while more follow and 100 for
// the last; "SELECT LAST_IDENTITY()"), "FD", "JS" for LONGVARCHAR handles,
// "OE" texts for its error codes, updates ("DU" and "PU", run against the
// Store: keyed tables with unique-key violations, identities), "TC"/"TR",
// globals and class/object calls (Store), and "DC". One thread per
// connection.
//
// Faults can be injected to test a client's handling of broken peers; every
// request received is recorded for tests that check the exact bytes sent.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "store.h"

namespace iris_native {

// SQLCODEs the server answers with.
inline constexpr int16_t kTableNotFound = -30;
inline constexpr int16_t kFieldNotFound = -29;
inline constexpr int16_t kInvalidStatement = -1;
inline constexpr int16_t kNotSupported = -400;

struct Faults {
  enum class Kind {
    kNone,
    kTruncateReply,  // rows reply: the full length announced, half the body sent, then close
    kShortBody,      // rows reply: consistent header, but the last row cut inside an item
    kGarbage,        // rows reply: the body replaced by bytes that are no valid row
  };
  Kind kind = Kind::kNone;
  int fault_batch = 0;           // which rows reply of a query (0: the one after "DQ")
  int64_t close_after_rows = -1;  // close instead of sending a batch that passes this many rows
  int stall_ms = 0;              // wait this long (or until Stop) before every "FD" reply
  std::string silent_on;         // a request with this code ("HS", "CN"...) is never answered (until Stop)
  // Where a query's answer stops (until Stop): "description" (half of the
  // first reply sent), "rows" (the first reply sent, none of the second),
  // "inside-rows" (half of the second reply sent); empty: nowhere.
  std::string stall_query_at;
  int trickle_ms = 0;  // the replies to "DQ" and "FD" go out one byte at a time, this far apart
};

// How updates are answered. The statement feature and the fast-insert
// fields are sent only when the login's feature options have bit 1.
struct UpdateBehaviour {
  bool prepared = false;    // first "DU" reply marks the statement prepared: later batches come as "PU"
  bool fast_insert = false;  // statement feature 2 (bit 1): "PU" values come packed in one item
  bool empty_head = false;   // fast insert: the packed list's head item is empty
  std::vector<std::string> extra_values;  // fast insert: values the client must append to every packed "PU"
  std::vector<int64_t> extra_integers;  // the same, sent as integer items after those; they come back as text
  bool refuse_commit = false;           // "TC"/"TR" answered with status -400 (clients do not look)
  std::set<std::string> identity_tables;  // inserts into these generate identities 1, 2, ...
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int64_t default_rows_per_fetch = 1000;  // when the client asks for 0
  // A query's rows are held back until this many queries of rows have been
  // open at once (on as many connections), so a test can show its client's
  // readers overlap; 0: never held.
  int hold_rows_until_queries = 0;
  bool record_requests = true;          // off for benchmarks
  Faults faults;
  UpdateBehaviour updates;
};

// One request as the server read it.
struct Received {
  int connection = 0;  // 1, 2, ... in accept order
  std::string code;    // the two code bytes
  uint32_t count = 0;
  uint32_t statement_id = 0;
  std::string body;
};

class Server {
 public:
  Server(Fixture fixture, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting; returns an error text, empty on success.
  std::string Start();
  int port() const { return port_; }
  // Closes the listener and every connection, and joins all threads.
  void Stop();

  std::vector<Received> received() const;
  // The tables, globals and objects the connections share.
  Store& store() { return store_; }
  // Connections whose client has gone (end of stream, "DC" or error).
  int ClosedConnections() const;
  // The most connections that were open at once.
  int PeakConnections() const;
  // Blocks until at least `n` connections have closed, or `limit` passes.
  bool WaitClosed(int n, std::chrono::milliseconds limit) const;

 private:
  struct Conn;
  void AcceptLoop();
  void serve(int id, int fd);
  void record(Received r);
  void MarkClosed();
  // A query of rows opens (`counted` set), holding its rows back as
  // Options::hold_rows_until_queries says (at most kHoldLimit), and ends.
  void StartQuery(bool& counted);
  void EndQuery(bool& counted);
  static constexpr std::chrono::seconds kHoldLimit{30};

  Fixture fixture_;
  Options options_;
  Store store_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;  // open connection descriptors (-1 once closed)
  std::vector<Received> received_;
  int closed_ = 0;
  int open_ = 0;
  int peak_open_ = 0;
  int open_queries_ = 0;
  int peak_queries_ = 0;
};

}  // namespace iris_native
