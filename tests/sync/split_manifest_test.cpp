// The objects the shards of a run meet by, against the Google Cloud
// stand-in through the real Cloud Storage client: the plan the first shard
// fixes, first-wins manifests, and shard 0's wait on a clock the test moves.
#include "sync/split_manifest.h"

#include <gtest/gtest.h>

#include "gcp_fixture.h"
#include "sync/gcp_options.h"

namespace lorvane::sync {
namespace {

using gcp::testing::StandinTest;

// PlanSlices gives the key ranges followed by one slice for NULL keys, so Slices(1, 30, 3) has
// four entries.
std::vector<SplitSlice> Slices(int64_t min, int64_t max, int parts) {
  return PlanSlices(db::KeyBounds{.min = min, .max = max}, parts);
}

// The range label comes from SliceLabel, the same text Await later compares a stored manifest
// against. The shard defaults to 1.
SliceManifest Manifest(const SplitSlice& slice, int64_t rows, std::vector<std::string> parts, int64_t shard = 1) {
  return SliceManifest{
      .slice = slice.index, .range = SliceLabel(slice), .rows = rows, .parts = std::move(parts), .shard = shard};
}

class SplitManifestTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // The client gets its bucket and staging prefix from cfg_ through GcsOptionsFrom, so the
    // objects these tests name sit in bucket b under staging/S.T.
    auto c = gcp::NewGCSClientWithOptions(Context::Background(), GcsOptionsFrom(cfg_), opts_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    gcs_ = std::move(*c);
  }
  // A clock that only the sleeper moves, and a sleeper that runs `on_sleep`
  // (another shard's work) at each look it waits for.
  AwaitOptions Waiting(int64_t wait_seconds) {
    return AwaitOptions{.wait = std::chrono::seconds(wait_seconds),
                        .poll = std::chrono::seconds(5),
                        .now = [this] { return clock_; },
                        .sleeper = [this](const Context&, std::chrono::milliseconds d) -> Error {
                          // Recording each duration lets the tests check the 5 s poll spacing and
                          // the shortened last wait.
                          waits_.push_back(d);
                          clock_ += d;
                          // on_sleep_ receives how many sleeps have happened so far, which lets a
                          // test publish another shard's manifest at a chosen look.
                          if (on_sleep_) on_sleep_(waits_.size());
                          return {};
                        }};
  }

  std::unique_ptr<gcp::GCSClient> gcs_;
  std::chrono::steady_clock::time_point clock_;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void(size_t)> on_sleep_;
  const Context ctx_ = Context::Background();
};

TEST_F(SplitManifestTest, DocumentsReadBackAndRefuseWhatTheyDoNotHold) {
  // The range text carries INT64_MIN and every member is set, schema fields included, so the round
  // trip covers each one.
  const SliceManifest m{.slice = 3,
                        .range = "[-9223372036854775808, 5)",
                        .rows = 12,
                        .parts = {"gs://b/x/data.json.gz", "gs://b/x/data-2.json.gz"},
                        .shard = 2,
                        .schema_fields = R"([{"name":"ID","type":"INTEGER"}])"};
  Result<SliceManifest> back = ParseManifest(FormatManifest(m));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
  Result<SplitPlan> plan = ParsePlan(FormatPlan(SplitPlan{.bounds = db::KeyBounds{INT64_MIN, INT64_MAX}, .parts = 7}));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->bounds->min, INT64_MIN);
  EXPECT_EQ(plan->bounds->max, INT64_MAX);
  // A plan with bounds has no after value, and the plan below has after and no bounds. Both shapes
  // survive FormatPlan then ParsePlan.
  EXPECT_FALSE(plan->after);
  plan = ParsePlan(FormatPlan(SplitPlan{.parts = 2, .after = 41}));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_FALSE(plan->bounds);
  EXPECT_EQ(plan->after, 41);

  const std::pair<std::string_view, std::string_view> bad[] = {
      {"", "invalid manifest: not JSON"},
      {R"({"slice":1,"range":"NULL","rows":-1,"shard":0,"parts":[],"schemaFields":""})",
       "invalid manifest: no row count"},
      {R"({"slice":1,"range":"NULL","rows":1,"shard":0,"schemaFields":""})", "invalid manifest: missing members"},
      {R"({"slice":1,"range":"NULL","rows":1,"shard":0,"parts":[7],"schemaFields":""})",
       "invalid manifest: a part that is no text"},
      {R"({"parts":2,"min":5,"max":4})", "invalid split plan: bad bounds"},
      {R"({"parts":2,"min":5})", "invalid split plan: bad bounds"},
      {R"({"min":1,"max":4})", "invalid split plan: no parts"},
  };
  for (const auto& [text, want] : bad) {
    // Texts with a "slice" member, and the empty text, go to ParseManifest; the rest go to
    // ParsePlan. So "" yields the manifest's not-JSON error.
    const Error e = text.find("\"slice\"") != text.npos || text.empty() ? ParseManifest(text).error()
                                                                          : ParsePlan(text).error();
    EXPECT_EQ(e.message(), want) << text;
  }
}

