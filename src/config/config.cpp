#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/errno_text.h"
#include "base/parse_int.h"
#include "base/utf8.h"
#include "config/yaml_decode.h"

namespace lorvane::config {

namespace {

// A configuration file is a few kilobytes; the cap keeps a mistaken
// -config /dev/zero from eating all memory.
constexpr size_t kMaxConfigBytes = 16 << 20;

// errno as Go-style lower-case text ("no such file or directory").
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errorf("open %s: %s", {path, ErrnoText(errno)});

  std::string content;
  char buf[64 * 1024];
  Error err;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errorf("read %s: %s", {path, ErrnoText(errno)});
      break;
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      err = Errorf("read %s: file is larger than %d bytes", {path, kMaxConfigBytes});
      break;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return err;
  return content;
}

bool Exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// Set and non-empty, or nullptr.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Strict decimal with an optional sign, as the port variable allows.
bool ParseDecimal(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::optional<uint64_t> digits = ParseDecimalDigits(s);
  if (!digits) return false;
  const uint64_t n = *digits;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg ? n > kLimit : n >= kLimit) return false;
  *out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

std::vector<std::string> SplitAtCommas(std::string_view s) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t comma = s.find(',');
    parts.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

// Which configuration file a run without one would have read, for the
// error of a run that found none.
std::string WhereItLooked() {
  std::string cwd = "the working directory";
  if (char* dir = ::getcwd(nullptr, 0)) {
    cwd = dir;
    std::free(dir);
  }
  return "no configuration file found: -config and LORVANE_CONFIG are not set, and neither config.yaml nor "
         "config.yml is in " +
         cwd;
}

// Values the run leaves unused, each with what it uses instead.
void NoteIgnoredValues(const Config& cfg, std::vector<Warning>& warnings) {
  const auto ignored = [&](std::string setting, std::string value, std::string instead) {
    warnings.push_back({.kind = Warning::Kind::kIgnoredValue,
                        .setting = std::move(setting),
                        .line = 0,
                        .value = std::move(value),
                        .instead = std::move(instead)});
  };
  int64_t port = 0;
  if (const char* v = Env("IRIS_PORT"); v != nullptr && !ParseDecimal(v, &port))
    ignored("IRIS_PORT", v, "port " + std::to_string(EffectivePort(cfg.JDBC)));
  // The SQL path always speaks the native protocol, whatever the word.
  const std::string& driver = cfg.JDBC.Driver;
  if (!IsRESTDriver(driver) && !utf8::EqualFoldASCII(driver, "iris") &&
      !utf8::EqualFoldASCII(driver, "intersystems"))
    ignored("jdbc.driver", driver, "the native protocol (iris); \"rest\" selects the HTTP query interface");
}

}  // namespace

void Config::applyDefaults() {
  if (JDBC.Driver.empty()) JDBC.Driver = kDefaultDriver;
  if (JDBC.QueryTimeout <= 0) JDBC.QueryTimeout = 300;
  if (GCloud.BigQuery.Location.empty()) GCloud.BigQuery.Location = "US";
  if (GCloud.BigQuery.WriteDisposition.empty()) GCloud.BigQuery.WriteDisposition = "WRITE_TRUNCATE";
  if (GCloud.BigQuery.Schema.empty()) GCloud.BigQuery.Schema = kSchemaAuto;
  if (GCloud.GCS.StagingPrefix.empty()) GCloud.GCS.StagingPrefix = "staging";
  if (Sync.Concurrency <= 0) Sync.Concurrency = 4;
  if (Sync.BatchSize <= 0) Sync.BatchSize = 5000;
  if (GCloud.GCS.Compression.empty()) GCloud.GCS.Compression = "gzip";
  if (!Sync.CompressionThreads)
    Sync.CompressionThreads = std::max<int64_t>(1, std::thread::hardware_concurrency());
}

