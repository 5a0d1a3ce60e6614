// In-test fakes of the exporter and the two Google Cloud clients, and a log
// capture, shared by the engine and run-driver tests.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/sink.h"
#include "db/exporter.h"
#include "gcp/bigquery.h"
#include "gcp/gcs.h"
#include "support/log_capture.h"

namespace lorvane::fakes {

// Every call any fake receives, in order, shared by all fakes of a test.
struct CallLog {
  // Add takes this lock, so fakes called from concurrent table tasks can append safely; tests read
  // calls directly only after Run has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
};

// Writes `rows` lines per table unless told to fail; `hook` runs first and
// may block or cancel (it sees the call's context).
class FakeExporter : public db::Exporter {
 public:
  // Keeps a reference to the shared log, so the log must outlive the exporter.
  explicit FakeExporter(CallLog& log) : log_(log) {}
  // A table missing here gets 3 lines; setting 0 writes none, which the zero-row case uses.
  std::map<std::string, int64_t> rows;      // default 3
  // A table listed here fails in ExtractTableToNDJSON, ProbeTable and DescribeTable alike, before
  // any line is written.
  std::map<std::string, std::string> fail;  // table -> error text
  // Reported with a successful extraction and by DescribeTable.
  std::map<std::string, std::vector<db::SourceColumn>> columns;
  // Runs after the statement is recorded and before the context is checked, so a hook that cancels
  // makes this same call fail with the context's error.
  std::function<void(const Context&, std::string_view)> hook;
  // Runs only once every line was written without error; a failed or cancelled extraction skips
  // it. Blocking here holds the table busy with its rows counted but its stream still open.
  std::function<void(std::string_view)> after_rows;  // runs once the rows are written
  // The dry-run test expects one of these per table, failed tables included, because the check
  // comes before any failure.
  std::atomic<int> discard_sinks{0};
  std::mutex mu;
  // Guarded by mu, since several tables can extract at once.
  std::vector<std::string> statements;  // every extraction's statement, in call order

  // Logs before returning its error; the dry-run test closes the engine twice and still sees a
  // single close entry.
  Error Close() override {
    log_.Add("close exporter");
    return Error::New("close error is ignored");
  }
  db::ExtractResult ExtractTableToNDJSON(const Context& ctx, const db::TableRead& read,
                                         ByteSink& sink) override {
    const std::string_view table = read.table;
    {
      std::lock_guard lock(mu);
      statements.push_back(db::SelectStatement(read));
    }
    if (dynamic_cast<DiscardSink*>(&sink)) ++discard_sinks;
    if (hook) hook(ctx, table);
    // A cancellation, whether from the hook or from earlier, returns 0 rows and the context's
    // error without touching the sink.
    if (Error e = ctx.Err()) return {0, e};
    const std::string name(table);
    // A configured failure reports a count of 1 with the given text, and nothing is written to the
    // sink.
    if (auto it = fail.find(name); it != fail.end()) return {1, Error::New(it->second)};
    // operator[] only runs once count has found the key, so this lookup never adds entries.
    const int64_t n = rows.count(name) ? rows[name] : 3;
    // Each line is {"t":"<table>"} plus a newline: 10 bytes for table T, so 5 rows give the
    // bytes=50 the progress test expects. A failed Write returns the number of lines written
    // before it.
    for (int64_t i = 0; i < n; ++i)
      if (Error e = sink.Write("{\"t\":\"" + name + "\"}\n")) return {i, e};
    if (after_rows) after_rows(table);
    // Columns are attached only to a successful extraction.
    return {n, {}, Columns(name)};
  }
  Error Ping(const Context&) override { return {}; }
  // Fails for the same tables as extraction, and succeeds for any other.
  Error ProbeTable(const Context&, const db::TableRead& read) override {
    if (auto it = fail.find(std::string(read.table)); it != fail.end()) return Error::New(it->second);
    return {};
  }
  Result<std::vector<db::SourceColumn>> DescribeTable(const Context&, const db::TableRead& read) override {
    const std::string name(read.table);
    if (auto it = fail.find(name); it != fail.end()) return Error::New(it->second);
    return Columns(name);
  }

 private:
  // Read without inserting: tasks of several tables call it at once.
  std::vector<db::SourceColumn> Columns(const std::string& table) const {
    // A table with no entry gets an empty list.
    auto it = columns.find(table);
    return it == columns.end() ? std::vector<db::SourceColumn>{} : it->second;
  }

