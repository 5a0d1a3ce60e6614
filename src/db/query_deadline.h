// The deadline of one table's query on either path: `query_timeout`
// seconds from now, from the statement to the last row.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "base/context.h"

namespace lorvane::db {

// `ctx` with a deadline `seconds` ahead, and the function that releases it
// (call it once the query is over); `ctx` itself and a no-op when
// `seconds` is 0 or less.
std::pair<Context, std::function<void()>> WithQueryDeadline(const Context& ctx, int64_t seconds);

}  // namespace lorvane::db
