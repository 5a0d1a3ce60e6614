// How the shards of one run meet over a table split across them: small
// objects in Cloud Storage under a folder of the run (RunFolder), beside
// the slices' staging parts.
//
//   staging_name/split-<run id>/plan.json          the key's bounds, fixed once
//   staging_name/split-<run id>/range-NNN.json     one manifest per slice
//   staging_name/split-<run id>/<attempt>/range-NNN/data*.json.gz   the parts
//
// Every object here is created only if absent, so the first writer wins:
// every shard reads the same plan, and a retried shard that staged a slice
// again finds the first attempt's manifest and deletes its own parts.
//
//   RunFolder folder(gcs, entry.staging_name, cfg.Sync.RunID);
//   Result<SplitPlan> plan = folder.SharePlan(ctx, read_bounds);
//   Result<bool> ours = folder.Publish(ctx, manifest);    // each slice staged
//   Result<std::vector<SliceManifest>> all = folder.Await(ctx, slices, wait);   // shard 0
//
// Thread-safety: a RunFolder belongs to one table task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "db/exporter.h"
#include "gcp/gcs.h"
#include "gcp/retry.h"
#include "sync/split_table.h"

namespace lorvane::sync {

// The key's bounds as the first shard read them; every shard cuts the same
// slices from them.
struct SplitPlan {
  std::optional<db::KeyBounds> bounds{};  // nullopt: no row holds a key
  int64_t parts = 0;
  // An appending table's watermark: every shard reads past the same one.
  std::optional<int64_t> after{};
};

// What a shard staged of one slice.
struct SliceManifest {
  int slice = 0;          // the slice's index
  std::string range{};    // SliceLabel, checked against the plan
  int64_t rows = 0;       // lines staged
  std::vector<std::string> parts{};  // gs:// URIs, in stream order
  int64_t shard = 0;      // which shard staged it, for the log
  // Source-typed loads: the schema fields its read described; else empty.
  std::string schema_fields{};

  friend bool operator==(const SliceManifest&, const SliceManifest&) = default;
};

// The JSON documents of the objects; parsing fails on anything else.
std::string FormatPlan(const SplitPlan& plan);
Result<SplitPlan> ParsePlan(std::string_view text);
std::string FormatManifest(const SliceManifest& manifest);
Result<SliceManifest> ParseManifest(std::string_view text);

// The slices shard `index` of `count` reads: index i with i mod count == index.
std::vector<SplitSlice> ShardSlices(std::span<const SplitSlice> slices, int64_t index, int64_t count);

// How shard 0 waits for the other shards.
struct AwaitOptions {
  std::chrono::seconds wait{0};  // after this, the missing slices fail the table
  std::chrono::milliseconds poll{5000};
  std::function<std::chrono::steady_clock::time_point()> now{};  // empty: the steady clock
  gcp::Sleeper sleeper{};                                        // empty: gcp::ContextSleeper()
};

class RunFolder {
 public:
  RunFolder(gcp::GCSClient& gcs, std::string_view staging_name, std::string_view run_id);

  // Where this process stages its slices' parts (a SplitJob's
  // staging_name): a folder of its own attempt, so that a retry never
  // writes over the parts a manifest names.
  const std::string& attempt_staging_name() const { return attempt_; }

  // The run's plan: the stored one, else the one `make` gives, stored
  // unless another shard stored one first (then that one).
  Result<SplitPlan> SharePlan(const Context& ctx, const std::function<Result<SplitPlan>()>& make);

  // The slice's manifest, when a shard published it already.
  Result<std::optional<SliceManifest>> Find(const Context& ctx, int slice);

  // Publishes `manifest` unless one for its slice exists: true when it is
  // the slice's manifest now (also when a retried create finds this very
  // manifest stored), false when an earlier one holds the slice.
  Result<bool> Publish(const Context& ctx, const SliceManifest& manifest);

  // Shard 0: polls until every slice has a manifest, then returns them in
  // slice order, each checked against its slice. At the deadline fails
  // naming the slices still missing and the shards that read them.
  Result<std::vector<SliceManifest>> Await(const Context& ctx, std::span<const SplitSlice> slices,
                                           int64_t shard_count, const AwaitOptions& options);

  // Every object of the run's folder: the plan, the manifests and every
  // attempt's parts, as gs:// URIs.
  Result<std::vector<std::string>> Objects(const Context& ctx);

 private:
  std::string ManifestName(int slice) const;

  gcp::GCSClient& gcs_;
  std::string folder_;   // staging_name/split-<run id>/
  std::string attempt_;  // folder_ + random hex
};

// Which shard of how many this process is.
struct ShardPosition {
  int64_t index = 0;
  int64_t count = 1;
};

// What StageAcrossShards leaves to the engine.
struct ShardStaging {
  // Shard 0: every slice's parts, in slice order, to load; another shard:
  // its own slices' parts, which shard 0 loads.
  std::vector<std::string> uris{};
  int64_t rows = 0;           // of the slices in `uris`
  std::string schema_fields{};  // source-typed loads; else empty
  bool load = false;          // this shard loads: shard 0
};

// A table split across the shards of a run: shares the run's plan (the
// bounds are read by the first shard there), stages this shard's slices
// that no earlier attempt published and publishes their manifests; shard 0
// then awaits every other slice's manifest. `job.read` gets the plan's
// watermark.
Result<ShardStaging> StageAcrossShards(const Context& ctx, const SplitJob& job, const config::TableSplit& split,
                                       ShardPosition shard, bool typed, RunFolder& folder,
                                       const AwaitOptions& await, TableFacts* facts);

}  // namespace lorvane::sync
