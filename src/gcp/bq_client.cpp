/*
 * Drives the BigQuery REST API for the loader: it checks or creates the dataset, starts load and
 * query jobs by posting hand-built JSON bodies, polls each job until it is done, and reads table
 * metadata and query results. Every request goes through Call, which prefixes the endpoint base
 * and "/bigquery/v2", adds the JSON content type when there is a body, and hands retries and
 * authorization to CallAPI with the client's token source. Job ids are chosen here, so a repeated
 * insert answers 409 and the client polls the existing job in job_location_. When
 * EnsureDatasetExists runs at construction, it may replace job_location_ with the dataset's
 * reported location. The base BQClient's own query and table methods only return errors.
 */
#include <simdjson.h>

#include <cctype>

#include "core/log.h"
#include "gcp/bigquery.h"
#include "gcp/internal/api_call.h"
#include "gcp/internal/api_error.h"
#include "gcp/internal/json_text.h"
#include "gcp/internal/naming.h"
#include "gcp/internal/replies.h"
#include "gcp/options.h"

namespace lorvane::gcp {

namespace {

// Load job ids are a fixed prefix plus RandomHex(32), used when opts_.job_id is not set. Because
// the id is ours, a repeated insert of the same body meets a conflict rather than starting a
// second load.
std::string RandomJobID() { return "lorvane_load_" + RandomHex(32); }

using core::Backticked;

// Renders the strings as a JSON array, each escaped by JSONString. A comma goes in once out holds
// more than the opening bracket, so items a and b become ["a","b"] and an empty vector becomes [].
std::string JSONStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += JSONString(item);
  }
  return out + "]";
}

// The load's layout members, each preceded by a comma; nothing when the
// layout is empty, so loads without one keep their exact bytes.
std::string LayoutMembers(const core::TableLayout& layout) {
  std::string out;
  if (layout.time) {
    out += ",\"timePartitioning\":{\"type\":" + JSONString(core::TimeUnitName(layout.time->type));
    if (!layout.time->field.empty()) out += ",\"field\":" + JSONString(layout.time->field);
    // Days become milliseconds at 86,400,000 per day and are sent as a quoted string, like the
    // range bounds below: 7 days gives "604800000".
    if (layout.time->expiration_days)
      out += ",\"expirationMs\":\"" + std::to_string(*layout.time->expiration_days * 86'400'000) + "\"";
    out += "}";
  }
  if (layout.range) {
    const core::RangePartitioning& r = *layout.range;
    // Bounds and interval are quoted as well: with start 0, end 100 and interval 10, the member
    // reads "range":{"start":"0","end":"100","interval":"10"}.
    out += ",\"rangePartitioning\":{\"field\":" + JSONString(r.field) + ",\"range\":{\"start\":\"" +
           std::to_string(r.start) + "\",\"end\":\"" + std::to_string(r.end) + "\",\"interval\":\"" +
           std::to_string(r.interval) + "\"}}";
  }
  // Clustering fields keep their order from the layout, since JSONStrings writes them as given.
  if (!layout.clustering.empty()) out += ",\"clustering\":{\"fields\":" + JSONStrings(layout.clustering) + "}";
  return out;
}

// The working client. It holds the project, default dataset and location taken from BqOptions, the
// endpoint and token source, and job_location_, which EnsureDatasetExists may update and InsertJob
// falls back to.
class BQClientImpl final : public BQClient {
 public:
  BQClientImpl(Endpoint endpoint, std::shared_ptr<TokenSource> tokens, BqOptions options, ClientOptions opts)
      : endpoint_(std::move(endpoint)),
        tokens_(std::move(tokens)),
        project_(std::move(options.project)),
        dataset_(std::move(options.dataset)),
        location_(std::move(options.location)),
        write_disposition_(options.write_disposition),
        opts_(std::move(opts)) {}

  // A 404 on the dataset lookup becomes an empty optional, meaning no dataset, while any other
  // failure is passed on. An existing dataset whose reply names no location yields an optional
  // holding an empty string.
  Result<std::optional<std::string>> GetDatasetLocation(const Context& ctx) override {
    auto got = GetDataset(ctx);
    if (!got.ok()) {
      if (APIStatus(got.error()) == 404) return std::optional<std::string>();
      return got.error();
    }
    return std::optional<std::string>(*got);
  }

