/*
 * Runs the preflight checks and logs one line per check through a small tally class, Checks, which
 * each check function feeds in turn and whose Finish gives the verdict. RunPreflight reports the
 * configuration, then the database and its tables, then, outside dry-run mode, the Google Cloud
 * side. A check that depends on a failed one is skipped, so a failure shortens the list of checks
 * rather than ending it. The Checks object is the only shared state and lives for one call.
 */
#include "cli/preflight.h"

#include <initializer_list>

#include "core/log.h"
#include "db/source_schema.h"
#include "gcp/locations.h"
#include "sync/destination.h"
#include "sync/source_options.h"

namespace lorvane::cli {

namespace {

constexpr std::string_view kPassed = "Check passed";
constexpr std::string_view kFailed = "Check failed";

class Checks {
 public:
  // Logs the outcome of one check; `details` follow check= and come before
  // error=. Returns whether it passed.
  bool Report(std::string_view check, const Error& err, std::initializer_list<log::Attr> details = {}) {
    // The check's name leads, then the caller's details, and error= is added last and only on
    // failure, so a passing line carries no error attribute.
    std::vector<log::Attr> attrs{{"check", check}};
    attrs.insert(attrs.end(), details.begin(), details.end());
    if (err) attrs.emplace_back("error", err);
    log::Default().Log(err ? log::Level::kError : log::Level::kInfo, err ? kFailed : kPassed, attrs);
    // The conditional picks which counter to increment, so each Report call adds exactly one to
    // exactly one of the two.
    ++(err ? failed_ : passed_);
    return !err;
  }

  // The closing line; true when every check passed.
  bool Finish() const {
    log::Info("Checks finished", {{"passedChecks", passed_}, {"failedChecks", failed_}});
    // With 5 passed and 1 failed this logs passedChecks=5 failedChecks=1 and returns false.
    return failed_ == 0;
  }

