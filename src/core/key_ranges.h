// Cuts an integer key's [min, max] into ranges that together hold every
// value exactly once, so that one table can be read by several readers.
#pragma once

#include <cstdint>
#include <vector>

namespace lorvane::core {

// The keys lo <= key < hi, or lo <= key <= hi when `closed` (the last
// range, which ends at the maximum: hi + 1 may not exist).
struct KeyRange {
  int64_t lo = 0;
  int64_t hi = 0;
  bool closed = false;

  bool Contains(int64_t key) const { return key >= lo && (closed ? key <= hi : key < hi); }
  friend bool operator==(const KeyRange&, const KeyRange&) = default;
};

// Splits [min, max] into `parts` ranges of near-equal width (widths differ
// by at most one), in key order, every range but the last half-open and the
// last closed at `max`. When the span holds fewer values than `parts`, each
// value gets a range of its own: no range is empty. Needs min <= max and
// parts >= 1; exact over the whole int64 span.
std::vector<KeyRange> SplitKeyRange(int64_t min, int64_t max, int parts);

}  // namespace lorvane::core