void Config::applyEnvOverrides() {
  if (const char* v = Env("GCP_PROJECT")) GCloud.Project = v;
  if (const char* v = Env("GOOGLE_APPLICATION_CREDENTIALS")) GCloud.ServiceAccountKeyPath = v;
  if (const char* v = Env("BQ_DATASET")) GCloud.BigQuery.Dataset = v;
  if (const char* v = Env("GCS_TMP_BUCKET")) GCloud.GCS.TmpBucket = v;
  if (const char* v = Env("IRIS_HOST")) JDBC.Host = v;
  if (const char* v = Env("IRIS_PORT")) {
    int64_t port = 0;
    if (ParseDecimal(v, &port)) JDBC.Port = port;
  }
  if (const char* v = Env("IRIS_USER")) JDBC.User = v;
  if (const char* v = Env("IRIS_PASSWORD")) JDBC.Password = v;
  if (const char* v = Env("IRIS_NAMESPACE")) JDBC.Namespace = v;
  if (const char* v = Env("IRIS_TABLES")) {
    const std::vector<std::string> names = SplitAtCommas(v);
    JDBC.Tables.assign(names.begin(), names.end());
  }
}

Error Config::Validate() const {
  if (!Sync.DryRun) {
    if (GCloud.Project.empty()) return Error::New("gcloud.project (or GCP_PROJECT env var) must be set");
    if (GCloud.BigQuery.Dataset.empty())
      return Error::New("gcloud.bq.dataset (or BQ_DATASET env var) must be set");
    if (GCloud.GCS.TmpBucket.empty())
      return Error::New("gcloud.gcs.tmp_bucket (or GCS_TMP_BUCKET env var) must be set");
  }
  if (JDBC.Tables.empty()) return Error::New("jdbc.tables must contain at least one table name");
  if (GCloud.GCS.Compression != "gzip" && GCloud.GCS.Compression != "none")
    return Errorf("gcloud.gcs.compression must be \"gzip\" or \"none\", not %q", {GCloud.GCS.Compression});
  if (GCloud.GCS.CompressionLevel < 1 || GCloud.GCS.CompressionLevel > 9)
    return Errorf("gcloud.gcs.compression_level must be between 1 and 9, not %d",
                  {GCloud.GCS.CompressionLevel});
  if (GCloud.GCS.MaxPartBytes < kMinPartBytes)
    return Errorf("gcloud.gcs.max_part_bytes must be at least %d, not %d",
                  {kMinPartBytes, GCloud.GCS.MaxPartBytes});
  if (Sync.CompressionThreads && *Sync.CompressionThreads < 1)
    return Errorf("sync.compression_threads must be 1 or more, not %d", {*Sync.CompressionThreads});
  // A larger number used to wrap around silently into some other port.
  if (JDBC.Port > 65535) return Errorf("jdbc.port must be between 1 and 65535, not %d", {JDBC.Port});
  if (Sync.ProgressInterval < 0)
    return Errorf("sync.progress_interval must be 0 (off) or more seconds, not %d", {Sync.ProgressInterval});
  // The native protocol is spoken in clear here: TLS would silently not apply.
  if (JDBC.TLS && !IsRESTDriver(JDBC.Driver))
    return Error::New("jdbc.tls needs driver: rest (the native protocol is not spoken over TLS)");
  if (!JDBC.TLS && !JDBC.CAFile.empty())
    return Error::New("jdbc.ca_file needs jdbc.tls: true (without it the REST path does not use TLS)");
  // Any other word used to replace the table's content: a typo must not
  // cost the destination its rows.
  const std::string& disposition = GCloud.BigQuery.WriteDisposition;
  if (!core::ParseWriteDisposition(disposition))
    return Errorf("gcloud.bq.write_disposition must be WRITE_TRUNCATE, WRITE_TRUNCATE_DATA or WRITE_APPEND, not %q",
                  {disposition});
  // A dataset ID: letters, digits and underscores.
  for (char c : GCloud.BigQuery.StagingDataset)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
      return Errorf("gcloud.bq.staging_dataset must hold only letters, digits and underscores, not %q",
                    {GCloud.BigQuery.StagingDataset});
  const bool source_schema = SourceSchema();
  if (!source_schema && !utf8::EqualFoldASCII(GCloud.BigQuery.Schema, kSchemaAuto))
    return Errorf("gcloud.bq.schema must be \"auto\" or \"source\", not %q", {GCloud.BigQuery.Schema});
  if (source_schema && IsRESTDriver(JDBC.Driver))
    return Error::New(
        "gcloud.bq.schema \"source\" needs the native driver: the REST query interface (jdbc.driver rest) "
        "reports no column types");
  for (size_t i = 0; i < JDBC.Tables.size(); ++i)
    if (Error e = JDBC.Tables[i].Validate(i)) return e;
  if (Error e = CheckDistinctDestinations(JDBC.Tables)) return e;
  return {};
}

