#include "connection/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/errno_text.h"
#include "quorvex/connection.h"

namespace quorvex {

const lorvane::Error kIOTimeout = lorvane::Error::New("i/o timeout");

namespace {

using Clock = Socket::Clock;

// Wakes a poll(2) from the thread that cancels a context. Shared with the
// cancellation callback, which may still be running on that thread when
// the socket lets go of it: the descriptor lives as long as either holds it.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Wake() const {
    const uint64_t one = 1;
    if (fd_ < 0) return;
    // Only a full counter refuses, and a full counter already wakes the poller.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// Milliseconds for poll(2) until `until`, rounded up so that a wait never
// ends just short of it; -1 (no timeout) for the far future.
int PollTimeout(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::string EndpointText(const sockaddr* sa) {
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

lorvane::Error SplitHostPort(std::string_view a, std::string& host, std::string& port) {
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

struct Socket::Bounds {
  lorvane::Context ctx;
  Clock::time_point limit;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::unique_ptr<lorvane::Context::Registration> on_cancel;

  Bounds(const lorvane::Context& c, Clock::time_point l) : ctx(c), limit(l) {
    on_cancel = ctx.OnCancel([w = waker] { w->Wake(); });
  }
};

lorvane::Result<Socket> Socket::Dial(std::string_view address, const lorvane::Context& ctx,
                                     Clock::time_point limit) {
  std::string host, port;
  if (auto err = SplitHostPort(address, host, port)) return lorvane::Errorf("dial tcp: %w", {err});

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // An empty host means this machine, as in the URL forms.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0 || list == nullptr) {
    std::string why = rc == EAI_SYSTEM ? lorvane::ErrnoText(errno) : gai_strerror(rc);
    if (list) freeaddrinfo(list);
    return lorvane::Error::New("dial tcp: lookup " + host + ": " + why);
  }
  // One endpoint only: the first the resolver offers.
  std::string peer = EndpointText(list->ai_addr);
  // Non-blocking while connecting, so that the wait for the peer's answer
  // can end with the context or the limit (a host that drops SYN packets
  // would otherwise hold the caller until the kernel gives up).
  int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, list->ai_protocol);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(list);
    return lorvane::Error::New("dial tcp " + peer + ": socket: " + lorvane::ErrnoText(e));
  }
  Socket s(fd);
  s.peer_ = peer;
  s.Bound(ctx, limit);
  int e = ::connect(fd, list->ai_addr, list->ai_addrlen) == 0 ? 0 : errno;
  freeaddrinfo(list);
  if (e == EINPROGRESS || e == EINTR) {
    if (lorvane::Error why = s.WaitReady(POLLOUT))
      return lorvane::Errorf("dial tcp %s: connect: %w", {peer, why});
    socklen_t len = sizeof e;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
  }
  if (e != 0) return lorvane::Error::New("dial tcp " + peer + ": connect: " + lorvane::ErrnoText(e));
  s.Unbound();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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

Socket::Socket(int fd) noexcept : fd_(fd) {}

Socket::Socket(Socket&& o) noexcept : fd_(o.fd_), peer_(std::move(o.peer_)), bounds_(std::move(o.bounds_)) {
  o.fd_ = -1;
}

Socket::~Socket() { Close(); }

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    peer_ = std::move(o.peer_);
    bounds_ = std::move(o.bounds_);
    o.fd_ = -1;
  }
  return *this;
}

void Socket::Bound(const lorvane::Context& ctx, Clock::time_point limit) {
  bounds_ = std::make_unique<Bounds>(ctx, limit);
}

void Socket::Unbound() noexcept { bounds_.reset(); }

lorvane::Error Socket::WaitReady(short events) const {
  const Bounds& b = *bounds_;
  for (;;) {
    if (lorvane::Error e = b.ctx.Err()) return e;
    Clock::time_point until = b.limit;
    if (auto deadline = b.ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    const int timeout = PollTimeout(until);
    if (timeout == 0) {
      if (lorvane::Error e = b.ctx.Err()) return e;  // the context's own deadline came first
      return kIOTimeout;
    }
    pollfd fds[2] = {{fd_, events, 0}, {b.waker->fd(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return lorvane::Error::New("poll: " + lorvane::ErrnoText(errno));
    }
    // Ready, or an error or hang-up that the next call reports.
    if (fds[0].revents != 0) return {};
  }
}

lorvane::Result<size_t> Socket::Read(char* buf, size_t n) {
  if (fd_ < 0) return lorvane::Error::New("read tcp: use of closed network connection");
  for (;;) {
    if (bounds_) {
      if (lorvane::Error why = WaitReady(POLLIN)) return lorvane::Errorf("read tcp %s: %w", {peer_, why});
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return n == 0 ? lorvane::Result<size_t>(size_t{0}) : lorvane::Result<size_t>(kEndOfStream);
    if (errno == EINTR) continue;
    return lorvane::Error::New("read tcp " + peer_ + ": " + lorvane::ErrnoText(errno));
  }
}

lorvane::Error Socket::Write(std::string_view bytes) {
  if (fd_ < 0) return lorvane::Error::New("write tcp: use of closed network connection");
  while (!bytes.empty()) {
    // Bounded: never block in send itself, only in the bounded wait.
    if (bounds_) {
      if (lorvane::Error why = WaitReady(POLLOUT)) return lorvane::Errorf("write tcp %s: %w", {peer_, why});
    }
    // MSG_NOSIGNAL: a peer that went away must be an error, not SIGPIPE.
    ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (bounds_ ? MSG_DONTWAIT : 0));
    if (r < 0) {
      if (errno == EINTR || (bounds_ && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return lorvane::Error::New("write tcp " + peer_ + ": " + lorvane::ErrnoText(errno));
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
