// A fixed number of worker threads sharing one queue of items.
//
//   RunInSlots(4, items.size(), [&](size_t i) { results[i] = Work(items[i]); });
//
// Thread-safety: `work` runs on several threads at once, each call with an
// index of its own.
#pragma once

#include <cstddef>
#include <functional>

namespace lorvane::sync {

// Calls work(0), work(1), ... work(count - 1), each once, in index order of
// their start, on at most `slots` threads at a time (at least one; fewer
// when no more threads can be had, on the caller's thread when none can).
// Returns once every call has returned; joining the threads orders every
// call's writes before the return.
void RunInSlots(size_t slots, size_t count, const std::function<void(size_t)>& work);

}  // namespace lorvane::sync
