// A steady clock for tests whose every reading is one second after the
// previous one, so durations come out exact whatever the machine's speed.
//
// Thread-safety: the returned function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace lorvane::testing {

inline std::function<std::chrono::steady_clock::time_point()> SteppingClock() {
  auto t = std::make_shared<std::atomic<int64_t>>(0);
  return [t] { return std::chrono::steady_clock::time_point(std::chrono::seconds(t->fetch_add(1))); };
}

}  // namespace lorvane::testing
