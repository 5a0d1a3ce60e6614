#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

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

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "SELECT * FROM name" (any case and spacing, the name possibly quoted);
// returns the name, or empty when the statement is anything else.
std::string selectAllFrom(const std::string& sql) {
  std::istringstream in(sql);
  std::string select, star, from, name, extra;
  if (!(in >> select >> star >> from >> name) || (in >> extra)) return "";
  if (upper(select) != "SELECT" || star != "*" || upper(from) != "FROM") return "";
  name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
  return name;
}

struct Cursor {
  int table = -1;
  int64_t next = 0;
  int64_t rowsPerFetch = 0;
  int batch = 0;
  int64_t sent = 0;
  bool active = false;
};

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

void Server::record(Received r) {
  std::lock_guard<std::mutex> lock(mu_);
  received_.push_back(std::move(r));
}

void Server::serve(int id, int fd) {
  const Faults& faults = options_.faults;
  Cursor cur;
  bool loggedIn = false;
  std::map<int16_t, std::string> errors;  // texts for "OE"
  std::string header(kHeaderSize, '\0');
  std::string body;
  std::string out;

  auto reply = [&](int16_t status, std::string_view replyBody, uint32_t count, uint32_t stmt) {
    out.clear();
    PutHeader(out, static_cast<uint32_t>(replyBody.size()), count, stmt, static_cast<uint8_t>(status & 0xFF),
              static_cast<uint8_t>((status >> 8) & 0xFF));
    out.append(replyBody);
    return sendAll(fd, out);
  };
  auto fail = [&](int16_t code, std::string text, uint32_t count, uint32_t stmt) {
    errors[code] = std::move(text);
    return reply(code, "", count, stmt);
  };

  // Sends the next batch of the cursor; false when the connection must end.
  auto sendRows = [&](uint32_t count, uint32_t stmt) {
    if (!cur.active) return reply(100, "", count, stmt);
    const FixtureTable& t = fixture_.tables[static_cast<size_t>(cur.table)];
    const int64_t total = t.rowCount();
    const int64_t n = std::min(cur.rowsPerFetch, total - cur.next);
    if (faults.closeAfterRows >= 0 && cur.sent + n > faults.closeAfterRows) return false;
    std::string rows;
    std::string packed;
    const size_t ncols = t.columns.size();
    for (int64_t r = cur.next; r < cur.next + n; ++r) {
      if (t.featureOption == 1) {
        packed.clear();
        for (size_t k = 0; k < ncols; ++k)
          t.PutCell(packed, static_cast<size_t>(cur.table), r, t.reverseSlots ? ncols - 1 - k : k);
        PutBytes(rows, packed);
      } else {
        for (size_t c = 0; c < ncols; ++c) t.PutCell(rows, static_cast<size_t>(cur.table), r, c);
      }
    }
    cur.next += n;
    cur.sent += n;
    const int16_t status = cur.next >= total ? 100 : 0;
    if (status == 100) cur.active = false;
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

    size_t p = 0;
    Item it;
    auto next = [&]() {
      if (!ReadItem(body, p, it)) it = Item{};
      return it;
    };

    bool keep = true;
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
      std::string sql;
      const Item first = next();
      if (!first.null && (first.type == 4)) {
        for (int64_t k = ItemInt(first); k > 0; --k) sql += ItemText(next());
      } else {
        sql = ItemText(first);
      }
      const int64_t m = ItemInt(next());
      for (int64_t k = 0; k < 2 * m + 2 + m; ++k) next();
      next();  // query timeout
      const int64_t rowsPerFetch = ItemInt(next());
      const std::string name = selectAllFrom(sql);
      const int ti = name.empty() ? -1 : fixture_.FindTable(name);
      if (name.empty()) {
        keep = fail(kInvalidStatement, "Invalid SQL statement", count, stmt);
      } else if (ti < 0) {
        keep = fail(kTableNotFound, "Table '" + upper(name) + "' not found", count, stmt);
      } else {
        const FixtureTable& t = fixture_.tables[static_cast<size_t>(ti)];
        const size_t ncols = t.columns.size();
        std::string rb;
        PutInt(rb, t.featureOption);
        if (t.featureOption == 2) PutInt(rb, 1);
        if (t.featureOption == 1 || t.featureOption == 2) PutInt(rb, static_cast<int64_t>(ncols));
        PutInt(rb, static_cast<int64_t>(ncols));
        const size_t dot = t.name.find('.');
        const std::string schema = dot == std::string::npos ? "SQLUser" : t.name.substr(0, dot);
        const std::string table = dot == std::string::npos ? t.name : t.name.substr(dot + 1);
        for (size_t i = 0; i < ncols; ++i) {
          const FixtureColumn& c = t.columns[i];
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
        cur = Cursor{};
        cur.table = ti;
        cur.rowsPerFetch = rowsPerFetch > 0 ? rowsPerFetch : options_.defaultRowsPerFetch;
        cur.active = true;
        keep = reply(0, rb, count, stmt) && sendRows(count, stmt);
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
      keep = fail(kNotSupported, "Updates are not supported by this server", count, stmt);
    } else {
      keep = fail(kNotSupported, "Operation not supported by this server", count, stmt);
    }
    if (!keep) break;
  }

  std::lock_guard<std::mutex> lock(mu_);
  for (int& f : fds_)
    if (f == fd) f = -1;
  ::close(fd);
  ++closed_;
  cv_.notify_all();
}

}  // namespace iris_native