  // Runs from NewBQClientWithOptions when auto_create_dataset is set, before the client is handed
  // out. An existing dataset's reported location becomes job_location_, so inserts whose reply
  // lacks a location are polled where the dataset lives rather than in the configured location_.
  Error EnsureDatasetExists(const Context& ctx) {
    auto got = GetDataset(ctx);
    if (got.ok()) {
      const std::string& location = *got;
      log::Debug("BigQuery dataset already exists", {{"dataset", dataset_}, {"location", location}});
      if (!location.empty()) job_location_ = location;
      return {};
    }
    // Whatever the lookup failure (missing, no permission, network), try
    // to create: creation reports the real problem if there is one.
    log::Info("BigQuery dataset does not exist, creating...",
              {{"dataset", dataset_}, {"location", location_}});
    // The new dataset goes into the configured location_, which is also job_location_'s initial
    // value, so the fallback location needs no update here.
    std::string body = "{\"datasetReference\":{\"projectId\":" + JSONString(project_) +
                       ",\"datasetId\":" + JSONString(dataset_) + "},\"location\":" + JSONString(location_) +
                       "}";
    auto created = Call(ctx, "POST", "/projects/" + http::PercentEncode(project_) + "/datasets", body, false);
    // A failure whose message contains "Already Exists" counts as success. This covers a dataset
    // created in between by someone else, or a retried POST whose first attempt went through.
    if (!created.ok() && created.error().message().find("Already Exists") == std::string::npos)
      return Errorf("failed to create dataset %s: %w", {dataset_, created.error()});
    log::Info("BigQuery dataset created successfully", {{"dataset", dataset_}});
    return {};
  }

  Error Load(const Context& ctx, const LoadTarget& target, const std::vector<std::string>& gcs_uris,
             int64_t extracted_rows, std::string_view schema_fields, LoadOutcome* outcome) override {
    const std::string& table_id = target.table_id;
    // A per-target write disposition overrides the client's default taken from BqOptions.
    const std::string_view disposition =
        core::WriteDispositionName(target.write_disposition.value_or(write_disposition_));
    // Only the first URI is logged; when there are several, their count is added as parts.
    const std::string_view first_uri = gcs_uris.empty() ? std::string_view() : gcs_uris.front();
    std::vector<log::Attr> attrs = {{"table", table_id}, {"gcsURI", first_uri}, {"writeDisposition", disposition}};
    if (gcs_uris.size() > 1) attrs.emplace_back("parts", static_cast<int64_t>(gcs_uris.size()));
    const std::string partitioning = core::PartitioningText(target.layout);
    if (!partitioning.empty()) attrs.emplace_back("partitioning", partitioning);
    if (!target.layout.clustering.empty()) attrs.emplace_back("clustering", target.layout.clustering);
    log::Default().Log(log::Level::kInfo, "Starting BigQuery Load Job", attrs);

    // outcome receives the job id before the insert, so a caller can name the job even when the
    // launch fails.
    const std::string job_id = opts_.job_id ? opts_.job_id() : RandomJobID();
    if (outcome) outcome->job_id = job_id;
    // An empty target dataset means the client's default dataset.
    auto location = Insert(ctx, job_id, target.dataset.empty() ? dataset_ : target.dataset, table_id, gcs_uris,
                           disposition, schema_fields, target.layout);
    if (!location.ok())
      return Errorf("failed to launch BigQuery load job for table %s: %w", {table_id, location.error()});

    if (outcome) outcome->location = *location;
    auto job = Wait(ctx, job_id, *location);
    if (!job.ok()) {
      // The job was accepted and goes on without us: it may have succeeded,
      // and a rerun of an appending load would then copy the rows twice.
      if (outcome) outcome->outcome_unknown = true;
      // The error carries a ready bq command naming the project, the location when one is known,
      // and the job id, for checking the job by hand.
      std::string check = "bq --project_id=" + project_;
      if (!location->empty()) check += " --location=" + *location;
      check += " show -j " + job_id;
      return Errorf(
          "BigQuery load job %s for table %s has an unknown outcome, check it before rerunning (%s): %w",
          {job_id, table_id, check, job.error()});
    }
    // failure is the job's own error result: the job finished but did not load.
    if (job->failure)
      return Errorf("BigQuery load job execution error for table %s: %w", {table_id, job->failure});
    // With 1000 rows extracted and 998 reported as output, the load returns an error although the
    // job itself succeeded. When output_rows is absent, or the reply has no load statistics at
    // all, the count is not compared.
    if (job->has_load_statistics) {
      if (outcome) outcome->output_rows = job->output_rows;
      // Rows lost between extraction and table (a dropped bad record, a
      // short object) must not pass for a complete copy.
      if (job->output_rows && *job->output_rows != extracted_rows)
        return Errorf(
            "BigQuery load job %s loaded %d rows, %d were extracted",
            {job_id, static_cast<long long>(*job->output_rows), static_cast<long long>(extracted_rows)});
      log::Info("BigQuery load job completed successfully",
                {{"table", table_id},
                 {"outputRows", static_cast<long long>(job->output_rows.value_or(0))},
                 {"inputBytes", static_cast<long long>(job->input_bytes)}});
    } else {
      log::Info("BigQuery load job completed successfully", {{"table", table_id}});
    }
    return {};
  }

