#include "connection/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace quorvex {

namespace {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  auto pick = [&](auto r) -> const char* {
    if constexpr (std::is_same_v<decltype(r), char*>)
      return r;
    else
      return r == 0 ? buf : "unknown error";
  };
  std::string text = pick(strerror_r(err, buf, sizeof buf));
  // Error texts start in lower case ("connection refused").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string endpointText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    std::string out = "[";
    out.append(ip).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
    return out;
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, ip, sizeof ip);
  std::string out = ip;
  out.append(":").append(std::to_string(ntohs(in4->sin_port)));
  return out;
}

}  // namespace

lorvane::Error splitHostPort(std::string_view a, std::string& host, std::string& port) {
  auto bad = [&](const char* why) { return lorvane::Errorf("address %s: %s", {a, why}); };
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view h = a.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return bad("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  host.assign(h);
  port.assign(a.substr(colon + 1));
  return {};
}

lorvane::Result<Socket> Socket::Dial(std::string_view address) {
  std::string host, port;
  if (auto err = splitHostPort(address, host, port)) return lorvane::Errorf("dial tcp: %w", {err});

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // An empty host means this machine, as in the URL forms.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0 || list == nullptr) {
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    if (list) freeaddrinfo(list);
    return lorvane::Error::New("dial tcp: lookup " + host + ": " + why);
  }
  // One endpoint only: the first the resolver offers.
  std::string peer = endpointText(list->ai_addr);
  int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(list);
    return lorvane::Error::New("dial tcp " + peer + ": socket: " + errnoText(e));
  }
  Socket s(fd);
  s.peer_ = peer;
  int r;
  do {
    r = ::connect(fd, list->ai_addr, list->ai_addrlen);
  } while (r != 0 && errno == EINTR);
  int e = errno;
  freeaddrinfo(list);
  if (r != 0) return lorvane::Error::New("dial tcp " + peer + ": connect: " + errnoText(e));
  // Requests are written whole and answered before the next one: Nagle's
  // algorithm would only add delay.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Reads block without a timeout: keep-alive probes turn a peer that has
  // vanished (host down, connection dropped on the way) into a read error
  // within minutes instead of a task that waits forever. A live server
  // that is merely slow still answers the probes.
  int idle = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  return s;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    peer_ = std::move(o.peer_);
    o.fd_ = -1;
  }
  return *this;
}

lorvane::Result<size_t> Socket::Read(char* buf, size_t n) {
  if (fd_ < 0) return lorvane::Error::New("read tcp: use of closed network connection");
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return n == 0 ? lorvane::Result<size_t>(size_t{0}) : lorvane::Result<size_t>(kEndOfStream);
    if (errno == EINTR) continue;
    return lorvane::Error::New("read tcp " + peer_ + ": " + errnoText(errno));
  }
}

lorvane::Error Socket::Write(std::string_view bytes) {
  if (fd_ < 0) return lorvane::Error::New("write tcp: use of closed network connection");
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that went away must be an error, not SIGPIPE.
    ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return lorvane::Error::New("write tcp " + peer_ + ": " + errnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

void Socket::Shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::Close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace quorvex
