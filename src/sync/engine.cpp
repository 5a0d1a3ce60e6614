#include "sync/engine.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>

#include "base/scope_guard.h"
#include "compress/compression_pool.h"
#include "core/log.h"
#include "core/progress.h"
#include "core/sink.h"
#include "sync/counting_sink.h"
#include "sync/destination.h"
#include "sync/merge.h"
#include "sync/progress_reporter.h"
#include "sync/split_manifest.h"
#include "sync/split_table.h"
#include "sync/watermark.h"
#include "sync/worker_slots.h"

namespace lorvane::sync {

namespace {

// Closes the exporter (nobody acts on its error), then releases the Cloud
// Storage client, then the BigQuery client, each when present.
void CloseParts(EngineParts& parts) {
  if (parts.exporter) parts.exporter->Close().IgnoreError();
  parts.gcs.reset();
  parts.bq.reset();
}

}  // namespace

Engine::Engine(config::Config cfg, EngineParts parts, Clock now)
    : cfg_(std::move(cfg)), parts_(std::move(parts)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

Engine::~Engine() = default;

void Engine::Close() {
  if (closed_) return;
  closed_ = true;
  CloseParts(parts_);
}

Result<std::vector<SyncResult>> Engine::Run(const Context& ctx) {
  const std::vector<config::TableEntry>& tables = cfg_.JDBC.Tables;
  if (tables.empty()) return Error::New("no tables configured for sync");

  log::Info("Starting lorvane synchronization run", {{"tableCount", static_cast<int64_t>(tables.size())},
                                                     {"concurrency", cfg_.Sync.Concurrency},
                                                     {"dryRun", cfg_.Sync.DryRun}});

  if (parts_.gcs) staging_unusable_ = parts_.gcs->CheckStagingBucket(ctx);

  std::vector<SyncResult> results(tables.size());
  ProgressReporter reporter(std::chrono::seconds(cfg_.Sync.ProgressInterval));
  reporter_ = &reporter;

  // Each worker thread is one slot: it takes the next table in
  // configuration order, runs its pipeline and stores the result at the
  // table's position. Tables beyond the slots wait in the queue, holding
  // nothing, and still run (and fail fast) after a cancellation.
  RunInSlots(static_cast<size_t>(std::max<int64_t>(cfg_.Sync.Concurrency, 1)), tables.size(),
             [&](size_t i) { results[i] = RunTask(ctx, tables[i]); });
  reporter_ = nullptr;
  return results;
}

SyncResult Engine::RunTask(const Context& ctx, const config::TableEntry& entry) {
  const std::string& table = entry.source;
  const auto start = now_();
  log::Info("Syncing table...", {{"table", table}});

  TableFacts facts;
  facts.layout = entry.layout;
  const Result<int64_t> rows = [&]() -> Result<int64_t> {
    try {
      return SyncTable(ctx, entry, &facts);
    } catch (const std::exception& e) {
      // A library that throws must not take the other tables down with it.
      return Errorf("unexpected exception: %s", {e.what()});
    } catch (...) {
      return Error::New("unexpected exception");
    }
  }();

  const std::chrono::nanoseconds duration = now_() - start;
  if (!rows.ok()) {
    log::LogError("Failed to sync table",
                  {{"table", table}, {"error", rows.error()}, {"duration", duration}});
    return SyncResult{table, 0, duration, rows.error(), std::move(facts)};
  }
  if (facts.staged_for_shard_0)
    log::Info("Table staged for shard 0 to load", {{"table", table},
                                                   {"runId", cfg_.Sync.RunID},
                                                   {"shard", cfg_.Sync.ShardIndex},
                                                   {"rowCount", *rows},
                                                   {"duration", duration}});
  else
    log::Info("Table sync completed successfully",
              {{"table", table}, {"rowCount", *rows}, {"duration", duration}});
  return SyncResult{table, *rows, duration, {}, std::move(facts)};
}

Result<int64_t> Engine::SyncTable(const Context& ctx, const config::TableEntry& entry, TableFacts* facts) {
  const std::string& table = entry.source;
  db::TableRead read = TableReadOf(entry);
  TableProgress progress;
  std::unique_ptr<ProgressReporter::Tracked> tracked;
  if (reporter_) tracked = reporter_->Track(table, progress);
  if (watcher_) watcher_->Started(table, progress);
  ScopeGuard finished([&] {
    if (watcher_) watcher_->Finished(progress);
  });
  auto enter = [&](Phase phase) {
    progress.phase.store(phase, std::memory_order_relaxed);
    if (watcher_) watcher_->PhaseChanged(progress);
  };

  // Nothing short replaces a table: the error says so, since the
  // destination is left as it was.
  auto too_few = [&](int64_t rows) {
    return Errorf("table %s yielded %d rows, fewer than min_rows %d: BigQuery table %s was not changed",
                  {table, rows, entry.min_rows, entry.destination});
  };

  if (cfg_.Sync.DryRun) {
    log::Info("[DRY-RUN] Simulating table sync...", {{"table", table}});
    DiscardSink discard(&progress);
    db::ExtractResult r = parts_.exporter->ExtractTableToNDJSON(ctx, read, discard);
    if (r.error) return Errorf("dry-run extraction failed for %s: %w", {table, r.error});
    if (facts) facts->bytes = progress.bytes.load();
    if (cfg_.SourceSchema())
      log::Debug("BigQuery schema from source columns",
                 {{"table", table}, {"schema", db::SchemaFieldsJSON(r.columns)}});
    if (r.rows < entry.min_rows) return too_few(r.rows);
    return r.rows;
  }
  if (!parts_.gcs || !parts_.bq) return Error::New("Google Cloud clients are missing outside dry-run mode");
  if (facts)
    facts->destination = cfg_.GCloud.Project + "." + cfg_.GCloud.BigQuery.Dataset + "." + entry.destination;
  if (staging_unusable_) return Errorf("failed to upload staging data to GCS: %w", {staging_unusable_});

  // Everything the destination can refuse is asked before the source is
  // read, so a refused table costs the database nothing.
  const core::WriteDisposition disposition = cfg_.WriteDispositionOf(entry);
  Result<Destination> destination = InspectDestination(ctx, *parts_.bq, entry, disposition);
  if (!destination.ok()) return destination.error();
  Result<std::vector<db::SourceColumn>> described = DescribeForChecks(ctx, entry, disposition);
  if (!described.ok()) return described.error();
  if (Error e = CheckColumns(entry, *described, *destination, disposition)) return e;
  if (destination->needs_patch) {
    const core::TableLayout& had = destination->existing->layout;
    log::Info("Updating BigQuery table clustering",
              {{"table", table},
               {"destination", entry.destination},
               {"from", had.clustering},
               {"to", entry.layout.clustering},
               {"requirePartitionFilter", entry.layout.require_partition_filter}});
    if (Error e = parts_.bq->PatchTable(ctx, entry.destination, entry.layout)) return e;
  }
  std::optional<MergePlan> merge;
  if (entry.cursor) {
    if (Error e = ReadFrom(ctx, entry, *destination, read, merge, facts)) return e;
  }

  // Runs on this thread, inside UploadStagingNDJSON, so `rows` needs no lock.
  int64_t rows = 0;
  std::string schema_fields;  // empty: BigQuery detects the types
  const gcp::WriteCallback write = [&](ByteSink& sink) -> Error {
    CountingSink counting(sink, progress);
    db::ExtractResult r = parts_.exporter->ExtractTableToNDJSON(ctx, read, counting);
    rows = r.rows;
    if (!r.error && cfg_.SourceSchema()) schema_fields = db::SchemaFieldsJSON(r.columns);
    return r.error;
  };
  gcp::StagedParts staged;
  const SplitJob split{.exporter = *parts_.exporter,
                       .gcs = *parts_.gcs,
                       .read = read,
                       .column = entry.split ? std::string_view(entry.split->column) : std::string_view(),
                       .table = table,
                       .staging_name = entry.staging_name,
                       .connections = entry.split ? static_cast<int>(entry.split->connections) : 1,
                       .progress = progress,
                       .staged = &staged,
                       .now = now_};
  // A split across shards meets the run's other shards in this folder.
  std::optional<RunFolder> run_folder;
  bool loads = true;  // false: shard 0 loads what this shard staged
  Result<std::vector<std::string>> uris = [&]() -> Result<std::vector<std::string>> {
    if (!entry.split) return parts_.gcs->UploadStagingNDJSON(ctx, entry.staging_name, write, &progress, &staged);
    if (!entry.split->across_shards)
      return StageSplitTable(ctx, split, *entry.split, cfg_.SourceSchema(), rows, schema_fields, facts);
    run_folder.emplace(*parts_.gcs, entry.staging_name, cfg_.Sync.RunID);
    const AwaitOptions await{.wait = std::chrono::seconds(entry.split->wait_seconds),
                             .poll = kSplitPollInterval,
                             .now = now_};
    Result<ShardStaging> shared =
        StageAcrossShards(ctx, split, *entry.split, ShardPosition{cfg_.Sync.ShardIndex, cfg_.Sync.ShardCount},
                          cfg_.SourceSchema(), *run_folder, await, facts);
    if (!shared.ok()) return shared.error();
    rows = shared->rows;
    schema_fields = std::move(shared->schema_fields);
    loads = shared->load;
    return std::move(shared->uris);
  }();
  // The parts are the table's whatever happens next: the report lists them
  // on every way out.
  if (std::vector<std::string> made = staged.uris(); facts && !made.empty()) {
    facts->staging_uris = std::move(made);
    facts->staged_bytes = staged.bytes();
  }
  if (!uris.ok()) {
    // A split across shards keeps what it staged: manifests may name it,
    // and shard 0's cleanup takes the run's whole folder.
    if (ctx.Err() && !run_folder) RemoveStoppedParts(table, staged.uris());
    if (run_folder) return Errorf("table %s split across shards: %w", {table, uris.error()});
    return Errorf("failed to upload staging data to GCS: %w", {uris.error()});
  }

  if (facts) facts->bytes = progress.bytes.load();
  if (!loads) {
    if (facts) facts->staged_for_shard_0 = true;
    return rows;
  }
  // What is staged and never to be loaded; of a split across shards, the
  // run's whole folder, so that no manifest names a part that is gone.
  auto drop_staged = [&] {
    if (!run_folder) return DeleteParts(ctx, table, *uris);
    Result<std::vector<std::string>> all = run_folder->Objects(ctx);
    if (!all.ok())
      log::Warn("Failed to clean up staging object in GCS", {{"table", table}, {"error", all.error()}});
    else
      DeleteParts(ctx, table, *all);
  };
  if (rows < entry.min_rows) {
    drop_staged();
    return too_few(rows);
  }
  // Nothing new: no job touches the destination.
  if (rows == 0 && read.after) {
    drop_staged();
    log::Info("No rows past the watermark, nothing to load", {{"table", table}});
    if (facts) facts->inserted_rows = facts->updated_rows = 0;
    return rows;
  }

  enter(Phase::kLoading);
  gcp::LoadOutcome outcome;
  const gcp::LoadTarget target{.table_id = entry.destination,
                               .dataset = "",
                               .write_disposition = disposition,
                               .layout = entry.layout};
  MergeCounts merged{.inserted_rows = rows, .updated_rows = 0};
  Error loaded = merge ? MergeStaged(ctx, *parts_.bq, *merge, table, *uris, rows, &outcome, &merged)
                       : parts_.bq->Load(ctx, target, *uris, rows, schema_fields, &outcome);
  if (facts && !loaded && entry.cursor) {
    facts->inserted_rows = merged.inserted_rows;
    facts->updated_rows = merged.updated_rows;
  }
  if (facts) {
    facts->job_id = outcome.job_id;
    facts->output_rows = outcome.output_rows;
    facts->location = outcome.location;
  }
  if (loaded) {
    // A job that may still run needs its sources; after a failed load they
    // stay for a look, until the table's next successful run sweeps them.
    if (ctx.Err() && !outcome.outcome_unknown && !run_folder) RemoveStoppedParts(table, *uris);
    if (outcome.outcome_unknown)
      log::Warn("Staging objects remain in GCS",
                {{"table", table}, {"jobId", outcome.job_id}, {"stagingUris", *uris}});
    return Errorf("failed to load GCS data into BigQuery: %w", {loaded});
  }
  // A load cannot ask for the partition filter on the table it creates.
  if (!destination->existing && entry.layout.require_partition_filter) {
    if (Error e = parts_.bq->PatchTable(ctx, entry.destination, entry.layout)) return e;
  }

  if (cfg_.GCloud.GCS.Cleanup) {
    if (Error e = parts_.gcs->CleanupStaging(ctx, entry.staging_name, *uris))
      log::Warn("Failed to clean up staging object in GCS", {{"table", table}, {"error", e}});
    else
      log::Debug("Staging object cleaned up", {{"table", table}});
    // The run's plan, manifests and the parts of attempts that lost.
    if (run_folder) drop_staged();
  } else {
    log::Info("Staging objects kept (gcloud.gcs.cleanup is false)",
              {{"table", table}, {"stagingUris", *uris}});
  }
  return rows;
}

void Engine::DeleteParts(const Context& ctx, std::string_view table, const std::vector<std::string>& uris) {
  gcp::GCSClient::Remaining left = parts_.gcs->DeleteStaged(ctx, uris);
  if (left.uris.empty())
    log::Debug("Staging object cleaned up", {{"table", table}});
  else
    log::Warn("Staging objects remain in GCS", {{"table", table}, {"stagingUris", left.uris}, {"error", left.error}});
}

Error Engine::ReadFrom(const Context& ctx, const config::TableEntry& entry, const Destination& destination,
                      db::TableRead& read, std::optional<MergePlan>& merge, TableFacts* facts) {
  if (facts) facts->incremental = true;
  Result<std::optional<db::Watermark>> watermark = ReadWatermark(ctx, *parts_.bq, entry, destination.existing);
  if (!watermark.ok()) return watermark.error();
  // No watermark: the whole table is copied, and creates the destination.
  if (!*watermark) return {};
  if (facts) facts->watermark = (*watermark)->Text();
  Result<db::RowsAfter> from = RowsFrom(entry, **watermark);
  if (!from.ok()) return from.error();
  if (entry.merges()) {
    Result<MergePlan> plan = PlanMerge(entry, *destination.existing, cfg_.GCloud.Project, cfg_.GCloud.BigQuery.Dataset,
                                       cfg_.GCloud.BigQuery.StagingDatasetOrDefault());
    if (!plan.ok()) return plan.error();
    merge = std::move(*plan);
  }
  if (Error e = WarnOfNullCursors(ctx, *parts_.exporter, entry)) return e;
  read.after = *from;
  return {};
}

Result<std::vector<db::SourceColumn>> Engine::DescribeForChecks(const Context& ctx, const config::TableEntry& entry,
                                                                core::WriteDisposition disposition) {
  const bool checked = !entry.layout.empty() || disposition == core::WriteDisposition::kTruncateData;
  // A configured query would have to run to describe itself: it runs once,
  // and what BigQuery refuses of its columns fails the load instead.
  if (!checked || !cfg_.SourceSchema() || entry.query) return std::vector<db::SourceColumn>{};
  Result<std::vector<db::SourceColumn>> columns = parts_.exporter->DescribeTable(ctx, TableReadOf(entry));
  if (!columns.ok()) return Errorf("failed to describe the columns of %s: %w", {entry.source, columns.error()});
  return columns;
}

void Engine::RemoveStoppedParts(std::string_view table, const std::vector<std::string>& uris) {
  if (uris.empty()) return;
  // The run's own context has ended; the deletes get a grace of their own,
  // short enough to end before a scheduler's kill follows its stop signal.
  auto [grace, release] = Context::WithTimeout(Context::Background(), kStopCleanupGrace);
  gcp::GCSClient::Remaining left = parts_.gcs->DeleteStaged(grace, uris);
  release();
  if (left.uris.empty()) {
    log::Info("Staging objects of stopped table deleted", {{"table", table}, {"stagingUris", uris}});
    return;
  }
  log::Warn("Staging objects remain in GCS",
            {{"table", table}, {"stagingUris", left.uris}, {"error", left.error}});
}

Result<std::string> Engine::DescribeTable(const Context& ctx, std::string_view table,
                                          bool one_field_per_line) {
  const auto& tables = cfg_.JDBC.Tables;
  const auto entry = std::find_if(tables.begin(), tables.end(),
                                  [&](const config::TableEntry& t) { return t.source == table; });
  Result<std::vector<db::SourceColumn>> columns = parts_.exporter->DescribeTable(
      ctx, entry == tables.end() ? db::TableRead(table) : TableReadOf(*entry));
  if (!columns.ok()) return columns.error();
  if (Error e = db::CheckFieldNames(*columns)) return e;
  return db::SchemaFieldsJSON(*columns, one_field_per_line);
}

db::ValueEncoding ValueEncodingFor(const config::Config& cfg) {
  return cfg.SourceSchema() ? db::ValueEncoding::kSource : db::ValueEncoding::kAuto;
}

Result<std::unique_ptr<Engine>> NewEngine(const Context& ctx, config::Config cfg,
                                          const Factories& factories) {
  auto exporter = factories.new_exporter(cfg.JDBC, ValueEncodingFor(cfg));
  if (!exporter.ok()) return Errorf("failed to create database exporter: %w", {exporter.error()});
  EngineParts parts;
  parts.exporter = std::move(*exporter);
  // A failed construction closes what it already made, in the engine's
  // order, before the holders release it.
  ScopeGuard close_on_failure([&parts] { CloseParts(parts); });

  if (!cfg.Sync.DryRun) {
    // One pool compresses every table's stream; sized once, here.
    if (cfg.Sync.CompressionThreads)
      compress::SetSharedCompressionPool(
          std::make_shared<compress::CompressionPool>(static_cast<size_t>(*cfg.Sync.CompressionThreads)));
    auto gcs = factories.new_gcs(ctx, cfg.GCloud);
    if (!gcs.ok()) return Errorf("failed to initialize GCS client: %w", {gcs.error()});
    parts.gcs = std::move(*gcs);

    auto bq = factories.new_bq(ctx, cfg.GCloud);
    if (!bq.ok()) return Errorf("failed to initialize BigQuery client: %w", {bq.error()});
    parts.bq = std::move(*bq);
  }
  close_on_failure.Dismiss();
  return std::make_unique<Engine>(std::move(cfg), std::move(parts));
}

}  // namespace lorvane::sync