  // Builds a SELECT of MAX over the column, wrapped in UNIX_MICROS when options.unix_micros is
  // set, from the table in the client's default dataset. The column and the dotted
  // project.dataset.table path each pass through Backticked. It runs the query as a query job,
  // then fetches the first cell with a GET on that job's query results.
  Result<ColumnMax> ReadMax(const Context& ctx, std::string_view table_id, std::string_view column,
                            const MaxOptions& options) override {
    const std::string max = "MAX(" + Backticked(column) + ")";
    std::string sql = "SELECT " + (options.unix_micros ? "UNIX_MICROS(" + max + ")" : max) + " FROM " +
                      Backticked(project_ + "." + dataset_ + "." + std::string(table_id));
    // A non-empty partition_filter adds a WHERE clause, which core::EveryRowFilter builds from
    // that column name.
    if (!options.partition_filter.empty()) sql += " WHERE " + core::EveryRowFilter(Backticked(options.partition_filter));
    auto job = RunQueryJob(ctx, sql, "lorvane_query_", " on table " + std::string(table_id));
    if (!job.ok()) return job.error();
    std::string path =
        "/projects/" + http::PercentEncode(project_) + "/queries/" + http::PercentEncode(job->job_id);
    // The results GET names the location the job ran in whenever that location is known.
    if (!job->location.empty()) path += "?location=" + http::PercentEncode(job->location);
    auto got = Call(ctx, "GET", path, "", false);
    if (!got.ok())
      return Errorf("failed to read the result of BigQuery query job %s: %w", {job->job_id, got.error()});
    Result<std::optional<std::string>> cell = ReadFirstCell(got->body);
    if (!cell.ok())
      return Errorf("failed to read the result of BigQuery query job %s: %w", {job->job_id, cell.error()});
    // bytes_processed comes from the finished job's reply, not from this results GET. The cell
    // stays an optional and is passed on as it is.
    return ColumnMax{.value = std::move(*cell), .bytes_processed = job->reply.bytes_processed};
  }

  // The SQL is run unchanged as a query job. A finished job without DML statistics is an error
  // rather than a result with zero counts.
  Result<DmlStats> RunDML(const Context& ctx, std::string_view sql) override {
    auto job = RunQueryJob(ctx, std::string(sql), "lorvane_merge_", "");
    if (!job.ok()) return job.error();
    if (!job->reply.dml) return Errorf("BigQuery query job %s reported no DML statistics", {job->job_id});
    return *job->reply.dml;
  }

  // Uses the spec's dataset, or the default when it is empty. load_fields is inserted verbatim as
  // the JSON fields array, so it must already be valid JSON; an empty value gives []. A positive
  // expiration_ms is sent quoted as expirationTime, while zero or a negative value leaves it out.
  Error CreateTable(const Context& ctx, const TableSpec& spec) override {
    const std::string& dataset = spec.dataset.empty() ? dataset_ : spec.dataset;
    std::string body = "{\"tableReference\":{\"projectId\":" + JSONString(project_) +
                       ",\"datasetId\":" + JSONString(dataset) + ",\"tableId\":" + JSONString(spec.table_id) +
                       "},\"schema\":{\"fields\":" + (spec.load_fields.empty() ? "[]" : spec.load_fields) + "}";
    if (spec.expiration_ms > 0) body += ",\"expirationTime\":\"" + std::to_string(spec.expiration_ms) + "\"";
    body += "}";
    auto created = Call(ctx, "POST", DatasetPath(dataset) + "/tables", body, false);
    if (!created.ok())
      return Errorf("failed to create BigQuery table %s.%s: %w", {dataset, spec.table_id, created.error()});
    return {};
  }

