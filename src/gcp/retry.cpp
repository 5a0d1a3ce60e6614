/*
 * Implements the backoff, the per-service tests of which replies are temporary, and the loop that
 * drives retries. RetryLoop calls the attempt, asks Attempt::Retryable with the call's traits
 * whether a failure may be retried, and waits through one Backoff, whose Wait refuses once the
 * retry count or the waiting budget is used up.
 */
#include "gcp/retry.h"

#include <random>

#include "gcp/internal/api_error.h"

namespace lorvane::gcp {

Sleeper ContextSleeper() {
  return [](const Context& ctx, std::chrono::milliseconds d) { return ctx.WaitFor(d); };
}

Backoff::Backoff(const BackoffPolicy& policy, Sleeper sleeper)
    : policy_(policy), sleeper_(sleeper ? std::move(sleeper) : ContextSleeper()) {}

Error Backoff::Wait(const Context& ctx) {
  if (Error e = ctx.Err()) return e;
  // The limits are checked before waiting: with max_retries 8 the ninth Wait fails, and since the
  // budget compares only waits already made, the last wait may go past it.
  if ((policy_.max_retries && retries_ >= *policy_.max_retries) || (policy_.budget && spent_ >= *policy_.budget))
    return Error::New("retries exhausted");
  // For kStorageRetry the ceilings run 1s, 2s, 4s, 8s, 16s, then 30s from the cap on.
  ceiling_ = retries_ == 0
                 ? policy_.initial
                 : std::chrono::milliseconds(static_cast<int64_t>(ceiling_.count() * policy_.multiplier));
  if (ceiling_ > policy_.max) ceiling_ = policy_.max;
  ++retries_;

  std::chrono::milliseconds wait = ceiling_;
  if (policy_.full_jitter && ceiling_.count() > 0) {
    // One generator per thread, so concurrent backoffs need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int64_t> pick(0, ceiling_.count());
    wait = std::chrono::milliseconds(pick(rng));
  }
  // The wait actually drawn is added, so with jitter the budget counts real waiting, not the
  // ceilings.
  spent_ += wait;
  return sleeper_(ctx, wait);
}

bool StorageReplyRetryable(long status, std::string_view) {
  return status == 408 || status == 429 || status >= 500;
}

bool BigQueryReplyRetryable(long status, std::string_view reason) {
  return status == 500 || status == 502 || status == 503 || status == 504 || reason == "backendError" ||
         reason == "rateLimitExceeded";
}

bool JobInsertReplyRetryable(long status, std::string_view reason) {
  // The job id is ours, so inserting again cannot start a second job.
  return BigQueryReplyRetryable(status, reason) || reason == "internalError" ||
         reason == "jobRateLimitExceeded";
}

bool TokenReplyRetryable(long status, std::string_view) {
  return status == 408 || status == 429 || status == 500 || status == 503;
}

bool Attempt::Retryable(const RetryTraits& traits) const {
  switch (verdict_) {
    case Verdict::kFinal:
      return false;
    case Verdict::kTemporary:
      return true;
    case Verdict::kTraits:
      break;
  }
  // A reply failure is never retried when the traits carry no reply function.
  if (const auto* reply = failure_.As<APIErrorDetail>())
    return traits.reply && traits.reply(reply->status, reply->reason);
  return traits.transport && IsRetryableTransport(failure_);
}

Error RetryLoop(const Context& ctx, const RetryOptions& options, const std::function<Attempt()>& attempt) {
  Backoff backoff(options.policy, options.sleeper);
  for (;;) {
    Attempt outcome = attempt();
    if (!outcome.failure()) return {};
    // A call cut short by the context reports why it was cut short, not the
    // transport failure the cancellation caused.
    if (Error e = ctx.Err()) return e;
    // A non-idempotent call is never retried, whatever its failure.
    if (options.idempotency != Idempotency::kIdempotent || !outcome.Retryable(options.traits))
      return outcome.failure();
    // Wait's own "retries exhausted" is not returned: the caller gets the context's error or the
    // last failure.
    if (backoff.Wait(ctx)) {
      if (Error e = ctx.Err()) return e;
      return outcome.failure();
    }
  }
}

}  // namespace lorvane::gcp
