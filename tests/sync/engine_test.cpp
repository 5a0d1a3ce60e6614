/*
 * Drives the sync engine end to end against the fakes and checks per-table results, the exact call
 * log and the exact log lines. Each test builds a Rig, which hands fresh fakes to an Engine and
 * keeps raw pointers to them, so the test can set failures, row counts and hooks before Run. The
 * stepping clock makes every table take one second, so durations in results and logs are fixed.
 * Exporter hooks block or cancel inside a table's pipeline to pin down concurrency, ordering and
 * cancellation. The last test builds through NewEngine's factories instead, to check what is
 * released when a client fails to build.
 */
#include "sync/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "support/stepping_clock.h"
#include "sync/engine_fakes.h"

namespace lorvane::sync {
namespace {

using namespace std::chrono_literals;
using namespace lorvane::fakes;
// With one slot, every table's duration is exactly one second.
using testing::SteppingClock;

// Cleanup is on, so staged runs end each successful table with a CleanupStaging call unless a test
// turns it off.
config::Config MakeConfig(std::vector<std::string> tables, int64_t concurrency, bool dry_run) {
  config::Config cfg;
  cfg.JDBC.Tables.assign(tables.begin(), tables.end());
  cfg.Sync.Concurrency = concurrency;
  cfg.Sync.DryRun = dry_run;
  cfg.GCloud.GCS.Cleanup = true;
  return cfg;
}

// Owns the call log the fakes write to; the pointers stay usable while engine holds the fakes. In
// a dry run gcs and bq stay null, so dry-run tests must not touch them.
struct Rig {
  CallLog calls;
  FakeExporter* exporter = nullptr;
  FakeGCS* gcs = nullptr;
  FakeBQ* bq = nullptr;
  std::unique_ptr<Engine> engine;

  Rig(config::Config cfg, Engine::Clock clock = SteppingClock()) {
    EngineParts parts;
    auto e = std::make_unique<FakeExporter>(calls);
    exporter = e.get();
    parts.exporter = std::move(e);
    // Only staged runs get cloud fakes, as NewEngine builds no cloud client for a dry run.
    if (!cfg.Sync.DryRun) {
      auto g = std::make_unique<FakeGCS>(calls);
      gcs = g.get();
      parts.gcs = std::move(g);
      auto b = std::make_unique<FakeBQ>(calls);
      bq = b.get();
      parts.bq = std::move(b);
    }
    engine = std::make_unique<Engine>(std::move(cfg), std::move(parts), std::move(clock));
  }
};

TEST(EngineTest, DryRunExtractsIntoDiscardingSink) {
  LogCapture logs;
  // Sales.A is listed twice and gets two separate results; Sales B contains a space, so the log
  // quotes it.
  Rig rig(MakeConfig({"Sales.A", "Sales B", "Sales.A"}, 1, true));
  rig.exporter->rows["Sales.A"] = 7;
  rig.exporter->fail["Sales B"] = "query failed";

  auto results = rig.engine->Run(Context::Background());
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].TableName, "Sales.A");
  EXPECT_EQ((*results)[0].RowCount, 7);
  EXPECT_EQ((*results)[0].Duration, 1s);
  EXPECT_FALSE((*results)[0].Error);
  EXPECT_EQ((*results)[1].TableName, "Sales B");
  // The dry run wraps the exporter's text in its own prefix and adds the table name.
  EXPECT_EQ((*results)[1].Error.message(), "dry-run extraction failed for Sales B: query failed");
  EXPECT_EQ((*results)[2].RowCount, 7);
  // One discarding sink per table, the failed one included.
  EXPECT_EQ(rig.exporter->discard_sinks, 3);

  EXPECT_EQ(
      logs.Lines(),
      (std::vector<std::string>{
          "level=INFO msg=\"Starting lorvane synchronization run\" tableCount=3 concurrency=1 dryRun=true",
          "level=INFO msg=\"Syncing table...\" table=Sales.A",
          "level=INFO msg=\"[DRY-RUN] Simulating table sync...\" table=Sales.A",
          "level=INFO msg=\"Table sync completed successfully\" table=Sales.A rowCount=7 duration=1s",
          "level=INFO msg=\"Syncing table...\" table=\"Sales B\"",
          "level=INFO msg=\"[DRY-RUN] Simulating table sync...\" table=\"Sales B\"",
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one log line, split to fit
          "level=ERROR msg=\"Failed to sync table\" table=\"Sales B\" "
          "error=\"dry-run extraction failed for Sales B: query failed\" duration=1s",
          "level=INFO msg=\"Syncing table...\" table=Sales.A",
          "level=INFO msg=\"[DRY-RUN] Simulating table sync...\" table=Sales.A",
          "level=INFO msg=\"Table sync completed successfully\" table=Sales.A rowCount=7 duration=1s",
      }));

