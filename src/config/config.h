// The run's configuration: one record built once at start by Load and only
// read afterwards (safe to read from any thread once the engine exists).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/table_entry.h"

namespace lorvane::config {

// The smallest staging part a configuration may ask for.
inline constexpr int64_t kMinPartBytes = int64_t{1} << 20;

// The defaults of the settings. The source database's address keeps what
// the file says: each path fills in an empty host, namespace or a port of 0
// or less where it builds its address, because the two paths default
// differently (the REST ping takes the host as configured).
inline constexpr std::string_view kDefaultDriver = "iris";
inline constexpr int64_t kDefaultNativePort = 1972;
inline constexpr int64_t kDefaultRESTPort = 52773;
inline constexpr int64_t kDefaultCompressionLevel = 6;
inline constexpr int64_t kDefaultMaxPartBytes = int64_t{1} << 30;

// The record's fields keep the names the design gives the settings
// (JDBC, TmpBucket, QueryTimeout...), so the code reads in its words.
// NOLINTBEGIN(readability-identifier-naming)

// The source database.
struct JDBCConfig {
  std::string Driver;  // "rest" in any case selects the REST exporter
  std::string URL;     // SQL path only: a complete connection string
  std::string Host;
  int64_t Port = 0;
  std::string Namespace;
  std::string User;
  std::string Password;
  std::vector<TableEntry> Tables;  // IRIS_TABLES gives text entries
  int64_t QueryTimeout = 0;  // seconds
  // REST path only: https:// addresses, the server's certificate and host
  // name verified against the system's CA store, or against CAFile (PEM).
  bool TLS = false;
  std::string CAFile;
};

struct BigQueryConfig {
  std::string Dataset;
  std::string Location;
  // WRITE_TRUNCATE, WRITE_TRUNCATE_DATA or WRITE_APPEND, any letter case
  // (Validate checks); a table entry may choose its own.
  std::string WriteDisposition;
  bool AutoCreateDataset = false;
  std::string Endpoint;  // optional base URL of the BigQuery API
  // "auto": BigQuery detects column types from the data; "source": the load
  // carries a schema derived from the source's column metadata and values
  // are written in the exact forms that schema needs (any letter case).
  std::string Schema;
  // Where a merging table stages its rows before the MERGE; empty: the
  // destination's own dataset (StagingDatasetOrDefault).
  std::string StagingDataset;

  const std::string& StagingDatasetOrDefault() const { return StagingDataset.empty() ? Dataset : StagingDataset; }
};

struct GCSConfig {
  std::string TmpBucket;
  std::string StagingPrefix;
  // Staging objects are deleted after a successful load; false keeps
  // them for inspection.
  bool Cleanup = true;
  std::string Endpoint;  // optional base URL of the Cloud Storage API
  // Format of the staging objects: "gzip" (the default when empty) or
  // "none" (plain newline-delimited JSON, read by BigQuery in parallel).
  std::string Compression;
  int64_t CompressionLevel = kDefaultCompressionLevel;  // gzip level, 1 to 9
  // A staging object is finished and the next one begun, at a row
  // boundary, before its stored bytes would pass this (at least 1 MiB).
  int64_t MaxPartBytes = kDefaultMaxPartBytes;
};

struct GCloudConfig {
  std::string Project;
  std::string ServiceAccountKeyPath;
  BigQueryConfig BigQuery;
  GCSConfig GCS;
};

struct SyncConfig {
  int64_t Concurrency = 0;
  bool DryRun = false;
  int64_t BatchSize = 0;
  // Size of the process-wide compression pool; absent: the number of
  // hardware threads (set by the defaults step).
  std::optional<int64_t> CompressionThreads;
  int64_t ProgressInterval = 30;  // seconds between progress lines; 0: none
  // The run this process belongs to, the same in every shard of it (-run-id,
  // LORVANE_RUN_ID, CLOUD_RUN_EXECUTION); empty: none given.
  std::string RunID;
  // Which shard of the run this process is: 0 of 1 when not sharded.
  int64_t ShardIndex = 0;
  int64_t ShardCount = 1;
};

inline constexpr const char* kSchemaAuto = "auto";
inline constexpr const char* kSchemaSource = "source";

struct Config {
  JDBCConfig JDBC;
  GCloudConfig GCloud;
  SyncConfig Sync;

  void applyDefaults();
  void applyEnvOverrides();
  [[nodiscard]] Error Validate() const;
  // gcloud.bq.schema is "source" (in any letter case).
  bool SourceSchema() const;
  // The write disposition of `table`: its own, else gcloud.bq's (an
  // append WRITE_APPEND; a merge WRITE_TRUNCATE, for its first whole copy).
  core::WriteDisposition WriteDispositionOf(const TableEntry& table) const;
};
// NOLINTEND(readability-identifier-naming)

// True when `driver` names the REST path: "rest" in any letter case.
bool IsRESTDriver(std::string_view driver);

// gcloud.bq.write_disposition: what a table without one of its own does.
core::WriteDisposition DefaultWriteDisposition(const BigQueryConfig& bq);

// True when the staging objects are gzip (gcloud.gcs.compression is not "none").
bool GzipStaging(const GCSConfig& gcs);

// The port the source database is reached on: the configured one, or the
// path's default for 0 or less.
int64_t EffectivePort(const JDBCConfig& jdbc);

// Something in the configuration that the run does not use, for the run
// driver to warn about. Nothing here carries a secret.
struct Warning {
  enum class Kind : uint8_t {
    kUnknownKey,    // `setting` is a key path of the file, at `line`
    kIgnoredValue,  // `setting` (a key path or a variable) holds `value`
  };
  Kind kind = Kind::kUnknownKey;
  std::string setting;
  int line = 0;       // kUnknownKey: where the key is
  std::string value;  // kIgnoredValue: what was given
  // kUnknownKey: the nearest known key, may be empty; kIgnoredValue: what
  // is used instead.
  std::string instead;
};

struct LoadOptions {
  // The -dry-run flag: relaxes validation exactly as sync.dry_run does.
  bool dry_run = false;
  // Receives every Warning, in file order, then the variables'.
  std::vector<Warning>* warnings = nullptr;
};

// The configuration file Load reads: `explicit_path` when given, else
// $LORVANE_CONFIG, else config.yaml or config.yml in the working directory;
// empty when there is none (everything then comes from the environment).
std::string ChoosePath(const std::string& explicit_path);

// Finds, reads, defaults, overrides and validates the configuration.
// `explicit_path` (the -config flag) may be empty.
Result<Config> Load(const std::string& explicit_path, const LoadOptions& options = {});

}  // namespace lorvane::config
