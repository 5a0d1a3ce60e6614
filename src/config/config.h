// The run's configuration: one record built once at start by Load and only
// read afterwards (safe to read from any thread once the engine exists).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lorvane::config {

// The smallest staging part a configuration may ask for.
inline constexpr int64_t kMinPartBytes = int64_t{1} << 20;

// The defaults of the settings. The source database's address keeps what
// the file says: each path fills in an empty host, namespace or a port of 0
// or less where it builds its address, because the two paths default
// differently (the REST ping takes the host as configured).
inline constexpr std::string_view kDefaultDriver = "iris";
inline constexpr std::string_view kDefaultHost = "localhost";
inline constexpr int64_t kDefaultNativePort = 1972;
inline constexpr int64_t kDefaultRESTPort = 52773;
inline constexpr std::string_view kDefaultNamespace = "USER";
inline constexpr int64_t kDefaultCompressionLevel = 6;
inline constexpr int64_t kDefaultMaxPartBytes = int64_t{1} << 30;

// The source database.
struct JDBCConfig {
  std::string Driver;  // "rest" in any case selects the REST exporter
  std::string URL;     // SQL path only: a complete connection string
  std::string Host;
  int64_t Port = 0;
  std::string Namespace;
  std::string User;
  std::string Password;
  std::vector<std::string> Tables;
  int64_t QueryTimeout = 0;  // seconds
  // REST path only: https:// addresses, the server's certificate and host
  // name verified against the system's CA store, or against CAFile (PEM).
  bool TLS = false;
  std::string CAFile;
};

struct BigQueryConfig {
  std::string Dataset;
  std::string Location;
  std::string WriteDisposition;  // WRITE_TRUNCATE or WRITE_APPEND, any letter case (Validate checks)
  bool AutoCreateDataset = false;
  std::string Endpoint;  // optional base URL of the BigQuery API
  // "auto": BigQuery detects column types from the data; "source": the load
  // carries a schema derived from the source's column metadata and values
  // are written in the exact forms that schema needs (any letter case).
  std::string Schema;
};

struct GCSConfig {
  std::string TmpBucket;
  std::string StagingPrefix;
  bool Cleanup = false;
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
};

// True when `driver` names the REST path: "rest" in any letter case.
bool IsRESTDriver(std::string_view driver);

// The configuration file Load reads: `explicit_path` when given, else
// $LORVANE_CONFIG, else config.yaml or config.yml in the working directory;
// empty when there is none (everything then comes from the environment).
std::string ChoosePath(const std::string& explicit_path);

// Finds, reads, defaults, overrides and validates the configuration.
// `explicit_path` (the -config flag) may be empty.
Result<Config> Load(const std::string& explicit_path);

}  // namespace lorvane::config