  // A second Close must not close the exporter again; with no cloud clients, the log holds a
  // single entry.
  rig.engine->Close();
  rig.engine->Close();
  EXPECT_EQ(rig.calls.calls, std::vector<std::string>{"close exporter"});
}

TEST(EngineTest, PipelineOutcomesCallsAndLogLines) {
  LogCapture logs;
  // One table per outcome: success, extraction failure, load failure, cleanup failure and zero
  // rows.
  Rig rig(MakeConfig({"ok", "badx", "badload", "badclean", "empty"}, 1, false));
  rig.exporter->fail["badx"] = "connection reset";
  rig.exporter->rows["empty"] = 0;
  rig.bq->fail.insert("badload");
  rig.gcs->fail_cleanup.insert("badclean");

  auto results = rig.engine->Run(Context::Background());
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 5u);
  const auto& r = *results;
  EXPECT_FALSE(r[0].Error);
  EXPECT_EQ(r[0].RowCount, 3);
  EXPECT_EQ(r[1].Error.message(),
            "failed to upload staging data to GCS: error writing NDJSON stream to GCS object "
            "staging/badx/data.json.gz: connection reset");
  EXPECT_EQ(r[2].Error.message(), "failed to load GCS data into BigQuery: BigQuery job failed: quota");
  EXPECT_FALSE(r[3].Error);  // a failed cleanup is only a warning
  EXPECT_EQ(r[3].RowCount, 3);
  EXPECT_FALSE(r[4].Error);
  EXPECT_EQ(r[4].RowCount, 0);

  // Each load is told how many rows went into its object.
  EXPECT_EQ(rig.bq->extracted,
            (std::map<std::string, int64_t>{{"ok", 3}, {"badload", 3}, {"badclean", 3}, {"empty", 0}}));

  // The exporter wrote straight into the upload's sink.
  EXPECT_EQ(rig.gcs->uploaded["ok"], "{\"t\":\"ok\"}\n{\"t\":\"ok\"}\n{\"t\":\"ok\"}\n");
  // A zero-row table still uploads an empty object, which is then loaded and cleaned up.
  EXPECT_EQ(rig.gcs->uploaded["empty"], "");

  // No load after a failed upload, no cleanup after a failed load.
  EXPECT_EQ(rig.calls.calls, (std::vector<std::string>{
                                 "upload ok",
                                 "load ok gs://bucket/staging/ok/data.json.gz",
                                 "cleanup ok",
                                 "upload badx",
                                 "upload badload",
                                 "load badload gs://bucket/staging/badload/data.json.gz",
                                 "upload badclean",
                                 "load badclean gs://bucket/staging/badclean/data.json.gz",
                                 "cleanup badclean",
                                 "upload empty",
                                 "load empty gs://bucket/staging/empty/data.json.gz",
                                 "cleanup empty",
                             }));

  EXPECT_EQ(
      logs.Lines(),
      (std::vector<std::string>{
          "level=INFO msg=\"Starting lorvane synchronization run\" tableCount=5 concurrency=1 dryRun=false",
          "level=INFO msg=\"Syncing table...\" table=ok",
          "level=DEBUG msg=\"Staging object cleaned up\" table=ok",
          "level=INFO msg=\"Table sync completed successfully\" table=ok rowCount=3 duration=1s",
          "level=INFO msg=\"Syncing table...\" table=badx",
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one log line, split to fit
          "level=ERROR msg=\"Failed to sync table\" table=badx error=\"failed to upload staging data to "
          "GCS: error writing NDJSON stream to GCS object staging/badx/data.json.gz: connection reset\" "
          "duration=1s",
          "level=INFO msg=\"Syncing table...\" table=badload",
          "level=ERROR msg=\"Failed to sync table\" table=badload error=\"failed to load GCS data into "
          "BigQuery: BigQuery job failed: quota\" duration=1s",
          "level=INFO msg=\"Syncing table...\" table=badclean",
          "level=WARN msg=\"Failed to clean up staging object in GCS\" table=badclean "
          "error=\"permission denied\"",
          "level=INFO msg=\"Table sync completed successfully\" table=badclean rowCount=3 duration=1s",
          "level=INFO msg=\"Syncing table...\" table=empty",
          "level=DEBUG msg=\"Staging object cleaned up\" table=empty",
          "level=INFO msg=\"Table sync completed successfully\" table=empty rowCount=0 duration=1s",
      }));

  // Cleared so that only the close order remains: the exporter first, then the two clients as the
  // engine destroys them.
  rig.calls.calls.clear();
  rig.engine->Close();
  EXPECT_EQ(rig.calls.calls, (std::vector<std::string>{"close exporter", "close gcs", "close bq"}));
}

