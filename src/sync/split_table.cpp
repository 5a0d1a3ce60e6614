/*
 * Stages a split table. PlanSlices cuts the key's bounds into ranges followed by a final NULL-key
 * slice. StageSlices gives each slice a reader that streams NDJSON from the exporter through a
 * counting sink into uploaded parts under a folder of its own. Readers share a cancellable
 * context, so the first failure stops the rest, and a mutex guards the shared error and columns.
 * StageSplitTable chains PlanSplit and StageSlices for a table read whole by one process, records
 * per-slice facts and logs the slowest range.
 */
#include "sync/split_table.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/log.h"
#include "db/key_slice.h"
#include "sync/counting_sink.h"
#include "sync/engine.h"
#include "sync/worker_slots.h"

namespace lorvane::sync {

// Each slice's index equals its position. With bounds, the ranges SplitKeyRange returns come
// first, and the NULL slice takes the next index: 4 ranges make it 4. Without bounds, the NULL
// slice alone is index 0, so the result is never empty.
std::vector<SplitSlice> PlanSlices(const std::optional<db::KeyBounds>& bounds, int parts) {
  std::vector<SplitSlice> slices;
  if (bounds) {
    for (const core::KeyRange& range : core::SplitKeyRange(bounds->min, bounds->max, parts))
      slices.push_back(SplitSlice{.index = static_cast<int>(slices.size()), .range = range});
  }
  slices.push_back(SplitSlice{.index = static_cast<int>(slices.size()), .range = std::nullopt});
  return slices;
}

std::string SliceLabel(const SplitSlice& slice) {
  if (!slice.range) return "NULL";
  // E.g. lo 1 and hi 26 open give "[1, 26)"; the closed last range ends in "]".
  return "[" + std::to_string(slice.range->lo) + ", " + std::to_string(slice.range->hi) +
         (slice.range->closed ? "]" : ")");
}

std::string SliceStagingName(std::string_view staging_name, const SplitSlice& slice) {
  char folder[24];
  // E.g. index 3 gives staging_name + "/range-003".
  std::snprintf(folder, sizeof folder, "/range-%03d", slice.index);
  return std::string(staging_name) + folder;
}

Result<std::vector<SplitSlice>> PlanSplit(const Context& ctx, db::Exporter& exporter,
                                          const db::TableRead& read, const config::TableSplit& split,
                                          std::string_view table) {
  Result<std::optional<db::KeyBounds>> bounds = exporter.ReadKeyBounds(ctx, read, split.column);
  if (!bounds.ok()) return bounds.error();
  std::vector<SplitSlice> slices = PlanSlices(*bounds, static_cast<int>(split.parts));
  const auto bound = [&](std::string_view key, int64_t db::KeyBounds::*which) {
    return *bounds ? log::Attr(key, static_cast<long long>(**bounds.*which)) : log::Attr(key, "none");
  };
  log::Info("Split table key ranges", {{"table", table},
                                       {"column", split.column},
                                       bound("min", &db::KeyBounds::min),
                                       bound("max", &db::KeyBounds::max),
                                       {"ranges", static_cast<long long>(slices.size() - 1)},
                                       {"connections", static_cast<long long>(split.connections)}});
  return slices;
}

SplitStaging StageSlices(const Context& ctx, const SplitJob& job, std::span<const SplitSlice> slices) {
  SplitStaging out;
  out.slices.resize(slices.size());
  for (size_t i = 0; i < slices.size(); ++i) out.slices[i].slice = slices[i];
  const auto now = job.now ? job.now : [] { return std::chrono::steady_clock::now(); };
  // The first failure ends every other reader: their statements and
  // uploads stop at this context's end.
  auto [readers, stop] = Context::WithCancel(ctx);
  const Context& readers_ctx = readers;
  const std::function<void()>& stop_readers = stop;
  std::mutex mu;  // guards out.error and out.columns

  auto read_slice = [&](size_t i) {
    SliceOutcome& o = out.slices[i];
    const auto start = now();
    const db::KeySlice key{.column = job.column, .range = slices[i].range};
    std::vector<db::SourceColumn> columns;
    // UploadStagingNDJSON calls this with its sink. rows is recorded even when the extract fails,
    // and the described columns are kept for the merge below.
    const gcp::WriteCallback write = [&](ByteSink& sink) -> Error {
      CountingSink counting(sink, job.progress);
      db::ExtractResult r = job.exporter.ExtractSliceToNDJSON(readers_ctx, job.read, key, counting);
      o.rows = r.rows;
      columns = std::move(r.columns);
      return r.error;
    };
    Result<std::vector<std::string>> uris = job.gcs.UploadStagingNDJSON(
        readers_ctx, SliceStagingName(job.staging_name, slices[i]), write, &job.progress, job.staged);
    // duration and done are set before the failure check, so failed slices are reported too.
    o.duration = now() - start;
    o.done = true;
    if (!uris.ok()) {
      o.error = uris.error();
      std::lock_guard lock(mu);
      // Only the first failure is the table's: the readers it stops fail
      // after it, with the stop.
      if (!out.error) out.error = Errorf("key range %s: %w", {SliceLabel(slices[i]), o.error});
      stop_readers();
      return;
    }
    o.uris = std::move(*uris);
    log::Info("Key range staged", {{"table", job.table},
                                   {"range", SliceLabel(slices[i])},
                                   {"rows", static_cast<long long>(o.rows)},
                                   {"duration", o.duration}});
    std::lock_guard lock(mu);
    // The first slice to finish whole supplies the columns; the lock is needed because readers
    // finish concurrently.
    if (out.columns.empty()) out.columns = std::move(columns);
  };
  // A slice whose turn comes after a failure is not read.
  RunInSlots(static_cast<size_t>(std::max(job.connections, 1)), slices.size(), [&](size_t i) {
    // Checked when the slot starts, so once the context is cancelled the remaining slices are left
    // undone.
    if (!readers_ctx.Err()) read_slice(i);
  });
  // Called again after every reader has ended, so the derived context is released even when
  // nothing failed.
  stop_readers();

  // A stop that came from outside (the run's own context) is the error when
  // no reader failed first.
  if (!out.error && ctx.Err()) out.error = ctx.Err();
  // Rows and parts are summed only over slices read whole, in the given slice order.
  for (const SliceOutcome& o : out.slices) {
    if (!o.done || o.error) continue;
    out.rows += o.rows;
    out.uris.insert(out.uris.end(), o.uris.begin(), o.uris.end());
  }
  return out;
}

Result<std::vector<std::string>> StageSplitTable(const Context& ctx, const SplitJob& job,
                                                 const config::TableSplit& split, bool typed, int64_t& rows,
                                                 std::string& schema_fields, TableFacts* facts) {
  Result<std::vector<SplitSlice>> slices = PlanSplit(ctx, job.exporter, job.read, split, job.table);
  if (!slices.ok()) return slices.error();
  SplitStaging staged = StageSlices(ctx, job, *slices);
  if (facts) {
    for (const SliceOutcome& o : staged.slices) {
      if (!o.done) continue;
      facts->ranges.push_back(RangeFacts{.range = SliceLabel(o.slice),
                                         .rows = o.error ? std::nullopt : std::optional<int64_t>(o.rows),
                                         .duration = o.duration});
    }
  }
  if (staged.error) return staged.error;
  rows = staged.rows;
  if (typed) schema_fields = db::SchemaFieldsJSON(staged.columns);
  // staged.slices is never empty, because PlanSlices always adds the NULL slice, so dereferencing
  // the slowest element is valid.
  const auto slowest =
      std::max_element(staged.slices.begin(), staged.slices.end(),
                       [](const SliceOutcome& a, const SliceOutcome& b) { return a.duration < b.duration; });
  log::Info("Split table staged", {{"table", job.table},
                                   {"reads", static_cast<long long>(staged.slices.size())},
                                   {"rows", static_cast<long long>(rows)},
                                   {"slowestRange", SliceLabel(slowest->slice)},
                                   {"slowestDuration", slowest->duration}});
  return std::move(staged.uris);
}

}  // namespace lorvane::sync
