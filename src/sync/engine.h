// The sync engine: carries out one run. It owns the exporter and, outside
// dry-run mode, the Cloud Storage and BigQuery clients, and copies every
// configured table through its own pipeline, at most Sync.Concurrency at a
// time.
//
//   auto engine = sync::NewEngine(ctx, cfg);        // or fail
//   auto results = (*engine)->Run(ctx);             // one result per table
//   (*engine)->Close();                             // at the normal end
//
// Destroying the engine releases its parts whether or not Close ran; Close
// is the run's normal end, which also tells the parts to close.
//
// Thread-safety: one thread drives an Engine (NewEngine, Run once, Close);
// Run itself spreads the tables over worker threads, which share the
// exporter and the clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bq_table.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "core/progress.h"
#include "db/exporter.h"
#include "gcp/bigquery.h"
#include "gcp/gcs.h"
#include "sync/destination.h"
#include "sync/gcp_options.h"
#include "sync/merge.h"
#include "sync/source_options.h"

namespace lorvane::sync {

// One key range (or the NULL keys) of a split table, for the run report.
struct RangeFacts {
  std::string range;            // "[lo, hi)", "[lo, hi]" or "NULL"
  std::optional<int64_t> rows;  // absent: not read whole
  std::chrono::nanoseconds duration{0};
};

// What one table's pipeline learnt on its way, for the run report; an
// absent value was not measured. Filled as far as the pipeline got, also
// when it failed.
struct TableFacts {
  std::optional<int64_t> bytes;         // staging-stream bytes written
  std::optional<int64_t> staged_bytes;  // bytes stored in Cloud Storage
  std::vector<std::string> staging_uris;
  std::string job_id;                  // the load job; empty when unknown
  std::optional<int64_t> output_rows;  // rows the load job reported
  std::string destination;             // project.dataset.table; empty in dry-run mode
  std::string location;                // where the load job ran; empty when unknown
  core::TableLayout layout;            // a mapping's partitioning and clustering
  // An incremental table (a cursor): the watermark it read past (empty:
  // none, the whole table was copied) and, once loaded, the rows it
  // inserted and updated.
  bool incremental = false;
  std::optional<std::string> watermark;
  std::optional<int64_t> inserted_rows;
  std::optional<int64_t> updated_rows;
  std::vector<RangeFacts> ranges;      // a split table's reads, in key order
  // A split across shards on a shard other than 0: staged, and loaded by
  // shard 0.
  bool staged_for_shard_0 = false;
};

// One table's outcome.
struct SyncResult {
  // The design's own names for a table's outcome.
  // NOLINTBEGIN(readability-identifier-naming)
  std::string TableName;  // exactly as configured
  int64_t RowCount = 0;   // meaningful only without Error
  // From the moment the table got its slot to the end of its pipeline.
  std::chrono::nanoseconds Duration{0};
  lorvane::Error Error;  // absent: the table was synced
  // NOLINTEND(readability-identifier-naming)
  TableFacts facts;
};

// The objects an Engine owns. gcs and bq are absent in dry-run mode.
struct EngineParts {
  std::unique_ptr<db::Exporter> exporter;
  std::unique_ptr<gcp::GCSClient> gcs;
  std::unique_ptr<gcp::BQClient> bq;
};

// How NewEngine makes its parts; the defaults are the production factories.
struct Factories {
  std::function<Result<std::unique_ptr<db::Exporter>>(config::JDBCConfig, db::ValueEncoding)> new_exporter =
      NewExporterFromConfig;
  std::function<Result<std::unique_ptr<gcp::GCSClient>>(const Context&, config::GCloudConfig)> new_gcs =
      NewGCSClientFromConfig;
  std::function<Result<std::unique_ptr<gcp::BQClient>>(const Context&, config::GCloudConfig)> new_bq =
      NewBQClientFromConfig;
};

class ProgressReporter;

class Engine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Takes parts that are already built (tests hand in fakes here). `now`
  // measures table durations; empty means the steady clock.
  Engine(config::Config cfg, EngineParts parts, Clock now = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Tells `watcher` about every table while it runs (nullptr: nobody).
  // Call before Run; the watcher must outlive it.
  void Watch(TableWatcher* watcher) { watcher_ = watcher; }

  // Syncs every configured table and returns one result per table, in
  // configuration order. Fails only when no table is configured. A staging
  // bucket that is missing or forbidden fails every table before any is
  // read. Returns
  // after every table has finished; a cancelled `ctx` makes the remaining
  // tables fail rather than be skipped.
  Result<std::vector<SyncResult>> Run(const Context& ctx);

  // One table's pipeline; returns the number of rows written and, when
  // `facts` is given, records there what it learns on the way.
  Result<int64_t> SyncTable(const Context& ctx, const config::TableEntry& table, TableFacts* facts = nullptr);

  // The BigQuery schema fields (a JSON array, as `bq load --schema` and
  // `bq mk` take them) derived from the table's source columns, without
  // reading rows or loading anything. A configured table's source name
  // reads it as configured (its columns or query); any other name, the
  // whole table of that name. Fails like a gcloud.bq.schema
  // "source" run would before its first row (field names that differ only
  // in letter case, a source without column types).
  // `one_field_per_line`: see db::SchemaFieldsJSON.
  Result<std::string> DescribeTable(const Context& ctx, std::string_view table,
                                    bool one_field_per_line = false);

  // The run's normal end: closes the exporter (nobody acts on its error,
  // so none is returned), then releases the Cloud Storage client, then the
  // BigQuery client. Later calls do nothing; the destructor releases the
  // parts either way.
  void Close();

 private:
  SyncResult RunTask(const Context& ctx, const config::TableEntry& table);
  // The extraction's columns known before it runs, where the checks need
  // them and the source can say (gcloud.bq.schema "source") without
  // running a configured query.
  Result<std::vector<db::SourceColumn>> DescribeForChecks(const Context& ctx, const config::TableEntry& table,
                                                          core::WriteDisposition disposition);
  // Deletes these staging parts, logging (not returning) what remains.
  void DeleteParts(const Context& ctx, std::string_view table, const std::vector<std::string>& uris);
  // An incremental table's read: from its destination's watermark on
  // (sets `read.after`), or the whole table when there is none; `merge`
  // is set when a merging table has a destination to merge into.
  [[nodiscard]] Error ReadFrom(const Context& ctx, const config::TableEntry& entry, const Destination& destination,
                               db::TableRead& read, std::optional<MergePlan>& merge, TableFacts* facts);
  // How long a stopped table's staging parts may take to delete: Kubernetes
  // kills 30 s and Cloud Run 10 s after the stop signal.
  static constexpr std::chrono::seconds kStopCleanupGrace{5};

  SyncResult RunTask(const Context& ctx, const std::string& table);
  // Deletes the parts a stopped table made, within kStopCleanupGrace, and
  // logs those that remain.
  void RemoveStoppedParts(std::string_view table, const std::vector<std::string>& uris);

  // How often shard 0 of a split across shards looks for the other
  // shards' manifests: one listing each time.
  static constexpr std::chrono::seconds kSplitPollInterval{5};

  const config::Config cfg_;
  EngineParts parts_;
  Clock now_;
  ProgressReporter* reporter_ = nullptr;  // set while Run runs
  TableWatcher* watcher_ = nullptr;
  // Set by Run before any table starts when the staging bucket cannot be
  // used: every table fails with it instead of reading its rows first.
  Error staging_unusable_;
  bool closed_ = false;
};

// How the exporter writes values: source-typed when gcloud.bq.schema is
// "source".
db::ValueEncoding ValueEncodingFor(const config::Config& cfg);

// Builds the exporter (with ValueEncodingFor) and, unless Sync.DryRun is set, the Cloud Storage and
// BigQuery clients (the latter may create the dataset). On failure whatever
// was already built is closed (as Close would) and released.
Result<std::unique_ptr<Engine>> NewEngine(const Context& ctx, config::Config cfg,
                                          const Factories& factories = {});

}  // namespace lorvane::sync
