// The run report: one JSON document describing a run, for schedulers and
// the people who watch them (the -report flag).
//
//   RunReport r{.version = "1.0.0", .start = t0, .end = t1, ...};
//   if (Error e = WriteFileAtomically(path, FormatRunReport(r))) ...
//
// {"version","start","end","dryRun","shard":{"index","count"}|null,
//  "status":"ok"|"failed","error","tables":[{"table","status" ("ok", "failed", or
//  "staged": staged for shard 0 to load),"rows","bytes",
//  "stagedBytes","stagingUris","jobId","outputRows","durationSeconds","error",
//  "destination","location",("partitioning","clustering" where set),
//  ("ranges":[{"range","rows","durationSeconds"}],"slowestRange" for a split
//  table)}],
//  "totals":{"totalTables","successfulTables","failedTables",("stagedTables" when
//  there are), "totalRowsSynced","totalDurationSeconds"}}
// Times are RFC 3339 in UTC; what was not measured is null. Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/shard.h"
#include "sync/engine.h"

namespace lorvane::cli {

struct RunReport {
  std::string version;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  bool dry_run = false;
  std::optional<Shard> shard;
  // The run's own failure (the engine could not be built or run); the
  // tables' failures are in their results.
  Error error;
  std::vector<sync::SyncResult> tables;
};

// The run's figures, as the summary line and the report give them.
struct Summary {
  int64_t total = 0;
  int64_t failed = 0;
  int64_t rows = 0;  // of the tables that were synced
  // Tables split across shards that this shard staged for shard 0 to load:
  // successful, their rows counted by shard 0.
  int64_t staged = 0;
  std::vector<std::string> failed_tables;
};

Summary Tally(const std::vector<sync::SyncResult>& results);

std::string FormatRunReport(const RunReport& report);

// Writes `content` to a temporary file beside `path`, flushes it to disk
// and renames it over `path`, so a reader sees the old document or the new
// one, never a part. The temporary file is removed on failure.
[[nodiscard]] Error WriteFileAtomically(const std::string& path, std::string_view content);

// Fails unless a file can be created in the folder of `path` (tried with a
// temporary file, removed again), so that a report that could not be
// written is known before anything is copied.
[[nodiscard]] Error CheckReportFolder(const std::string& path);

}  // namespace lorvane::cli