// Builds a source column the way an extraction reports one, from a column type whose SQL type is
// marked as set.
db::SourceColumn SourceColumn(std::string name, int32_t sql_type, std::string type_name = "") {
  sqldb::ColumnType t;
  t.name = std::move(name);
  t.database_type_name = std::move(type_name);
  t.sql_type = sql_type;
  t.has_sql_type = true;
  return db::SourceColumnFrom(t);
}

TEST(EngineTest, SourceSchemaGoesFromTheExtractionToTheLoad) {
  // The compact field list that a staged load carries after the word schema.
  const std::string fields = R"([{"name":"ID","type":"INT64","mode":"NULLABLE","description":"INTEGER"},)"
                             R"({"name":"Day","type":"DATE","mode":"NULLABLE","description":"DATE"}])";
  // Both modes take fields from the same extraction: the staged run puts them on the load, and the
  // dry run logs them.
  for (bool dry_run : {false, true}) {
    LogCapture logs;
    config::Config cfg = MakeConfig({"T"}, 1, dry_run);
    cfg.GCloud.BigQuery.Schema = "source";
    Rig rig(cfg);
    rig.exporter->columns["T"] = {SourceColumn("ID", 4, "INTEGER"), SourceColumn("Day", 91, "DATE")};
    auto results = rig.engine->Run(Context::Background());
    ASSERT_TRUE(results.ok());
    EXPECT_FALSE((*results)[0].Error) << (*results)[0].Error.message();
    // Index 3 comes after the start, syncing and dry-run lines; the schema is logged quoted, with
    // its inner quotes escaped.
    if (dry_run) {
      // The dry run shows the schema a load would carry.
      EXPECT_EQ(logs.Lines()[3],
                "level=DEBUG msg=\"BigQuery schema from source columns\" table=T schema=\"" +
                    std::string(R"([{\"name\":\"ID\",\"type\":\"INT64\",\"mode\":\"NULLABLE\",)"
                                R"(\"description\":\"INTEGER\"},{\"name\":\"Day\",\"type\":\"DATE\",)"
                                R"(\"mode\":\"NULLABLE\",\"description\":\"DATE\"}])") +
                    "\"");
    } else {
      // calls[0] is the upload, so the load is the second entry.
      EXPECT_EQ(rig.calls.calls[1], "load T gs://bucket/staging/T/data.json.gz schema " + fields);
    }
  }

  // Without the setting nothing of it shows: no schema, no extra line.
  LogCapture logs;
  Rig rig(MakeConfig({"T"}, 1, true));
  rig.exporter->columns["T"] = {SourceColumn("ID", 4)};
  ASSERT_TRUE(rig.engine->Run(Context::Background()).ok());
  // Start, syncing, dry-run and completion: four lines and no schema line.
  EXPECT_EQ(logs.Lines().size(), 4u);
}

