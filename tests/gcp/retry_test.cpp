/*
 * Tests the retry code in three layers: Backoff makes the wait schedule and decides when to stop,
 * RetryTraits sort a failure into retried or not for each service, and RetryLoop uses both to
 * rerun an attempt function. Each wait goes to RecordingSleeper, so no test really sleeps, and
 * each test can compare the delays that were asked for. Failures are built the way the clients
 * build them, from an HTTP reply body or a transport error detail. Script replays set Attempt
 * results and counts the calls.
 */
#include "gcp/retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "gcp/internal/api_error.h"

namespace lorvane::gcp {
namespace {

using std::chrono::milliseconds;

struct RecordingSleeper {
  std::vector<milliseconds> waits;
  Sleeper get() {
    // The lambda captures this, so the RecordingSleeper must outlive any Backoff or RetryLoop that
    // holds the lambda. Returning ctx.Err() means a cancelled context still ends the wait.
    return [this](const Context& ctx, milliseconds d) {
      waits.push_back(d);
      return ctx.Err();
    };
  }
};

TEST(Backoff, DoublesUpToTheCapThenGivesUp) {
  RecordingSleeper s;
  BackoffPolicy p{.initial = milliseconds(1000),
                  .max = milliseconds(30000),
                  .multiplier = 2.0,
                  .full_jitter = false,
                  .max_retries = 8,
                  .budget = std::chrono::hours(1)};
  Backoff b(p, s.get());
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(b.Wait(Context::Background()));
  EXPECT_EQ(b.Wait(Context::Background()).message(), "retries exhausted");
  // The delays double from 1000 ms: 1000, 2000, 4000, 8000, 16000. The next would be 32000, which
  // is capped at 30000 and stays there. With max_retries 8, the ninth Wait fails without asking
  // the sleeper.
  std::vector<milliseconds> want = {milliseconds(1000),  milliseconds(2000),  milliseconds(4000),
                                    milliseconds(8000),  milliseconds(16000), milliseconds(30000),
                                    milliseconds(30000), milliseconds(30000)};
  EXPECT_EQ(s.waits, want);
}

TEST(Backoff, FullJitterStaysUnderEachCeiling) {
  RecordingSleeper s;
  BackoffPolicy p{.initial = milliseconds(1000),
                  .max = milliseconds(4000),
                  .multiplier = 2.0,
                  .full_jitter = true,
                  .max_retries = 200,
                  .budget = std::chrono::hours(10)};
  Backoff b(p, s.get());
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(b.Wait(Context::Background()));
  // With full jitter, each wait falls between 0 and the current ceiling. The ceilings double from
  // 1000 to the 4000 cap, so index min(i, 2) picks the ceiling for wait i.
  int64_t ceilings[] = {1000, 2000, 4000};
  bool varied = false;
  for (size_t i = 0; i < s.waits.size(); ++i) {
    EXPECT_GE(s.waits[i].count(), 0);
    EXPECT_LE(s.waits[i].count(), ceilings[std::min<size_t>(i, 2)]);
    // This guards against a jitter that always returns the same value, such as the ceiling itself.
    if (i > 3 && s.waits[i] != s.waits[i - 1]) varied = true;
  }
  EXPECT_TRUE(varied);
}

TEST(Backoff, BudgetAndContextEndRetrying) {
  RecordingSleeper s;
  BackoffPolicy p{.initial = milliseconds(1000),
                  .max = milliseconds(1000),
                  .multiplier = 2.0,
                  .full_jitter = false,
                  .max_retries = 100,
                  .budget = milliseconds(2500)};
  Backoff b(p, s.get());
  EXPECT_FALSE(b.Wait(Context::Background()));
  EXPECT_FALSE(b.Wait(Context::Background()));
  // The budget is checked against the time already waited. After two waits, 2000 ms is under 2500,
  // so a third wait is allowed. After it, 3000 ms is over, so the fourth Wait fails and the
  // sleeper is not called again.
  EXPECT_FALSE(b.Wait(Context::Background()));  // 3000 ms spent now
  EXPECT_TRUE(b.Wait(Context::Background()));
  EXPECT_EQ(s.waits.size(), 3u);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Backoff c(p, s.get());
  // A fresh Backoff with a cancelled context fails on its first Wait with kCanceled, not "retries
  // exhausted".
  EXPECT_TRUE(c.Wait(ctx).Is(kCanceled));
}

TEST(Backoff, WithoutLimitsOnlyTheContextEndsRetrying) {
  RecordingSleeper s;
  // kNoLimit on both max_retries and budget leaves only the context to stop the loop. The
  // multiplier and jitter keep their defaults.
  Backoff b({.initial = milliseconds(1000), .max = milliseconds(30000), .max_retries = kNoLimit, .budget = kNoLimit},
            s.get());
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(b.Wait(Context::Background())) << i;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(b.Wait(ctx).Is(kCanceled));
}

// A failed reply as the clients build it from the service's answer.
Error Reply(long status, const std::string& reason = "") {
  http::Response resp;
  resp.status = status;
  // The body follows the Google API error shape. An "errors[].reason" entry is added only when a
  // reason is given, because some traits decide on the reason rather than on the status.
  resp.body = reason.empty() ? "{\"error\":{\"code\":" + std::to_string(status) + ",\"message\":\"m\"}}"
                             : "{\"error\":{\"code\":" + std::to_string(status) +
                                   ",\"message\":\"m\",\"errors\":[{\"reason\":\"" + reason + "\"}]}}";
  return APIError(resp);
}

Error Dropped() {
  auto detail = std::make_shared<http::TransportErrorDetail>();
  detail->retryable = true;
  // The retryable flag on the transport detail is what makes this count as a dropped connection
  // for every service.
  return Error::WithDetail("PUT u: connection reset", detail);
}

TEST(RetryTraits, EachServiceRetriesItsOwnTemporaryFailures) {
  struct Case {
    const char* name;
    RetryTraits traits;
    Error failure;
    bool retried;
  };
  // Each service retries different things. Storage retries 408, 429 and 501. BigQuery retries 503
  // and the reasons rateLimitExceeded and backendError, but not 429, 501 or internalError. Job
  // insertion also retries internalError. The token call retries 503 and 408 but not 502.
  const Case cases[] = {
      {"storage 408", kStorageRetryable, Reply(408), true},
      {"storage 429", kStorageRetryable, Reply(429), true},
      {"storage 501", kStorageRetryable, Reply(501), true},
      {"storage 404", kStorageRetryable, Reply(404), false},
      {"storage dropped connection", kStorageRetryable, Dropped(), true},
      {"storage bad URL", kStorageRetryable, Error::New("GET u: URL rejected"), false},
      {"bigquery 503", kBigQueryRetryable, Reply(503), true},
      {"bigquery 501", kBigQueryRetryable, Reply(501), false},
      {"bigquery 429", kBigQueryRetryable, Reply(429), false},
      {"bigquery 403 rateLimitExceeded", kBigQueryRetryable, Reply(403, "rateLimitExceeded"), true},
      {"bigquery 400 backendError", kBigQueryRetryable, Reply(400, "backendError"), true},
      {"bigquery 400 internalError", kBigQueryRetryable, Reply(400, "internalError"), false},
      {"job insert 400 internalError", kJobInsertRetryable, Reply(400, "internalError"), true},
      {"job insert 403 jobRateLimitExceeded", kJobInsertRetryable, Reply(403, "jobRateLimitExceeded"), true},
      {"job insert 504", kJobInsertRetryable, Reply(504), true},
      {"job insert dropped connection", kJobInsertRetryable, Dropped(), true},
      {"token 503", kTokenRetryable, Reply(503), true},
      {"token 502", kTokenRetryable, Reply(502), false},
      {"token 408", kTokenRetryable, Reply(408), true},
      {"token 400", kTokenRetryable, Reply(400, "invalid_grant"), false},
      {"token dropped connection", kTokenRetryable, Dropped(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Attempt(c.failure).Retryable(c.traits), c.retried) << c.name;
    // Final and Temporary override the traits: whatever the failure, Final is never retried and
    // Temporary always is.
    EXPECT_FALSE(Attempt::Final(c.failure).Retryable(c.traits)) << c.name;
    EXPECT_TRUE(Attempt::Temporary(c.failure).Retryable(c.traits)) << c.name;
  }
}

// Runs RetryLoop over scripted attempt results; counts the attempts.
struct Script {
  std::vector<Attempt> results;
  size_t calls = 0;
  std::function<Attempt()> get() {
    // Once the script is used up, a default Attempt is returned, and RetryLoop takes that as
    // success.
    return [this] { return calls < results.size() ? results[calls++] : Attempt(); };
  }
};

TEST(RetryLoop, RetriesTemporaryFailuresUntilDone) {
  RecordingSleeper s;
  // Three kinds of temporary failure are each retried once: a 503 reply, a dropped connection and
  // an explicit Temporary. That gives four calls and three waits.
  Script script{{Reply(503), Dropped(), Attempt::Temporary(Error::New("kept none")), Attempt()}};
  Error e =
      RetryLoop(Context::Background(),
                {.policy = kStorageRetry, .traits = kStorageRetryable, .sleeper = s.get()}, script.get());
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(script.calls, 4u);
  EXPECT_EQ(s.waits.size(), 3u);
}

TEST(RetryLoop, PermanentFailuresAndNonIdempotentCallsAreNotRetried) {
  struct Case {
    const char* name;
    Attempt result;
    Idempotency idempotency;
  };
  const Case cases[] = {
      {"404", Attempt(Reply(404)), Idempotency::kIdempotent},
      {"final 503", Attempt::Final(Reply(503)), Idempotency::kIdempotent},
      {"non-idempotent 503", Attempt(Reply(503)), Idempotency::kNonIdempotent},
  };
  for (const Case& c : cases) {
    RecordingSleeper s;
    Script script{{c.result, Attempt()}};
    Error e = RetryLoop(Context::Background(),
                        {.policy = kStorageRetry,
                         .idempotency = c.idempotency,
                         .traits = kStorageRetryable,
                         .sleeper = s.get()},
                        script.get());
    // The loop returns the failure unchanged after one call with no wait. A retryable 503 is still
    // not retried when the call is marked non-idempotent.
    EXPECT_EQ(e, c.result.failure()) << c.name;
    EXPECT_EQ(script.calls, 1u) << c.name;
    EXPECT_TRUE(s.waits.empty()) << c.name;
  }
}

TEST(RetryLoop, ExhaustedRetriesReturnTheLastFailure) {
  RecordingSleeper s;
  const Error first = Reply(503), last = Reply(500);
  Script script{{first, first, last}};
  BackoffPolicy two = kStorageRetry;
  // max_retries 2 allows three calls in all. The loop then returns the last failure (500), not the
  // first (503).
  two.max_retries = 2;
  Error e = RetryLoop(Context::Background(), {.policy = two, .traits = kStorageRetryable, .sleeper = s.get()},
                      script.get());
  EXPECT_EQ(e, last);
  EXPECT_EQ(script.calls, 3u);
}

// However the context ends (while waiting, or while an attempt is on the
// wire), the loop returns the context's error, not the failure it caused.
TEST(RetryLoop, CancellationReturnsTheContextsError) {
  // When in_flight is false, a 503 is followed by a sleeper that cancels during the wait. When it
  // is true, the attempt cancels itself and wraps ctx.Err() with %w.
  for (bool in_flight : {false, true}) {
    auto [cancellable, cancel] = Context::WithCancel(Context::Background());
    const Context ctx = cancellable;
    Sleeper cancelling = [cancel = cancel](const Context& c, milliseconds) {
      cancel();
      return c.Err();
    };
    RecordingSleeper s;
    size_t calls = 0;
    Error e = RetryLoop(
        ctx,
        {.policy = kStorageRetry, .traits = kStorageRetryable, .sleeper = in_flight ? s.get() : cancelling},
        [&, cancel = cancel]() -> Attempt {
          ++calls;
          if (!in_flight) return Reply(503);
          cancel();
          return Errorf("PUT u: %w", {ctx.Err()});
        });
    EXPECT_TRUE(e.Is(kCanceled)) << e.message();
    // The message is exactly the context's message, with no "PUT u:" wrapping from the attempt.
    EXPECT_EQ(e.message(), "context canceled");
    // After cancellation, no second attempt is made in either case.
    EXPECT_EQ(calls, 1u);
  }
}

}  // namespace
}  // namespace lorvane::gcp
