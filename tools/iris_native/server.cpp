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

bool readFull(int fd, char* buf, size_t n) {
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

bool sendAll(int fd, std::string_view bytes) {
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

struct Cursor {
  int table = -1;
  std::vector<size_t> columns;  // the fixture columns sent, in order
  int64_t next = 0;
  int64_t rowsPerFetch = 0;
  int batch = 0;
  int64_t sent = 0;
  bool active = false;
  // Set by a query with a condition: the table rows it selects, in order.
  std::optional<std::vector<int64_t>> rows;
  // Set by a query of aggregates: its one row, as a table of its own.
  std::shared_ptr<const FixtureTable> computed;
  bool counted = false;  // among the row queries open at once
};

// The integer of a text or integer item; nullopt for NULL or anything else.
std::optional<int64_t> IntegerOf(const Item& item) {
  if (item.null) return std::nullopt;
  if (item.type == 4 || item.type == 5) return ItemInt(item);
  const std::string text = ItemText(item);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The server's SQL NULL: an empty text item.
bool isNullCell(const Item& item) {
  return item.null || ((item.type == 1 || item.type == 2) && item.payload.empty());
}

// The fixture column `name` names (any case); nullopt for the row id %ID
// when no column has that name; -1 (as size_t) when unknown.
constexpr size_t kUnknownColumn = static_cast<size_t>(-1);
std::optional<size_t> columnOf(const FixtureTable& t, const std::string& name) {
  for (size_t c = 0; c < t.columns.size(); ++c)
    if (upper(t.columns[c].name) == upper(name)) return c;
  if (upper(name) == "%ID") return std::nullopt;
  return kUnknownColumn;
}

// Row r's value of a column (columnOf's answer): the row id is r + 1.
CellValue cellValue(const FixtureTable& t, size_t ti, int64_t r, std::optional<size_t> c) {
  if (!c) return CellValue{.null = false, .integer = r + 1};
  std::string cell;
  t.PutCell(cell, ti, r, *c);
  size_t at = 0;
  Item item;
  if (!ReadItem(cell, at, item)) return CellValue{};
  if (isNullCell(item)) return CellValue{.null = true, .integer = std::nullopt};
  return CellValue{.null = false, .integer = IntegerOf(item)};
}

}  // namespace

Server::Server(Fixture fixture, Options options)
    : fixture_(std::move(fixture)), options_(std::move(options)) {}

Server::~Server() { Stop(); }

std::string Server::Start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return std::string("socket: ") + std::strerror(errno);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1)
    return "bad listen address " + options_.host;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
    return std::string("bind: ") + std::strerror(errno);
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return "";
}

void Server::acceptLoop() {
  int nextId = 1;
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds_.push_back(fd);
    peakOpen_ = std::max(peakOpen_, ++open_);
    int id = nextId++;
    threads_.emplace_back([this, id, fd] { serve(id, fd); });
  }
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::vector<Received> Server::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int Server::closedConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool Server::WaitClosed(int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closed_ >= n; });
}

int Server::peakConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peakOpen_;
}

void Server::startQuery(bool& counted) {
  std::unique_lock<std::mutex> lock(mu_);
  counted = true;
  peakQueries_ = std::max(peakQueries_, ++openQueries_);
  cv_.notify_all();
  // A client that never has the queries open at once still gets its rows,
  // late; the test then sees the peak it reached.
  cv_.wait_for(lock, kHoldLimit, [&] { return stopping_ || peakQueries_ >= options_.holdRowsUntilQueries; });
}

void Server::endQuery(bool& counted) {
  if (!counted) return;
  counted = false;
  std::lock_guard<std::mutex> lock(mu_);
  --openQueries_;
}

void Server::record(Received r) {
  std::lock_guard<std::mutex> lock(mu_);
  received_.push_back(std::move(r));
}

