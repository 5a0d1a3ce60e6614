/*
 * Implements a blocking HTTP/1.1 server on POSIX sockets that hands each parsed request to a
 * caller-supplied handler. Listen binds an IPv4 address and reports the actual port, and Serve
 * then loops in accept4, starting one detached thread per connection. ServeConnection keeps a
 * per-connection buffer and parses one head at a time. It reads a Content-Length body, calls
 * handler_ and writes the reply, repeating for keep-alive until the peer leaves, a send fails, or
 * the response asks for a close or a stall. The threads share only the handler and the server
 * object they capture.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace iris_rest {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure instead of SIGPIPE. A failed or
// zero-byte send returns false so the caller drops the connection.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Unknown codes still get a reason phrase, "Status", because the status line must carry one.
const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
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
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Holds the connection open without answering until the peer closes it,
// so the client's own time limit or cancellation is what ends the request.
void stallUntilPeerCloses(int fd) {
  // The five-minute cap bounds how long one thread can be held by a client that never closes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  char scratch[4096];
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    // Polling one second at a time lets the deadline be rechecked even when the peer sends
    // nothing; any bytes that do arrive are read and discarded.
    const int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
      // A recv result of 0 is the peer's orderly close and a negative one is an error; both end
      // the stall.
      if (n <= 0) return;
    }
  }
}

}  // namespace

// Both sides are lowered before comparing, so "content-length" finds "Content-Length"; only the
// first matching header is returned.
std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

int HttpServer::Listen(const std::string& address, int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return -1;
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Only dotted IPv4 text is accepted, and on failure errno is set to EINVAL so the caller can
  // report it like a socket error.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::listen(listen_fd_, 64) != 0) return -1;
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port, and reading the address back is how the caller learns
  // which one.
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

void HttpServer::Serve() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors are transient (an interrupted call, a client that reset before accept, or the
      // descriptor limit), so the loop retries; any other error ends Serve.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The detached thread captures this, so the HttpServer must outlive every connection it has
    // accepted.
    std::thread([this, fd] { ServeConnection(fd); }).detach();
  }
}

void HttpServer::ServeConnection(int fd) {
  std::string buf;
  char chunk[16384];
  auto fill = [&]() {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (true) {
    size_t head_end;
    // Reads until a blank line ends the head. More than 1 MiB without one, or the peer closing,
    // drops the connection without a reply.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > (1 << 20) || !fill()) {
        ::close(fd);
        return;
      }
    }
    HttpRequest req;
    std::string_view head(buf.data(), head_end);
    const size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    // The method ends at the first space and the version starts after the last one, so the target
    // is everything between them. A line with fewer than two spaces gets 400 and a close.
    const size_t sp1 = request_line.find(' ');
    const size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(fd);
      return;
    }
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    const bool http10 = request_line.substr(sp2 + 1) == "HTTP/1.0";
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    // Each header line is split at its first colon; lines without a colon are skipped, and
    // duplicate names are all kept in order.
    while (!rest.empty()) {
      const size_t eol = rest.find("\r\n");
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
    }
    // Removes the head and its blank line; any body bytes already received stay at the front of
    // buf.
    buf.erase(0, head_end + 4);

    size_t content_length = 0;
    // Without Content-Length the body is empty, and a non-numeric value parses as 0.
    if (auto cl = req.Header("Content-Length")) content_length = std::strtoull(cl->c_str(), nullptr, 10);
    // The interim 100 reply lets a client that waits for it start sending the body.
    if (auto expect = req.Header("Expect"); expect && lower(*expect) == "100-continue") {
      if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    // A body cut short by the peer closes the connection without calling the handler.
    while (buf.size() < content_length) {
      if (!fill()) {
        ::close(fd);
        return;
      }
    }
    req.body = buf.substr(0, content_length);
    // Bytes past this body stay in buf as the start of the next pipelined request.
    buf.erase(0, content_length);

    HttpResponse resp = handler_(req);
    if (resp.stall) {
      stallUntilPeerCloses(fd);
      break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    // A truncated reply always closes the connection, because the announced length is never met
    // and the connection cannot carry another response.
    const bool close_after =
        http10 || resp.truncate_at.has_value() || lower(req.Header("Connection").value_or("")) == "close";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    // Example: a 120-byte body with truncate_at 20 announces Content-Length 120 but writes only 20
    // body bytes.
    out += std::string_view(resp.body).substr(0, resp.truncate_at.value_or(resp.body.size()));
    // A failed send or a requested close ends the keep-alive loop, and the descriptor is closed
    // below.
    if (!sendAll(fd, out) || close_after) break;
  }
  ::close(fd);
}

}  // namespace iris_rest