TEST(EngineTest, DescribeTableGivesTheFieldsOrWhyThereAreNone) {
  Rig rig(MakeConfig({"T"}, 1, true));
  rig.exporter->columns["T"] = {SourceColumn("ID", 4, "INTEGER"), SourceColumn("Code", 12)};
  rig.exporter->columns["Clash"] = {SourceColumn("code", 4), SourceColumn("Code", 12)};
  rig.exporter->fail["Gone"] = "query table Gone failed: no such table";
  // With the third argument, the output puts one field per line, indented by two spaces, as the
  // expected text shows.
  auto fields = rig.engine->DescribeTable(Context::Background(), "T", true);
  ASSERT_TRUE(fields.ok()) << fields.error().message();
  EXPECT_EQ(*fields,
            "[\n"
            R"(  {"name":"ID","type":"INT64","mode":"NULLABLE","description":"INTEGER"},)"
            "\n"
            R"(  {"name":"Code","type":"STRING","mode":"NULLABLE","description":"VARCHAR"})"
            "\n]");
  // Column names that differ only in letter case are refused, and both names are given.
  auto clash = rig.engine->DescribeTable(Context::Background(), "Clash");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().message(),
            "columns \"code\" and \"Code\" become the fields \"code\" and \"Code\", which BigQuery takes for "
            "one field (field names ignore letter case)");
  // The exporter's error comes back unwrapped.
  EXPECT_EQ(rig.engine->DescribeTable(Context::Background(), "Gone").error().message(),
            "query table Gone failed: no such table");
}

TEST(EngineTest, AllPartsOfATableAreLoadedTogetherAndAllCleanedUp) {
  LogCapture logs;
  Rig rig(MakeConfig({"big"}, 1, false));
  // The upload reports three URIs, which the engine passes to a single load and a single cleanup.
  rig.gcs->parts["big"] = 3;
  auto results = rig.engine->Run(Context::Background());
  ASSERT_TRUE(results.ok());
  EXPECT_FALSE((*results)[0].Error) << (*results)[0].Error.message();
  EXPECT_EQ(rig.calls.calls,
            (std::vector<std::string>{
                "upload big",
                "load big gs://bucket/staging/big/data.json.gz "
                "gs://bucket/staging/big/data-2.json.gz gs://bucket/staging/big/data-3.json.gz",
                "cleanup big parts=3",
            }));
}

TEST(EngineTest, LongTableLogsProgressEveryInterval) {
  for (bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run ? "dry run" : "staged");
    LogCapture logs(log::Level::kInfo);
    config::Config cfg = MakeConfig({"T"}, 1, dry_run);
    cfg.Sync.ProgressInterval = 1;
    Rig rig(std::move(cfg));
    rig.exporter->rows["T"] = 5;
    auto progress_lines = [&] {
      std::vector<std::string> out;
      for (const std::string& l : logs.Lines())
        if (l.find("msg=\"Table sync progress\"") != std::string::npos) out.push_back(l);
      return out;
    };
    // The table stays busy, its rows written, until two progress lines came
    // (or a minute passed, so a fault fails the test instead of hanging it).
    rig.exporter->after_rows = [&](std::string_view) {
      for (int i = 0; i < 1200 && progress_lines().size() < 2; ++i) std::this_thread::sleep_for(50ms);
    };
    auto results = rig.engine->Run(Context::Background());
    ASSERT_TRUE(results.ok());
    EXPECT_FALSE((*results)[0].Error);
    const std::vector<std::string> lines = progress_lines();
    ASSERT_GE(lines.size(), 2u);
    // Still reading: the rows are written, the stream not yet closed.
    for (const std::string& l : lines) {
      // Five rows of 10 bytes give bytes=50. stagedBytes is still 0 because the fake upload adds
      // it only after the write callback returns. rowsPerSecond varies, so only the prefix is
      // compared.
      EXPECT_EQ(l.rfind("level=INFO msg=\"Table sync progress\" table=T rows=5 bytes=50 stagedBytes=0 "
                        "rowsPerSecond=",
                        0),
                0u)
          << l;
      // The phase stays reading because the hold happens inside the extraction.
      EXPECT_TRUE(l.ends_with(" phase=reading")) << l;
    }
    // Between the table's first and last line.
    const std::vector<std::string> all = logs.Lines();
    EXPECT_NE(all.back().find("Table sync completed successfully"), std::string::npos);
  }
}

// Records what a watcher hears, one text per call.
class RecordingWatcher final : public TableWatcher {
 public:
  void Started(std::string_view table, const TableProgress& p) override {
    Add(std::string("started ") + std::string(table) + " " + std::string(PhaseName(p.phase)));
  }
  void PhaseChanged(const TableProgress& p) override { Add(std::string(PhaseName(p.phase))); }
  void Finished(const TableProgress& p) override { Add("finished rows=" + std::to_string(p.rows)); }
  std::vector<std::string> events;