TEST_F(SplitManifestTest, TheFirstShardsBoundsAreEveryShardsPlan) {
  // first and second share run-1 and so share one plan object. other_run uses run-2 and gets its
  // own.
  RunFolder first(*gcs_, "S.T", "run-1"), second(*gcs_, "S.T", "run-1"), other_run(*gcs_, "S.T", "run-2");
  int reads = 0;
  // Each reader counts its calls in reads, which shows whether a shard fetched bounds itself.
  auto bounds = [&](int64_t min, int64_t max) {
    return [&reads, min, max]() -> Result<SplitPlan> {
      ++reads;
      return SplitPlan{.bounds = db::KeyBounds{min, max}, .parts = 3};
    };
  };
  Result<SplitPlan> plan = first.SharePlan(ctx_, bounds(1, 90));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->bounds->max, 90);
  // Rows came in meanwhile: the second shard still cuts the first's slices,
  // without asking the database.
  plan = second.SharePlan(ctx_, bounds(1, 120));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->bounds->max, 90);
  // Only the first shard's reader ran.
  EXPECT_EQ(reads, 1);
  // Two shards of one run still stage their attempts under different names.
  EXPECT_NE(first.attempt_staging_name(), second.attempt_staging_name());

  // Two shards reading the bounds at the same moment: the create that
  // loses (412) takes the stored plan.
  RunFolder racing(*gcs_, "S.T", "run-3");
  // This reader writes plan.json itself before it returns. So the racing shard's own plan, with
  // bounds 1..5, is not the one kept, and the result has no bounds.
  plan = racing.SharePlan(ctx_, [&]() -> Result<SplitPlan> {
    standin_.PutObject("b", "staging/S.T/split-run-3/plan.json", FormatPlan(SplitPlan{.parts = 3}));
    return SplitPlan{.bounds = db::KeyBounds{1, 5}, .parts = 3};
  });
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_FALSE(plan->bounds);

  plan = other_run.SharePlan(ctx_, bounds(1, 120));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->bounds->max, 120);
  EXPECT_TRUE(standin_.GetObject("b", "staging/S.T/split-run-2/plan.json"));
}

TEST_F(SplitManifestTest, TheFirstManifestOfASliceWins) {
  const std::vector<SplitSlice> slices = Slices(1, 30, 2);
  RunFolder shard(*gcs_, "S.T", "r"), retry(*gcs_, "S.T", "r");
  const SliceManifest first = Manifest(slices[1], 15, {"gs://b/staging/S.T/split-r/a/range-001/data.json.gz"});
  // Publish yields true when the manifest stored for the slice is this one.
  Result<bool> ours = shard.Publish(ctx_, first);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  EXPECT_TRUE(*ours);
  // The retried task read the slice again: its parts are not the slice's.
  SliceManifest again = Manifest(slices[1], 16, {"gs://b/staging/S.T/split-r/b/range-001/data.json.gz"});
  ours = retry.Publish(ctx_, again);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  // A lost race is a false result, not an error, and the stored manifest keeps the first task's
  // parts.
  EXPECT_FALSE(*ours);
  // A create retried after its reply was lost finds its own manifest.
  ours = shard.Publish(ctx_, first);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  EXPECT_TRUE(*ours);

  // Find returns the stored manifest of slice 1. For slice 0, which nothing published, it returns
  // an empty optional, not an error.
  Result<std::optional<SliceManifest>> found = retry.Find(ctx_, 1);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, first);
  found = retry.Find(ctx_, 0);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_FALSE(*found);

  standin_.faults().reject_tokens = true;
  // With faults().reject_tokens set, Publish returns an error instead of false.
  EXPECT_FALSE(shard.Publish(ctx_, Manifest(slices[0], 1, {})).ok()) << "a refusal is not a lost race";
}

