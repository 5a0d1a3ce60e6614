/*
 * Reads a YAML document into Config through a tree of Decoder closures that mirrors the record's
 * sections. The leaf decoders (Text, Integer, Boolean, TextList) each write through a pointer into
 * one field and leave it alone on null. Mapping dispatches each key to its field's decoder and
 * notes unmatched keys, with a NearestName suggestion, instead of failing. DecodeYAML runs that
 * tree over a fresh Config and copies the result out only when the whole decode succeeds.
 */
#include "config/yaml_decode.h"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/nearest_name.h"
#include "config/yaml_fields.h"
#include "core/flags.h"

namespace lorvane::config {

// Tags yaml-cpp reports: "?" for a plain scalar, "!" for a quoted one.
constexpr std::string_view kPlainTag = "?";

// yaml-cpp marks are 0-based, and error texts give 1-based lines.
int LineOf(const YAML::Node& n) { return n.Mark().line + 1; }

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      // This covers null and undefined nodes.
      return "nothing";
  }
}

Error WrongKind(const YAML::Node& n, std::string_view key, std::string_view want) {
  return Errorf("line %d: %s: expected %s, found %s", {LineOf(n), key, want, KindName(n)});
}

Decoder Text(std::string* out) {
  return [out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return {};
    if (!n.IsScalar()) return WrongKind(n, key, "a text");
    *out = n.Scalar();
    return {};
  };
}

Decoder Integer(int64_t* out) {
  return [out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return {};
    if (!n.IsScalar()) return WrongKind(n, key, "an integer");
    // A quoted or !!str value is a text, even when it spells a number.
    const bool plain = n.Tag() == kPlainTag || n.Tag() == "tag:yaml.org,2002:int";
    std::string digits;
    // Underscores are dropped, so "1_000" reads as 1000. Any ParseInt result other than kNone is
    // refused.
    for (char c : n.Scalar())
      if (c != '_') digits += c;
    int64_t v = 0;
    if (!plain || flags::ParseInt(digits, &v) != flags::IntError::kNone)
      return Errorf("line %d: %s: cannot use %q as an integer", {LineOf(n), key, n.Scalar()});
    *out = v;
    return {};
  };
}

// An integer whose absence differs from any value.
Decoder Integer(std::optional<int64_t>* out) {
  return [out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return {};
    int64_t v = 0;
    if (Error e = Integer(&v)(n, key)) return e;
    *out = v;
    return {};
  };
}

Decoder Boolean(bool* out) {
  return [out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return {};
    if (!n.IsScalar()) return WrongKind(n, key, "a boolean");
    const std::string& s = n.Scalar();
    const bool plain = n.Tag() == kPlainTag || n.Tag() == "tag:yaml.org,2002:bool";
    // The true/false spellings count only when plain or tagged !!bool.
    if (plain && (s == "true" || s == "True" || s == "TRUE")) return *out = true, Error{};
    if (plain && (s == "false" || s == "False" || s == "FALSE")) return *out = false, Error{};
    // The YAML 1.1 spellings older configuration files use.
    for (const char* t : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})
      if (s == t) return *out = true, Error{};
    for (const char* f : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})
      if (s == f) return *out = false, Error{};
    return Errorf("line %d: %s: cannot use %q as a boolean", {LineOf(n), key, s});
  };
}

Decoder TextList(std::vector<std::string>* out) {
  return [out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return {};
    if (!n.IsSequence()) return WrongKind(n, key, "a sequence of texts");
    std::vector<std::string> items;
    for (const YAML::Node& item : n) {
      if (item.IsNull()) {
        // A null item becomes an empty string. CheckColumnNames rejects empty names where it is
        // applied.
        items.emplace_back();
        continue;
      }
      if (!item.IsScalar()) return WrongKind(item, key, "a text");
      items.push_back(item.Scalar());
    }
    *out = std::move(items);
    return {};
  };
}

