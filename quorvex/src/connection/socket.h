// Socket: an owned, connected TCP socket with blocking whole-buffer I/O.
//
// Dial resolves "host:port" (host in brackets when it holds a colon), takes
// the first endpoint and connects; the connection sends TCP keep-alive
// probes, so a vanished peer ends a blocked read. While a connection is
// being opened its waits are bounded (Dial's limits, then Bound): the
// context's cancellation or deadline, or a time limit, ends them. The
// descriptor is closed when the Socket is destroyed. One thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "connection/byte_stream.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace quorvex {

// Idle time before the first keep-alive probe of a dialed socket, and the
// time between probes.
inline constexpr int kKeepAliveSeconds = 15;

class Socket final : public ByteStream {
 public:
  using Clock = std::chrono::steady_clock;

  // Errors read like "dial tcp 127.0.0.1:1: connect: connection refused"
  // or "dial tcp: lookup nohost: Name or service not known". The TCP
  // connect gives up when `ctx` ends ("dial tcp 10.0.0.1:1972: connect:
  // context canceled") or `limit` passes ("...: connect: i/o timeout",
  // kIOTimeout); the name lookup is not bounded.
  static lorvane::Result<Socket> Dial(std::string_view address, const lorvane::Context& ctx,
                                      Clock::time_point limit);
  static lorvane::Result<Socket> Dial(std::string_view address) {
    return Dial(address, lorvane::Context::Background(), Clock::time_point::max());
  }

  explicit Socket(int fd) noexcept;
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override;

  // Until Unbound, every Read and Write first waits for the socket and
  // fails when `ctx` ends ("read tcp <peer>: context canceled") or `limit`
  // passes ("read tcp <peer>: i/o timeout"). Replaces earlier bounds.
  void Bound(const lorvane::Context& ctx, Clock::time_point limit);
  // Back to plain blocking reads and writes.
  void Unbound() noexcept;

  // Reads at most n bytes; returns how many (at least 1), kEndOfStream when
  // the peer has closed, or the platform's error. Retries on EINTR.
  lorvane::Result<size_t> Read(char* buf, size_t n) override;
  // Writes every byte; retries on EINTR and after partial writes.
  lorvane::Error Write(std::string_view bytes) override;
  // Idempotent.
  void Close() noexcept;
  // Shuts both directions down without closing the descriptor, so a read or
  // write blocked in another thread returns. Safe from any thread while
  // the Socket is alive.
  void Shutdown() noexcept;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  struct Bounds;
  // Waits until the socket is ready for `events` (poll(2) flags) or the
  // bounds end: the context's error, or kIOTimeout.
  lorvane::Error WaitReady(short events) const;

  int fd_ = -1;
  std::string peer_;  // "ip:port", named in read/write errors
  std::unique_ptr<Bounds> bounds_;
};

// Splits "host:port" / "[host]:port" like the address builder joins them.
lorvane::Error SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace quorvex