TEST_F(SplitManifestTest, ShardZeroWaitsForEveryManifestThenHasThemInSliceOrder) {
  // Ranges [1, 11), [11, 21), [21, 30] and the NULL keys over 3 shards.
  const std::vector<SplitSlice> slices = Slices(1, 30, 3);
  ASSERT_EQ(slices.size(), 4u);
  // As these cases show, slice i goes to shard i modulo the shard count. Shard 0 gets slice 0 and
  // slice 3 (the NULL keys); shard 2 gets only slice 2.
  EXPECT_EQ(ShardSlices(slices, 0, 3), (std::vector<SplitSlice>{slices[0], slices[3]}));
  EXPECT_EQ(ShardSlices(slices, 2, 3), (std::vector<SplitSlice>{slices[2]}));
  RunFolder zero(*gcs_, "S.T", "r"), one(*gcs_, "S.T", "r"), two(*gcs_, "S.T", "r");
  for (const SplitSlice& s : ShardSlices(slices, 0, 3)) ASSERT_TRUE(zero.Publish(ctx_, Manifest(s, 1, {"z"}, 0)).ok());
  // Shard 1 publishes while shard 0 waits, shard 2 two looks later.
  on_sleep_ = [&](size_t look) {
    if (look == 1) {
      ASSERT_TRUE(one.Publish(ctx_, Manifest(slices[1], 10, {"one"})).ok());
    }
    if (look == 3) {
      ASSERT_TRUE(two.Publish(ctx_, Manifest(slices[2], 10, {"two-a", "two-b"}, 2)).ok());
    }
  };
  // The first look misses slices 1 and 2. Shard 1 publishes during the first sleep and shard 2
  // during the third, so the fourth look finds all four after three 5 s waits. 3600 s leaves the
  // deadline no part in this.
  Result<std::vector<SliceManifest>> all = zero.Await(ctx_, slices, 3, Waiting(3600));
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 4u);
  std::vector<std::string> parts;
  for (const SliceManifest& m : *all) parts.insert(parts.end(), m.parts.begin(), m.parts.end());
  // Parts follow slice order 0, 1, 2, 3 whoever published them, so shard 0's "z" comes first and
  // last.
  EXPECT_EQ(parts, (std::vector<std::string>{"z", "one", "two-a", "two-b", "z"}));
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(5))));

  Result<std::vector<std::string>> objects = zero.Objects(ctx_);
  ASSERT_TRUE(objects.ok()) << objects.error().message();
  EXPECT_EQ(objects->size(), 4u);
  EXPECT_EQ(objects->front(), "gs://b/staging/S.T/split-r/range-000.json");
}

TEST_F(SplitManifestTest, AMissingManifestAtTheDeadlineFailsNamingItsRangesAndShards) {
  const std::vector<SplitSlice> slices = Slices(1, 30, 3);
  RunFolder zero(*gcs_, "S.T", "r");
  for (const SplitSlice& s : ShardSlices(slices, 0, 3)) ASSERT_TRUE(zero.Publish(ctx_, Manifest(s, 1, {"z"}, 0)).ok());
  ASSERT_TRUE(zero.Publish(ctx_, Manifest(slices[1], 10, {"one"})).ok());
  // Sleeps of 5, 5 and 2 s use up the 12 s. Slice 2, which is owed by shard 2, is never published.
  Result<std::vector<SliceManifest>> all = zero.Await(ctx_, slices, 3, Waiting(12));
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(),
            "no manifest within split.wait_seconds (12 s) for 1 of 4 key ranges: [21, 30] (shard 2)");
  // Looks every 5 s, the last wait cut to the deadline.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(5),
                                                           std::chrono::seconds(2)}));

  // No wait at all: one look.
  waits_.clear();
  RunFolder lone(*gcs_, "S.T", "lone");
  // Nothing is published under run lone. With 2 shards, the message pairs the four slices with
  // shards 0, 1, 0, 1.
  all = lone.Await(ctx_, slices, 2, Waiting(0));
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(),
            "no manifest within split.wait_seconds (0 s) for 4 of 4 key ranges: [1, 11) (shard 0), [11, 21) "
            "(shard 1), [21, 30] (shard 0), NULL (shard 1)");
  EXPECT_TRUE(waits_.empty());

  // The run ending stops the wait with its own error.
  auto [stopped, stop] = Context::WithCancel(Context::Background());
  stop();
  AwaitOptions options = Waiting(60);
  options.sleeper = gcp::ContextSleeper();
  all = lone.Await(stopped, slices, 2, options);
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(Is(all.error(), kCanceled)) << all.error().message();
}

TEST_F(SplitManifestTest, AManifestOfOtherSlicesIsRefused) {
  // The same run id reused with another cut: range 1 is [11, 21) here.
  const std::vector<SplitSlice> slices = Slices(1, 30, 3);
  RunFolder zero(*gcs_, "S.T", "r");
  for (const SplitSlice& s : slices) {
    SliceManifest m = Manifest(s, 1, {"p"});
    // Slice 1's manifest names [11, 16) while the plan's slice 1 is [11, 21). Await rejects it on
    // its single look, naming the object and both ranges.
    if (s.index == 1) m.range = "[11, 16)";
    ASSERT_TRUE(zero.Publish(ctx_, m).ok());
  }
  Result<std::vector<SliceManifest>> all = zero.Await(ctx_, slices, 3, Waiting(0));
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(), "S.T/split-r/range-001.json names key range [11, 16), not [11, 21)");
}

}  // namespace
}  // namespace lorvane::sync