  // A 404 counts as success, so deleting a table that is already gone, or repeating a delete whose
  // first attempt went through, is not an error.
  Error DeleteTable(const Context& ctx, std::string_view dataset, std::string_view table_id) override {
    const std::string in = dataset.empty() ? dataset_ : std::string(dataset);
    auto deleted = Call(ctx, "DELETE", DatasetPath(in) + "/tables/" + http::PercentEncode(table_id), "", false);
    if (!deleted.ok() && APIStatus(deleted.error()) != 404)
      return Errorf("failed to delete BigQuery table %s.%s: %w", {in, table_id, deleted.error()});
    return {};
  }

  // A missing table yields an empty optional rather than an error, and only this 404 is treated
  // that way.
  Result<std::optional<TableInfo>> GetTable(const Context& ctx, std::string_view table_id) override {
    auto got = Call(ctx, "GET", TablePath(table_id), "", false);
    if (!got.ok()) {
      if (APIStatus(got.error()) == 404) return std::optional<TableInfo>();
      return Errorf("failed to get BigQuery table %s: %w", {table_id, got.error()});
    }
    Result<TableInfo> info = ReadTableReply(got->body);
    if (!info.ok()) return Errorf("failed to read BigQuery table %s: %w", {table_id, info.error()});
    return std::optional<TableInfo>(std::move(*info));
  }

  // Both members are sent every time. An empty clustering list goes out as null and a false
  // require_partition_filter as false, so the patch also clears settings the table had.
  // Partitioning in the layout is not part of the patch.
  Error PatchTable(const Context& ctx, std::string_view table_id, const core::TableLayout& layout) override {
    // A null clustering removes it.
    std::string body = "{\"clustering\":";
    body += layout.clustering.empty() ? "null" : "{\"fields\":" + JSONStrings(layout.clustering) + "}";
    body += ",\"requirePartitionFilter\":";
    body += layout.require_partition_filter ? "true}" : "false}";
    auto patched = Call(ctx, "PATCH", TablePath(table_id), body, false);
    if (!patched.ok()) return Errorf("failed to update BigQuery table %s: %w", {table_id, patched.error()});
    return {};
  }

 private:
  std::string DatasetPath(const std::string& dataset) const {
    return "/projects/" + http::PercentEncode(project_) + "/datasets/" + http::PercentEncode(dataset);
  }
  // TablePath always uses the default dataset_, unlike CreateTable and DeleteTable, which accept
  // another one.
  std::string TablePath(std::string_view table_id) const {
    return DatasetPath(dataset_) + "/tables/" + http::PercentEncode(table_id);
  }

  // A finished query job: its id, where it ran and its final status.
  struct QueryJob {
    std::string job_id;
    std::string location;
    JobReply reply;
  };
  // Runs `sql` (standard SQL) as a query job named `prefix` + random hex
  // and waits for it; a job that failed is an error, whose text names the
  // job followed by `subject` (" on table T").
  Result<QueryJob> RunQueryJob(const Context& ctx, const std::string& sql, const char* prefix,
                               const std::string& subject) {
    // The job id comes from opts_.job_id when it is set, otherwise from the caller's prefix plus
    // random hex. useLegacySql false selects standard SQL.
    const std::string job_id = opts_.job_id ? opts_.job_id() : prefix + RandomHex(32);
    auto location = InsertJob(ctx, "{\"jobReference\":{\"projectId\":" + JSONString(project_) +
                                       ",\"jobId\":" + JSONString(job_id) +
                                       "},\"configuration\":{\"query\":{\"query\":" + JSONString(sql) +
                                       ",\"useLegacySql\":false}}}");
    // subject is either empty or starts with its own space, as in " on table T", which is why no
    // space precedes %s in these formats.
    if (!location.ok()) return Errorf("failed to launch BigQuery query job%s: %w", {subject, location.error()});
    auto job = Wait(ctx, job_id, *location);
    if (!job.ok()) return Errorf("BigQuery query job %s%s: %w", {job_id, subject, job.error()});
    if (job->failure) return Errorf("BigQuery query job %s%s failed: %w", {job_id, subject, job->failure});
    return QueryJob{.job_id = job_id, .location = *location, .reply = std::move(*job)};
  }

  // The dataset's location (empty when the reply does not say).
  Result<std::string> GetDataset(const Context& ctx) {
    std::string path =
        "/projects/" + http::PercentEncode(project_) + "/datasets/" + http::PercentEncode(dataset_);
    auto got = Call(ctx, "GET", path, "", false);
    if (!got.ok()) return got.error();
    // StringMember extracts the reply's location member.
    return StringMember(got->body, "location");
  }

