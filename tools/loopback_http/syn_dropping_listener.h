// A loopback address whose host never completes a TCP connect, as a host
// that drops SYN packets does: a listener with an accept queue of one,
// filled by a connection of its own and never accepted, so that the kernel
// drops every later SYN and the client's connect waits. For tests of
// connect timeouts and cancellation; hermetic (127.0.0.1 only).
//
// Usage:
//   SynDroppingListener host;   // ok() is false when the setup failed
//   connect to host.address()   // "127.0.0.1:<port>": never connects
//
// Thread-safety: construct and destroy on one thread; address() from any.
#pragma once

#include <string>

namespace lorvane::testing {

class SynDroppingListener {
 public:
  SynDroppingListener();
  ~SynDroppingListener();
  SynDroppingListener(const SynDroppingListener&) = delete;
  SynDroppingListener& operator=(const SynDroppingListener&) = delete;

  bool ok() const { return filler_ >= 0; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

}  // namespace lorvane::testing
