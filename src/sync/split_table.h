// A split table's staging: its key's bounds read once, then its key ranges
// and the rows whose key is NULL read concurrently, each slice by a reader
// of its own on a connection of its own, into staging parts of its own.
//
//   Result<std::vector<SplitSlice>> slices = PlanSplit(ctx, exporter, read, split, table);
//   SplitStaging staged = StageSlices(ctx, job, *slices);   // any subset, in order
//
// StageSplitTable does both for a table read whole by this process.
//
// Thread-safety: the functions may run for several tables at once; each
// call belongs to one table task, which it blocks until every reader of the
// call has ended.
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
#include "config/table_entry.h"
#include "core/key_ranges.h"
#include "core/progress.h"
#include "db/exporter.h"
#include "gcp/gcs.h"

namespace lorvane::sync {

struct TableFacts;

// One slice of a split table: a key range, or the rows whose key IS NULL.
struct SplitSlice {
  // The slice's place among the table's slices: the ranges 0, 1, ... in key
  // order, then the NULL keys.
  int index = 0;
  std::optional<core::KeyRange> range;  // nullopt: the NULL keys

  friend bool operator==(const SplitSlice&, const SplitSlice&) = default;
};

// The slices of a key running over `bounds`: SplitKeyRange's ranges, then
// the NULL keys. Without bounds (no row holds a key), the NULL keys alone.
std::vector<SplitSlice> PlanSlices(const std::optional<db::KeyBounds>& bounds, int parts);

// "[lo, hi)", "[lo, hi]" for the closed last range, "NULL" for the NULL keys.
std::string SliceLabel(const SplitSlice& slice);

// Where a slice's staging parts go: staging_name/range-NNN (the index,
// zero-padded so that the slices' folders sort in slice order), whose parts
// never collide with another slice's or with an unsplit table's.
std::string SliceStagingName(std::string_view staging_name, const SplitSlice& slice);

// Reads the key's bounds ("SELECT MIN(column), MAX(column)") and plans the
// table's slices; logs "Split table key ranges".
Result<std::vector<SplitSlice>> PlanSplit(const Context& ctx, db::Exporter& exporter,
                                          const db::TableRead& read, const config::TableSplit& split,
                                          std::string_view table);

// What one slice's reader did.
struct SliceOutcome {
  SplitSlice slice;
  int64_t rows = 0;  // lines written, also on failure
  std::chrono::nanoseconds duration{0};
  std::vector<std::string> uris;  // its parts (gs:// URIs), in stream order
  Error error;                    // absent: read and staged whole
  bool done = false;              // the reader ran (a slice never started stays false)
};

// What a split table's readers did together.
struct SplitStaging {
  std::vector<SliceOutcome> slices;  // as given, in order
  int64_t rows = 0;                  // of every slice read whole
  std::vector<std::string> uris;     // every part, in slice order
  // The columns a source-typed read described (from the first slice that
  // did); empty otherwise.
  std::vector<db::SourceColumn> columns;
  // The first failure, naming its slice; a slice stopped because another
  // failed is not one.
  Error error;
};

// What the readers of one table share.
struct SplitJob {
  db::Exporter& exporter;
  gcp::GCSClient& gcs;
  const db::TableRead& read;
  std::string_view column;             // the split key
  std::string_view table;              // the source as configured, for the log
  std::string_view staging_name;       // the table's staging name
  int connections = 1;                 // readers at once
  TableProgress& progress;             // counts every reader's stream and stored bytes
  gcp::StagedParts* staged = nullptr;  // every part whose upload completed
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};

// Reads `slices`, at most job.connections at a time, each through
// ExtractSliceToNDJSON into its own parts (SliceStagingName). The first
// failure stops the other readers and ends the call once they have
// returned; slices not yet started are not read. Logs "Key range staged"
// for every slice read whole.
SplitStaging StageSlices(const Context& ctx, const SplitJob& job, std::span<const SplitSlice> slices);

// A split table read whole by this run: PlanSplit, then StageSlices over
// every slice; logs "Split table staged" with the number of reads and the
// slowest range. Returns
// every part in slice order, and the rows and the source-typed schema
// fields (empty unless `typed`) in `rows` and `schema_fields`; records the
// slices in `facts` when given.
Result<std::vector<std::string>> StageSplitTable(const Context& ctx, const SplitJob& job,
                                                 const config::TableSplit& split, bool typed, int64_t& rows,
                                                 std::string& schema_fields, TableFacts* facts);

}  // namespace lorvane::sync
