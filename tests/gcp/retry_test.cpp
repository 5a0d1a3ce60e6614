#include "gcp/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace lorvane::gcp {
namespace {

using std::chrono::milliseconds;

struct RecordingSleeper {
  std::vector<milliseconds> waits;
  Sleeper get() {
    return [this](const Context& ctx, milliseconds d) {
      waits.push_back(d);
      return ctx.Err();
    };
  }
};

TEST(Backoff, DoublesUpToTheCapThenGivesUp) {
  RecordingSleeper s;
  BackoffPolicy p{milliseconds(1000), milliseconds(30000), 2.0, false, 8, std::chrono::hours(1)};
  Backoff b(p, s.get());
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(b.Wait(Context::Background()));
  EXPECT_EQ(b.Wait(Context::Background()).message(), "retries exhausted");
  std::vector<milliseconds> want = {milliseconds(1000),  milliseconds(2000),  milliseconds(4000),
                                    milliseconds(8000),  milliseconds(16000), milliseconds(30000),
                                    milliseconds(30000), milliseconds(30000)};
  EXPECT_EQ(s.waits, want);
}

TEST(Backoff, FullJitterStaysUnderEachCeiling) {
  RecordingSleeper s;
  BackoffPolicy p{milliseconds(1000), milliseconds(4000), 2.0, true, 200, std::chrono::hours(10)};
  Backoff b(p, s.get());
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(b.Wait(Context::Background()));
  int64_t ceilings[] = {1000, 2000, 4000};
  bool varied = false;
  for (size_t i = 0; i < s.waits.size(); ++i) {
    EXPECT_GE(s.waits[i].count(), 0);
    EXPECT_LE(s.waits[i].count(), ceilings[std::min<size_t>(i, 2)]);
    if (i > 3 && s.waits[i] != s.waits[i - 1]) varied = true;
  }
  EXPECT_TRUE(varied);
}

TEST(Backoff, BudgetAndContextEndRetrying) {
  RecordingSleeper s;
  BackoffPolicy p{milliseconds(1000), milliseconds(1000), 2.0, false, 100, milliseconds(2500)};
  Backoff b(p, s.get());
  EXPECT_FALSE(b.Wait(Context::Background()));
  EXPECT_FALSE(b.Wait(Context::Background()));
  EXPECT_FALSE(b.Wait(Context::Background()));  // 3000 ms spent now
  EXPECT_TRUE(b.Wait(Context::Background()));
  EXPECT_EQ(s.waits.size(), 3u);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Backoff c(p, s.get());
  EXPECT_TRUE(c.Wait(ctx).Is(kCanceled));
}

}  // namespace
}  // namespace lorvane::gcp