  // One API call, retried on BigQuery's temporary failures. Any answer but
  // 2xx becomes an error carrying the service's message. Every call is
  // idempotent: reads; a dataset create answered "Already Exists" the
  // second time; a job insert with our own job id, answered 409 the second
  // time.
  Result<http::Response> Call(const Context& ctx, const char* method, const std::string& path,
                              const std::string& body, bool job_insert) {
    http::Request req;
    req.method = method;
    req.url = endpoint_.base + "/bigquery/v2" + path;
    req.body = body;
    // request_timeout bounds each attempt; CallAPI decides how many attempts there are from
    // bq_retry.
    req.timeout = opts_.request_timeout;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
    // Only InsertJob passes job_insert, which selects kJobInsertRetryable instead of
    // kBigQueryRetryable for job inserts.
    return CallAPI(ctx, *opts_.http, tokens_.get(), req,
                   {.policy = opts_.bq_retry,
                    .traits = job_insert ? kJobInsertRetryable : kBigQueryRetryable,
                    .sleeper = opts_.sleeper});
  }

  // Starts the job; returns the location to poll it in.
  Result<std::string> Insert(const Context& ctx, const std::string& job_id, const std::string& dataset,
                             const std::string& table_id,
                             const std::vector<std::string>& gcs_uris, std::string_view disposition,
                             std::string_view schema_fields, const core::TableLayout& layout) {
    // Each URI is escaped on its own and joined with commas; the surrounding brackets are added in
    // the body below.
    std::string uris;
    for (const std::string& uri : gcs_uris) {
      if (!uris.empty()) uris += ',';
      uris += JSONString(uri);
    }
    // Without a schema, the load asks BigQuery to autodetect types; with one, schema_fields is
    // inserted verbatim as the fields array. Either member ends in a comma because
    // destinationTable follows it.
    const std::string types = schema_fields.empty()
                                  ? std::string("\"autodetect\":true,")
                                  : "\"schema\":{\"fields\":" + std::string(schema_fields) + "},";
    // Sources are always declared NEWLINE_DELIMITED_JSON. The body ends with LayoutMembers, which
    // adds nothing for an empty layout.
    return InsertJob(
        ctx, "{\"jobReference\":{\"projectId\":" + JSONString(project_) + ",\"jobId\":" + JSONString(job_id) +
        "},\"configuration\":{\"load\":{\"sourceUris\":[" + uris +
        "],\"sourceFormat\":\"NEWLINE_DELIMITED_JSON\"," + types + "\"destinationTable\":{\"projectId\":" +
        JSONString(project_) + ",\"datasetId\":" + JSONString(dataset) +
        ",\"tableId\":" + JSONString(table_id) + "},\"writeDisposition\":" + JSONString(disposition) +
        LayoutMembers(layout) + "}}}");
  }

  // Starts a job of body `body`; returns the location to poll it in.
  Result<std::string> InsertJob(const Context& ctx, const std::string& body) {
    auto resp = Call(ctx, "POST", "/projects/" + http::PercentEncode(project_) + "/jobs", body, true);
    if (!resp.ok()) {
      // The job id is random and ours: a conflict means an earlier attempt
      // (ours, or libcurl resending on a dead connection) created the job,
      // so wait for that one.
      if (APIStatus(resp.error()) == 409) return job_location_;
      return resp.error();
    }
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    std::string_view location;
    // parse and get return an error code that is zero on success, so this holds only when the
    // reply parses and carries a jobReference.location string. Otherwise the job is polled in
    // job_location_.
    if (!parser.parse(resp->body).get(doc) && !doc["jobReference"]["location"].get(location))
      return std::string(location);
    return job_location_;
  }

