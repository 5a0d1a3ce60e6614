#include "db/query_deadline.h"

#include <algorithm>
#include <chrono>

namespace lorvane::db {
namespace {

// Beyond this the steady clock's nanosecond count would overflow; such a
// limit is no limit in practice.
constexpr int64_t kMaxQueryTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

}  // namespace

std::pair<Context, std::function<void()>> WithQueryDeadline(const Context& ctx, int64_t seconds) {
  if (seconds <= 0) return {ctx, [] {}};
  return Context::WithTimeout(ctx, std::chrono::seconds(std::min(seconds, kMaxQueryTimeoutSeconds)));
}

}  // namespace lorvane::db
