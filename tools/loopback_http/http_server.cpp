/*
 * Implements an HTTP/1.1 test server over plain TCP, or over TLS once UseTLS has loaded a
 * certificate, with hooks for fault injection. Start binds an IPv4 address and runs AcceptLoop on
 * its own thread, and each accepted socket gets a worker thread running Serve. Serve performs any
 * TLS handshake, wraps the socket in a Link and runs Exchange. Exchange reads requests through a
 * buffered Reader, accepts Content-Length or chunked bodies and asks the optional head hook before
 * reading the body, then calls the handler and writes the reply, keeping the connection alive when
 * allowed. Stop shuts the listener and every open connection under mu_ and joins all threads.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace lorvane::testing {

namespace {

// Only ASCII letters are folded, so "Content-Length" equals "content-length"; different lengths
// never match.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A request head line longer than this ends the connection: the peer is
// not speaking HTTP.
constexpr size_t kMaxLine = 1 << 20;

}  // namespace

// One accepted connection: plain TCP, or TLS over it when the server has a
// certificate.
class HttpServer::Link {
 public:
  // Owns the SSL object but not the descriptor, which Serve closes after the Link is destroyed.
  Link(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Link() {
    if (ssl_) SSL_free(ssl_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int fd() const { return fd_; }

  // Bytes read (> 0), 0 at the peer's end, < 0 on an error.
  ssize_t Recv(char* buf, size_t n) {
    // SSL_read takes an int, hence the INT_MAX cap. A clean TLS close from the peer counts as end
    // of stream, and any other failure, an abrupt close included, is an error.
    if (ssl_) {
      const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
      if (r > 0) return r;
      return SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    // Plain reads are retried when interrupted by a signal; other results go back to the caller
    // unchanged.
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  // TLS writes are not retried: any non-positive SSL_write result ends the send with false.
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        const int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
        n = r > 0 ? r : -1;
      } else {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

namespace {

using Link = HttpServer::Link;

// Buffered reads from one connection.
class Reader {
 public:
  // buf_ holds received bytes, and pos_ marks the first one not yet handed out; bytes past a
  // request stay for the next one.
  explicit Reader(Link& link) : link_(link) {}

  // Appends up to 64 KiB per call, and returns false when the peer has closed or the read failed.
  bool Fill() {
    char tmp[65536];
    const ssize_t n = link_.Recv(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // A line without its CRLF; nullopt when the peer went away.
  std::optional<std::string> Line() {
    for (;;) {
      // The search starts at pos_, so lines already consumed are never scanned again.
      size_t nl = buf_.find("\r\n", pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 2;
        Compact();
        return line;
      }
      // More than kMaxLine unread bytes without a CRLF, or the peer going away, ends the read. A
      // final line without its CRLF is discarded.
      if (buf_.size() - pos_ > kMaxLine || !Fill()) return std::nullopt;
    }
  }

  // Appends exactly n bytes to out, returning false and leaving out as it was if the peer stops
  // early.
  bool Read(size_t n, std::string& out) {
    // What is buffered, then the rest received straight into `out`: large
    // bodies (upload chunks in benchmarks) are copied once, not three times.
    const size_t buffered = std::min(n, buf_.size() - pos_);
    const size_t start = out.size();
    // Growing out first lets Recv write the rest of the body directly into it.
    out.resize(start + n);
    buf_.copy(out.data() + start, buffered, pos_);
    pos_ += buffered;
    Compact();
    for (size_t got = buffered; got < n;) {
      const ssize_t r = link_.Recv(out.data() + start + got, n - got);
      if (r <= 0) {
        out.resize(start);  // a short body is no body
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  // Consumed bytes are erased only once more than 64 KiB have piled up, so the cost of moving the
  // tail is paid rarely rather than on every line.
  void Compact() {
    if (pos_ > 65536) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }
  Link& link_;
  std::string buf_;
  size_t pos_ = 0;
};

// Holds the connection open without answering until the peer closes it,
// so the client's own time limit or cancellation is what ends the request.
void StallUntilPeerCloses(Link& link) {
  // Same five-minute cap as elsewhere; Recv goes through the Link so TLS connections are drained
  // through OpenSSL.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  char scratch[4096];
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{link.fd(), POLLIN, 0};
    const int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && link.Recv(scratch, sizeof scratch) <= 0) return;
  }
}

// path is the percent-decoded part before '?', where '+' stays '+'. Query pairs decode '+' as a
// space. Example: "/a%20b?x=1+2&flag" gives path "/a b" and the pairs x="1 2" and flag="".
void ParseTarget(HttpRequest& r) {
  std::string_view t = r.target;
  size_t q = t.find('?');
  r.path = PercentDecode(t.substr(0, q));
  if (q == std::string_view::npos) return;
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    size_t eq = kv.find('=');
    std::string k = PercentDecode(kv.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? "" : PercentDecode(kv.substr(eq + 1), true);
    r.query.emplace_back(std::move(k), std::move(v));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

// Lenient: a '%' not followed by two hex digits is copied as it is, so "100%" stays "100%".
// plus_is_space applies only to query strings.
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // The i + 2 bound ensures both hex digits exist before they are read.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Unknown codes get the reason phrase "Status" so the status line always has one.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Resume Incomplete";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Returns the first header whose name matches in any ASCII case; later duplicates are not seen.
std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsNoCase(k, name)) return v;
  return std::nullopt;
}

// Query names are matched exactly, case included, and only the first pair with that name is
// returned.
std::optional<std::string> HttpRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

HttpServer::HttpServer(Handler handler, HeadHook on_head)
    : handler_(std::move(handler)), on_head_(std::move(on_head)) {}

// Stopping first ensures no worker is still using the TLS context when it is freed.
HttpServer::~HttpServer() {
  Stop();
  if (tls_) SSL_CTX_free(tls_);
}

// Builds a new context from PEM text held in memory. Only when the certificate, the key and their
// match all check out does it replace an earlier context; otherwise the old one stays and false is
// returned.
bool HttpServer::UseTLS(const std::string& cert_pem, const std::string& key_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return false;
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  // The context holds its own references to the certificate and key, so these local copies can be
  // freed either way; the free calls accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    // Clearing the OpenSSL error queue keeps this failure from surfacing in a later unrelated call
    // on this thread.
    ERR_clear_error();
    return false;
  }
  if (tls_) SSL_CTX_free(tls_);
  tls_ = ctx;
  return true;
}

// The address is parsed before any socket is made, so a bad address leaves nothing open.
int HttpServer::Start(int port, const std::string& address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return -1;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    const int saved = errno;  // the caller reports why
    ::close(listen_fd_);
    listen_fd_ = -1;
    errno = saved;
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor reads listen_fd_, so it starts only once the socket is listening.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return port_;
}

// Order matters. Shutting the listener wakes accept4 so the acceptor sees stopping_ and exits
// before the descriptor is closed. Each open connection is then shut so blocked reads return and
// workers finish. They are joined outside mu_, because each Serve takes mu_ on its way out.
void HttpServer::Stop() {
  // A second call, or a call before a successful Start, does nothing.
  if (listen_fd_ < 0) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

void HttpServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // After Stop has shut the listener, the failing accept4 is the acceptor's signal to exit.
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    std::lock_guard lock(mu_);
    // With stopping_ checked under mu_, Stop either finds this descriptor in open_fds_ and shuts
    // it, or no worker is ever made for it.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    // Join connection threads that have ended, so a long-running stand-in
    // does not pile them up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // The flag is shared so the list entry can see that its thread has ended; the thread is joined
    // later, here or in Stop.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, fd, finished] {
                                Serve(fd);
                                finished->store(true);
                              }),
                              finished});
  }
}

void HttpServer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    // OpenSSL writes with write(2), which raises SIGPIPE once the client
    // has gone (one that refused the certificate, say): this thread takes
    // it as EPIPE instead, and the signal dies with the thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ssl = SSL_new(tls_);
    // A client that refuses the certificate ends the handshake: nothing to serve.
    if (ssl && (SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1)) {
      SSL_free(ssl);
      ssl = nullptr;
      ERR_clear_error();
    }
  }
  // If TLS is set up but the handshake failed, no exchange runs; the socket is still removed and
  // closed below.
  if (!tls_ || ssl) {
    // The Link's scope ends before the close below, so the SSL object is freed while its
    // descriptor is still open.
    Link link(fd, ssl);
    Exchange(link);
  }
  // The descriptor is removed and closed while holding mu_, so Stop cannot shut down the number
  // after it has been closed and reused.
  std::lock_guard lock(mu_);
  for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it) {
    if (*it == fd) {
      open_fds_.erase(it);
      break;
    }
  }
  ::close(fd);
}

// Serves requests one after another on one connection until the peer leaves, a read or send fails,
// or a reply or hook ends it.
void HttpServer::Exchange(Link& link) {
  Reader in(link);
  for (;;) {
    HttpRequest req;
    auto request_line = in.Line();
    if (!request_line) break;
    // Empty lines before a request line are skipped, so stray CRLFs left after a body do not count
    // as a malformed request.
    if (request_line->empty()) continue;
    bool http10 = false;
    {
      std::string_view rl = *request_line;
      size_t sp1 = rl.find(' ');
      size_t sp2 = rl.rfind(' ');
      // The method ends at the first space and the version starts after the last; fewer than two
      // spaces gets 400 and ends the connection.
      if (sp1 == std::string_view::npos || sp2 == sp1) {
        link.SendAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      req.method = std::string(rl.substr(0, sp1));
      req.target = std::string(rl.substr(sp1 + 1, sp2 - sp1 - 1));
      http10 = rl.substr(sp2 + 1) == "HTTP/1.0";
    }
    bool ok = true;
    for (;;) {
      auto line = in.Line();
      if (!line) {
        ok = false;
        break;
      }
      if (line->empty()) break;
      size_t colon = line->find(':');
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(std::string(Trim(std::string_view(*line).substr(0, colon))),
                               std::string(Trim(std::string_view(*line).substr(colon + 1))));
    }
    if (!ok) break;
    ParseTarget(req);

    HeadAction action;
    // The hook sees the parsed head before 100 Continue is sent and before any body is read, so it
    // can choose to drop the connection partway through an upload.
    if (on_head_) action = on_head_(req);
    if (auto expect = req.Header("Expect"); expect && EqualsNoCase(*expect, "100-continue")) {
      if (!link.SendAll("HTTP/1.1 100 Continue\r\n\r\n")) break;
    }

    // A chunked body takes precedence over any Content-Length header.
    auto te = req.Header("Transfer-Encoding");
    if (te && EqualsNoCase(*te, "chunked")) {
      for (;;) {
        auto size_line = in.Line();
        if (!size_line) {
          ok = false;
          break;
        }
        // Chunk sizes are hexadecimal, so "1a" means 26 bytes. Parsing stops at the first non-hex
        // character, so chunk extensions are ignored, and a line that parses to 0 ends the body.
        size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
        if (n == 0) {
          // Trailers, then the empty line.
          for (;;) {
            auto t = in.Line();
            if (!t || t->empty()) break;
          }
          break;
        }
        // Each chunk's data is appended to req.body, and the CRLF after it is consumed as an empty
        // line.
        if (!in.Read(n, req.body) || !in.Line()) {
          ok = false;
          break;
        }
      }
    } else if (auto cl = req.Header("Content-Length")) {
      size_t n = std::strtoull(cl->c_str(), nullptr, 10);
      // Applies only when the limit is below Content-Length: for example, 100 of 1000 bytes are
      // read, handed to on_drop and the connection closes with no reply. If the peer stops sooner,
      // part stays empty.
      if (action.drop_after_body_bytes && *action.drop_after_body_bytes < n) {
        std::string part;
        in.Read(*action.drop_after_body_bytes, part);
        if (action.on_drop) action.on_drop(part);
        break;
      }
      if (!in.Read(n, req.body)) ok = false;
    }
    if (!ok) break;
    // A drop limit that was not below the body length, or a chunked body, still ends the
    // connection after the full body is read, with no response.
    if (action.drop_after_body_bytes) break;

    HttpResponse resp = handler_(req);
    if (resp.stall) {
      StallUntilPeerCloses(link);
      break;
    }
    auto conn = req.Header("Connection");
    // A truncated reply always closes, because the announced length is never met and the
    // connection cannot carry another response.
    const bool close_after =
        resp.close || resp.truncate_at.has_value() || http10 || (conn && EqualsNoCase(*conn, "close"));
    std::string out =
        "HTTP/1.1 " + std::to_string(resp.status) + " " + std::string(StatusText(resp.status)) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : resp.headers) {
      // A Content-Length supplied by the handler is kept as given, and no second one is added.
      if (EqualsNoCase(k, "Content-Length")) has_length = true;
      out.append(k).append(": ").append(v).append("\r\n");
    }
    // HEAD replies get no generated length and no body; only headers the handler set are sent.
    if (!has_length && req.method != "HEAD")
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (req.method != "HEAD")
      out += std::string_view(resp.body).substr(0, resp.truncate_at.value_or(resp.body.size()));
    // A failed send or a requested close ends the loop, and Serve then closes the socket.
    if (!link.SendAll(out) || close_after) break;
  }
}

}  // namespace lorvane::testing