namespace {

// At the root the parent is "", so the path becomes "jdbc" rather than ".jdbc".
std::string JoinKey(const std::string& parent, std::string_view name) {
  std::string path = parent;
  if (!path.empty()) path += '.';
  path += name;
  return path;
}

// A mapping whose keys are `fields`; any other key is noted in `unknown`
// (when set) with the nearest of `fields`' names.
Decoder Mapping(std::vector<Field> fields, std::vector<UnknownKey>* unknown) {
  return [fields = std::move(fields), unknown](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return {};
    // The root has an empty key, so errors call it "document".
    if (!n.IsMap()) return WrongKind(n, key.empty() ? "document" : key, "a mapping");
    for (auto it = n.begin(); it != n.end(); ++it) {
      // Non-scalar keys are skipped without being recorded as unknown.
      if (!it->first.IsScalar()) continue;
      const std::string& name = it->first.Scalar();
      bool known = false;
      for (const Field& f : fields) {
        if (f.name != name) continue;
        known = true;
        if (Error e = f.decode(it->second, JoinKey(key, name))) return e;
      }
      // With no `unknown` list, unmatched keys are simply ignored.
      if (known || unknown == nullptr) continue;
      std::vector<std::string_view> names;
      for (const Field& f : fields) names.push_back(f.name);
      // The suggestion is empty when no field name is close enough.
      unknown->push_back({JoinKey(key, name), LineOf(it->first), NearestName(name, names)});
    }
    return {};
  };
}

// Every leaf decoder holds a pointer into `c`, so `c` must outlive the returned Decoder's use.
// Each Mapping level shares `u`, so unknown keys are collected in file order at any depth.
Decoder ConfigDecoder(Config& c, std::vector<UnknownKey>* u) {
  return Mapping(
      {
          {"jdbc", Mapping({{"driver", Text(&c.JDBC.Driver)},
                            {"url", Text(&c.JDBC.URL)},
                            {"host", Text(&c.JDBC.Host)},
                            {"port", Integer(&c.JDBC.Port)},
                            {"namespace", Text(&c.JDBC.Namespace)},
                            {"user", Text(&c.JDBC.User)},
                            {"password", Text(&c.JDBC.Password)},
                            {"tables", TableList(&c.JDBC.Tables)},
                            {"query_timeout", Integer(&c.JDBC.QueryTimeout)},
                            {"tls", Boolean(&c.JDBC.TLS)},
                            {"ca_file", Text(&c.JDBC.CAFile)}},
                           u)},
          {"gcloud",
           Mapping({{"project", Text(&c.GCloud.Project)},
                    {"service_account_key_path", Text(&c.GCloud.ServiceAccountKeyPath)},
                    {"bq", Mapping({{"dataset", Text(&c.GCloud.BigQuery.Dataset)},
                                    {"location", Text(&c.GCloud.BigQuery.Location)},
                                    {"write_disposition", Text(&c.GCloud.BigQuery.WriteDisposition)},
                                    {"auto_create_dataset", Boolean(&c.GCloud.BigQuery.AutoCreateDataset)},
                                    {"endpoint", Text(&c.GCloud.BigQuery.Endpoint)},
                                    {"schema", Text(&c.GCloud.BigQuery.Schema)}},
                                   u)},
                    {"gcs", Mapping({{"tmp_bucket", Text(&c.GCloud.GCS.TmpBucket)},
                                     {"staging_prefix", Text(&c.GCloud.GCS.StagingPrefix)},
                                     {"cleanup", Boolean(&c.GCloud.GCS.Cleanup)},
                                     {"endpoint", Text(&c.GCloud.GCS.Endpoint)},
                                     {"compression", Text(&c.GCloud.GCS.Compression)},
                                     {"compression_level", Integer(&c.GCloud.GCS.CompressionLevel)},
                                     {"max_part_bytes", Integer(&c.GCloud.GCS.MaxPartBytes)}},
                                    u)}},
                   u)},
          {"sync", Mapping({{"concurrency", Integer(&c.Sync.Concurrency)},
                            {"dry_run", Boolean(&c.Sync.DryRun)},
                            {"batch_size", Integer(&c.Sync.BatchSize)},
                            {"compression_threads", Integer(&c.Sync.CompressionThreads)},
                            {"progress_interval", Integer(&c.Sync.ProgressInterval)}},
                           u)},
      },
      u);
}

}  // namespace

Error DecodeYAML(std::string_view text, Config& cfg, std::vector<UnknownKey>* unknown) {
  // yaml-cpp reports syntax errors and some conversions by throwing; nothing
  // may escape this library, so everything is caught here.
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    Config decoded;
    std::vector<UnknownKey> found;
    // `cfg` is replaced by a freshly constructed Config filled from the file, not merged with its
    // earlier contents. On an error, `cfg` and `*unknown` keep their prior values.
    if (Error e = ConfigDecoder(decoded, &found)(root, "")) return e;
    cfg = std::move(decoded);
    if (unknown != nullptr) *unknown = std::move(found);
    return {};
  } catch (const YAML::Exception& e) {
    // The exception's mark is 0-based, as in LineOf.
    return Errorf("line %d, column %d: %s", {e.mark.line + 1, e.mark.column + 1, e.msg});
  } catch (const std::exception& e) {
    // Any other exception becomes an error carrying only its message.
    return Error::New(e.what());
  }
}

}  // namespace lorvane::config
