#include "core/key_ranges.h"

#include <algorithm>

namespace lorvane::core {

std::vector<KeyRange> SplitKeyRange(int64_t min, int64_t max, int parts) {
  // The span of a full int64 range holds 2^64 values: count them in 128 bits
  // so that no step overflows.
  using Wide = unsigned __int128;
  const Wide count = static_cast<Wide>(static_cast<uint64_t>(max) - static_cast<uint64_t>(min)) + 1;
  const Wide n = std::min<Wide>(static_cast<Wide>(std::max(parts, 1)), count);
  // The first key of range i, as an offset from min, wrapped back to int64.
  auto start = [&](Wide i) {
    return static_cast<int64_t>(static_cast<uint64_t>(min) + static_cast<uint64_t>(i * count / n));
  };
  std::vector<KeyRange> ranges;
  ranges.reserve(static_cast<size_t>(n));
  for (Wide i = 0; i + 1 < n; ++i) ranges.push_back({.lo = start(i), .hi = start(i + 1), .closed = false});
  ranges.push_back({.lo = start(n - 1), .hi = max, .closed = true});
  return ranges;
}

}  // namespace lorvane::core