 private:
  // Callbacks may come from table threads, so each append takes the lock.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events.push_back(std::move(e));
  }
  std::mutex mu_;
};

TEST(EngineTest, WatcherFollowsEachTableThroughItsPhases) {
  // want lists table T's events in order: a failed extraction finishes with 0 rows and never
  // reaches loading, while a failed load still finishes with the 4 rows read.
  struct Case {
    const char* name;
    bool dry_run;
    const char* fail_export;  // table whose extraction fails
    const char* fail_load;    // table whose load fails
    std::vector<std::string> want;
  } cases[] = {
      {"staged", false, nullptr, nullptr, {"started T reading", "loading", "finished rows=4"}},
      {"dry run", true, nullptr, nullptr, {"started T reading", "finished rows=4"}},
      {"extraction fails", false, "T", nullptr, {"started T reading", "finished rows=0"}},
      {"load fails", false, nullptr, "T", {"started T reading", "loading", "finished rows=4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(MakeConfig({"T"}, 1, c.dry_run));
    rig.exporter->rows["T"] = 4;
    if (c.fail_export) rig.exporter->fail[c.fail_export] = "no such table";
    if (c.fail_load) rig.bq->fail.insert(c.fail_load);
    RecordingWatcher watcher;
    // Registered before Run, so Started reports the first phase.
    rig.engine->Watch(&watcher);
    auto results = rig.engine->Run(Context::Background());
    ASSERT_TRUE(results.ok());
    EXPECT_EQ(watcher.events, c.want);
  }
}

TEST(EngineTest, CleanupSwitchedOffKeepsStagingObject) {
  LogCapture logs;
  auto cfg = MakeConfig({"T"}, 1, false);
  // Overrides MakeConfig's setting, so the call log ends with the load.
  cfg.GCloud.GCS.Cleanup = false;
  Rig rig(cfg);
  auto results = rig.engine->Run(Context::Background());
  ASSERT_TRUE(results.ok());
  EXPECT_FALSE((*results)[0].Error);
  EXPECT_EQ(rig.calls.calls,
            (std::vector<std::string>{"upload T", "load T gs://bucket/staging/T/data.json.gz"}));
  // The run says where the objects stayed.
  const std::vector<std::string> lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "level=INFO msg=\"Staging objects kept (gcloud.gcs.cleanup is false)\" table=T "
                      "stagingUris=[gs://bucket/staging/T/data.json.gz]"),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST(EngineTest, UnusableStagingBucketFailsEveryTableBeforeAnyIsRead) {
  LogCapture logs;
  Rig rig(MakeConfig({"A", "B", "C"}, 2, false));
  // Every CheckStagingBucket call in this rig returns this error.
  rig.gcs->bucket_unusable =
      Error::New("staging bucket b cannot be used: googleapi: Error 404: gone, notFound");
  std::atomic<int> extractions{0};
  // Counts extractions; none may happen once the bucket check has failed.
  rig.exporter->hook = [&](const Context&, std::string_view) { ++extractions; };
  auto results = rig.engine->Run(Context::Background());
  ASSERT_TRUE(results.ok());
  // All three tables, run with two slots, get the same wrapped bucket error.
  for (const SyncResult& r : *results)
    EXPECT_EQ(r.Error.message(),
              "failed to upload staging data to GCS: staging bucket b cannot be used: googleapi: Error 404: "
              "gone, notFound");
  EXPECT_EQ(extractions.load(), 0);
  EXPECT_EQ(rig.gcs->bucket_checks.load(), 1);  // once per run, not per table
  // No upload, load or cleanup was attempted, so the call log stays empty.
  EXPECT_TRUE(rig.calls.calls.empty()) << ::testing::PrintToString(rig.calls.calls);

  // A usable bucket is checked once and changes nothing.
  Rig fine(MakeConfig({"A", "B"}, 2, false));
  results = fine.engine->Run(Context::Background());
  ASSERT_TRUE(results.ok());
  for (const SyncResult& r : *results) EXPECT_FALSE(r.Error) << r.Error.message();
  EXPECT_EQ(fine.gcs->bucket_checks.load(), 1);
}

TEST(EngineTest, NoTablesIsARunError) {
  LogCapture logs;
  // An empty table list fails Run before it logs even its start line.
  Rig rig(MakeConfig({}, 4, true));
  auto results = rig.engine->Run(Context::Background());
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error().message(), "no tables configured for sync");
  EXPECT_TRUE(logs.Lines().empty());
}

// Pipelines block inside the exporter until as many are running as the
// limit allows (or as many tables as are left), so an engine that let more
// through would push the measured peak above the limit.
TEST(EngineTest, ConcurrencyNeverExceedsTheLimit) {
  struct Case {
    int64_t concurrency;
    int tables;
  } cases[] = {{1, 4}, {2, 5}, {3, 3}, {8, 3}, {4, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.concurrency) + " slots, " + std::to_string(c.tables) + " tables");
    LogCapture logs;
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(c.tables));
    for (int i = 0; i < c.tables; ++i) names.push_back("T" + std::to_string(i));
    Rig rig(MakeConfig(names, c.concurrency, true));

    std::mutex mu;
    std::condition_variable cv;
    int running = 0, peak = 0, finished = 0;
    // With more slots than tables, the peak can only reach the table count: 8 slots over 3 tables
    // gives 3.
    const int limit = static_cast<int>(std::min<int64_t>(c.concurrency, c.tables));
    rig.exporter->hook = [&](const Context&, std::string_view) {
      std::unique_lock lock(mu);
      ++running;
      peak = std::max(peak, running);
      cv.notify_all();
      // Each waits until the running count reaches the smaller of the limit and the tables not yet
      // finished. With 2 slots and 5 tables, once 4 have finished, the last one needs only itself.
      cv.wait(lock, [&] { return running >= std::min(limit, c.tables - finished); });
      --running;
      ++finished;
      cv.notify_all();
    };
    auto results = rig.engine->Run(Context::Background());
    ASSERT_TRUE(results.ok());
    // A peak equal to the limit shows the engine filled every slot and never went beyond it.
    EXPECT_EQ(peak, limit);
    EXPECT_EQ(finished, c.tables);
    // Results keep configuration order whatever order the tables finished in.
    for (int i = 0; i < c.tables; ++i) EXPECT_EQ((*results)[i].TableName, names[i]);
  }
}

