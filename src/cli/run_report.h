// The run report: one JSON document describing a run, for schedulers and
// the people who watch them (the -report flag).
//
//   RunReport r{.version = "1.0.0", .start = t0, .end = t1, ...};
//   if (Error e = WriteFileAtomically(path, FormatRunReport(r))) ...
//
// {"version","start","end","dryRun","shard":{"index","count"}|null,
//  "status":"ok"|"failed","error","tables":[{"table",("destination",
//  "partitioning","clustering" where set),"status","rows","bytes",
//  "stagedBytes","stagingUris","jobId","outputRows","durationSeconds","error"}]}
// Times are RFC 3339 in UTC; what was not measured is null. Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/shard.h"
#include "base/error.h"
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

std::string FormatRunReport(const RunReport& report);

// Writes `content` to a temporary file beside `path`, flushes it to disk
// and renames it over `path`, so a reader sees the old document or the new
// one, never a part. The temporary file is removed on failure.
[[nodiscard]] Error WriteFileAtomically(const std::string& path, std::string_view content);

}  // namespace lorvane::cli
