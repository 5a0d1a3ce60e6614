// A merging table's load: its staged parts go into a staging table of
// their own, then one MERGE folds them into the destination, then the
// staging table is deleted, whether the MERGE succeeded or not. BigQuery's
// DML is atomic, so a failure on the way leaves the destination as it was.
//
// Safe from any thread; the BigQuery client is shared.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/table_entry.h"
#include "gcp/bigquery.h"
#include "sync/merge_statement.h"

namespace lorvane::sync {

// A merge planned before anything is extracted, so that a key the
// destination lacks fails the table before the source is read.
struct MergePlan {
  std::string project;
  std::string dataset;          // the destination's
  std::string staging_dataset;  // where the staging table goes
  std::string destination;      // the table ID
  std::string load_fields;      // the destination's schema: the staging table's types
  MergeNames names;             // staged is filled by MergeStaged
};

// Plans the merge of `entry` into `existing`, the destination as
// tables.get described it. Fails when the destination's schema lacks the
// cursor or a key column.
Result<MergePlan> PlanMerge(const config::TableEntry& entry, const gcp::TableInfo& existing, std::string project,
                            std::string dataset, std::string staging_dataset);

// What a merge changed.
struct MergeCounts {
  int64_t inserted_rows = 0;
  int64_t updated_rows = 0;
};

// How long a stopped merge may take to delete its staging table.
inline constexpr std::chrono::seconds kStagingTableGrace{5};
// How long an orphaned staging table lives (a killed run cannot delete it).
inline constexpr std::chrono::hours kStagingTableLife{24};

// Creates the staging table (expiring after kStagingTableLife), loads
// `uris` (`rows` rows) into it, runs the MERGE and deletes the staging
// table on every way out. `outcome` receives the load job's outcome;
// `counts` what the MERGE changed. Logs "Merge completed".
[[nodiscard]] Error MergeStaged(const Context& ctx, gcp::BQClient& bq, const MergePlan& plan, std::string_view table,
                                const std::vector<std::string>& uris, int64_t rows, gcp::LoadOutcome* outcome,
                                MergeCounts* counts);

// A staging table's ID for `destination`: its name and 32 random hex
// digits, so that no user table and no other run takes it.
std::string StagingTableID(std::string_view destination);

}  // namespace lorvane::sync
