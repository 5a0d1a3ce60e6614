/*
 * Loads a merging table through a staging table: PlanMerge first resolves the cursor and key
 * columns against the destination's schema, so a missing column fails before extraction.
 * MergeStaged then creates an expiring staging table, loads the staged parts into it, runs the
 * statement from MergeStatement and deletes the staging table on every way out. StagingTableID
 * gives each staging table a random, per-run name.
 */
#include "sync/merge.h"

#include <random>

#include "base/scope_guard.h"
#include "base/utf8.h"
#include "core/log.h"
#include "db/names.h"
#include "sync/watermark.h"

namespace lorvane::sync {
namespace {

// BigQuery caps a table ID at 1024 bytes; the suffix takes 48.
constexpr size_t kMaxDestinationPart = 960;

// The destination's own spelling of `column` (cleaned as the extraction
// writes it; BigQuery's names ignore letter case), or empty.
std::string FieldOf(const gcp::TableInfo& existing, std::string_view column) {
  // Cleans the column the same way the extraction names it, then compares case-insensitively in
  // ASCII and returns the first destination field that matches.
  const std::string key = db::cleanColumnName(column);
  for (const std::string& f : existing.field_names)
    if (utf8::EqualFoldASCII(f, key)) return f;
  return {};
}

}  // namespace

std::string StagingTableID(std::string_view destination) {
  std::random_device random;
  std::string hex;
  // Four 32-bit draws, each printed as 8 zero-padded hex digits, give the 32 random hex digits.
  for (int i = 0; i < 4; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(random()));
    hex += buf;
  }
  // The destination name is cut to its first 960 bytes so that the name plus the suffix stays
  // within BigQuery's table ID limit.
  return std::string(destination.substr(0, kMaxDestinationPart)) + "_lorvane_merge_" + hex;
}

Result<MergePlan> PlanMerge(const config::TableEntry& entry, const gcp::TableInfo& existing, std::string project,
                            std::string dataset, std::string staging_dataset) {
  // The staging table takes the destination's own schema, so the loaded rows are typed exactly as
  // the MERGE target expects.
  MergePlan plan{.project = std::move(project),
                 .dataset = std::move(dataset),
                 .staging_dataset = std::move(staging_dataset),
                 .destination = entry.destination,
                 .load_fields = existing.load_fields,
                 .names = {}};
  MergeNames& n = plan.names;
  n.destination = plan.project + "." + plan.dataset + "." + entry.destination;
  n.columns = existing.field_names;
  // The entry must have a cursor; an empty result means the destination has no such column, and
  // the table fails here.
  n.cursor = FieldOf(existing, *entry.cursor);
  if (n.cursor.empty())
    return Errorf("table %s: cursor %s is not a column of BigQuery table %s", {entry.source, *entry.cursor,
                                                                             entry.destination});
  // Key fields keep the configured order, and the first key column the destination lacks fails the
  // plan.
  for (const std::string& key : entry.primary_key) {
    n.key.push_back(FieldOf(existing, key));
    if (n.key.back().empty())
      return Errorf("table %s: primary_key column %s is not a column of BigQuery table %s",
                    {entry.source, key, entry.destination});
  }
  n.partition_filter = PartitionFilterField(existing);
  return plan;
}

Error MergeStaged(const Context& ctx, gcp::BQClient& bq, const MergePlan& plan, std::string_view table,
                  const std::vector<std::string>& uris, int64_t rows, gcp::LoadOutcome* outcome,
                  MergeCounts* counts) {
  const std::string staging = StagingTableID(plan.destination);
  // Expiration is an absolute time in milliseconds since the epoch, so a staging table left behind
  // by a killed run still disappears after kStagingTableLife.
  const auto expires = std::chrono::system_clock::now() + kStagingTableLife;
  const gcp::TableSpec spec{
      .dataset = plan.staging_dataset,
      .table_id = staging,
      .load_fields = plan.load_fields,
      .expiration_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count()};
  if (Error e = bq.CreateTable(ctx, spec)) return Errorf("failed to create the staging table of %s: %w", {table, e});

  // Deleted on every way out; a stopped run gets a grace of its own.
  ScopeGuard drop([&] {
    Error dropped;
    // A cancelled ctx would make the delete fail at once, so a fresh background context with its
    // own kStagingTableGrace timeout is used instead.
    if (ctx.Err()) {
      auto [grace, release] = Context::WithTimeout(Context::Background(), kStagingTableGrace);
      dropped = bq.DeleteTable(grace, plan.staging_dataset, staging);
      release();
    } else {
      dropped = bq.DeleteTable(ctx, plan.staging_dataset, staging);
    }
    // A failed delete is only logged: the table's result depends on the load and the MERGE, not on
    // the cleanup.
    if (dropped)
      log::Warn("Staging table remains in BigQuery",
                {{"table", table}, {"stagingTable", plan.staging_dataset + "." + staging}, {"error", dropped}});
  });

  // Into the empty table just made: its schema (the destination's types)
  // types the rows, whatever gcloud.bq.schema says.
  const gcp::LoadTarget target{
      .table_id = staging, .dataset = plan.staging_dataset, .write_disposition = core::WriteDisposition::kAppend, .layout = {}};
  // A load error is returned as is, and the guard still drops the staging table.
  if (Error e = bq.Load(ctx, target, uris, rows, plan.load_fields, outcome)) return e;

  // The plan is shared and const, so the per-call staging name goes into a copy of its names.
  MergeNames names = plan.names;
  names.staged = plan.project + "." + plan.staging_dataset + "." + staging;
  Result<gcp::DmlStats> merged = bq.RunDML(ctx, MergeStatement(names));
  if (!merged.ok()) return Errorf("failed to merge into BigQuery table %s: %w", {plan.destination, merged.error()});
  // Counts are written only after the MERGE succeeds; on any earlier failure `counts` is left
  // untouched.
  counts->inserted_rows = merged->inserted_rows;
  counts->updated_rows = merged->updated_rows;
  log::Info("Merge completed", {{"table", table},
                                {"insertedRows", static_cast<long long>(merged->inserted_rows)},
                                {"updatedRows", static_cast<long long>(merged->updated_rows)}});
  return {};
}

}  // namespace lorvane::sync
