#include "sync/engine.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "base/scope_guard.h"
#include "core/log.h"
#include "core/progress.h"
#include "core/sink.h"
#include "compress/compression_pool.h"
#include "sync/progress_reporter.h"

namespace lorvane::sync {

namespace {

// Counts the staging stream on its way to `out`.
class CountingSink final : public ByteSink {
 public:
  CountingSink(ByteSink& out, TableProgress& progress) : out_(out), progress_(progress) {}
  Error Write(std::string_view bytes) override {
    progress_.Count(bytes);
    return out_.Write(bytes);
  }

 private:
  ByteSink& out_;
  TableProgress& progress_;
};

// Closes the exporter (nobody acts on its error), then releases the Cloud
// Storage client, then the BigQuery client, each when present.
void CloseParts(EngineParts& parts) {
  if (parts.exporter) (void)parts.exporter->Close();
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
  const std::vector<std::string>& tables = cfg_.JDBC.Tables;
  if (tables.empty()) return Error::New("no tables configured for sync");

  log::Info("Starting lorvane synchronization run", {{"tableCount", static_cast<int64_t>(tables.size())},
                                                     {"concurrency", cfg_.Sync.Concurrency},
                                                     {"dryRun", cfg_.Sync.DryRun}});

  std::vector<SyncResult> results(tables.size());
  ProgressReporter reporter(std::chrono::seconds(cfg_.Sync.ProgressInterval));
  reporter_ = &reporter;

  // Each worker thread is one slot: it takes the next table in
  // configuration order, runs its pipeline and stores the result at the
  // table's position. Tables beyond the slots wait in the queue, holding
  // nothing, and still run (and fail fast) after a cancellation.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < tables.size();) results[i] = RunTask(ctx, tables[i]);
  };

  const size_t slots =
      static_cast<size_t>(std::clamp<int64_t>(cfg_.Sync.Concurrency, 1, static_cast<int64_t>(tables.size())));
  std::vector<std::thread> threads;
  threads.reserve(slots);
  for (size_t s = 0; s < slots; ++s) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // out of threads: fewer slots still sync every table
    }
  }
  if (threads.empty()) worker();
  // Joining orders every worker's writes to `results` before the return.
  for (std::thread& t : threads) t.join();
  reporter_ = nullptr;
  return results;
}

SyncResult Engine::RunTask(const Context& ctx, const std::string& table) {
  const auto start = now_();
  log::Info("Syncing table...", {{"table", table}});

  TableFacts facts;
  const Result<int64_t> rows = [&]() -> Result<int64_t> {
    try {
      return SyncTable(ctx, table, &facts);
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
  log::Info("Table sync completed successfully",
            {{"table", table}, {"rowCount", *rows}, {"duration", duration}});
  return SyncResult{table, *rows, duration, {}, std::move(facts)};
}

Result<int64_t> Engine::SyncTable(const Context& ctx, std::string_view table, TableFacts* facts) {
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

  if (cfg_.Sync.DryRun) {
    log::Info("[DRY-RUN] Simulating table sync...", {{"table", table}});
    DiscardSink discard(&progress);
    db::ExtractResult r = parts_.exporter->ExtractTableToNDJSON(ctx, table, discard);
    if (r.error) return Errorf("dry-run extraction failed for %s: %w", {table, r.error});
    if (facts) facts->bytes = progress.bytes.load();
    if (cfg_.SourceSchema())
      log::Debug("BigQuery schema from source columns",
                 {{"table", table}, {"schema", db::SchemaFieldsJSON(r.columns)}});
    return r.rows;
  }
  if (!parts_.gcs || !parts_.bq) return Error::New("Google Cloud clients are missing outside dry-run mode");

  // Runs on this thread, inside UploadStagingNDJSON, so `rows` needs no lock.
  int64_t rows = 0;
  std::string schema_fields;  // empty: BigQuery detects the types
  const gcp::WriteCallback write = [&](ByteSink& sink) -> Error {
    CountingSink counting(sink, progress);
    db::ExtractResult r = parts_.exporter->ExtractTableToNDJSON(ctx, table, counting);
    rows = r.rows;
    if (!r.error && cfg_.SourceSchema()) schema_fields = db::SchemaFieldsJSON(r.columns);
    return r.error;
  };
  gcp::StagedParts staged;
  Result<std::vector<std::string>> uris =
      parts_.gcs->UploadStagingNDJSON(ctx, table, write, &progress, &staged);
  // The parts are the table's whatever happens next: the report lists them
  // on every way out.
  if (std::vector<std::string> made = staged.uris(); facts && !made.empty()) {
    facts->staging_uris = std::move(made);
    facts->staged_bytes = staged.bytes();
  }
  if (!uris.ok()) {
    if (ctx.Err()) RemoveStoppedParts(table, staged.uris());
    return Errorf("failed to upload staging data to GCS: %w", {uris.error()});
  }

  if (facts) facts->bytes = progress.bytes.load();

  enter(Phase::kLoading);
  gcp::LoadOutcome outcome;
  Error loaded = parts_.bq->LoadNDJSONFromGCS(ctx, table, *uris, rows, schema_fields, &outcome);
  if (facts) {
    facts->job_id = outcome.job_id;
    facts->output_rows = outcome.output_rows;
  }
  if (loaded) {
    // A job that may still run needs its sources; after a failed load they
    // stay for a look, until the table's next successful run sweeps them.
    if (ctx.Err() && !outcome.outcome_unknown) RemoveStoppedParts(table, *uris);
    if (outcome.outcome_unknown)
      log::Warn("Staging objects remain in GCS",
                {{"table", table}, {"jobId", outcome.job_id}, {"stagingUris", *uris}});
    return Errorf("failed to load GCS data into BigQuery: %w", {loaded});
  }

  if (cfg_.GCloud.GCS.Cleanup) {
    if (Error e = parts_.gcs->CleanupStaging(ctx, table, *uris))
      log::Warn("Failed to clean up staging object in GCS", {{"table", table}, {"error", e}});
    else
      log::Debug("Staging object cleaned up", {{"table", table}});
  }
  return rows;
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
  Result<std::vector<db::SourceColumn>> columns = parts_.exporter->DescribeTable(ctx, table);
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
