/*
 * Runs a TCP test double that answers the client's framed protocol from fixture tables: each
 * request is a fixed-size header (body length, count, statement id, two-byte code) followed by a
 * body of items, and each reply echoes count and statement id with a status. Start binds and
 * starts the accept loop, which gives each connection its own thread running serve; serve
 * dispatches on the code and keeps a Cursor so that "DQ" sends a SELECT's description and first
 * batch and "FD" sends the later batches. Counters, recorded requests and the stop flag are shared
 * under mu_, and cv_ wakes every wait on a stop or a change of count. Options can make replies
 * stall, trickle, break off or arrive garbled.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "select.h"
#include "wire_codec.h"

namespace iris_native {
namespace {

// Bodies above this are refused: the client never sends anything near it.
constexpr uint32_t kMaxRequestBody = 64u << 20;

// Loops because recv may return fewer bytes than asked; false on end of stream (0) or any error
// but EINTR, with buf then partly filled.
bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r > 0) {
      buf += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error rather than raise SIGPIPE; partial
// sends continue from where they stopped.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t r = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

// The last SELECT of a connection between its "DQ" and the "FD" requests that page through it;
// each new query replaces it with a fresh Cursor.
struct Cursor {
  int table = -1;
  std::vector<size_t> columns;  // the fixture columns sent, in order
  // Index of the first unsent row among those selected: into `rows` when set, else a table row.
  int64_t next = 0;
  int64_t rows_per_fetch = 0;
  // Batches sent so far; the batch whose number equals faults.fault_batch is the one faulted.
  int batch = 0;
  // Rows sent over all batches, checked against faults.close_after_rows.
  int64_t sent = 0;
  // False after the last batch and for a ConstantFalse probe; "FD" then gets an empty reply with
  // status 100.
  bool active = false;
  // Set by a query with a condition: the table rows it selects, in order.
  std::optional<std::vector<int64_t>> rows;
  // Set by a query of aggregates: its one row, as a table of its own.
  std::shared_ptr<const FixtureTable> computed;
  bool counted = false;  // among the row queries open at once
};

// A time stamp or date text in one comparable form: "YYYY-MM-DD HH:MM:SS"
// and nine fractional digits; any other text as it is.
std::string ComparableText(std::string text) {
  // A ten-character text with dashes at 4 and 7 is a date: it gets midnight and nine zero digits,
  // so it sorts among time stamps.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') return text + " 00:00:00.000000000";
  // Shorter texts, or ones lacking the separators at 4, 10 and 13, come back unchanged and compare
  // as plain text.
  if (text.size() < 19 || text[4] != '-' || (text[10] != ' ' && text[10] != 'T') || text[13] != ':') return text;
  // A 'T' separator becomes a space so both forms sort alike.
  text[10] = ' ';
  // Only a fraction after a dot at 19 is kept; resize pads or cuts it to nine digits, so "123"
  // becomes "123000000", and anything after the seconds without a dot is dropped.
  std::string fraction = text.size() > 20 && text[19] == '.' ? text.substr(20) : "";
  fraction.resize(9, '0');
  return text.substr(0, 19) + "." + fraction;
}

// The integer of a text or integer item; nullopt for NULL or anything else.
std::optional<int64_t> IntegerOf(const Item& item) {
  if (item.null) return std::nullopt;
  // Items of type 4 or 5 are read as integers directly; every other type is parsed from its text.
  if (item.type == 4 || item.type == 5) return ItemInt(item);
  const std::string text = ItemText(item);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars must consume the whole text: "12" gives 12, while "12a", "+5" and an empty text
  // give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The server's SQL NULL: an empty text item.
bool IsNullCell(const Item& item) {
  // An empty payload of type 1 or 2 also counts as NULL, so an empty text cell and a NULL cell
  // compare alike.
  return item.null || ((item.type == 1 || item.type == 2) && item.payload.empty());
}

// A cell or parameter as a condition compares it: an integer, else a text
// (times in ComparableText's form).
CellValue ValueOfItem(const Item& item) {
  if (IsNullCell(item)) return CellValue{.null = true, .integer = std::nullopt, .text = std::nullopt};
  CellValue v{.null = false, .integer = IntegerOf(item), .text = std::nullopt};
  // A text that parses as an integer keeps only `integer`, so "42" compares with 42 as a number;
  // other texts get ComparableText.
  if (!v.integer && item.type != 4 && item.type != 5) v.text = ComparableText(ItemText(item));
  return v;
}

// The fixture column `name` names (any case); nullopt for the row id %ID
// when no column has that name; -1 (as size_t) when unknown.
constexpr size_t kUnknownColumn = static_cast<size_t>(-1);
// Names match in any case; columns are searched before %ID, so a real column of that name shadows
// the row id.
std::optional<size_t> ColumnOf(const FixtureTable& t, const std::string& name) {
  for (size_t c = 0; c < t.columns.size(); ++c)
    if (Upper(t.columns[c].name) == Upper(name)) return c;
  if (Upper(name) == "%ID") return std::nullopt;
  return kUnknownColumn;
}

// Row r's value of a column (ColumnOf's answer): the row id is r + 1.
CellValue CellValueOf(const FixtureTable& t, size_t ti, int64_t r, std::optional<size_t> c) {
  // Row index 0 has id 1.
  if (!c) return CellValue{.null = false, .integer = r + 1, .text = std::nullopt};
  std::string cell;
  // The cell is encoded as a client would receive it and decoded again, so conditions see the sent
  // value; an undecodable cell gives a default CellValue, neither NULL nor integer nor text.
  t.PutCell(cell, ti, r, *c);
  size_t at = 0;
  Item item;
  if (!ReadItem(cell, at, item)) return CellValue{};
  return ValueOfItem(item);
}

}  // namespace

Server::Server(Fixture fixture, Options options)
    : fixture_(std::move(fixture)), options_(std::move(options)) {}

// Stop returns at once if it already ran, so destroying a stopped server does not repeat the
// shutdown.
Server::~Server() { Stop(); }

// Returns an empty string on success, else the error text.
std::string Server::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::string("socket: ") + std::strerror(errno);
  int one = 1;
  // SO_REUSEADDR lets a new double bind a port still held by a closed connection in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1)
    return "bad listen address " + options_.host;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    return std::string("bind: ") + std::strerror(errno);
  socklen_t len = sizeof addr;
  // With options_.port 0 the kernel picks a free port; getsockname reads back the one actually
  // bound, before the accept thread starts.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return "";
}

void Server::AcceptLoop() {
  // Connection ids in accept order from 1, passed to serve and recorded with each request.
  int next_id = 1;
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    // Checking stopping_ under mu_ closes a connection accepted during Stop instead of adding it
    // after Stop has collected fds_ and threads_.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int one = 1;
    // TCP_NODELAY sends small replies, and trickled single bytes, at once instead of holding them
    // back to coalesce.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds_.push_back(fd);
    peak_open_ = std::max(peak_open_, ++open_);
    int id = next_id++;
    threads_.emplace_back([this, id, fd] { serve(id, fd); });
  }
}

// Setting stopping_ and notifying ends every wait on cv_ (holds, stalls, trickles, StartQuery);
// shutting down the listener makes accept4 fail, and the accept thread is joined before the
// descriptor is closed so accept4 never sees a closed or reused number.
void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting down each open socket makes blocked recv and send return, so every serve loop ends;
    // entries already closed are -1 and skipped.
    for (int fd : fds_)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside mu_ because each serve locks mu_ on its way out.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::vector<Received> Server::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int Server::ClosedConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

// True when at least n connections closed within `limit`; each serve notifies cv_ as it closes.
bool Server::WaitClosed(int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closed_ >= n; });
}

int Server::PeakConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_open_;
}

// Counts one more open row query and blocks until the peak reaches hold_rows_until_queries, Stop,
// or kHoldLimit; the notify lets other connections waiting here see the new peak.
void Server::StartQuery(bool& counted) {
  std::unique_lock<std::mutex> lock(mu_);
  counted = true;
  peak_queries_ = std::max(peak_queries_, ++open_queries_);
  cv_.notify_all();
  // A client that never has the queries open at once still gets its rows,
  // late; the test then sees the peak it reached.
  cv_.wait_for(lock, kHoldLimit, [&] { return stopping_ || peak_queries_ >= options_.hold_rows_until_queries; });
}

void Server::EndQuery(bool& counted) {
  // The flag makes the calls at the last batch, at a new query and at connection end decrement
  // open_queries_ once per query.
  if (!counted) return;
  counted = false;
  std::lock_guard<std::mutex> lock(mu_);
  --open_queries_;
}

void Server::record(Received r) {
  std::lock_guard<std::mutex> lock(mu_);
  received_.push_back(std::move(r));
}

void Server::serve(int id, int fd) {
  const Faults& faults = options_.faults;
  const UpdateBehaviour& updates = options_.updates;
  // The fast insert form needs both the fixture's feature bit 2 and the option.
  const bool fast_insert = (fixture_.feature_options & 2) != 0 && updates.fast_insert;
  // A "DU" statement's SQL and parameter count, kept for later "PU" batches with the same
  // statement id.
  struct Prepared {
    std::string sql;
    int64_t n = 0;
  };
  std::map<uint32_t, Prepared> statements;  // by statement id, for "PU"
  // Per connection, as answered to SELECT LAST_IDENTITY(); 0 means none yet.
  int64_t last_identity = 0;
  Cursor cur;
  bool logged_in = false;
  // The last text per failure code, so a later "OE" can return it.
  std::map<int16_t, std::string> errors;  // texts for "OE"
  std::string header(kHeaderSize, '\0');
  std::string body;
  std::string out;

  // Holds the connection without a word until Stop; false: it must end.
  auto hold_until_stop = [&] {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
    return false;
  };
  bool trickle = false;    // this reply goes out byte by byte (faults.trickle_ms)
  bool cut_reply = false;   // this reply stops halfway, and so does the server
  // Status goes out as low then high byte: 417 (0x1A1) as 0xA1, 0x01. Returns false when the
  // connection must end.
  auto reply = [&](int16_t status, std::string_view reply_body, uint32_t count, uint32_t stmt) {
    out.clear();
    PutHeader(out, static_cast<uint32_t>(reply_body.size()), count, stmt, static_cast<uint8_t>(status & 0xFF),
              static_cast<uint8_t>((status >> 8) & 0xFF));
    out.append(reply_body);
    if (cut_reply) {
      // Half a reply, then silence: whether it all left matters not.
      SendAll(fd, std::string_view(out).substr(0, kHeaderSize + reply_body.size() / 2));
      return hold_until_stop();
    }
    if (!trickle) return SendAll(fd, out);
    // After each byte a wait of trickle_ms, cut short with false when Stop is signalled.
    for (const char& byte : out) {
      if (!SendAll(fd, std::string_view(&byte, 1))) return false;
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_for(lock, std::chrono::milliseconds(faults.trickle_ms), [&] { return stopping_; }))
        return false;
    }
    return true;
  };
  // The answer of a query of one INTEGER column `name` and one row.
  auto answer_integer = [&](const char* name, std::optional<int64_t> value, uint32_t count, uint32_t stmt) {
    // Reset so a following "FD" gets the empty end reply.
    cur = Cursor{};
    std::string rb;
    PutInt(rb, 0);  // feature option
    PutInt(rb, 1);  // one column
    PutText(rb, name);
    PutInt(rb, 4);  // INTEGER
    PutInt(rb, 10);
    PutInt(rb, 0);
    PutInt(rb, 1);
    for (const char* text : {name, "", "", ""}) PutText(rb, text);
    PutBytes(rb, std::string(12, '\0'));
    PutInt(rb, 0);
    PutInt(rb, 0);
    std::string row;
    if (value)
      PutInt(row, *value);
    else
      PutText(row, "");  // NULL
    // The description with status 0, then the one row with status 100 marking the end.
    return reply(0, rb, count, stmt) && reply(100, row, count, stmt);
  };
  auto fail = [&](int16_t code, std::string text, uint32_t count, uint32_t stmt) {
    // The text is kept for "OE"; the reply carries the code as status and no body.
    errors[code] = std::move(text);
    return reply(code, "", count, stmt);
  };

  // Sends the next batch of the cursor; false when the connection must end.
  auto send_rows = [&](uint32_t count, uint32_t stmt) {
    if (!cur.active) return reply(100, "", count, stmt);
    // A query of aggregates reads its one computed row; other queries read the fixture table.
    const FixtureTable& t = cur.computed ? *cur.computed : fixture_.tables[static_cast<size_t>(cur.table)];
    const int64_t total = cur.rows ? static_cast<int64_t>(cur.rows->size()) : t.RowCount();
    // E.g. rows_per_fetch 100, total 250 and next 200 give 50; 0 once all were sent.
    const int64_t n = std::min(cur.rows_per_fetch, total - cur.next);
    // E.g. close_after_rows 120 with 100 sent and 100 due ends the connection before this batch; a
    // negative value disables it.
    if (faults.close_after_rows >= 0 && cur.sent + n > faults.close_after_rows) return false;
    std::string rows;
    std::string packed;
    const size_t ncols = cur.columns.size();
    for (int64_t i = cur.next; i < cur.next + n; ++i) {
      const int64_t r = cur.rows ? (*cur.rows)[static_cast<size_t>(i)] : i;
      // With featureOption 1 each row's cells go in one bytes item, in reverse column order under
      // reverse_slots; the description's slot numbers follow the same reversal.
      if (t.featureOption == 1) {
        packed.clear();
        for (size_t k = 0; k < ncols; ++k)
          t.PutCell(packed, static_cast<size_t>(cur.table), r, cur.columns[t.reverse_slots ? ncols - 1 - k : k]);
        PutBytes(rows, packed);
      } else {
        for (size_t c = 0; c < ncols; ++c) t.PutCell(rows, static_cast<size_t>(cur.table), r, cur.columns[c]);
      }
    }
    cur.next += n;
    cur.sent += n;
    // 100 marks the last batch; 0 tells the client to "FD" again.
    const int16_t status = cur.next >= total ? 100 : 0;
    if (status == 100) {
      cur.active = false;
      // The query is released before any fault, so a faulty last batch still ends its count.
      EndQuery(cur.counted);
    }
    // Only the batch numbered fault_batch is faulted, once per cursor.
    const bool faulty = faults.kind != Faults::Kind::kNone && cur.batch == faults.fault_batch;
    ++cur.batch;
    if (faulty) {
      switch (faults.kind) {
        case Faults::Kind::kTruncateReply: {
          out.clear();
          // The header announces the whole body but only half follows, then the connection ends.
          PutHeader(out, static_cast<uint32_t>(rows.size()), count, stmt, status & 0xFF, 0);
          out.append(rows.substr(0, rows.size() / 2));
          SendAll(fd, out);
          return false;
        }
        case Faults::Kind::kShortBody:
          // Up to three bytes come off the end; the header gives the shortened length, so the last
          // item is cut.
          rows.resize(rows.size() - std::min<size_t>(3, rows.size()));
          break;
        case Faults::Kind::kGarbage:
          rows = std::string(1, '\xFF') + std::string(63, '\xAB');
          break;
        case Faults::Kind::kNone:
          break;
      }
    }
    return reply(status, rows, count, stmt);
  };

  for (;;) {
    // End of stream, a read error or a body above kMaxRequestBody ends the connection.
    if (!ReadFull(fd, header.data(), kHeaderSize)) break;
    const uint32_t length = GetU32(header, 0);
    const uint32_t count = GetU32(header, 4);
    const uint32_t stmt = GetU32(header, 8);
    const std::string code = header.substr(12, 2);
    if (length > kMaxRequestBody) break;
    body.resize(length);
    if (length > 0 && !ReadFull(fd, body.data(), length)) break;
    // Recorded before dispatch, so requests that end the connection are recorded too.
    if (options_.record_requests) record(Received{id, code, count, stmt, body});
    if (code == faults.silent_on) {
      // A host that accepts and then never answers: hold the connection.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      break;
    }

    size_t p = 0;
    Item it;
    // A malformed or exhausted body yields a default Item, so reading past the end gives defaults
    // rather than failing.
    auto next = [&]() {
      if (!ReadItem(body, p, it)) it = Item{};
      return it;
    };

    // SQL text: one text item, or a piece count and the pieces.
    auto read_sql = [&]() {
      std::string sql;
      const Item first = next();
      // An integer first item is a piece count: 3 and three texts give their concatenation.
      if (!first.null && first.type == 4) {
        for (int64_t k = ItemInt(first); k > 0; --k) sql += ItemText(next());
      } else {
        sql = ItemText(first);
      }
      return sql;
    };

    bool keep = true;
    // Only "DQ" and "FD" replies trickle.
    trickle = faults.trickle_ms > 0 && (code == "DQ" || code == "FD");
    if (code == "HS") {
      std::string rb;
      rb.append("\x41\x00\x01\x00", 4);  // server protocol 65, Unicode instance
      PutText(rb, "enuw");
      keep = reply(0, rb, count, stmt);
    } else if (code == "CN") {
      // User and password arrive scrambled and are compared with Scramble of each fixture pair;
      // the namespace compares in any case.
      const std::string ns = ItemText(next());
      const std::string_view user = next().payload;
      const std::string_view password = next().payload;
      bool ns_ok = false;
      for (const auto& n : fixture_.namespaces) ns_ok |= Upper(n) == Upper(ns);
      bool user_ok = false;
      for (const auto& [name, pw] : fixture_.users)
        user_ok |= Scramble(name) == user && Scramble(pw) == password;
      std::string rb;
      // Credentials are checked first, so a wrong user and namespace give "Access Denied".
      if (!user_ok) {
        PutText(rb, "Access Denied");
        keep = reply(417, rb, count, stmt);
      } else if (!ns_ok) {
        PutText(rb, "Namespace '" + ns + "' does not exist");
        keep = reply(417, rb, count, stmt);
      } else {
        logged_in = true;
        PutText(rb, "IRIS test double");
        PutInt(rb, 0);
        PutInt(rb, 0);
        PutInt(rb, 0);
        PutText(rb, "");
        PutInt(rb, 0);
        // The fixture's feature options go last; they decide packed rows and the fast insert form.
        PutInt(rb, static_cast<int64_t>(fixture_.feature_options));
        keep = reply(0, rb, count, stmt);
      }
    } else if (!logged_in) {  // NOLINT(bugprone-branch-clone): ends the connection, as "DC" does
      // Any request but "HS" or "CN" before a successful login closes the connection unanswered.
      keep = false;  // nothing but the handshake and login before a login
    } else if (code == "DQ") {
      const std::string sql = read_sql();
      const int64_t m = ItemInt(next());
      // Per parameter a type pair, then two items, then the values.
      std::vector<CellValue> params;
      // With m = 2 items 0 to 5 are skipped and 6 and 7 are parameters 1 and 2.
      for (int64_t k = 0; k < 2 * m + 2 + m; ++k)
        if (const Item item = next(); k >= 2 * m + 2) params.push_back(ValueOfItem(item));
      next();  // query timeout
      // A count of 0 or less falls back to default_rows_per_fetch below.
      const int64_t rows_per_fetch = ItemInt(next());
      // Matched in any case but with no extra spaces.
      if (Upper(sql) == "SELECT LAST_IDENTITY()") {
        // NULL when no identity was generated.
        keep = answer_integer("Expression_1", last_identity > 0 ? std::optional(last_identity) : std::nullopt, count,
                             stmt);
        if (!keep) break;
        continue;
      }
      const std::optional<Select> query = ParseSelect(sql);
      const int ti = query ? fixture_.FindTable(query->table) : -1;
      const bool probe = query && query->ConstantFalse();
      // The fixture columns selected; an unknown one is named in the error.
      std::vector<size_t> projection;
      std::string unknown;
      std::optional<std::vector<int64_t>> passing;
      std::shared_ptr<FixtureTable> computed;
      if (ti >= 0) {
        const FixtureTable& t = fixture_.tables[static_cast<size_t>(ti)];
        // Keeps only the first unknown name, WHERE operands before the select list, for the error
        // text.
        const auto known = [&](const std::string& name) {
          if (ColumnOf(t, name) == kUnknownColumn && unknown.empty()) unknown = name;
        };
        for (const Condition& c : query->where)
          for (const Operand* o : {&c.left, &c.right})
            if (o->kind == Operand::Kind::kColumn) known(o->column);
        for (const SelectItem& item : query->items) {
          if (item.aggregate == "COUNT") continue;  // COUNT(*) names no column
          known(item.column);
          // The row id is only a key here: no column sends it.
          if (item.aggregate.empty() && !ColumnOf(t, item.column) && unknown.empty()) unknown = item.column;
        }
        // Without a WHERE `passing` stays unset, which means every row.
        if (unknown.empty() && !query->where.empty() && !probe) {
          passing.emplace();
          // Each name found once, not once per row: large fixtures serve
          // benchmarks.
          std::map<std::string, std::optional<size_t>> found;
          for (const Condition& c : query->where)
            for (const Operand* o : {&c.left, &c.right})
              if (o->kind == Operand::Kind::kColumn) found[o->column] = ColumnOf(t, o->column);
          for (int64_t r = 0; r < t.RowCount(); ++r) {
            const auto column = [&](const std::string& name) {
              // at() finds each name, since the map was filled from the same conditions.
              return CellValueOf(t, static_cast<size_t>(ti), r, found.at(name));
            };
            if (Matches(query->where, column, params)) passing->push_back(r);
          }
        }
        // aggregates() looks only at the first item.
        if (unknown.empty() && query->aggregates()) {
          // One row: each aggregate over the integer values of the rows
          // selected; NULL when there are none.
          computed = std::make_shared<FixtureTable>();
          computed->name = t.name;
          computed->cells.emplace_back();
          for (size_t i = 0; i < query->items.size(); ++i) {
            const SelectItem& item = query->items[i];
            computed->columns.push_back(FixtureColumn{.name = "Aggregate_" + std::to_string(i + 1), .type = -5,
                                                      .precision = 19});
            // Rows counted: the filtered ones, none for a probe, else all; COUNT(*) with three
            // rows passing gives 3.
            const int64_t selected =
                passing ? static_cast<int64_t>(passing->size()) : probe ? 0 : t.RowCount();
            std::optional<int64_t> found;
            if (item.aggregate == "COUNT") {
              found = selected;
            } else {
              const std::optional<size_t> c = ColumnOf(t, item.column);
              for (int64_t k = 0; k < selected; ++k) {
                const int64_t r = passing ? (*passing)[static_cast<size_t>(k)] : k;
                const std::optional<int64_t> v = CellValueOf(t, static_cast<size_t>(ti), r, c).integer;
                // Only integer values count: 5, NULL, 2 give MIN 2 and MAX 5; with no integers the
                // aggregate is NULL.
                if (v && (!found || (item.aggregate == "MIN" ? *v < *found : *v > *found))) found = v;
              }
            }
            std::string& cell = computed->cells.back().emplace_back();
            if (found)
              PutInt(cell, *found);
            else
              PutItem(cell, 1, "");
            projection.push_back(i);
          }
          // Cleared because the cursor walks the one computed row, not table rows.
          passing.reset();
        }
        // SELECT * sends every column in table order.
        for (size_t c = 0; c < t.columns.size() && query->items.empty(); ++c) projection.push_back(c);
        for (const SelectItem& item : query->items)
          if (!computed) projection.push_back(ColumnOf(t, item.column).value_or(kUnknownColumn));
      }
      // Errors in order: a parse failure or a parameter beyond those sent (:%qpar(3) with two
      // values), then the table, then a field.
      if (!query || query->parameters() > static_cast<int>(params.size())) {
        keep = fail(kInvalidStatement, "Invalid SQL statement", count, stmt);
      } else if (ti < 0) {
        keep = fail(kTableNotFound, "Table '" + Upper(query->table) + "' not found", count, stmt);
      } else if (!unknown.empty()) {
        keep = fail(kFieldNotFound, "Field '" + Upper(unknown) + "' not found in the applicable tables", count, stmt);
      } else {
        const FixtureTable& t = computed ? *computed : fixture_.tables[static_cast<size_t>(ti)];
        const size_t ncols = projection.size();
        std::string rb;
        // The count fields before the columns depend on featureOption: 1 adds one count, 2 adds a
        // 1 and a count.
        PutInt(rb, t.featureOption);
        if (t.featureOption == 2) PutInt(rb, 1);
        if (t.featureOption == 1 || t.featureOption == 2) PutInt(rb, static_cast<int64_t>(ncols));
        PutInt(rb, static_cast<int64_t>(ncols));
        // "Schema.Table" splits at the first dot; without one the schema is SQLUser.
        const size_t dot = t.name.find('.');
        const std::string schema = dot == std::string::npos ? "SQLUser" : t.name.substr(0, dot);
        const std::string table = dot == std::string::npos ? t.name : t.name.substr(dot + 1);
        for (size_t i = 0; i < ncols; ++i) {
          const FixtureColumn& c = t.columns[projection[i]];
          PutText(rb, c.name);
          PutInt(rb, c.type);
          PutInt(rb, c.precision);
          PutInt(rb, c.scale);
          PutInt(rb, c.nullable);
          PutText(rb, c.name);
          PutText(rb, table);
          PutText(rb, schema);
          PutText(rb, "");
          PutBytes(rb, c.flags);
          // With featureOption bit 1 each column carries its 1-based slot, reversed under
          // reverse_slots as send_rows packs them.
          if (t.featureOption & 1) PutInt(rb, static_cast<int64_t>(t.reverse_slots ? ncols - 1 - i : i) + 1);
        }
        PutInt(rb, 0);
        PutInt(rb, 0);
        // A query left unfinished stops counting before the cursor is replaced.
        EndQuery(cur.counted);
        cur = Cursor{};
        cur.table = ti;
        cur.columns = std::move(projection);
        cur.rows = std::move(passing);
        cur.computed = std::move(computed);
        cur.rows_per_fetch = rows_per_fetch > 0 ? rows_per_fetch : options_.default_rows_per_fetch;
        cur.active = !probe;
        // Only row queries on fixture tables count and may wait in StartQuery, before the
        // description goes out.
        if (cur.active && !cur.computed) StartQuery(cur.counted);
        // "description" cuts the description in half, "rows" sends it and then holds,
        // "inside-rows" cuts the first batch in half.
        const std::string& stall = faults.stall_query_at;
        cut_reply = stall == "description";
        keep = reply(0, rb, count, stmt);
        if (keep && stall == "rows") keep = hold_until_stop();
        cut_reply = stall == "inside-rows";
        keep = keep && send_rows(count, stmt);
        cut_reply = false;
      }
    } else if (code == "FD") {
      bool stopped = false;
      if (faults.stall_ms > 0) {
        std::unique_lock<std::mutex> lock(mu_);
        stopped = cv_.wait_for(lock, std::chrono::milliseconds(faults.stall_ms), [&] { return stopping_; });
      }
      // A server stopped during a stall hangs up without answering.
      keep = !stopped && send_rows(count, stmt);
    } else if (code == "JS") {
      const std::string handle = ItemText(next());
      keep = reply(0, fixture_.Stream(handle), count, stmt);
    } else if (code == "OE") {
      // The stored text of the last failure with that code, else "Unknown error" and the code.
      const auto sql_code = static_cast<int16_t>(ItemInt(next()));
      std::string rb;
      auto found = errors.find(sql_code);
      PutText(rb, found != errors.end() ? found->second : "Unknown error " + std::to_string(sql_code));
      keep = reply(0, rb, count, stmt);
    } else if (code == "DC") {
      keep = false;
    } else if (code == "DU" || code == "PU") {
      std::vector<std::string> values;
      Prepared st;
      std::string malformed;
      // Only the first batch of a statement is described; later batches of
      // the same statement id, "DU" or "PU", are answered with the count.
      const bool first_batch = code == "DU" && statements.count(stmt) == 0;
      if (code == "DU") {
        st.sql = read_sql();
        st.n = ItemInt(next());
        // A count above the body's size is refused before the loops below, since each parameter
        // needs at least one byte.
        if (st.n < 0 || static_cast<uint64_t>(st.n) > body.size()) {
          st.n = 0;
          malformed = "parameter count";
        }
        // Skips the 2n type items and four more, leaving the n values.
        for (int64_t k = 0; k < 2 * st.n + 4; ++k) next();  // pairs, "", 0, 1, n
        for (int64_t k = 0; k < st.n; ++k) values.push_back(ItemKey(next()));
        statements[stmt] = st;
      } else if (auto found = statements.find(stmt); found == statements.end()) {
        malformed = "no prepared statement " + std::to_string(stmt);
      } else if (st = found->second; fast_insert) {
        if (body.compare(0, 4, std::string("\x01\x00\x00\x00", 4)) != 0) malformed = "no packed head";
        p = 4;
        next();
        next();
        // A head of 2 is followed by one more item; whether it is 2 must agree with
        // updates.empty_head.
        const int64_t head = ItemInt(next());
        if (head == 2) next();
        if ((head == 2) != updates.empty_head) malformed = "wrong head";
        const std::string packed(next().payload);
        size_t q = 0;
        Item v;
        std::vector<Item> all;
        while (q < packed.size() && ReadItem(packed, q, v)) all.push_back(v);
        // Every extra value comes back as text, whatever item it came in.
        std::vector<std::string> want = updates.extra_values;
        for (int64_t n : updates.extra_integers) want.push_back(std::to_string(n));
        auto sent_back = [](const Item& item, const std::string& text) {
          return (item.type == 1 || item.type == 2) && ItemText(item) == text;
        };
        // The packed values must be the n parameters followed by each extra value as a text item:
        // n = 2 with extras "a" and 7 needs four items ending in texts "a" and "7".
        if (all.size() != static_cast<size_t>(st.n) + want.size() ||
            !std::equal(want.begin(), want.end(), all.end() - static_cast<ptrdiff_t>(want.size()),
                        [&](const std::string& w, const Item& item) { return sent_back(item, w); }))
          malformed = "packed values do not end in the extra values";
        else
          for (int64_t k = 0; k < st.n; ++k) values.push_back(ItemKey(all[static_cast<size_t>(k)]));
      } else {
        for (int k = 0; k < 3; ++k) next();  // "", 0, 1
        // A plain "PU": three fixed items, a value count m, then m values.
        const int64_t m = ItemInt(next());
        for (int64_t k = 0; k < m; ++k) values.push_back(ItemKey(next()));
      }
      if (!malformed.empty()) {
        keep = fail(kNotSupported, "malformed update: " + malformed, count, stmt);
      } else {
        // A positive identity becomes this connection's LAST_IDENTITY().
        const Store::Outcome outcome = store_.RunUpdate(st.sql, values, updates.identity_tables);
        if (outcome.identity > 0) last_identity = outcome.identity;
        // Status 100 passes through as the reply status; other nonzero statuses fail with the
        // store's text.
        if (outcome.status != 0 && outcome.status != 100) {
          keep = fail(outcome.status, outcome.message, count, stmt);
        } else {
          std::string rb;
          if (first_batch) {
            // Feature bit 2 adds a leading 2 with fast insert (then 1 and the count), else 0.
            if (fixture_.feature_options & 2) {  // the statement feature
              PutInt(rb, fast_insert ? 2 : 0);
              if (fast_insert) {
                PutInt(rb, 1);
                PutInt(rb, st.n);
              }
            }
            PutInt(rb, st.n);
            for (int64_t i = 0; i < st.n; ++i) {
              PutInt(rb, 12);
              PutInt(rb, 50);
              PutInt(rb, 0);
              PutText(rb, "");
              if (fast_insert) {
                PutInt(rb, 1);
                PutInt(rb, 12);
                PutText(rb, "p" + std::to_string(i + 1));
                PutText(rb, "");
                if (i == 0) PutText(rb, "SQLUser");
                PutText(rb, "");
              }
            }
            PutInt(rb, updates.prepared ? 1 : 0);
            if (fast_insert) {
              std::string list;
              if (updates.empty_head)
                PutText(list, "");
              else
                PutInt(list, 1);
              for (const std::string& extra : updates.extra_values) PutText(list, extra);
              for (int64_t extra : updates.extra_integers) PutInt(list, extra);
              PutNull(list);  // nulls are not extra values
              PutBytes(rb, list);
            }
          }
          // The affected row count closes every successful update reply.
          PutInt(rb, outcome.affected);
          keep = reply(outcome.status, rb, count, stmt);
        }
      }
    } else if (code == "TC" || code == "TR") {
      keep = reply(updates.refuse_commit ? kNotSupported : 0, "", count, stmt);
    } else if (code.size() == 2 && static_cast<uint8_t>(code[1]) == 0xC2) {
      int16_t status = 0;
      const std::string rb = store_.Call(static_cast<uint8_t>(code[0]), body, status);
      keep = reply(status, rb, count, stmt);
    } else {
      // The error reply keeps the connection open.
      keep = fail(kNotSupported, "Operation not supported by this server", count, stmt);
    }
    if (!keep) break;
  }

  EndQuery(cur.counted);
  std::lock_guard<std::mutex> lock(mu_);
  // Marked -1 so Stop does not shut down a closed, possibly reused descriptor.
  for (int& f : fds_)
    if (f == fd) f = -1;
  ::close(fd);
  ++closed_;
  --open_;
  // Wakes WaitClosed and anything else waiting on the counts.
  cv_.notify_all();
}

}  // namespace iris_native