void Server::serve(int id, int fd) {
  const Faults& faults = options_.faults;
  const UpdateBehaviour& updates = options_.updates;
  const bool fastInsert = (fixture_.featureOptions & 2) != 0 && updates.fastInsert;
  struct Prepared {
    std::string sql;
    int64_t n = 0;
  };
  std::map<uint32_t, Prepared> statements;  // by statement id, for "PU"
  int64_t lastIdentity = 0;
  Cursor cur;
  bool loggedIn = false;
  std::map<int16_t, std::string> errors;  // texts for "OE"
  std::string header(kHeaderSize, '\0');
  std::string body;
  std::string out;

  // Holds the connection without a word until Stop; false: it must end.
  auto holdUntilStop = [&] {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
    return false;
  };
  bool trickle = false;    // this reply goes out byte by byte (faults.trickleMs)
  bool cutReply = false;   // this reply stops halfway, and so does the server
  auto reply = [&](int16_t status, std::string_view replyBody, uint32_t count, uint32_t stmt) {
    out.clear();
    PutHeader(out, static_cast<uint32_t>(replyBody.size()), count, stmt, static_cast<uint8_t>(status & 0xFF),
              static_cast<uint8_t>((status >> 8) & 0xFF));
    out.append(replyBody);
    if (cutReply) {
      // Half a reply, then silence: whether it all left matters not.
      sendAll(fd, std::string_view(out).substr(0, kHeaderSize + replyBody.size() / 2));
      return holdUntilStop();
    }
    if (!trickle) return sendAll(fd, out);
    for (const char& byte : out) {
      if (!sendAll(fd, std::string_view(&byte, 1))) return false;
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_for(lock, std::chrono::milliseconds(faults.trickleMs), [&] { return stopping_; }))
        return false;
    }
    return true;
  };
  auto fail = [&](int16_t code, std::string text, uint32_t count, uint32_t stmt) {
    errors[code] = std::move(text);
    return reply(code, "", count, stmt);
  };

  // Sends the next batch of the cursor; false when the connection must end.
  auto sendRows = [&](uint32_t count, uint32_t stmt) {
    if (!cur.active) return reply(100, "", count, stmt);
    const FixtureTable& t = cur.computed ? *cur.computed : fixture_.tables[static_cast<size_t>(cur.table)];
    const int64_t total = cur.rows ? static_cast<int64_t>(cur.rows->size()) : t.rowCount();
    const int64_t n = std::min(cur.rowsPerFetch, total - cur.next);
    if (faults.closeAfterRows >= 0 && cur.sent + n > faults.closeAfterRows) return false;
    std::string rows;
    std::string packed;
    const size_t ncols = cur.columns.size();
    for (int64_t i = cur.next; i < cur.next + n; ++i) {
      const int64_t r = cur.rows ? (*cur.rows)[static_cast<size_t>(i)] : i;
      if (t.featureOption == 1) {
        packed.clear();
        for (size_t k = 0; k < ncols; ++k)
          t.PutCell(packed, static_cast<size_t>(cur.table), r, cur.columns[t.reverseSlots ? ncols - 1 - k : k]);
        PutBytes(rows, packed);
      } else {
        for (size_t c = 0; c < ncols; ++c) t.PutCell(rows, static_cast<size_t>(cur.table), r, cur.columns[c]);
      }
    }
    cur.next += n;
    cur.sent += n;
    const int16_t status = cur.next >= total ? 100 : 0;
    if (status == 100) {
      cur.active = false;
      endQuery(cur.counted);
    }
    const bool faulty = faults.kind != Faults::Kind::kNone && cur.batch == faults.faultBatch;
    ++cur.batch;
    if (faulty) {
      switch (faults.kind) {
        case Faults::Kind::kTruncateReply: {
          out.clear();
          PutHeader(out, static_cast<uint32_t>(rows.size()), count, stmt, status & 0xFF, 0);
          out.append(rows.substr(0, rows.size() / 2));
          sendAll(fd, out);
          return false;
        }
        case Faults::Kind::kShortBody:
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
    if (!readFull(fd, header.data(), kHeaderSize)) break;
    const uint32_t length = GetU32(header, 0);
    const uint32_t count = GetU32(header, 4);
    const uint32_t stmt = GetU32(header, 8);
    const std::string code = header.substr(12, 2);
    if (length > kMaxRequestBody) break;
    body.resize(length);
    if (length > 0 && !readFull(fd, body.data(), length)) break;
    if (options_.recordRequests) record(Received{id, code, count, stmt, body});
    if (code == faults.silentOn) {
      // A host that accepts and then never answers: hold the connection.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      break;
    }

    size_t p = 0;
    Item it;
    auto next = [&]() {
      if (!ReadItem(body, p, it)) it = Item{};
      return it;
    };

    // SQL text: one text item, or a piece count and the pieces.
    auto readSQL = [&]() {
      std::string sql;
      const Item first = next();
      if (!first.null && first.type == 4) {
        for (int64_t k = ItemInt(first); k > 0; --k) sql += ItemText(next());
      } else {
        sql = ItemText(first);
      }
      return sql;
    };

    bool keep = true;
    trickle = faults.trickleMs > 0 && (code == "DQ" || code == "FD");
    if (code == "HS") {
      std::string rb;
      rb.append("\x41\x00\x01\x00", 4);  // server protocol 65, Unicode instance
      PutText(rb, "enuw");
      keep = reply(0, rb, count, stmt);
    } else if (code == "CN") {
      const std::string ns = ItemText(next());
      const std::string_view user = next().payload;
      const std::string_view password = next().payload;
      bool nsOK = false;
      for (const auto& n : fixture_.namespaces) nsOK |= upper(n) == upper(ns);
      bool userOK = false;
      for (const auto& [name, pw] : fixture_.users)
        userOK |= Scramble(name) == user && Scramble(pw) == password;
      std::string rb;
      if (!userOK) {
        PutText(rb, "Access Denied");
        keep = reply(417, rb, count, stmt);
      } else if (!nsOK) {
        PutText(rb, "Namespace '" + ns + "' does not exist");
        keep = reply(417, rb, count, stmt);
      } else {
        loggedIn = true;
        PutText(rb, "IRIS test double");
        PutInt(rb, 0);
        PutInt(rb, 0);
        PutInt(rb, 0);
        PutText(rb, "");
        PutInt(rb, 0);
        PutInt(rb, static_cast<int64_t>(fixture_.featureOptions));
        keep = reply(0, rb, count, stmt);
      }
    } else if (!loggedIn) {
      keep = false;  // nothing but the handshake and login before a login
    } else if (code == "DQ") {
      const std::string sql = readSQL();
      const int64_t m = ItemInt(next());
      // Per parameter a type pair, then two items, then the values.
      std::vector<std::optional<int64_t>> params;
      for (int64_t k = 0; k < 2 * m + 2 + m; ++k)
        if (const Item item = next(); k >= 2 * m + 2) params.push_back(IntegerOf(item));
      next();  // query timeout
      const int64_t rowsPerFetch = ItemInt(next());
      if (upper(sql) == "SELECT LAST_IDENTITY()") {
        cur = Cursor{};
        std::string rb;
        PutInt(rb, 0);  // feature option
        PutInt(rb, 1);  // one column
        for (const char* text : {"Expression_1"}) PutText(rb, text);
        PutInt(rb, 4);  // INTEGER
        PutInt(rb, 10);
        PutInt(rb, 0);
        PutInt(rb, 1);
        for (const char* text : {"Expression_1", "", "", ""}) PutText(rb, text);
        PutBytes(rb, std::string(12, '\0'));
        PutInt(rb, 0);
        PutInt(rb, 0);
        std::string row;
        if (lastIdentity > 0)
          PutInt(row, lastIdentity);
        else
          PutText(row, "");  // NULL: no identity generated
        keep = reply(0, rb, count, stmt) && reply(100, row, count, stmt);
        if (!keep) break;
        continue;
      }
      const std::optional<Select> query = ParseSelect(sql);
      const int ti = query ? fixture_.FindTable(query->table) : -1;
      const bool probe = query && query->constantFalse();
      // The fixture columns selected; an unknown one is named in the error.
      std::vector<size_t> projection;
      std::string unknown;
      std::optional<std::vector<int64_t>> passing;
      std::shared_ptr<FixtureTable> computed;
      if (ti >= 0) {
        const FixtureTable& t = fixture_.tables[static_cast<size_t>(ti)];
        const auto known = [&](const std::string& name) {
          if (columnOf(t, name) == kUnknownColumn && unknown.empty()) unknown = name;
        };
        for (const Condition& c : query->where)
          for (const Operand* o : {&c.left, &c.right})
            if (o->kind == Operand::Kind::kColumn) known(o->column);
        for (const SelectItem& item : query->items) {
          known(item.column);
          // The row id is only a key here: no column sends it.
          if (item.aggregate.empty() && !columnOf(t, item.column) && unknown.empty()) unknown = item.column;
        }
        if (unknown.empty() && !query->where.empty() && !probe) {
          passing.emplace();
          // Each name found once, not once per row: large fixtures serve
          // benchmarks.
          std::map<std::string, std::optional<size_t>> found;
          for (const Condition& c : query->where)
            for (const Operand* o : {&c.left, &c.right})
              if (o->kind == Operand::Kind::kColumn) found[o->column] = columnOf(t, o->column);
          for (int64_t r = 0; r < t.rowCount(); ++r) {
            const auto column = [&](const std::string& name) {
              return cellValue(t, static_cast<size_t>(ti), r, found.at(name));
            };
            if (Matches(query->where, column, params)) passing->push_back(r);
          }
        }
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
            std::optional<int64_t> found;
            const std::optional<size_t> c = columnOf(t, item.column);
            for (int64_t k = 0; k < (passing ? static_cast<int64_t>(passing->size()) : probe ? 0 : t.rowCount());
                 ++k) {
              const int64_t r = passing ? (*passing)[static_cast<size_t>(k)] : k;
              const std::optional<int64_t> v = cellValue(t, static_cast<size_t>(ti), r, c).integer;
              if (v && (!found || (item.aggregate == "MIN" ? *v < *found : *v > *found))) found = v;
            }
            std::string& cell = computed->cells.back().emplace_back();
            if (found)
              PutInt(cell, *found);
            else
              PutItem(cell, 1, "");
            projection.push_back(i);
          }
          passing.reset();
        }
        for (size_t c = 0; c < t.columns.size() && query->items.empty(); ++c) projection.push_back(c);
        for (const SelectItem& item : query->items)
          if (!computed) projection.push_back(columnOf(t, item.column).value_or(kUnknownColumn));
      }
      if (!query || query->parameters() > static_cast<int>(params.size())) {
        keep = fail(kInvalidStatement, "Invalid SQL statement", count, stmt);
      } else if (ti < 0) {
        keep = fail(kTableNotFound, "Table '" + upper(query->table) + "' not found", count, stmt);
      } else if (!unknown.empty()) {
        keep = fail(kFieldNotFound, "Field '" + upper(unknown) + "' not found in the applicable tables", count, stmt);
      } else {
        const FixtureTable& t = computed ? *computed : fixture_.tables[static_cast<size_t>(ti)];
        const size_t ncols = projection.size();
        std::string rb;
        PutInt(rb, t.featureOption);
        if (t.featureOption == 2) PutInt(rb, 1);
        if (t.featureOption == 1 || t.featureOption == 2) PutInt(rb, static_cast<int64_t>(ncols));
        PutInt(rb, static_cast<int64_t>(ncols));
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
          if (t.featureOption & 1) PutInt(rb, static_cast<int64_t>(t.reverseSlots ? ncols - 1 - i : i) + 1);
        }
        PutInt(rb, 0);
        PutInt(rb, 0);
        endQuery(cur.counted);
        cur = Cursor{};
        cur.table = ti;
        cur.columns = std::move(projection);
        cur.rows = std::move(passing);
        cur.computed = std::move(computed);
        cur.rowsPerFetch = rowsPerFetch > 0 ? rowsPerFetch : options_.defaultRowsPerFetch;
        cur.active = !probe;
        if (cur.active && !cur.computed) startQuery(cur.counted);
        const std::string& stall = faults.stallQueryAt;
        cutReply = stall == "description";
        keep = reply(0, rb, count, stmt);
        if (keep && stall == "rows") keep = holdUntilStop();
        cutReply = stall == "inside-rows";
        keep = keep && sendRows(count, stmt);
        cutReply = false;
      }
    } else if (code == "FD") {
      bool stopped = false;
      if (faults.stallMs > 0) {
        std::unique_lock<std::mutex> lock(mu_);
        stopped = cv_.wait_for(lock, std::chrono::milliseconds(faults.stallMs), [&] { return stopping_; });
      }
      // A server stopped during a stall hangs up without answering.
      keep = !stopped && sendRows(count, stmt);
    } else if (code == "JS") {
      const std::string handle = ItemText(next());
      keep = reply(0, fixture_.Stream(handle), count, stmt);
    } else if (code == "OE") {
      const auto sqlCode = static_cast<int16_t>(ItemInt(next()));
      std::string rb;
      auto found = errors.find(sqlCode);
      PutText(rb, found != errors.end() ? found->second : "Unknown error " + std::to_string(sqlCode));
      keep = reply(0, rb, count, stmt);
    } else if (code == "DC") {
      keep = false;
    } else if (code == "DU" || code == "PU") {
      std::vector<std::string> values;
      Prepared st;
      std::string malformed;
      // Only the first batch of a statement is described; later batches of
      // the same statement id, "DU" or "PU", are answered with the count.
      const bool firstBatch = code == "DU" && statements.count(stmt) == 0;
      if (code == "DU") {
        st.sql = readSQL();
        st.n = ItemInt(next());
        if (st.n < 0 || static_cast<uint64_t>(st.n) > body.size()) {
          st.n = 0;
          malformed = "parameter count";
        }
        for (int64_t k = 0; k < 2 * st.n + 4; ++k) next();  // pairs, "", 0, 1, n
        for (int64_t k = 0; k < st.n; ++k) values.push_back(ItemKey(next()));
        statements[stmt] = st;
      } else if (auto found = statements.find(stmt); found == statements.end()) {
        malformed = "no prepared statement " + std::to_string(stmt);
      } else if (st = found->second; fastInsert) {
        if (body.compare(0, 4, std::string("\x01\x00\x00\x00", 4)) != 0) malformed = "no packed head";
        p = 4;
        next();
        next();
        const int64_t head = ItemInt(next());
        if (head == 2) next();
        if ((head == 2) != updates.emptyHead) malformed = "wrong head";
        const std::string packed(next().payload);
        size_t q = 0;
        Item v;
        std::vector<Item> all;
        while (q < packed.size() && ReadItem(packed, q, v)) all.push_back(v);
        // Every extra value comes back as text, whatever item it came in.
        std::vector<std::string> want = updates.extraValues;
        for (int64_t n : updates.extraIntegers) want.push_back(std::to_string(n));
        auto sentBack = [](const Item& item, const std::string& text) {
          return (item.type == 1 || item.type == 2) && ItemText(item) == text;
        };
        if (all.size() != static_cast<size_t>(st.n) + want.size() ||
            !std::equal(want.begin(), want.end(), all.end() - static_cast<ptrdiff_t>(want.size()),
                        [&](const std::string& w, const Item& item) { return sentBack(item, w); }))
          malformed = "packed values do not end in the extra values";
        else
          for (int64_t k = 0; k < st.n; ++k) values.push_back(ItemKey(all[static_cast<size_t>(k)]));
      } else {
        for (int k = 0; k < 3; ++k) next();  // "", 0, 1
        const int64_t m = ItemInt(next());
        for (int64_t k = 0; k < m; ++k) values.push_back(ItemKey(next()));
      }
      if (!malformed.empty()) {
        keep = fail(kNotSupported, "malformed update: " + malformed, count, stmt);
      } else {
        const Store::Outcome outcome = store_.RunUpdate(st.sql, values, updates.identityTables);
        if (outcome.identity > 0) lastIdentity = outcome.identity;
        if (outcome.status != 0 && outcome.status != 100) {
          keep = fail(outcome.status, outcome.message, count, stmt);
        } else {
          std::string rb;
          if (firstBatch) {
            if (fixture_.featureOptions & 2) {  // the statement feature
              PutInt(rb, fastInsert ? 2 : 0);
              if (fastInsert) {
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
              if (fastInsert) {
                PutInt(rb, 1);
                PutInt(rb, 12);
                PutText(rb, "p" + std::to_string(i + 1));
                PutText(rb, "");
                if (i == 0) PutText(rb, "SQLUser");
                PutText(rb, "");
              }
            }
            PutInt(rb, updates.prepared ? 1 : 0);
            if (fastInsert) {
              std::string list;
              if (updates.emptyHead)
                PutText(list, "");
              else
                PutInt(list, 1);
              for (const std::string& extra : updates.extraValues) PutText(list, extra);
              for (int64_t extra : updates.extraIntegers) PutInt(list, extra);
              PutNull(list);  // nulls are not extra values
              PutBytes(rb, list);
            }
          }
          PutInt(rb, outcome.affected);
          keep = reply(outcome.status, rb, count, stmt);
        }
      }
    } else if (code == "TC" || code == "TR") {
      keep = reply(updates.refuseCommit ? kNotSupported : 0, "", count, stmt);
    } else if (code.size() == 2 && static_cast<uint8_t>(code[1]) == 0xC2) {
      int16_t status = 0;
      const std::string rb = store_.Call(static_cast<uint8_t>(code[0]), body, status);
      keep = reply(status, rb, count, stmt);
    } else {
      keep = fail(kNotSupported, "Operation not supported by this server", count, stmt);
    }
    if (!keep) break;
  }

  endQuery(cur.counted);
  std::lock_guard<std::mutex> lock(mu_);
  for (int& f : fds_)
    if (f == fd) f = -1;
  ::close(fd);
  ++closed_;
  --open_;
  cv_.notify_all();
}

}  // namespace iris_native