TEST(EngineTest, ResultsFollowConfigurationOrderNotFinishingOrder) {
  LogCapture logs;
  const std::vector<std::string> names = {"first", "second", "third", "fourth"};
  // Four slots let all four tables sit in the hook at once, which the reversed finishing order
  // needs.
  Rig rig(MakeConfig(names, 4, true));
  // Distinct row counts, 10 to 13, tie each result to its table.
  for (size_t i = 0; i < names.size(); ++i) rig.exporter->rows[names[i]] = static_cast<int64_t>(10 + i);

  // Table i may only finish after every table behind it has finished.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> finish_order;
  rig.exporter->hook = [&](const Context&, std::string_view table) {
    const size_t i = std::find(names.begin(), names.end(), table) - names.begin();
    std::unique_lock lock(mu);
    // Table i waits for names.size()-1-i finishes: fourth (i=3) waits for none, and first waits
    // for three.
    cv.wait(lock, [&] { return finish_order.size() == names.size() - 1 - i; });
    finish_order.emplace_back(table);
    cv.notify_all();
  };
  auto results = rig.engine->Run(Context::Background());
  ASSERT_TRUE(results.ok());
  EXPECT_EQ(finish_order, (std::vector<std::string>{"fourth", "third", "second", "first"}));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ((*results)[i].TableName, names[i]);
    EXPECT_EQ((*results)[i].RowCount, static_cast<int64_t>(10 + i));
  }
}

