/*
 * Builds a loopback listener whose single accept-queue place is taken by a connection of its own
 * that is never accepted; the destructor closes both sockets. Every failed step returns early and
 * leaves filler_ at -1, which is what ok() reports.
 */
#include "syn_dropping_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lorvane::testing {

SynDroppingListener::SynDroppingListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr's port is zero, so bind picks a free port; getsockname then writes it back into addr,
  // which is how the filler reaches the same port.
  socklen_t len = sizeof addr;
  // A backlog of 0 still queues one connection; the filler takes that place.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler < 0) return;
  if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(filler);
    return;
  }
  filler_ = filler;
}

SynDroppingListener::~SynDroppingListener() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace lorvane::testing
