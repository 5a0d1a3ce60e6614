// The one retry helper of the Google Cloud clients. Every retried call runs
// through RetryLoop: a policy (backoff with a cap, attempts, time budget),
// whether the call is idempotent, per-service traits saying which failures
// are temporary, and an injected sleeper, so tests observe the waits without
// sleeping.
//
//   Error e = RetryLoop(ctx, {.policy = kStorageRetry, .traits = kStorageRetryable}, [&]() -> Attempt {
//     auto resp = http->Do(ctx, req);
//     ...
//   });
//
// When the context ends, RetryLoop returns the context's error, never the
// transport failure the cancellation caused; when the retries run out, the
// last failure.
//
// A Backoff belongs to one operation (one upload, one job); policies,
// traits and a Sleeper may be shared freely.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace lorvane::gcp {

// Waits `d` or until the context ends; returns the context's error if it ended.
using Sleeper = std::function<Error(const Context& ctx, std::chrono::milliseconds d)>;

// The production sleeper: waits on the context, so cancellation ends it at once.
Sleeper ContextSleeper();

// A limit that is not there: only the context ends the retrying.
inline constexpr std::nullopt_t kNoLimit = std::nullopt;

// Exponential backoff with a cap, optionally with "full jitter" (each wait
// uniform in [0, ceiling]), and the limits of retrying: the number of
// retries and the sum of waits.
struct BackoffPolicy {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds max{30000};
  double multiplier = 2.0;
  bool full_jitter = true;
  // Retries after the first attempt: 0 makes one attempt, 8 up to nine.
  std::optional<int> max_retries = 10;
  // Sum of waits after which no further retry is made.
  std::optional<std::chrono::milliseconds> budget = std::chrono::minutes(10);
};

// Cloud Storage calls and upload chunks.
inline constexpr BackoffPolicy kStorageRetry{.initial = std::chrono::seconds(1),
                                             .max = std::chrono::seconds(30),
                                             .multiplier = 2.0,
                                             .full_jitter = true,
                                             .max_retries = 10,
                                             .budget = std::chrono::minutes(10)};
// BigQuery API calls.
inline constexpr BackoffPolicy kBigQueryRetry{.initial = std::chrono::seconds(1),
                                              .max = std::chrono::seconds(32),
                                              .multiplier = 2.0,
                                              .full_jitter = true,
                                              .max_retries = 8,
                                              .budget = std::chrono::minutes(5)};
// Polling a running BigQuery job: no jitter, no limit but the context.
inline constexpr BackoffPolicy kJobPoll{.initial = std::chrono::seconds(1),
                                        .max = std::chrono::seconds(30),
                                        .multiplier = 2.0,
                                        .full_jitter = false,
                                        .max_retries = kNoLimit,
                                        .budget = kNoLimit};
// Requests to the OAuth2 token endpoint and the metadata server.
inline constexpr BackoffPolicy kTokenRetry{.initial = std::chrono::seconds(1),
                                           .max = std::chrono::seconds(8),
                                           .multiplier = 2.0,
                                           .full_jitter = true,
                                           .max_retries = 4,
                                           .budget = std::chrono::seconds(30)};

class Backoff {
 public:
  // An empty sleeper means ContextSleeper().
  Backoff(const BackoffPolicy& policy, Sleeper sleeper);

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

// What a service counts as temporary. A failed reply is judged by its HTTP
// status and the first errors[].reason of its JSON error; a transport
// failure by whether the HTTP client marks it temporary (refused, reset,
// timed out).
struct RetryTraits {
  bool (*reply)(long status, std::string_view reason) = nullptr;
  bool transport = true;
};

// Cloud Storage: 408, 429 and every 5xx.
bool StorageReplyRetryable(long status, std::string_view reason);
// BigQuery: 500, 502, 503, 504, and the reasons backendError and
// rateLimitExceeded whatever the status.
bool BigQueryReplyRetryable(long status, std::string_view reason);
// A BigQuery job insert: also internalError and jobRateLimitExceeded.
bool JobInsertReplyRetryable(long status, std::string_view reason);
// The token endpoint and the metadata server: 408, 429, 500 and 503.
bool TokenReplyRetryable(long status, std::string_view reason);

inline constexpr RetryTraits kStorageRetryable{.reply = StorageReplyRetryable, .transport = true};
inline constexpr RetryTraits kBigQueryRetryable{.reply = BigQueryReplyRetryable, .transport = true};
inline constexpr RetryTraits kJobInsertRetryable{.reply = JobInsertReplyRetryable, .transport = true};
inline constexpr RetryTraits kTokenRetryable{.reply = TokenReplyRetryable, .transport = true};

// Whether sending a call twice can do harm. Only idempotent calls are
// retried; each call site says why its call is one.
enum class Idempotency { kIdempotent, kNonIdempotent };

struct RetryOptions {
  BackoffPolicy policy;
  Idempotency idempotency = Idempotency::kIdempotent;
  RetryTraits traits;
  Sleeper sleeper;  // empty: ContextSleeper()
};

// What one attempt came to: done (no failure), or a failure, which the
// call's traits judge unless the attempt decides itself.
class Attempt {
 public:
  Attempt() = default;
  // Empty: done. Otherwise judged by the traits.
  Attempt(Error failure) : failure_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)
  // Never retried: a refused access token, a reply that breaks the protocol.
  static Attempt Final(Error failure) { return Attempt(std::move(failure), Verdict::kFinal); }
  // Retried whatever the traits say: the service answered but kept nothing.
  static Attempt Temporary(Error failure) { return Attempt(std::move(failure), Verdict::kTemporary); }

  const Error& failure() const { return failure_; }
  bool Retryable(const RetryTraits& traits) const;

 private:
  enum class Verdict { kTraits, kFinal, kTemporary };
  Attempt(Error failure, Verdict verdict) : failure_(std::move(failure)), verdict_(verdict) {}

  Error failure_;
  Verdict verdict_ = Verdict::kTraits;
};

// Runs `attempt` until it is done, fails for good, the retries run out
// (the last failure is returned) or the context ends (its error is
// returned). Waits per options.policy between attempts.
[[nodiscard]] Error RetryLoop(const Context& ctx, const RetryOptions& options,
                              const std::function<Attempt()>& attempt);

}  // namespace lorvane::gcp