 private:
  int64_t passed_ = 0;
  int64_t failed_ = 0;
};

void CheckDatabase(const Context& ctx, const config::Config& cfg, const sync::Factories& factories,
                   Checks& checks) {
  auto exporter = factories.new_exporter(cfg.JDBC, sync::ValueEncodingFor(cfg));
  // Without an exporter no login or table probe can be tried, so the failure is reported under the
  // database check and no table line follows.
  if (!exporter.ok()) {
    checks.Report("database", Errorf("failed to create database exporter: %w", {exporter.error()}));
    return;
  }
  const bool login = checks.Report("database", (*exporter)->Ping(ctx));
  // A failed ping means no table line is logged at all.
  if (!login) return;
  for (const config::TableEntry& table : cfg.JDBC.Tables) {
    // With a source schema the run refuses columns BigQuery cannot take
    // before it reads a row; so does the check.
    Error err;
    if (cfg.SourceSchema()) {
      Result<std::vector<db::SourceColumn>> columns = (*exporter)->DescribeTable(ctx, sync::TableReadOf(table));
      err = columns.ok() ? db::CheckFieldNames(*columns) : columns.error();
    } else {
      err = (*exporter)->ProbeTable(ctx, sync::TableReadOf(table));
    }
    // Each table gets its own line, and one failing table does not stop the probes of the tables
    // after it.
    checks.Report("table", err, {{"table", table.source}});
  }
}

// A destination whose existing layout or schema the run would refuse fails
// here as it would there, before any row is read.
void CheckDestinations(const Context& ctx, const config::Config& cfg, gcp::BQClient& bq, Checks& checks) {
  for (const config::TableEntry& table : cfg.JDBC.Tables) {
    const core::WriteDisposition disposition = cfg.WriteDispositionOf(table);
    // Only tables with a layout or a truncating disposition are inspected; the others are skipped
    // without a line.
    if (table.layout.empty() && disposition != core::WriteDisposition::kTruncateData) continue;
    Result<sync::Destination> destination = sync::InspectDestination(ctx, bq, table, disposition);
    // An inspection failure becomes the check's error; otherwise the column comparison decides.
    Error err = destination.ok() ? sync::CheckColumns(table, {}, *destination, disposition) : destination.error();
    checks.Report("destination", err, {{"table", table.source}, {"destination", table.destination}});
  }
}

void CheckGoogleCloud(const Context& ctx, const config::Config& cfg, const sync::Factories& factories,
                      Checks& checks) {
  // The check must not create the dataset, which the client would do at
  // construction; whether it may be created is judged below instead.
  config::GCloudConfig gcloud = cfg.GCloud;
  const bool auto_create = gcloud.BigQuery.AutoCreateDataset;
  gcloud.BigQuery.AutoCreateDataset = false;
  // These name the copy, whose bucket and dataset match the configuration; only its auto-create
  // flag differs.
  const std::string& bucket = gcloud.GCS.TmpBucket;
  const std::string& dataset = gcloud.BigQuery.Dataset;

  auto gcs = factories.new_gcs(ctx, gcloud);
  if (!gcs.ok()) {
    checks.Report("credentials", gcs.error());
    return;
  }
  // Failed credentials end the Google Cloud checks here: no bucket, dataset or location line
  // follows.
  if (!checks.Report("credentials", (*gcs)->CheckCredentials(ctx))) return;

  Result<gcp::BucketInfo> info = (*gcs)->GetBucket(ctx);
  if (!info.ok()) {
    checks.Report("bucket", info.error(), {{"bucket", bucket}});
  } else {
    checks.Report("bucket", {},
                  {{"bucket", bucket}, {"location", info->location}, {"locationType", info->location_type}});
    checks.Report("staging", (*gcs)->ProbeStagingWrite(ctx),
                  {{"bucket", bucket}, {"prefix", gcloud.GCS.StagingPrefix}});
  }

  std::optional<std::string> dataset_location;
  auto bq = factories.new_bq(ctx, gcloud);
  if (!bq.ok()) {
    checks.Report("dataset", bq.error(), {{"dataset", dataset}});
  } else {
    Result<std::optional<std::string>> found = (*bq)->GetDatasetLocation(ctx);
    if (!found.ok()) {
      checks.Report("dataset", found.error(), {{"dataset", dataset}});
    } else if (found->has_value()) {
      // An existing dataset that reports an empty location falls back to the configured one, so
      // the location check still has a value to compare.
      dataset_location = found->value().empty() ? gcloud.BigQuery.Location : found->value();
      checks.Report("dataset", {}, {{"dataset", dataset}, {"location", *dataset_location}, {"exists", true}});
      // Destinations are inspected only in a dataset that already exists; a dataset still to be
      // created holds no tables to compare.
      CheckDestinations(ctx, cfg, **bq, checks);
    } else if (auto_create) {
      dataset_location = gcloud.BigQuery.Location;
      checks.Report("dataset", {},
                    {{"dataset", dataset}, {"location", *dataset_location}, {"exists", false}});
    } else {
      checks.Report("dataset",
                    Errorf("dataset %s does not exist in project %s and auto_create_dataset is off",
                           {dataset, gcloud.Project}),
                    {{"dataset", dataset}});
    }
  }

  // The location check needs the bucket's location from GetBucket and the dataset's from one of
  // the branches above; when either is missing no location line is logged.
  if (info.ok() && dataset_location) {
    checks.Report("location", gcp::CheckLoadLocation(info->location, *dataset_location),
                  {{"bucketLocation", info->location}, {"datasetLocation", *dataset_location}});
  }
}

}  // namespace

void ReportConfigurationFailed(const Error& err) {
  Checks checks;
  checks.Report("configuration", err);
  checks.Finish();  // the closing line; the caller already fails the run
}

bool RunPreflight(const Context& ctx, const config::Config& cfg, const sync::Factories& factories,
                  const Error& configuration_error) {
  Checks checks;
  // An empty configuration_error makes this a passing line, so every preflight logs at least this
  // one check.
  checks.Report("configuration", configuration_error);
  CheckDatabase(ctx, cfg, factories, checks);
  // Dry-run mode leaves out every Google Cloud check, credentials included.
  if (!cfg.Sync.DryRun) CheckGoogleCloud(ctx, cfg, factories, checks);
  return checks.Finish();
}

}  // namespace lorvane::cli
