// The two running numbers a connection puts into request headers. Both
// start at 0 when the connection is made, return the current value and
// then add 1, and wrap at 2^32.
//
// Thread-safety: plain fields, owned by one connection (one thread at a time).
#pragma once

#include <cstdint>

namespace quorvex {

struct MessageCounters {
  uint32_t message_count = 0;
  uint32_t statement = 0;

  // The message count for the next request sent (every request takes one).
  uint32_t count() noexcept { return message_count++; }
  // A fresh statement id ("DQ", "JS", and once per DirectUpdate call).
  uint32_t statementId() noexcept { return statement++; }
};

}  // namespace quorvex