// A cancellation while tables still wait for the only slot: every table
// still logs its start, fails, and gets its result.
TEST(EngineTest, CancelledRunStillGivesEveryTableItsTurn) {
  LogCapture logs;
  Rig rig(MakeConfig({"A", "B", "C"}, 1, false));
  // The run gets ctx; the hook gets its own copy of cancel.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  rig.exporter->hook = [&, cancel = cancel](const Context&, std::string_view table) {
    if (table == "A") cancel();  // as the signal watcher would
  };
  auto results = rig.engine->Run(ctx);
  ASSERT_TRUE(results.ok());
  // A cancels inside its own extraction, so the exporter's context error comes back through the
  // write callback.
  EXPECT_EQ((*results)[0].Error.message(),
            "failed to upload staging data to GCS: error writing NDJSON stream to GCS object "
            "staging/A/data.json.gz: context canceled");
  // B starts after the cancellation and fails as the upload opens, before any write.
  EXPECT_EQ((*results)[1].Error.message(),
            "failed to upload staging data to GCS: failed to open staging/B/data.json.gz: context canceled");
  // For C only the cancellation is checked, not the message.
  EXPECT_TRUE((*results)[2].Error.Is(kCanceled));

  std::vector<std::string> starts;
  int failures = 0;
  for (const std::string& line : logs.Lines()) {
    if (line.find("msg=\"Syncing table...\"") != std::string::npos) starts.push_back(line);
    if (line.find("msg=\"Failed to sync table\"") != std::string::npos) ++failures;
  }
  // Every table still logs its start and its failure.
  EXPECT_EQ(starts.size(), 3u);
  EXPECT_EQ(failures, 3);
}

TEST(EngineTest, ConstructionReleasesWhatItMadeOnFailure) {
  struct Case {
    const char* failing;  // "exporter", "gcs", "bq" or "" for none
    bool dry_run;
    std::string want_error;
    std::vector<std::string> want_calls;
  } cases[] = {
      {"exporter", false, "failed to create database exporter: no route", {"new exporter"}},
      {"gcs",
       false,
       "failed to initialize GCS client: no route",
       {"new exporter", "new gcs", "close exporter"}},
      {"bq",
       false,
       "failed to initialize BigQuery client: no route",
       {"new exporter", "new gcs", "new bq", "close exporter", "close gcs"}},
      {"", false, "", {"new exporter", "new gcs", "new bq"}},
      {"gcs", true, "", {"new exporter"}},  // a dry run builds no cloud client
  };
  // Each expected call list shows the builds in order, followed by closes of only what was already
  // built when a build failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + (c.dry_run ? " dry-run" : ""));
    CallLog calls;
    const std::string failing = c.failing;
    // These factories replace the real constructors; each logs its call before deciding whether to
    // fail.
    Factories f;
    f.new_exporter = [&](const config::JDBCConfig& cfg,
                         db::ValueEncoding encoding) -> Result<std::unique_ptr<db::Exporter>> {
      calls.Add("new exporter");
      // NewEngine must ask for automatic value encoding and pass the JDBC settings through.
      EXPECT_EQ(encoding, db::ValueEncoding::kAuto);
      EXPECT_EQ(cfg.Host, "db.example");
      if (failing == "exporter") return Error::New("no route");
      return std::unique_ptr<db::Exporter>(std::make_unique<FakeExporter>(calls));
    };
    f.new_gcs = [&](const Context&, const config::GCloudConfig& cfg) -> Result<std::unique_ptr<gcp::GCSClient>> {
      calls.Add("new gcs");
      EXPECT_EQ(cfg.Project, "proj");
      if (failing == "gcs") return Error::New("no route");
      // FakeGCS logs close gcs from its destructor, so releasing an already built client shows in
      // calls.
      return std::unique_ptr<gcp::GCSClient>(std::make_unique<FakeGCS>(calls));
    };
    f.new_bq = [&](const Context&, const config::GCloudConfig&) -> Result<std::unique_ptr<gcp::BQClient>> {
      calls.Add("new bq");
      if (failing == "bq") return Error::New("no route");
      return std::unique_ptr<gcp::BQClient>(std::make_unique<FakeBQ>(calls));
    };
    auto cfg = MakeConfig({"T"}, 1, c.dry_run);
    cfg.JDBC.Host = "db.example";
    cfg.GCloud.Project = "proj";
    // In the dry-run case failing is gcs, but the GCS factory is never called, so the build
    // succeeds.
    auto engine = NewEngine(Context::Background(), cfg, f);
    if (c.want_error.empty()) {
      ASSERT_TRUE(engine.ok()) << engine.error().message();
    } else {
      ASSERT_FALSE(engine.ok());
      EXPECT_EQ(engine.error().message(), c.want_error);
    }
    EXPECT_EQ(calls.calls, c.want_calls);
  }
}

}  // namespace
}  // namespace lorvane::sync
