/*
 * Spreads count indexed calls over a bounded set of threads that each pull the next index from one
 * shared atomic counter until it passes count, then joins them all before returning.
 */
#include "sync/worker_slots.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace lorvane::sync {

void RunInSlots(size_t slots, size_t count, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  slots = std::clamp<size_t>(slots, 1, count);
  std::vector<std::thread> threads;
  threads.reserve(slots);
  for (size_t s = 0; s < slots; ++s) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // out of threads: fewer slots still do every item
    }
  }
  // When not even one thread could be started, the caller's thread drains the whole counter
  // itself.
  if (threads.empty()) worker();
  for (std::thread& t : threads) t.join();
}

}  // namespace lorvane::sync
