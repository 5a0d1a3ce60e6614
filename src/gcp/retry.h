// Backoff between retries of Google API calls: exponential growth with a
// cap, optionally with "full jitter" (each wait uniform in [0, cap)).
// The sleeper is injected so tests observe the waits without sleeping.
//
// A Backoff belongs to one operation (one upload, one job); a BackoffPolicy
// and a Sleeper may be shared freely.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace lorvane::gcp {

// Waits `d` or until the context ends; returns the context's error if it ended.
using Sleeper = std::function<Error(const Context& ctx, std::chrono::milliseconds d)>;

// The production sleeper: waits on the context, so cancellation ends it at once.
Sleeper ContextSleeper();

struct BackoffPolicy {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds max{30000};
  double multiplier = 2.0;
  bool full_jitter = true;
  int max_attempts = 10;  // retries before giving up
  // Sum of waits after which no further retry is made.
  std::chrono::milliseconds budget{std::chrono::minutes(10)};
};

class Backoff {
 public:
  Backoff(const BackoffPolicy& policy, Sleeper sleeper) : policy_(policy), sleeper_(std::move(sleeper)) {}

  // Waits before the next attempt. Returns an error when the retries are
  // used up ("retries exhausted") or the context ended while waiting.
  Error Wait(const Context& ctx);
  int retries() const { return retries_; }

 private:
  BackoffPolicy policy_;
  Sleeper sleeper_;
  int retries_ = 0;
  std::chrono::milliseconds ceiling_{0};
  std::chrono::milliseconds spent_{0};
};

}  // namespace lorvane::gcp