core::WriteDisposition Config::WriteDispositionOf(const TableEntry& table) const {
  // An incremental table adds to its destination, which also creates it;
  // a merging one's first run copies the whole table.
  if (table.appends()) return core::WriteDisposition::kAppend;
  if (table.merges()) return core::WriteDisposition::kTruncate;
  return table.write_disposition.value_or(DefaultWriteDisposition(GCloud.BigQuery));
}

// Full Unicode lower-casing maps no non-ASCII character to 'r', 'e', 's'
// or 't' (the only non-ASCII characters that lower-case to ASCII are U+0130
// to 'i' and U+212A to 'k'), so an ASCII case-insensitive comparison of the
// whole text is exact.
bool IsRESTDriver(std::string_view driver) { return utf8::EqualFoldASCII(driver, "rest"); }

core::WriteDisposition DefaultWriteDisposition(const BigQueryConfig& bq) {
  // Validation refused any other word; a record built in code without one replaces.
  return core::ParseWriteDisposition(bq.WriteDisposition).value_or(core::WriteDisposition::kTruncate);
}

bool GzipStaging(const GCSConfig& gcs) { return gcs.Compression != "none"; }

int64_t EffectivePort(const JDBCConfig& jdbc) {
  if (jdbc.Port > 0) return jdbc.Port;
  return IsRESTDriver(jdbc.Driver) ? kDefaultRESTPort : kDefaultNativePort;
}

bool Config::SourceSchema() const { return utf8::EqualFoldASCII(GCloud.BigQuery.Schema, kSchemaSource); }

std::string ChoosePath(const std::string& explicit_path) {
  if (!explicit_path.empty()) return explicit_path;
  if (const char* env = std::getenv("LORVANE_CONFIG"); env != nullptr && *env != '\0') return env;
  // A directory of that name counts too: it then fails to read, which
  // tells the user more than silently skipping it would.
  if (Exists("config.yaml")) return "config.yaml";
  if (Exists("config.yml")) return "config.yml";
  return {};
}

Result<Config> Load(const std::string& explicit_path, const LoadOptions& options) {
  const std::string path = ChoosePath(explicit_path);
  Config cfg;
  std::vector<UnknownKey> unknown;
  if (!path.empty()) {
    Result<std::string> content = ReadWholeFile(path);
    if (!content.ok()) return Errorf("failed to read config file at %s: %w", {path, content.error()});
    if (Error e = DecodeYAML(*content, cfg, &unknown))
      return Errorf("failed to parse YAML config at %s: %w", {path, e});
  }
  cfg.applyDefaults();
  cfg.applyEnvOverrides();
  if (options.dry_run) cfg.Sync.DryRun = true;
  if (options.warnings != nullptr) {
    for (UnknownKey& k : unknown)
      options.warnings->push_back({.kind = Warning::Kind::kUnknownKey,
                                   .setting = k.key,
                                   .line = k.line,
                                   .value = {},
                                   .instead = k.suggestion});
    NoteIgnoredValues(cfg, *options.warnings);
  }
  if (Error e = cfg.Validate()) {
    if (path.empty()) return Errorf("invalid configuration: %w (%s)", {e, WhereItLooked()});
    return Errorf("invalid configuration: %w", {e});
  }
  AssignStagingNames(cfg.JDBC.Tables);
  return cfg;
}

}  // namespace lorvane::config