  CallLog& log_;
};

// Keeps every write in memory and never fails; FakeGCS passes one to the engine's write callback,
// so whatever the callback writes becomes the uploaded bytes.
class StringSink : public ByteSink {
 public:
  std::string bytes;
  Error Write(std::string_view b) override {
    bytes.append(b);
    return {};
  }
};

class FakeGCS : public gcp::GCSClient {
 public:
  explicit FakeGCS(CallLog& log) : log_(log) {}
  // Tables whose CleanupStaging answers with a permission error.
  std::set<std::string> fail_cleanup;
  // The first URI is always data.json.gz, and parts 2..n add data-<n>.json.gz, so 3 gives three
  // URIs.
  std::map<std::string, int> parts;  // table -> staged parts (default 1)
  std::mutex mu;
  // Guarded by mu.
  std::map<std::string, std::string> uploaded;  // table -> bytes

  Result<std::vector<std::string>> UploadStagingNDJSON(const Context& ctx, std::string_view table,
                                                       const gcp::WriteCallback& write,
                                                       TableProgress* progress,
                                                       gcp::StagedParts* staged) override {
    const std::string name(table);
    log_.Add("upload " + name);
    const std::string object = "staging/" + name + "/data.json.gz";
    // A context that is already cancelled fails before write is called. In the cancellation test,
    // table B fails here.
    if (Error e = ctx.Err()) return Errorf("failed to open %s: %w", {object, e});
    StringSink sink;
    // An error from the callback, such as the exporter's, is wrapped with the object name; the
    // pipeline test expects this exact text for badx.
    if (Error e = write(sink)) return Errorf("error writing NDJSON stream to GCS object %s: %w", {object, e});
    std::lock_guard lock(mu);
    // Stored even for an empty stream, so a zero-row table leaves an empty string.
    uploaded[name] = sink.bytes;
    // Stored as written, as with compression "none".
    if (progress) progress->staged_bytes += static_cast<int64_t>(sink.bytes.size());
    std::vector<std::string> uris{"gs://bucket/" + object};
    // parts[name] is read only after count has confirmed the key.
    for (int part = 2; part <= (parts.count(name) ? parts[name] : 1); ++part)
      uris.push_back("gs://bucket/staging/" + name + "/data-" + std::to_string(part) + ".json.gz");
    if (staged)
      for (const std::string& uri : uris)
        staged->Add(uri, static_cast<int64_t>(sink.bytes.size() / uris.size()));
    return uris;
  }
  Error CleanupStaging(const Context&, std::string_view table,
                       const std::vector<std::string>& staged) override {
    // The part count is added only when there is more than one URI, so a single-part table logs
    // just cleanup <table>.
    log_.Add("cleanup " + std::string(table) +
             (staged.size() > 1 ? " parts=" + std::to_string(staged.size()) : ""));
    // Logged before failing, so a failed cleanup still appears in the call log.
    if (fail_cleanup.count(std::string(table))) return Error::New("permission denied");
    return {};
  }
  // Logs one delete per URI and returns a default Remaining.
  Remaining DeleteStaged(const Context&, const std::vector<std::string>& uris) override {
    for (const std::string& uri : uris) log_.Add("delete " + uri);
    return {};
  }
  // Small objects by name relative to the staging prefix, with Cloud
  // Storage's create-if-absent.
  std::map<std::string, std::string> objects;
  Result<std::string> CreateStagingObject(const Context&, std::string_view name, std::string_view content,
                                          std::string_view) override {
    std::lock_guard lock(mu);
    log_.Add("create " + std::string(name));
    // emplace inserts only when the name is absent, so a second create fails with an exists error
    // and the first content stays.
    if (!objects.emplace(name, content).second)
      return Errorf("failed to create GCS object %s: %w", {name, Error::New("exists")});
    return StagingURI(name);
  }
  Result<std::string> ReadStagingObject(const Context&, std::string_view name) override {
    std::lock_guard lock(mu);
    const auto it = objects.find(std::string(name));
    // A missing name fails with the name in the message.
    if (it == objects.end()) return Error::New("no such object: " + std::string(name));
    return it->second;
  }
  // Returns every stored name that begins with folder, in the map's sorted order; an empty folder
  // matches all names.
  Result<std::vector<std::string>> ListStagingObjects(const Context&, std::string_view folder) override {
    std::lock_guard lock(mu);
    std::vector<std::string> names;
    for (const auto& [name, content] : objects)
      if (name.compare(0, folder.size(), folder) == 0) names.push_back(name);
    return names;
  }
  std::string StagingURI(std::string_view name) const override { return "gs://bucket/staging/" + std::string(name); }
  // Logging from the destructor lets tests see when the engine releases the client, after the
  // exporter's close.
  ~FakeGCS() override { log_.Add("close gcs"); }
  Error CheckCredentials(const Context&) override { return {}; }
  Result<gcp::BucketInfo> GetBucket(const Context&) override { return gcp::BucketInfo{"US", "multi-region"}; }
  Error ProbeStagingWrite(const Context&) override { return {}; }
  // Default-constructed, so CheckStagingBucket succeeds until a test sets it.
  Error bucket_unusable;  // what CheckStagingBucket answers
  // Atomic because the check can run off the test thread; the bucket test expects 1 per run.
  std::atomic<int> bucket_checks{0};
  Error CheckStagingBucket(const Context&) override {
    ++bucket_checks;
    return bucket_unusable;
  }