  // Polls until the job is DONE; returns its final status. A status that
  // cannot be read (an error reply or a broken connection once the call's
  // own retries are spent, a reply that is no JSON) is asked for again: the
  // job runs on whatever happens to our requests, so only its deadline or
  // the end of `ctx` stops the asking.
  Result<JobReply> Wait(const Context& ctx, const std::string& job_id, const std::string& location) {
    // Every pass makes one Call, which retries on its own. A readable reply that is not done, or
    // an unreadable one, leads to poll.Wait before the next pass.
    std::string path = "/projects/" + http::PercentEncode(project_) + "/jobs/" + http::PercentEncode(job_id);
    if (!location.empty()) path += "?location=" + http::PercentEncode(location);
    // The deadline is fixed once, from Now(), at the start of the wait.
    const auto deadline = Now() + opts_.load_job_deadline;
    Backoff poll(opts_.bq_poll, opts_.sleeper);
    for (;;) {
      Error unread;
      auto resp = Call(ctx, "GET", path, "", false);
      if (resp.ok()) {
        auto job = ReadJobReply(resp->body);
        if (job.ok() && job->done) return job;
        if (!job.ok()) unread = job.error();
      } else {
        unread = resp.error();
      }
      // Cancellation is checked after each attempt and before any sleep, so an ended ctx returns
      // its error even when the reply was readable.
      if (Error e = ctx.Err()) return e;
      if (unread) {
        // The deadline is consulted only while the status is unreadable. A readable reply that is
        // not yet done keeps the loop going whatever the time.
        if (Now() >= deadline) return Errorf("job status unreadable until the job's deadline: %w", {unread});
        log::Warn("BigQuery load job status unavailable, polling again",
                  {{"jobId", job_id}, {"error", unread}});
      }
      // poll spaces the attempts according to opts_.bq_poll, and any error from its wait ends the
      // polling.
      if (Error e = poll.Wait(ctx)) return e;
    }
  }

  // A clock supplied through ClientOptions replaces the system clock for the deadline computation.
  std::chrono::system_clock::time_point Now() const {
    return opts_.now ? opts_.now() : std::chrono::system_clock::now();
  }

  Endpoint endpoint_;
  std::shared_ptr<TokenSource> tokens_;
  std::string project_;
  std::string dataset_;
  // Must stay declared before job_location_, whose initializer copies it, because members
  // initialize in declaration order.
  std::string location_;
  // Where jobs run when an insert reply does not say: the dataset's own
  // location once the dataset check has seen it, else the configured one.
  std::string job_location_ = location_;
  core::WriteDisposition write_disposition_;
  ClientOptions opts_;
};

}  // namespace

// These base-class fallbacks, for clients without query or table support, each return an error
// that names the table when one is given.
Result<ColumnMax> BQClient::ReadMax(const Context&, std::string_view table_id, std::string_view, const MaxOptions&) {
  return Errorf("this BigQuery client runs no query jobs (table %s)", {table_id});
}

Error BQClient::CreateTable(const Context&, const TableSpec& spec) {
  return Errorf("this BigQuery client creates no tables (table %s)", {spec.table_id});
}

Error BQClient::DeleteTable(const Context&, std::string_view, std::string_view table_id) {
  return Errorf("this BigQuery client deletes no tables (table %s)", {table_id});
}

// No table is named here, so the message is a fixed text.
Result<DmlStats> BQClient::RunDML(const Context&, std::string_view) {
  return Error::New("this BigQuery client runs no query jobs");
}

// Fills in the shared HTTP client when none was given. The endpoint is resolved from
// options.endpoint, the BIGQUERY_EMULATOR_HOST variable name and the public default URL, and
// tokens are obtained for that endpoint. With auto_create_dataset, the dataset check and create
// run here, so their failure fails the construction.
Result<std::unique_ptr<BQClient>> NewBQClientWithOptions(const Context& ctx, BqOptions options,
                                                         ClientOptions opts) {
  if (!opts.http) opts.http = SharedHTTPClient();
  Endpoint endpoint = ResolveEndpoint(options.endpoint, "BIGQUERY_EMULATOR_HOST", "/bigquery/v2",
                                      "https://bigquery.googleapis.com");
  auto tokens = TokensFor(ctx, endpoint, options.key_path, opts);
  if (!tokens.ok()) return Errorf("failed to create BigQuery client: %w", {tokens.error()});
  // The flag is read before options is moved into the client.
  const bool auto_create = options.auto_create_dataset;
  auto client =
      std::make_unique<BQClientImpl>(std::move(endpoint), *tokens, std::move(options), std::move(opts));
  if (auto_create) {
    if (Error e = client->EnsureDatasetExists(ctx)) return e;
  }
  return std::unique_ptr<BQClient>(std::move(client));
}


// Uses default ClientOptions, so NewBQClientWithOptions supplies the shared HTTP client.
Result<std::unique_ptr<BQClient>> NewBQClient(const Context& ctx, BqOptions options) {
  return NewBQClientWithOptions(ctx, std::move(options), ClientOptions{});
}

}  // namespace lorvane::gcp
