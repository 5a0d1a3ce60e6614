#include "gcp/retry.h"

#include <random>

namespace lorvane::gcp {

Sleeper ContextSleeper() {
  return [](const Context& ctx, std::chrono::milliseconds d) { return ctx.WaitFor(d); };
}

Error Backoff::Wait(const Context& ctx) {
  if (Error e = ctx.Err()) return e;
  if (retries_ >= policy_.max_attempts || spent_ >= policy_.budget) return Error::New("retries exhausted");
  ceiling_ = retries_ == 0
                 ? policy_.initial
                 : std::chrono::milliseconds(static_cast<int64_t>(ceiling_.count() * policy_.multiplier));
  if (ceiling_ > policy_.max) ceiling_ = policy_.max;
  ++retries_;

  std::chrono::milliseconds wait = ceiling_;
  if (policy_.full_jitter && ceiling_.count() > 0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int64_t> pick(0, ceiling_.count());
    wait = std::chrono::milliseconds(pick(rng));
  }
  spent_ += wait;
  return sleeper_(ctx, wait);
}

}  // namespace lorvane::gcp