 private:
  CallLog& log_;
};

class FakeBQ : public gcp::BQClient {
 public:
  explicit FakeBQ(CallLog& log) : log_(log) {}
  // Tables whose load fails after being logged and recorded.
  std::set<std::string> fail;
  std::mutex mu;                             // tasks of several tables load at once
  // Written for failed loads too, so the pipeline test sees badload.
  std::map<std::string, int64_t> extracted;  // the row count each load was told
  // Read by GetTable; a test may add tables here before the run.
  std::map<std::string, gcp::TableInfo> tables;  // existing tables, by ID
  Error Load(const Context&, const gcp::LoadTarget& target, const std::vector<std::string>& uris,
             int64_t extracted_rows, std::string_view schema_fields, gcp::LoadOutcome* outcome) override {
    const std::string& table = target.table_id;
    std::string call = "load " + table;
    for (const std::string& uri : uris) call += " " + uri;
    // Schema, disposition, partitioning and clustering are each appended only when set, so a plain
    // load reads load <table> <uris>.
    if (!schema_fields.empty()) call += " schema " + std::string(schema_fields);
    // Truncate is left out, so only other dispositions appear in the text.
    if (target.write_disposition && *target.write_disposition != core::WriteDisposition::kTruncate)
      call += " " + std::string(core::WriteDispositionName(*target.write_disposition));
    if (const std::string p = core::PartitioningText(target.layout); !p.empty()) call += " partitioning=" + p;
    if (const std::string c = core::ClusteringText(target.layout); !c.empty()) call += " clustering=" + c;
    log_.Add(call);
    {
      std::lock_guard lock(mu);
      extracted[std::string(table)] = extracted_rows;
    }
    // Job ID and location are filled in before the failure check, so a failed load still reports
    // them; output rows are set only on success.
    if (outcome) {
      outcome->job_id = "job_" + std::string(table);
      outcome->location = "US";
    }
    if (fail.count(std::string(table))) return Error::New("BigQuery job failed: quota");
    if (outcome) outcome->output_rows = extracted_rows;
    return {};
  }
  ~FakeBQ() override { log_.Add("close bq"); }
  // Always answers US.
  Result<std::optional<std::string>> GetDatasetLocation(const Context&) override {
    return std::optional<std::string>("US");
  }
  // Logs every lookup; a table not in tables yields an empty optional, not an error.
  Result<std::optional<gcp::TableInfo>> GetTable(const Context&, std::string_view table_id) override {
    log_.Add("get table " + std::string(table_id));
    std::lock_guard lock(mu);
    auto it = tables.find(std::string(table_id));
    if (it == tables.end()) return std::optional<gcp::TableInfo>();
    return std::optional<gcp::TableInfo>(it->second);
  }
  // Only logs the requested layout and succeeds; tables is left unchanged.
  Error PatchTable(const Context&, std::string_view table_id, const core::TableLayout& layout) override {
    log_.Add("patch table " + std::string(table_id) + " clustering=" + core::ClusteringText(layout) +
             (layout.require_partition_filter ? " requirePartitionFilter" : ""));
    return {};
  }

 private:
  CallLog& log_;
};

using lorvane::testing::LogCapture;

}  // namespace lorvane::fakes
