// Socket: an owned, connected TCP socket with blocking whole-buffer I/O.
//
// Dial resolves "host:port" (host in brackets when it holds a colon), takes
// the first endpoint and connects without a timeout; the connection sends
// TCP keep-alive probes, so a vanished peer ends a blocked read. The
// descriptor is closed when the Socket is destroyed. One thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "connection/byte_stream.h"
#include "core/error.h"
#include "core/result.h"

namespace quorvex {

// Idle time before the first keep-alive probe of a dialed socket, and the
// time between probes.
inline constexpr int kKeepAliveSeconds = 15;

class Socket final : public ByteStream {
 public:
  // Errors read like "dial tcp 127.0.0.1:1: connect: connection refused"
  // or "dial tcp: lookup nohost: Name or service not known".
  static lorvane::Result<Socket> Dial(std::string_view address);

  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_), peer_(std::move(o.peer_)) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override { Close(); }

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
  int fd_ = -1;
  std::string peer_;  // "ip:port", named in read/write errors
};

// Splits "host:port" / "[host]:port" like the address builder joins them.
lorvane::Error splitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace quorvex
