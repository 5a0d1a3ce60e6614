#include "standin.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <simdjson.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base64.h"
#include "bq_schema.h"
#include "query_engine.h"

namespace lorvane::testing {

namespace {

// 262144 bytes. Every non-final resumable chunk must be a multiple of this, and a dropped chunk
// keeps only whole units of it.
constexpr size_t kChunkUnit = 256 << 10;
// InsertJob refuses a load that names more source URIs than this.
constexpr size_t kMaxSourceUris = 10000;  // a load job's limit

// The upload PUT number OnHead counted for the current request on this thread, or 0 when the
// request is not an upload PUT with a body. UploadPut compares it with the chunk_status_on and
// short_chunk_on faults. It only matches when the server runs OnHead and Handle for one request on
// the same thread.
thread_local int current_chunk_number = 0;

std::string JSONStr(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Wraps body, which must already be JSON text, in a reply with the UTF-8 JSON content type and the
// given status.
HttpResponse JSONReply(int status, std::string body) {
  return {status, {{"Content-Type", "application/json; charset=UTF-8"}}, std::move(body), false};
}

// Google's error shape.
HttpResponse ErrorReply(int status, std::string_view message, std::string_view reason,
                        std::string_view code_name) {
  // The message is quoted once and used twice: in error.message and in the single errors[] entry.
  // That entry sits beside the reason, and the status-name string goes in error.status.
  std::string m = JSONStr(message);
  return JSONReply(status, "{\"error\":{\"code\":" + std::to_string(status) + ",\"message\":" + m +
                               ",\"errors\":[{\"message\":" + m + ",\"domain\":\"global\",\"reason\":" +
                               JSONStr(reason) + "}],\"status\":" + JSONStr(code_name) + "}}");
}

// UTC time to the second. The fractional part is always written as .000.
std::string NowRFC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r fills the local tm rather than a shared static buffer, so concurrent requests do not
  // overwrite each other's result.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// Milliseconds since the Unix epoch as decimal text, the form the BigQuery replies here use for
// creation, start and end times.
std::string NowMillis() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Computes CRC-32C one byte at a time with a 256-entry table. The static initializer of ready
// fills the table on the first call, and C++ runs that initialization exactly once even if first
// calls race. The register starts as all ones and is inverted before returning.
uint32_t Crc32c(std::string_view data) {
  static uint32_t table[256] = {0};
  [[maybe_unused]] static bool ready = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// MD5 of data, 16 bytes, in standard base64 (24 characters with padding). This is the form used
// for the md5Hash member and the md5 part of X-Goog-Hash.
std::string Md5Base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return EncodeBase64(std::string_view(reinterpret_cast<char*>(md), len), Base64Alphabet::kStandard);
}

// The CRC-32C is written most significant byte first before encoding. Four bytes always encode to
// eight base64 characters ending in ==.
std::string Crc32cBase64(std::string_view data) {
  uint32_t c = Crc32c(data);
  char be[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                static_cast<char>(c)};
  return EncodeBase64(std::string_view(be, 4), Base64Alphabet::kStandard);
}

// Inflates gzip (all members) or zlib data; nullopt when it is neither.
std::optional<std::string> Inflate(std::string_view in) {
  std::string out;
  z_stream zs{};
  // Window bits 15 plus 32 ask zlib to detect a gzip or a zlib header by itself. A failure to set
  // up the stream returns nullopt.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  // Output is produced 64 KiB at a time, and each round appends exactly what inflate wrote into
  // the buffer.
  char buf[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // A member has ended. If input is left, the stream is reset and the next member is decoded
    // into the same output, so concatenated gzip files come out joined.
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);  // another member follows
      continue;
    }
    if (rc != Z_OK) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    // Input ran out while output space remained and no stream end was seen, so the data stops
    // mid-stream.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return std::nullopt;  // truncated
    }
  }
  inflateEnd(&zs);
  return out;
}

// Splits an application/x-www-form-urlencoded body at & and each piece at its first =, passing
// both sides through PercentDecode. For a=1&b&=x the pairs are (a,1), (b, empty) and (empty, x). A
// trailing & adds nothing, and an empty body gives no pairs.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view kv = body.substr(0, amp);
    size_t eq = kv.find('=');
    out.emplace_back(PercentDecode(kv.substr(0, eq), true),
                     eq == std::string_view::npos ? "" : PercentDecode(kv.substr(eq + 1), true));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

// Returns the value of the first pair named key. A missing key and an empty value both give an
// empty string, so callers cannot tell them apart.
std::string FormValue(const std::vector<std::pair<std::string, std::string>>& form, std::string_view key) {
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return "";
}

// Returns the string member key of e, or an empty view when the member is missing or not a string.
// The view points into the simdjson parser's buffer, so it is valid only while that parser and its
// document live.
std::string_view Str(simdjson::dom::element e, const char* key) {
  std::string_view v;
  if (e[key].get(v)) return {};
  return v;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Percent-encodes every byte except ASCII letters, digits and - . _ ~, using upper-case hex, so
// object names can go into URLs. For example, a b/c becomes a%20b%2Fc.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}


// A table's partitioning and clustering, read from a load or a patch.
struct Layout {
  std::string time_type;  // "DAY"...; empty: no time partitioning
  std::string time_field;
  // Set when rangePartitioning was present; range_field, start, end and interval then describe
  // that partitioning.
  bool range = false;
  std::string range_field;
  // Range bounds and step as read, from JSON numbers or numeric strings alike.
  int64_t start = 0, end = 0, interval = 0;
  // Clustering column names in the order given; order matters for equality.
  std::vector<std::string> clustering;

  // A table with no time type and no range is unpartitioned. any() also counts clustering, so a
  // load that names none of the three is never compared with an existing table's layout.
  bool partitioned() const { return !time_type.empty() || range; }
  bool any() const { return partitioned() || !clustering.empty(); }
  // Memberwise equality. Every field must match exactly, including clustering order and the letter
  // case of names, for a load into an existing table to pass the layout check.
  bool operator==(const Layout&) const = default;
};

// Returns the string items of a JSON array. Non-string items are skipped, and a non-array gives an
// empty vector.
std::vector<std::string> Strings(simdjson::dom::element array) {
  std::vector<std::string> out;
  simdjson::dom::array items;
  if (array.get(items)) return out;
  for (auto item : items) {
    std::string_view v;
    if (!item.get(v)) out.emplace_back(v);
  }
  return out;
}

// Reads key either as a decimal string, the way BigQuery sends int64 values, or as a JSON integer.
// So {"start":"10"} and {"start":10} both give 10. A missing member, another type, or text strtoll
// cannot read all give 0.
int64_t Int64Of(simdjson::dom::element object, const char* key) {
  std::string_view text;
  if (!object[key].get(text)) return std::strtoll(std::string(text).c_str(), nullptr, 10);
  int64_t n = 0;
  return object[key].get(n) ? 0 : n;
}

// The layout members of a load configuration or a table resource.
Layout ReadLayout(simdjson::dom::element e) {
  Layout l;
  simdjson::dom::element time, range, bounds, clustering;
  if (!e["timePartitioning"].get(time)) {
    l.time_type = Str(time, "type");
    // A timePartitioning object without a type counts as DAY, so {} yields interval(type:day) in
    // LayoutSpec.
    if (l.time_type.empty()) l.time_type = "DAY";
    l.time_field = Str(time, "field");
  }
  // When the inner range object is missing, start, end and interval stay 0.
  if (!e["rangePartitioning"].get(range)) {
    l.range = true;
    l.range_field = Str(range, "field");
    if (!range["range"].get(bounds)) {
      l.start = Int64Of(bounds, "start");
      l.end = Int64Of(bounds, "end");
      l.interval = Int64Of(bounds, "interval");
    }
  }
  // A null clustering member leaves the list empty. TableResource relies on this to clear
  // clustering when a patch sends clustering: null.
  if (!e["clustering"].get(clustering) && !clustering.is_null()) l.clustering = Strings(clustering["fields"]);
  return l;
}

// BigQuery's words for a layout: "interval(type:day,field:Created)
// clustering(Region,ID)"; "none" for a table laid out no way.
std::string LayoutSpec(const Layout& l) {
  std::string out;
  // Time partitioning wins when both kinds are set. Its type is lower-cased, and a range gives,
  // for example, range(field:ID,start:0,end:100,interval:10).
  if (!l.time_type.empty()) {
    std::string type = l.time_type;
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out = "interval(type:" + type + (l.time_field.empty() ? "" : ",field:" + l.time_field) + ")";
  } else if (l.range) {
    out = "range(field:" + l.range_field + ",start:" + std::to_string(l.start) + ",end:" + std::to_string(l.end) +
          ",interval:" + std::to_string(l.interval) + ")";
  }
  // Clustering follows any partitioning after one space, with the names comma-separated and no
  // spaces.
  if (!l.clustering.empty()) {
    if (!out.empty()) out += ' ';
    out += "clustering(";
    for (size_t i = 0; i < l.clustering.size(); ++i) out += (i ? "," : "") + l.clustering[i];
    out += ')';
  }
  return out.empty() ? "none" : out;
}

// Builds the table-resource members for the layout. Each member starts with a comma so the result
// can be appended after other members, and an empty layout gives an empty string. Range bounds are
// written as JSON strings, as BigQuery writes int64 values.
std::string LayoutJSON(const Layout& l) {
  std::string out;
  if (!l.time_type.empty())
    out += ",\"timePartitioning\":{\"type\":" + JSONStr(l.time_type) +
           (l.time_field.empty() ? "" : ",\"field\":" + JSONStr(l.time_field)) + "}";
  if (l.range)
    out += ",\"rangePartitioning\":{\"field\":" + JSONStr(l.range_field) + ",\"range\":{\"start\":" +
           JSONStr(std::to_string(l.start)) + ",\"end\":" + JSONStr(std::to_string(l.end)) +
           ",\"interval\":" + JSONStr(std::to_string(l.interval)) + "}}";
  if (!l.clustering.empty()) {
    out += ",\"clustering\":{\"fields\":[";
    for (size_t i = 0; i < l.clustering.size(); ++i) out += (i ? "," : "") + JSONStr(l.clustering[i]);
    out += "]}";
  }
  return out;
}

// Declared here because NoteMembers uses it before its definition below.
bool SameName(std::string_view a, std::string_view b);

// A row loaded without a schema: into a kept schema (`kept`) every member
// must name a field; else its members become the detected field names.
std::string NoteMembers(simdjson::dom::element row, const std::vector<std::string>* kept,
                        std::vector<std::string>& detected) {
  // A row that is not an object notes nothing. InsertJob refuses such rows before calling this.
  simdjson::dom::object members;
  if (row.get(members)) return "";
  for (auto [k, v] : members) {
    const std::string_view name = k;
    // Names match case-insensitively. With kept holding Id, a row {"id":1,"x":2} fails with No
    // such field: x.
    auto named = [&](const std::vector<std::string>& names) {
      return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, name); });
    };
    if (kept && !named(*kept)) return "No such field: " + std::string(name) + ".";
    // Detected names keep the spelling and order of their first appearance. Rows {"a":1,"B":2}
    // then {"b":3,"c":4} give a, B, c.
    if (!kept && !named(detected)) detected.emplace_back(name);
  }
  return "";
}

// ASCII case-insensitive equality; the lengths must be equal before the byte comparison runs.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// One resumable upload, from UploadStart until it is finalized or cancelled, kept in sessions_
// under its upload ID.
struct GcpStandin::Session {
  // data holds the bytes received and kept so far, in upload order.
  std::string bucket, name, content_type, data;
  std::optional<int64_t> if_generation_match;  // checked again when the object is finalized
  // Once set, any further PUT to the session just returns the metadata of the object stored under
  // its name.
  bool finalized = false;
  uint64_t dropped = 0;  // bytes counted but not kept (discard mode)
  // The upload offset the session reports in 308 replies and compares with Content-Range, whether
  // or not the bytes were kept.
  uint64_t size() const { return dropped + data.size(); }
};

// A BigQuery dataset, keyed in datasets_ as project:dataset. Its location becomes the location of
// load jobs into it and of its table replies.
struct GcpStandin::Dataset {
  std::string project, id, location;
};

// A BigQuery table, keyed in tables_ as project:dataset.table.
struct GcpStandin::Table {
  // The row count reported as numRows. Loads and MERGE set it together with lines, so the two stay
  // equal.
  int64_t rows = 0;
  // The schema's fields as JSON objects (descriptions included) and as read.
  std::vector<std::string> field_json;
  std::vector<BQField> fields;  // empty for a table whose load detected its types
  // Column names, as given by a schema or detected from rows. The query engine uses them as column
  // names, and WRITE_TRUNCATE_DATA loads without types check rows against them.
  std::vector<std::string> names;
  Layout layout;
  // Set only by a patch, and echoed back as requirePartitionFilter: true.
  bool require_partition_filter = false;
  std::vector<std::string> lines;  // the rows loaded, as JSON objects, for query jobs
  std::string expiration_time;     // ms since the epoch, as tables.insert set it; empty: none
};

// A load or query job, kept in jobs_ as project:jobId whether it succeeded or failed.
struct GcpStandin::Job {
  // configuration holds the request's configuration object, minified, and is echoed back in every
  // job reply.
  std::string project, id, location, configuration;
  // The number of successful polls that will still answer RUNNING. At zero or below, the job reads
  // as DONE.
  int polls_left = 0;
  std::string error_result;  // JSON object or empty
  std::string errors;        // JSON array or empty
  // Load statistics: the rows stored, and the source bytes read (the compressed size for gzip
  // files).
  int64_t rows = 0, input_bytes = 0;
  std::optional<QueryAnswer> answer;  // a query job's result
};

GcpStandin::GcpStandin() = default;

// Frees the key set by SetPublicKeyPEM. EVP_PKEY_free accepts null, so an unset key is fine here.
GcpStandin::~GcpStandin() {
  Stop();
  EVP_PKEY_free(static_cast<EVP_PKEY*>(public_key_));
}

// Sends every request to Handle and every request head to OnHead, then returns whatever
// HttpServer::Start returns for the port.
int GcpStandin::Start(int port) {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return Handle(r); },
                                         [this](const HttpRequest& r) { return OnHead(r); });
  return server_->Start(port);
}

void GcpStandin::Stop() {
  if (server_) server_->Stop();
}

// Uses the port the running server reports, so it needs Start to have run first. Every link in
// object and job replies is built from it.
std::string GcpStandin::BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

// Parses a PEM public key outside the lock. On success it replaces the key Token uses to verify
// JWT assertions; on a parse failure it returns false and the old key stays. ERR_clear_error
// empties OpenSSL's error queue, so a failed parse leaves no error behind for later OpenSSL calls
// on this thread.
bool GcpStandin::SetPublicKeyPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!key) return false;
  std::lock_guard lock(mu_);
  EVP_PKEY_free(static_cast<EVP_PKEY*>(public_key_));
  public_key_ = key;
  return true;
}

// With auth on, Handle refuses Storage and BigQuery requests whose bearer token this object did
// not issue.
void GcpStandin::RequireAuth(bool on) {
  std::lock_guard lock(mu_);
  require_auth_ = on;
}

// In discard mode, UploadPut counts chunk bytes toward the upload size without keeping them.
void GcpStandin::DiscardUploads(bool on) {
  std::lock_guard lock(mu_);
  discard_data_ = on;
}

// Stores the location upper-cased, so us-central1 becomes US-CENTRAL1, and replaces the location
// of any bucket already using that name.
void GcpStandin::CreateBucket(const std::string& name, const std::string& location) {
  std::string upper = location;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::lock_guard lock(mu_);
  buckets_[name] = upper;
}

// Replaces any dataset with the same project and ID. Tables already stored under that key are left
// in place.
void GcpStandin::CreateDataset(const std::string& project, const std::string& dataset,
                               const std::string& location) {
  std::lock_guard lock(mu_);
  datasets_[project + ":" + dataset] = std::make_unique<Dataset>(Dataset{project, dataset, location});
}

// Seeds an object without going through an upload, creating its bucket in US when missing. Each
// call takes a fresh generation from next_id_, so rewriting a name raises its generation.
void GcpStandin::PutObject(const std::string& bucket, const std::string& name, std::string data) {
  std::lock_guard lock(mu_);
  buckets_.try_emplace(bucket, "US");
  objects_[bucket][name] = StoredObject{std::move(data), "application/octet-stream", next_id_++};
}

// Returns names in the container's iteration order. An unknown bucket gives an empty list.
std::vector<std::string> GcpStandin::ObjectNames(const std::string& bucket) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  if (auto b = objects_.find(bucket); b != objects_.end())
    for (const auto& [name, obj] : b->second) names.push_back(name);
  return names;
}

// Returns a copy of the stored object, or nullopt when the bucket or name is unknown.
std::optional<StoredObject> GcpStandin::GetObject(const std::string& bucket, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto b = objects_.find(bucket);
  if (b == objects_.end()) return std::nullopt;
  auto o = b->second.find(name);
  if (o == b->second.end()) return std::nullopt;
  return o->second;
}

// -1 marks a missing table, so it can be told apart from an empty table, which returns 0.
int64_t GcpStandin::TableRows(const std::string& project, const std::string& dataset,
                              const std::string& table) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(project + ":" + dataset + "." + table);
  return it == tables_.end() ? -1 : it->second.rows;
}

// Runs sql over the project's tables outside any job. A MERGE still rewrites the stored rows,
// exactly as a query job's would.
QueryAnswer GcpStandin::Query(const std::string& project, std::string_view sql) {
  std::lock_guard lock(mu_);
  return RunQueryOver(project, sql);
}

// Builds the tables.get reply through TableResource with a bare GET request, always reporting
// location US. Returns nullopt when the table is unknown.
std::optional<std::string> GcpStandin::TableJSON(const std::string& project, const std::string& dataset,
                                                 const std::string& table) {
  std::lock_guard lock(mu_);
  HttpRequest r;
  r.method = "GET";
  HttpResponse resp = TableResource(r, project + ":" + dataset + "." + table, "US");
  if (resp.status != 200) return std::nullopt;
  return resp.body;
}

// Applies body as a tables.patch and returns the status TableResource chose: 200, 400 for an
// unreadable body or schema, or 404 for an unknown table.
int GcpStandin::PatchTable(const std::string& project, const std::string& dataset, const std::string& table,
                           std::string body) {
  std::lock_guard lock(mu_);
  HttpRequest r;
  r.method = "PATCH";
  r.body = std::move(body);
  return TableResource(r, project + ":" + dataset + "." + table, "US").status;
}

// Returns the IDs of one dataset's tables, found by the project:dataset. key prefix.
std::vector<std::string> GcpStandin::TableIDs(const std::string& project, const std::string& dataset) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  const std::string prefix = project + ":" + dataset + ".";
  for (const auto& [key, t] : tables_)
    if (key.rfind(prefix, 0) == 0) ids.push_back(key.substr(prefix.size()));
  return ids;
}

// Every jobs.insert body received, in arrival order, including unparsable and duplicate ones.
std::vector<std::string> GcpStandin::JobInsertBodies() const {
  std::lock_guard lock(mu_);
  return job_bodies_;
}

// Upload PUTs with a body that OnHead counted since a chunk-related fault was last set.
int GcpStandin::ChunkPuts() const {
  std::lock_guard lock(mu_);
  return chunk_puts_;
}

// Requests that reached Token on either route, refused ones included.
int GcpStandin::TokenRequests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

// Dataset insert requests, counted before the insert fault and any validation run.
int GcpStandin::DatasetInserts() const {
  std::lock_guard lock(mu_);
  return dataset_inserts_;
}

// Sets one fault by name and returns false for an unknown name. A key containing chunk resets
// chunk_puts_ before the name is matched, even when the name is then refused. Most faults last
// until set again. token_unavailable, job_insert_lost_replies and job_poll_failures are instead
// counts that matching requests use up.
bool GcpStandin::SetFault(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  // Numbers are read with atoi, so non-numeric text gives 0, which turns most numeric faults off.
  // Flags are true only for 1 or true.
  auto num = [&] { return std::atoi(std::string(value).c_str()); };
  auto flag = [&] { return value == "1" || value == "true"; };
  // Chunk faults count the chunks sent from now on.
  if (key.find("chunk") != std::string_view::npos) chunk_puts_ = 0;
  if (key == "chunk_status_on")
    faults_.chunk_status_on = num();
  else if (key == "chunk_status")
    faults_.chunk_status = num();
  else if (key == "upload_start_status")
    faults_.upload_start_status = num();
  else if (key == "drop_chunk_on")
    faults_.drop_chunk_on = num();
  else if (key == "drop_chunk_count")
    faults_.drop_chunk_count = num();
  else if (key == "short_chunk_on")
    faults_.short_chunk_on = num();
  else if (key == "refuse_tokens")
    faults_.refuse_tokens = flag();
  else if (key == "token_unavailable")
    faults_.token_unavailable = num();
  else if (key == "token_expires_in")
    faults_.token_expires_in = num();
  else if (key == "reject_tokens")
    faults_.reject_tokens = flag();
  else if (key == "job_insert_lost_replies")
    faults_.job_insert_lost_replies = num();
  else if (key == "job_error")
    faults_.job_error = std::string(value);
  else if (key == "merge_error")
    faults_.merge_error = std::string(value);
  else if (key == "job_polls")
    faults_.job_polls = num();
  else if (key == "job_poll_failures")
    faults_.job_poll_failures = num();
  else if (key == "job_poll_status")
    faults_.job_poll_status = num();
  else if (key == "job_lost_rows")
    faults_.job_lost_rows = num();
  else if (key == "job_hide_load_stats")
    faults_.job_hide_load_stats = flag();
  else if (key == "list_page_size")
    faults_.list_page_size = num();
  else if (key == "dataset_get_status")
    faults_.dataset_get_status = num();
  else if (key == "dataset_insert_status")
    faults_.dataset_insert_status = num();
  else
    return false;
  return true;
}

// Called with mu_ held. Everything passes while auth is off. Otherwise the request needs
// Authorization: Bearer with a token in issued_tokens_, and reject_tokens refuses even issued
// tokens. The seven bytes skipped are the Bearer prefix and its space.
bool GcpStandin::Authorized(const HttpRequest& r) const {
  if (!require_auth_) return true;
  auto auth = r.Header("Authorization");
  if (!auth || !StartsWith(*auth, "Bearer ")) return false;
  if (faults_.reject_tokens) return false;
  return issued_tokens_.count(auth->substr(7)) > 0;
}

// Tokens are standin-token- plus the shared counter, so each token differs from every other token
// issued.
std::string GcpStandin::IssueToken() {
  std::string token = "standin-token-" + std::to_string(next_id_++);
  issued_tokens_.insert(token);
  return token;
}

// Runs on a request's head, before the body is read. Only a PUT to an upload path with a non-zero
// Content-Length counts as a chunk. A chunk whose number falls in [drop_chunk_on, drop_chunk_on +
// drop_chunk_count) has its connection cut. With drop_chunk_on 3 and drop_chunk_count 2, chunks 3
// and 4 are cut, and a count of 0 cuts none.
HeadAction GcpStandin::OnHead(const HttpRequest& r) {
  // Reset first, so a request that returns early never inherits the chunk number of an earlier
  // request on this thread.
  current_chunk_number = 0;
  bool upload =
      StartsWith(r.path, "/upload/storage/v1/") || StartsWith(r.path, "/resumable/upload/storage/v1/");
  auto length = r.Header("Content-Length");
  size_t n = length ? std::strtoull(length->c_str(), nullptr, 10) : 0;
  if (!upload || r.method != "PUT" || n == 0) return {};
  std::lock_guard lock(mu_);
  current_chunk_number = ++chunk_puts_;
  if (faults_.drop_chunk_on == 0 || current_chunk_number < faults_.drop_chunk_on ||
      current_chunk_number >= faults_.drop_chunk_on + faults_.drop_chunk_count)
    return {};
  // Drop the connection halfway; the service keeps the whole 256 KiB units
  // it received, as Cloud Storage may.
  HeadAction action;
  // The server is asked to stop after half the declared body, for example 300000 of 600000 bytes.
  action.drop_after_body_bytes = n / 2;
  std::string upload_id = r.Query("upload_id").value_or("");
  std::string range = r.Header("Content-Range").value_or("");
  // The callback captures copies of the upload ID and Content-Range, not references into r, and
  // takes mu_ itself when it runs.
  action.on_drop = [this, upload_id, range](std::string_view partial) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(upload_id);
    if (it == sessions_.end()) return;
    uint64_t first = 0;
    std::string& data = it->second->data;
    // Only a session whose stored bytes already reach the chunk's first offset is extended. A
    // missing or unreadable range, or a gap before the chunk, leaves the session untouched.
    if (std::sscanf(range.c_str(), "bytes %lu-", &first) != 1 || first > data.size()) return;
    // The received end is rounded down to whole units, and only bytes past what is stored are
    // appended. With first 0, nothing stored and 300000 bytes received, 262144 are kept. With
    // first 262144, 262144 stored and 300000 received, 562144 rounds down to 524288, so 262144
    // more are appended.
    uint64_t end = (first + partial.size()) / kChunkUnit * kChunkUnit;
    if (end > data.size()) data.append(partial.substr(data.size() - first, end - data.size()));
  };
  return action;
}

// Entry point for every full request. A gzip body is inflated into a copy of the request, and
// every later step sees only that copy. An invalid gzip body gets 400 before any routing.
HttpResponse GcpStandin::Handle(const HttpRequest& raw) {
  HttpRequest decoded;
  const HttpRequest* r = &raw;
  if (auto enc = raw.Header("Content-Encoding"); enc && *enc == "gzip") {
    decoded = raw;
    auto body = Inflate(raw.body);
    if (!body) return ErrorReply(400, "Invalid gzip request body", "invalid", "INVALID_ARGUMENT");
    decoded.body = std::move(*body);
    r = &decoded;
  }
  const std::string& p = r->path;
  // The token routes and the fault route come before the auth check, so clients can get tokens and
  // tests can set faults while auth is required.
  if (p == "/token" && r->method == "POST") return Token(*r);
  if (p == "/computeMetadata/v1/instance/service-accounts/default/token") {
    // The metadata route answers only requests carrying Metadata-Flavor: Google, and replies with
    // a plain-text 403 otherwise. Any method reaches Token, which reads a form only from a POST.
    if (r->Header("Metadata-Flavor").value_or("") != "Google")
      return {403, {}, "missing Metadata-Flavor", false};
    return Token(*r);
  }
  // Each query parameter is one fault. The first unknown name stops with 400, and the faults set
  // before it stay set.
  if (p == "/_standin/fault" && r->method == "POST") {
    for (const auto& [k, v] : r->query)
      if (!SetFault(k, v)) return {400, {}, "unknown fault " + k, false};
    return {200, {}, "ok", false};
  }
  {
    // The lock covers only the check, because Storage, BigQuery, UploadPut and Token each take mu_
    // themselves.
    std::lock_guard lock(mu_);
    if (!Authorized(*r))
      return ErrorReply(401, "Request had invalid authentication credentials.", "authError",
                        "UNAUTHENTICATED");
  }
  // Routing is by path prefix only; anything unmatched gets a 404 in the error shape.
  if (StartsWith(p, "/storage/v1/") || StartsWith(p, "/upload/storage/v1/") ||
      StartsWith(p, "/download/storage/v1/") || StartsWith(p, "/resumable/upload/storage/v1/"))
    return Storage(*r);
  if (StartsWith(p, "/bigquery/v2/")) return BigQuery(*r);
  return ErrorReply(404, "Not Found: " + p, "notFound", "NOT_FOUND");
}

// Issues an access token, or an ID token when the JWT carries target_audience. Faults act first:
// refuse_tokens fails every request with invalid_grant, and each pending token_unavailable count
// gets one 503. A POST must carry a JWT-bearer assertion, or a refresh_token grant with
// refresh_token and client_id; other grant types are unsupported. A request that is not a POST
// gets an access token without any form checks.
HttpResponse GcpStandin::Token(const HttpRequest& r) {
  std::lock_guard lock(mu_);
  ++token_requests_;
  auto invalid = [](std::string_view why) {
    return JSONReply(400, "{\"error\":\"invalid_grant\",\"error_description\":" + JSONStr(why) + "}");
  };
  if (faults_.refuse_tokens) return invalid("Invalid grant: account not found");
  if (faults_.token_unavailable > 0) {
    --faults_.token_unavailable;
    return JSONReply(503, R"({"error":"temporarily_unavailable","error_description":"Service unavailable"})");
  }
  bool id_token = false;
  if (r.method == "POST") {
    auto form = ParseForm(r.body);
    std::string grant = FormValue(form, "grant_type");
    if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      std::string jwt = FormValue(form, "assertion");
      // The header ends at the first dot and the signature starts after the last one, so an
      // assertion with no dot or with one dot is refused here.
      size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
      if (d1 == std::string::npos || d2 == d1)
        return invalid("Invalid JWT: Token must be a short-lived token");
      // Each part is base64-decoded with the lenient setting, and the header and claims must then
      // parse as JSON.
      auto header = DecodeBase64(std::string_view(jwt).substr(0, d1), Base64Decoding::kLenient);
      auto claims = DecodeBase64(std::string_view(jwt).substr(d1 + 1, d2 - d1 - 1), Base64Decoding::kLenient);
      auto sig = DecodeBase64(std::string_view(jwt).substr(d2 + 1), Base64Decoding::kLenient);
      simdjson::dom::parser hp, cp;
      simdjson::dom::element h, c;
      if (!header || !claims || !sig || hp.parse(*header).get(h) || cp.parse(*claims).get(c))
        return invalid("Invalid JWT: malformed");
      if (Str(h, "alg") != "RS256") return invalid("Invalid JWT: unsupported algorithm");
      // Without a public key the signature is only decoded, never checked.
      if (public_key_) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // RS256 covers the header and claims exactly as sent, up to but not including the last
        // dot.
        std::string_view signed_part = std::string_view(jwt).substr(0, d2);
        bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr,
                                       static_cast<EVP_PKEY*>(public_key_)) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                   reinterpret_cast<const unsigned char*>(signed_part.data()),
                                   signed_part.size()) == 1;
        EVP_MD_CTX_free(md);
        // Clears OpenSSL's error queue whatever the verification returned.
        ERR_clear_error();
        if (!ok) return invalid("Invalid JWT Signature.");
      }
      int64_t iat = 0, exp = 0;
      // iss and aud must be set, and exp must be after iat by at most an hour. iat 1000 with exp
      // 4600 passes; exp 4601 or exp 1000 fails.
      if (Str(c, "iss").empty() || Str(c, "aud").empty() || c["iat"].get(iat) || c["exp"].get(exp) ||
          exp <= iat || exp - iat > 3600)
        return invalid(
            "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe.");
      id_token = !Str(c, "target_audience").empty();
      if (id_token) {
        // An ID token is itself a JWT; clients decode (not verify) it.
        int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        // The ID token's payload carries the requested audience as aud and the assertion's iss as
        // email, and is valid for an hour from now. Its signature part is fixed text.
        std::string payload =
            "{\"iss\":\"https://accounts.google.com\",\"aud\":" + JSONStr(Str(c, "target_audience")) +
            ",\"sub\":\"1\",\"email\":" + JSONStr(Str(c, "iss")) + ",\"iat\":" + std::to_string(now) +
            ",\"exp\":" + std::to_string(now + 3600) + "}";
        std::string jwt_out = EncodeBase64(R"({"alg":"RS256","typ":"JWT"})", Base64Alphabet::kUrl) + "." +
                              EncodeBase64(payload, Base64Alphabet::kUrl) + "." +
                              EncodeBase64("standin-signature", Base64Alphabet::kUrl);
        // The ID token is added to issued_tokens_, so it passes Authorized when sent as a bearer
        // token.
        issued_tokens_.insert(jwt_out);
        return JSONReply(200, "{\"id_token\":" + JSONStr(jwt_out) + "}");
      }
      // An access-token assertion must name a scope.
      if (!id_token && Str(c, "scope").empty()) return invalid("Invalid JWT: no scope");
    } else if (grant == "refresh_token") {
      if (FormValue(form, "refresh_token").empty() || FormValue(form, "client_id").empty())
        return invalid("Bad Request");
    } else {
      return JSONReply(400, R"({"error":"unsupported_grant_type","error_description":"Invalid grant_type"})");
    }
  }
  // expires_in comes from the token_expires_in fault, so a test can make clients see short-lived
  // tokens.
  std::string token = IssueToken();
  return JSONReply(200, "{\"access_token\":" + JSONStr(token) + ",\"expires_in\":" +
                            std::to_string(faults_.token_expires_in) + ",\"token_type\":\"Bearer\"}");
}

// Builds object metadata in the storage#object shape. id, selfLink and mediaLink are built from
// the bucket, the escaped name and the generation. Size, md5Hash and crc32c are computed from the
// data on each call, and both times are the current time, so they differ between calls.
std::string GcpStandin::ObjectJSON(const std::string& bucket, const std::string& name,
                                   const StoredObject& o) const {
  std::string gen = std::to_string(o.generation);
  std::string now = NowRFC3339();
  return "{\"kind\":\"storage#object\",\"id\":" + JSONStr(bucket + "/" + name + "/" + gen) +
         ",\"selfLink\":" + JSONStr(BaseURL() + "/storage/v1/b/" + bucket + "/o/" + Escape(name)) +
         ",\"mediaLink\":" +
         JSONStr(BaseURL() + "/download/storage/v1/b/" + bucket + "/o/" + Escape(name) +
                 "?generation=" + gen + "&alt=media") +
         ",\"name\":" + JSONStr(name) + ",\"bucket\":" + JSONStr(bucket) + ",\"generation\":" + JSONStr(gen) +
         ",\"metageneration\":\"1\",\"contentType\":" + JSONStr(o.content_type) +
         ",\"storageClass\":\"STANDARD\",\"size\":" + JSONStr(std::to_string(o.data.size())) +
         ",\"md5Hash\":" + JSONStr(Md5Base64(o.data)) + ",\"crc32c\":" + JSONStr(Crc32cBase64(o.data)) +
         ",\"etag\":\"CAE=\",\"timeCreated\":" + JSONStr(now) + ",\"updated\":" + JSONStr(now) + "}";
}

// Serves the Cloud Storage JSON API paths: bucket list and get, object list, get, download and
// delete, and the upload endpoints. The path is first cut down to the part after the service
// prefix. So /storage/v1/b/bk/o/x and /download/storage/v1/b/bk/o/x both become b/bk/o/x, and
// /upload/storage/v1/b/bk/o becomes b/bk/o with upload set.
HttpResponse GcpStandin::Storage(const HttpRequest& r) {
  std::string_view p = r.path;
  bool upload = false;
  for (std::string_view prefix : {"/upload/storage/v1/", "/resumable/upload/storage/v1/"}) {
    if (StartsWith(p, prefix)) {
      upload = true;
      p.remove_prefix(prefix.size());
    }
  }
  if (!upload) {
    if (StartsWith(p, "/download")) p.remove_prefix(std::string_view("/download").size());
    p.remove_prefix(std::string_view("/storage/v1/").size());
  }
  if (!StartsWith(p, "b")) return ErrorReply(404, "Not Found", "notFound", "NOT_FOUND");
  // Any upload path carrying upload_id goes to UploadPut. UploadPut takes mu_ itself, so it must
  // be reached before the lock below is taken.
  if (upload && r.Query("upload_id")) return UploadPut(r);
  // The bucket list returns every bucket, whatever the project, in one page.
  if (p == "b" && r.method == "GET") {
    std::lock_guard lock(mu_);
    std::string items;
    for (const auto& [b, location] : buckets_)
      items += (items.empty() ? "" : ",") + std::string("{\"kind\":\"storage#bucket\",\"name\":") +
               JSONStr(b) + ",\"id\":" + JSONStr(b) + "}";
    return JSONReply(200, "{\"kind\":\"storage#buckets\",\"items\":[" + items + "]}");
  }
  if (!StartsWith(p, "b/")) return ErrorReply(404, "Not Found", "notFound", "NOT_FOUND");
  p.remove_prefix(2);
  // bucket is the text up to the next slash, and rest is what follows, slash included: bk/o/x
  // gives bk and /o/x.
  size_t slash = p.find('/');
  std::string bucket(p.substr(0, slash));
  std::string_view rest = slash == std::string_view::npos ? "" : p.substr(slash);

  std::lock_guard lock(mu_);
  if (!buckets_.count(bucket))
    return ErrorReply(404, "The specified bucket does not exist.", "notFound", "NOT_FOUND");
  if (upload) {
    // Upload starts must be POSTs to .../b/bucket/o. While the upload_start_status fault is set,
    // every start is refused with that status.
    if (rest != "/o" || r.method != "POST") return ErrorReply(404, "Not Found", "notFound", "NOT_FOUND");
    if (faults_.upload_start_status != 0)
      return ErrorReply(
          faults_.upload_start_status,
          "caller does not have storage.objects.create access to the Google Cloud Storage object.",
          "forbidden", "PERMISSION_DENIED");
    return UploadStart(r, bucket);
  }
  // A bare bucket path is buckets.get. Its locationType comes from the stored, upper-cased
  // location: US, EU and ASIA are multi-region, NAM4, EUR4 and ASIA1 are dual-region, and anything
  // else is a region.
  if (rest.empty()) {
    const std::string& location = buckets_[bucket];
    const char* type = location == "US" || location == "EU" || location == "ASIA"        ? "multi-region"
                       : location == "NAM4" || location == "EUR4" || location == "ASIA1" ? "dual-region"
                                                                                         : "region";
    return JSONReply(200, "{\"kind\":\"storage#bucket\",\"id\":" + JSONStr(bucket) +
                              ",\"name\":" + JSONStr(bucket) + ",\"location\":" + JSONStr(location) +
                              ",\"locationType\":" + JSONStr(type) +
                              ",\"storageClass\":\"STANDARD\",\"metageneration\":\"1\"," +
                              "\"timeCreated\":" + JSONStr(NowRFC3339()) + "}");
  }
  if (rest == "/o" && r.method == "GET") {
    std::string prefix = r.Query("prefix").value_or("");
    std::string delimiter = r.Query("delimiter").value_or("");
    // Pages in name order; a page's token is the last name it held.
    const std::string after = r.Query("pageToken").value_or("");
    // The list_page_size fault caps the page, and maxResults can only shrink it. With a cap of
    // 1000, maxResults=5 gives 5 and maxResults=5000 gives 1000; values below 1 become 1.
    int page_size = std::max(1, faults_.list_page_size);
    if (auto max = r.Query("maxResults")) page_size = std::clamp(std::atoi(max->c_str()), 1, page_size);
    std::string items;
    std::set<std::string> prefixes;
    int listed = 0;
    std::string last;  // the page's last name: the next page's token
    bool more = false;
    for (const auto& [name, obj] : objects_[bucket]) {
      // Skipping names at or before the token only works when the bucket's names iterate in sorted
      // order.
      if (!StartsWith(name, prefix) || (!after.empty() && name <= after)) continue;
      // more is set only when another match is found after a full page. So a page that ends
      // exactly at the last match carries no nextPageToken.
      if (listed == page_size) {
        more = true;
        break;
      }
      ++listed;
      last = name;
      // A delimiter found after the prefix folds the name into a prefix entry: prefix a/ with
      // delimiter / turns a/b/c into a/b/. Folded names still count toward the page size and can
      // become the token.
      size_t cut = delimiter.empty() ? std::string::npos : name.find(delimiter, prefix.size());
      if (cut != std::string::npos) {
        prefixes.insert(name.substr(0, cut + delimiter.size()));
        continue;
      }
      items += (items.empty() ? "" : ",") + ObjectJSON(bucket, name, obj);
    }
    std::string prefix_list;
    for (const auto& p : prefixes) prefix_list += (prefix_list.empty() ? "" : ",") + JSONStr(p);
    const std::string token = more ? ",\"nextPageToken\":" + JSONStr(last) : "";
    return JSONReply(200, "{\"kind\":\"storage#objects\",\"prefixes\":[" + prefix_list + "],\"items\":[" +
                              items + "]" + token + "}");
  }
  if (!StartsWith(rest, "/o/")) return ErrorReply(404, "Not Found", "notFound", "NOT_FOUND");
  std::string name(rest.substr(3));
  auto& objects = objects_[bucket];
  auto it = objects.find(name);
  if (it == objects.end())
    return ErrorReply(404, "No such object: " + bucket + "/" + name, "notFound", "NOT_FOUND");
  // DELETE removes the object at once and answers 204 with no body.
  if (r.method == "DELETE") {
    objects.erase(it);
    return {204, {}, "", false};
  }
  if (r.method != "GET") return ErrorReply(405, "Method not allowed", "invalid", "INVALID_ARGUMENT");
  // Without alt=media, the reply is the object's metadata instead of its bytes.
  if (r.Query("alt").value_or("") != "media") return JSONReply(200, ObjectJSON(bucket, name, it->second));

  const std::string& data = it->second.data;
  // A download carries the generation, both hashes and the stored length in X-Goog headers. They
  // are computed over the whole object even when only a range is served.
  HttpResponse resp{200,
                    {{"Content-Type", it->second.content_type},
                     {"X-Goog-Generation", std::to_string(it->second.generation)},
                     {"X-Goog-Hash", "crc32c=" + Crc32cBase64(data) + ",md5=" + Md5Base64(data)},
                     {"X-Goog-Stored-Content-Length", std::to_string(data.size())}},
                    data,
                    false};
  // bytes=10- keeps last at the final byte. bytes=10-19 on a 15-byte object is clamped to 10-14,
  // giving 206 with five bytes and Content-Range bytes 10-14/15. A first byte at or past the end
  // gives 416, except bytes=0- on an empty object, which gets the empty 200. A header sscanf
  // cannot read is ignored.
  if (auto range = r.Header("Range")) {
    uint64_t first = 0, last = data.empty() ? 0 : data.size() - 1;
    int got = std::sscanf(range->c_str(), "bytes=%lu-%lu", &first, &last);
    if (got >= 1 && first < data.size()) {
      if (last >= data.size()) last = data.size() - 1;
      resp.status = 206;
      resp.body = data.substr(first, last - first + 1);
      resp.headers.emplace_back(
          "Content-Range",
          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(data.size()));
    } else if (got >= 1 && !(first == 0 && data.empty())) {
      return ErrorReply(416, "Requested range not satisfiable", "requestedRangeNotSatisfiable",
                        "OUT_OF_RANGE");
    }
  }
  return resp;
}

// Called with mu_ held. As Cloud Storage: generation 0 asks that no
// object of the name exists, any other the live object's generation.
bool GcpStandin::GenerationMatches(const std::string& bucket, const std::string& name,
                                   std::optional<int64_t> want) const {
  if (!want) return true;
  const auto b = objects_.find(bucket);
  const StoredObject* live = nullptr;
  if (b != objects_.end())
    if (auto o = b->second.find(name); o != b->second.end()) live = &o->second;
  // For example, want 0 passes only while no object of the name exists, and want 7 only while the
  // live object's generation is 7.
  return *want == 0 ? live == nullptr : live != nullptr && live->generation == *want;
}

// The 412 reply used when GenerationMatches fails, at upload start or at finalize.
HttpResponse GcpStandin::PreconditionFailed() {
  return ErrorReply(412, "At least one of the pre-conditions you specified did not hold.", "conditionNotMet",
                    "FAILED_PRECONDITION");
}

// Called with mu_ held.
HttpResponse GcpStandin::UploadStart(const HttpRequest& r, const std::string& bucket) {
  // Multipart and media uploads store the object at once and return its metadata. A resumable
  // start returns a Location carrying a new upload_id for UploadPut. The name comes from the name
  // query parameter, else from the metadata JSON. The content type comes from
  // X-Upload-Content-Type, then the media part's or request's Content-Type. A contentType in the
  // metadata overrides all of these, and application/octet-stream is the fallback.
  std::string type = r.Query("uploadType").value_or("");
  std::string name = r.Query("name").value_or("");
  std::string content_type = r.Header("X-Upload-Content-Type").value_or("");
  std::string media;
  bool has_media = false;

  // For a resumable start, the whole body is the metadata JSON.
  std::string metadata_json = r.body;
  if (type == "multipart") {
    // multipart/related; boundary=X (quoted with " or ' by some clients)
    std::string ct = r.Header("Content-Type").value_or("");
    size_t b = ct.find("boundary=");
    if (b == std::string::npos)
      return ErrorReply(400, "Missing multipart boundary", "invalid", "INVALID_ARGUMENT");
    // The boundary runs to the next semicolon. A leading quote is removed together with the last
    // character, so boundary="xyz" gives xyz.
    std::string boundary = ct.substr(b + 9);
    if (size_t semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    if (boundary.size() >= 2 && (boundary.front() == '"' || boundary.front() == '\''))
      boundary = boundary.substr(1, boundary.size() - 2);
    std::string delim = "--" + boundary;
    // Parts are separated by CRLF or, from some clients, bare LF.
    std::vector<std::string> parts;
    // Each part starts after a delimiter line and ends before the newline in front of the next
    // delimiter, dropping a CR there too. A delimiter followed by -- closes the body.
    size_t pos = r.body.find(delim);
    while (pos != std::string::npos) {
      pos += delim.size();
      if (r.body.compare(pos, 2, "--") == 0) break;
      if (r.body.compare(pos, 2, "\r\n") == 0)
        pos += 2;
      else if (r.body.compare(pos, 1, "\n") == 0)
        pos += 1;
      size_t next = r.body.find("\n" + delim, pos);
      if (next == std::string::npos) break;
      size_t end = next > pos && r.body[next - 1] == '\r' ? next - 1 : next;
      parts.push_back(r.body.substr(pos, end - pos));
      pos = next + 1;
    }
    // Exactly two parts are accepted: the metadata first, then the media.
    if (parts.size() != 2) return ErrorReply(400, "Malformed multipart body", "invalid", "INVALID_ARGUMENT");
    // Splits a part at its first blank line into head and body. It writes the value of a
    // content-type header, matched case-insensitively, with leading spaces removed. 13 is the
    // length of content-type:, and the lower-cased copy has the same offsets as head, so a
    // position found in one indexes the other.
    auto body_of = [](const std::string& part, std::string* part_type) {
      size_t end = part.find("\r\n\r\n");
      size_t skip = 4;
      if (end == std::string::npos) {
        end = part.find("\n\n");
        skip = 2;
      }
      std::string head = part.substr(0, end);
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t t = lower.find("content-type:"); t != std::string::npos && part_type) {
        size_t e = head.find_first_of("\r\n", t);
        *part_type = head.substr(t + 13, e == std::string::npos ? std::string::npos : e - t - 13);
        while (!part_type->empty() && part_type->front() == ' ') part_type->erase(0, 1);
      }
      return end == std::string::npos ? std::string() : part.substr(end + skip);
    };
    metadata_json = body_of(parts[0], nullptr);
    std::string media_type;
    media = body_of(parts[1], &media_type);
    if (content_type.empty()) content_type = media_type;
    has_media = true;
  } else if (type == "media") {
    media = r.body;
    has_media = true;
    // A media upload has no metadata, so its name must come from the name query parameter.
    metadata_json.clear();
    if (content_type.empty()) content_type = r.Header("Content-Type").value_or("");
  } else if (type != "resumable") {
    return ErrorReply(400, "Unsupported uploadType", "invalid", "INVALID_ARGUMENT");
  }
  // Metadata that is not valid JSON is ignored rather than refused.
  if (!metadata_json.empty()) {
    simdjson::dom::parser parser;
    simdjson::dom::element meta;
    if (!parser.parse(metadata_json).get(meta)) {
      if (name.empty()) name = std::string(Str(meta, "name"));
      if (auto t = Str(meta, "contentType"); !t.empty()) content_type = std::string(t);
    }
  }
  if (name.empty()) return ErrorReply(400, "Required", "required", "INVALID_ARGUMENT");
  if (content_type.empty()) content_type = "application/octet-stream";

  std::optional<int64_t> if_generation_match;
  // ifGenerationMatch must be all digits. It is checked now and, for resumable uploads, kept in
  // the session for a second check at finalize.
  if (auto g = r.Query("ifGenerationMatch")) {
    if (g->empty() || g->find_first_not_of("0123456789") != std::string::npos)
      return ErrorReply(400, "Invalid argument for ifGenerationMatch", "invalid", "INVALID_ARGUMENT");
    if_generation_match = std::stoll(*g);
  }
  if (!GenerationMatches(bucket, name, if_generation_match)) return PreconditionFailed();
  if (has_media) {
    // A direct upload replaces any object of that name and gives it a fresh generation.
    StoredObject& o = objects_[bucket][name];
    o = StoredObject{std::move(media), content_type, next_id_++};
    return JSONReply(200, ObjectJSON(bucket, name, o));
  }
  std::string id = "upload-" + std::to_string(next_id_++);
  sessions_[id] = std::make_unique<Session>(Session{bucket, name, content_type, "", if_generation_match, false});
  // The Location keeps a /resumable prefix when the start used one, so later PUTs come back
  // through the same path form.
  std::string location = BaseURL() + std::string(StartsWith(r.path, "/resumable") ? "/resumable" : "") +
                         "/upload/storage/v1/b/" + bucket + "/o?uploadType=resumable&upload_id=" + id;
  return {200, {{"Location", location}, {"X-GUploader-UploadID", id}}, "", false};
}

HttpResponse GcpStandin::UploadPut(const HttpRequest& r) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(r.Query("upload_id").value_or(""));
  if (it == sessions_.end()) return ErrorReply(404, "No such upload session", "notFound", "NOT_FOUND");
  Session& s = *it->second;
  if (r.method == "DELETE") {
    sessions_.erase(it);
    // Cancelling drops the session and answers 499 with no body; later requests with that upload
    // ID get 404.
    return {499, {}, "", false};
  }
  auto finalize = [&]() -> HttpResponse {
    // Another writer may have made the object since the session started.
    if (!GenerationMatches(s.bucket, s.name, s.if_generation_match)) {
      // A failed precondition also ends the session, so the same upload ID cannot be retried.
      sessions_.erase(it);
      return PreconditionFailed();
    }
    s.finalized = true;
    StoredObject& o = objects_[s.bucket][s.name];
    o = StoredObject{s.data, s.content_type, next_id_++};
    return JSONReply(200, ObjectJSON(s.bucket, s.name, o));
  };
  auto incomplete = [&]() -> HttpResponse {
    HttpResponse resp{308, {}, "", false};
    // While nothing is stored, the 308 carries no Range header. With 262144 bytes stored, it
    // carries bytes=0-262143.
    if (s.size() > 0) resp.headers.emplace_back("Range", "bytes=0-" + std::to_string(s.size() - 1));
    return resp;
  };
  // Every PUT after finalizing returns the object now stored under the name, which a later writer
  // may have replaced.
  if (s.finalized) {
    StoredObject& o = objects_[s.bucket][s.name];
    return JSONReply(200, ObjectJSON(s.bucket, s.name, o));
  }

  // The chunk_status fault fails the one chunk OnHead numbered chunk_status_on, using status
  // chunk_status. 429 reads as rate limited, and any other status as a backend error.
  if (current_chunk_number != 0 && current_chunk_number == faults_.chunk_status_on) {
    int status = faults_.chunk_status;
    return ErrorReply(status, status == 429 ? "Too many requests" : "Backend Error",
                      status == 429 ? "rateLimitExceeded" : "backendError", "UNAVAILABLE");
  }

  std::string range = r.Header("Content-Range").value_or("");
  if (range.empty()) {
    // One PUT with the whole object.
    s.data = r.body;
    return finalize();
  }
  if (!StartsWith(range, "bytes "))
    return ErrorReply(400, "Invalid Content-Range", "invalid", "INVALID_ARGUMENT");
  std::string_view spec = std::string_view(range).substr(6);
  size_t slash = spec.find('/');
  if (slash == std::string_view::npos)
    return ErrorReply(400, "Invalid Content-Range", "invalid", "INVALID_ARGUMENT");
  std::string_view span = spec.substr(0, slash), total_text = spec.substr(slash + 1);
  std::optional<uint64_t> total;
  if (total_text != "*") total = std::strtoull(std::string(total_text).c_str(), nullptr, 10);

  if (span == "*") {
    if (!r.body.empty()) return ErrorReply(400, "Body with a status query", "invalid", "INVALID_ARGUMENT");
    if (total && *total == s.size()) return finalize();
    if (total && *total < s.size())
      return ErrorReply(400, "Total below stored size", "invalid", "INVALID_ARGUMENT");
    return incomplete();
  }
  uint64_t first = 0, last = 0;
  // The span must match the body length exactly: bytes 0-262143 needs a body of 262144 bytes.
  if (std::sscanf(std::string(span).c_str(), "%lu-%lu", &first, &last) != 2 || last < first ||
      r.body.size() != last - first + 1)
    return ErrorReply(400, "Content-Range does not match the body", "invalid", "INVALID_ARGUMENT");
  // A chunk may start at or before the stored end, never after it.
  if (first > s.size())
    return ErrorReply(400, "Invalid request: bytes are missing before " + std::to_string(first), "invalid",
                      "INVALID_ARGUMENT");
  // Only the piece that reaches the declared total may have a length that is not a multiple of 256
  // KiB. 524288 bytes is accepted anywhere, but 300000 only as the last piece.
  bool final_piece = total && last + 1 == *total;
  if (!final_piece && r.body.size() % kChunkUnit != 0)
    return ErrorReply(
        400,
        "Invalid request. The number of bytes uploaded is required to be equal or greater than 262144, "
        "except for the final request (it's recommended to be the exact multiple of 262144). The "
        "received request contained " +
            std::to_string(r.body.size()) +
            " bytes, which does not meet "
            "this requirement.",
        "invalid", "INVALID_ARGUMENT");
  if (total && last + 1 > *total) return ErrorReply(400, "Range beyond total", "invalid", "INVALID_ARGUMENT");
  // Bytes already stored (a resend after a lost reply) are skipped.
  size_t skip = s.size() - first;
  // With 262144 bytes stored, a resend of bytes 0-524287 skips its first 262144 bytes. A resend
  // lying wholly inside the stored bytes adds nothing.
  std::string_view fresh = std::string_view(r.body).substr(std::min(skip, r.body.size()));
  // The short_chunk_on fault keeps only the first 256 KiB of that chunk's new bytes and reports
  // the shorter offset, so the client must resend the rest.
  if (current_chunk_number != 0 && current_chunk_number == faults_.short_chunk_on &&
      fresh.size() > kChunkUnit) {
    s.data.append(fresh.substr(0, kChunkUnit));
    return incomplete();
  }
  if (discard_data_) {
    // Benchmarks upload more than is worth keeping: count, never copy.
    s.dropped += s.data.size() + fresh.size();
    s.data.clear();
  } else {
    s.data.append(fresh);
  }
  if (total && s.size() == *total) return finalize();
  return incomplete();
}

// Renders a job resource. The job reads DONE once polls_left is zero or below, and only then
// carries errorResult and errors. A successful MERGE gets dmlStats and any other successful query
// gets SELECT statistics. A successful load gets load statistics unless job_hide_load_stats is
// set, with outputBytes computed as rows times 16. A failed job gets only its times, and all three
// times are the current time.
std::string GcpStandin::JobJSON(const Job& job) const {
  bool done = job.polls_left <= 0;
  std::string status = "{\"state\":\"" + std::string(done ? "DONE" : "RUNNING") + "\"";
  if (done && !job.error_result.empty()) {
    status += ",\"errorResult\":" + job.error_result;
    if (!job.errors.empty()) status += ",\"errors\":" + job.errors;
  }
  status += "}";
  std::string stats = "{\"creationTime\":" + JSONStr(NowMillis()) + ",\"startTime\":" + JSONStr(NowMillis());
  if (done) {
    stats += ",\"endTime\":" + JSONStr(NowMillis());
    if (job.answer && job.error_result.empty() && job.answer->dml)
      stats += ",\"query\":{\"totalBytesProcessed\":" + JSONStr(std::to_string(job.answer->bytes_processed)) +
               ",\"statementType\":\"MERGE\",\"dmlStats\":{\"insertedRowCount\":" +
               JSONStr(std::to_string(job.answer->dml->inserted)) + ",\"updatedRowCount\":" +
               JSONStr(std::to_string(job.answer->dml->updated)) + ",\"deletedRowCount\":" +
               JSONStr(std::to_string(job.answer->dml->deleted)) + "}}";
    else if (job.answer && job.error_result.empty())
      stats += ",\"query\":{\"totalBytesProcessed\":" + JSONStr(std::to_string(job.answer->bytes_processed)) +
               ",\"statementType\":\"SELECT\"}";
    else if (job.error_result.empty() && !faults_.job_hide_load_stats)
      stats +=
          ",\"load\":{\"inputFiles\":\"1\",\"inputFileBytes\":" + JSONStr(std::to_string(job.input_bytes)) +
          ",\"outputRows\":" + JSONStr(std::to_string(job.rows)) +
          ",\"outputBytes\":" + JSONStr(std::to_string(job.rows * 16)) + ",\"badRecords\":\"0\"}";
  }
  stats += "}";
  // The id has the form project:location.jobId; etag and user_email are fixed text.
  return "{\"kind\":\"bigquery#job\",\"etag\":\"standin\",\"id\":" +
         JSONStr(job.project + ":" + job.location + "." + job.id) +
         ",\"selfLink\":" + JSONStr(BaseURL() + "/bigquery/v2/projects/" + job.project + "/jobs/" + job.id) +
         ",\"user_email\":\"standin@example.com\",\"jobReference\":{\"projectId\":" + JSONStr(job.project) +
         ",\"jobId\":" + JSONStr(job.id) + ",\"location\":" + JSONStr(job.location) +
         "},\"configuration\":" + job.configuration + ",\"status\":" + status + ",\"statistics\":" + stats +
         "}";
}

// Called with mu_ held.
HttpResponse GcpStandin::InsertJob(const HttpRequest& r, const std::string& project) {
  // Called with mu_ held. Handles jobs.insert for query and load jobs, storing the job under
  // project:jobId whether it succeeds or fails. fail only records an error, so a failed job still
  // gets 200 and reads DONE with errorResult once its polls run out. Only a body without a
  // configuration, or a reused job ID, gets an HTTP error. The body is recorded before parsing, so
  // JobInsertBodies shows refused requests too.
  job_bodies_.push_back(r.body);
  simdjson::dom::parser parser;
  simdjson::dom::element doc, config, load;
  if (parser.parse(r.body).get(doc) || doc["configuration"].get(config))
    return ErrorReply(400, "Invalid job: no configuration", "invalid", "INVALID_ARGUMENT");
  auto job = std::make_unique<Job>();
  job->project = project;
  simdjson::dom::element ref;
  job->id = !doc["jobReference"].get(ref) ? std::string(Str(ref, "jobId")) : "";
  // Without a jobReference.jobId, the job gets a generated ID from the shared counter.
  if (job->id.empty()) job->id = "standin_job_" + std::to_string(next_id_++);
  job->configuration = simdjson::minify(config);
  job->polls_left = faults_.job_polls;

  std::string key = project + ":" + job->id;
  // A reused job ID gets 409 naming the first job's location. When job_insert_lost_replies answers
  // an insert with 503, the job is still stored, so a client retrying with the same ID lands here.
  if (jobs_.count(key))
    return ErrorReply(409, "Already Exists: Job " + project + ":" + jobs_[key]->location + "." + job->id,
                      "duplicate", "ALREADY_EXISTS");

  // Records the error. Without explicit errors, the errors array holds errorResult alone.
  auto fail = [&](std::string_view reason, std::string_view message, const std::string& errors = "") {
    job->error_result = "{\"reason\":" + JSONStr(reason) + ",\"message\":" + JSONStr(message) + "}";
    job->errors = errors.empty() ? "[" + job->error_result + "]" : errors;
  };

  // Query jobs, and loads into unknown datasets, stay in US. A load into a known dataset takes
  // that dataset's location.
  job->location = "US";
  simdjson::dom::element query;
  if (!config["query"].get(query)) {
    std::string_view sql;
    bool legacy = true;
    if (query["query"].get(sql)) {
      fail("invalid", "Query text is missing");
    } else if (query["useLegacySql"].get(legacy) || legacy) {
      fail("invalid", "This stand-in runs standard SQL only (useLegacySql: false)");
    } else {
      // The query runs at insert time, so a MERGE has changed the tables before the first poll.
      // The merge_error fault is handed to the engine.
      job->answer = RunQueryOver(project, sql, faults_.merge_error);
      if (!job->answer->error.empty()) fail("invalidQuery", job->answer->error);
    }
  } else if (config["load"].get(load)) {
    fail("invalid", "Only load and query jobs are supported by this stand-in");
  } else {
    simdjson::dom::element dest;
    std::string dproject, dataset, table;
    if (!load["destinationTable"].get(dest)) {
      dproject = Str(dest, "projectId");
      dataset = Str(dest, "datasetId");
      table = Str(dest, "tableId");
    }
    auto ds = datasets_.find(dproject + ":" + dataset);
    if (ds != datasets_.end()) job->location = ds->second->location;
    std::vector<std::string> uris;
    simdjson::dom::array uri_array;
    if (!load["sourceUris"].get(uri_array)) {
      for (auto item : uri_array) {
        std::string_view u;
        if (!item.get(u)) uris.emplace_back(u);
      }
    }
    // No writeDisposition means the load appends.
    std::string_view disposition = Str(load, "writeDisposition");
    if (disposition.empty()) disposition = "WRITE_APPEND";  // the service's default for loads
    // The layout members this load names. When it names none, any() is false and the layout check
    // passes for any existing table.
    const Layout asked = ReadLayout(load);
    const std::string tkey = dproject + ":" + dataset + "." + table;
    const auto existing = tables_.find(tkey);
    // WRITE_TRUNCATE_DATA replaces the rows of an existing table and keeps
    // its schema, descriptions and layout.
    const bool keep_schema = disposition == "WRITE_TRUNCATE_DATA" && existing != tables_.end();
    std::vector<std::string> detected;  // member names of the rows, when no schema is given
    std::string bad_uri;
    for (const std::string& u : uris)
      if (bad_uri.empty() && !StartsWith(u, "gs://")) bad_uri = u;

    // These checks run in order, and the first that fails sets the job's error. None of them
    // touches tables_.
    if (ds == datasets_.end()) {
      fail("notFound", "Not found: Dataset " + dproject + ":" + dataset);
    } else if (table.empty() || table.find_first_of(".$/") != std::string::npos) {
      fail("invalid", "Invalid table ID \"" + table + "\".");
    } else if (Str(load, "sourceFormat") != "NEWLINE_DELIMITED_JSON") {
      fail("invalid", "This stand-in loads NEWLINE_DELIMITED_JSON only");
    } else if (uris.empty() || !bad_uri.empty()) {
      fail("invalid", "Source URI must be a Google Cloud Storage location: " + bad_uri);
    } else if (uris.size() > kMaxSourceUris) {
      fail("invalid", "Too many source URIs: " + std::to_string(uris.size()));
    } else if (!faults_.job_error.empty()) {
      fail("invalid", faults_.job_error);
    } else if (existing != tables_.end() && asked.any() && !(asked == existing->second.layout)) {
      // An existing table's layout wins; a load cannot change it.
      fail("invalid", "Incompatible table partitioning specification. Expects partitioning specification " +
                          LayoutSpec(existing->second.layout) + ", but input partitioning specification is " +
                          LayoutSpec(asked));
    } else {
      // Every file is read whole and on its own, as the service does: a row
      // cut across two files is two broken rows.
      int64_t rows = 0, input_bytes = 0;
      std::vector<std::string> loaded;
      int compressed = 0;
      bool failed = false;
      // An explicit schema is checked the way BigQuery checks it: first
      // the fields, then every row against them.
      std::vector<BQField> fields;
      simdjson::dom::array schema_fields;
      // typed is true when the request has schema.fields. For WRITE_TRUNCATE_DATA the existing
      // table decides instead: typed when it stored parsed fields.
      bool typed = !load["schema"]["fields"].get(schema_fields);
      if (keep_schema) {
        typed = !existing->second.fields.empty();
        fields = existing->second.fields;
      } else if (typed) {
        if (std::string bad = ParseSchemaFields(simdjson::minify(schema_fields), fields); !bad.empty()) {
          fail("invalid", bad);
          failed = true;
        }
      }
      for (const std::string& uri : uris) {
        if (failed) break;
        std::string_view rest = std::string_view(uri).substr(5);
        size_t slash = rest.find('/');
        std::string bucket(rest.substr(0, slash));
        std::string name(slash == std::string_view::npos ? "" : rest.substr(slash + 1));
        auto b = objects_.find(bucket);
        const StoredObject* obj = nullptr;
        if (b != objects_.end()) {
          auto o = b->second.find(name);
          if (o != b->second.end()) obj = &o->second;
        }
        std::optional<std::string> text;
        if (!obj) {
          fail("notFound", "Not found: URI " + uri);
        } else if (obj->data.size() >= 2 && obj->data[0] == '\x1f' && obj->data[1] == '\x8b') {
          ++compressed;
          text = Inflate(obj->data);
          if (!text)
            fail("invalid", "Error while reading data, error message: Input file is not a valid gzip file");
        } else {
          text = obj->data;
        }
        if (!text) {
          failed = true;
          break;
        }
        // Input bytes count the stored size, which for gzip files is the compressed size.
        input_bytes += static_cast<int64_t>(obj->data.size());
        size_t pos = 0;
        std::string errors;
        simdjson::dom::parser line_parser;
        std::vector<std::optional<std::string>> values;
        // Lines are split at newlines, with empty lines skipped and not counted; the final line
        // needs no newline. Positions in messages are byte offsets into this file's decompressed
        // text.
        while (pos < text->size()) {
          size_t nl = text->find('\n', pos);
          if (nl == std::string::npos) nl = text->size();
          std::string_view line = std::string_view(*text).substr(pos, nl - pos);
          if (!line.empty()) {
            simdjson::dom::element row;
            std::string problem;
            // Each line must parse as a JSON object. It is then read against the typed fields by
            // ReadRow, or, with no types, has its member names checked or collected by
            // NoteMembers. For text {"a":1}, then an empty line, then [1], the error names
            // position 9.
            if (line_parser.parse(line.data(), line.size()).get(row) || !row.is_object())
              problem = "Parser terminated before end of string";
            else if (typed)
              problem = ReadRow(fields, line, values);
            else
              problem = NoteMembers(row, keep_schema ? &existing->second.names : nullptr, detected);
            // The first bad row stops this file and the whole job, and errors holds one entry for
            // it.
            if (!problem.empty()) {
              errors = "[{\"reason\":\"invalid\",\"location\":" + JSONStr(uri) + ",\"message\":" +
                       JSONStr(
                           "Error while reading data, error message: JSON parsing error in row starting at "
                           "position " +
                           std::to_string(pos) + ": " + problem) +
                       "}]";
              break;
            }
            ++rows;
            loaded.emplace_back(line);
          }
          pos = nl + 1;
        }
        if (!errors.empty()) {
          // The message's row count is the good rows so far across all files, plus the bad row.
          // substr(1) drops the leading [ of errors, so its entry joins the summary entry in a
          // single array.
          fail("invalid",
               "Error while reading data, error message: JSON table encountered too many errors, giving up. "
               "Rows: " +
                   std::to_string(rows + 1) +
                   "; errors: 1. Please look into the errors[] collection for more details.",
               "[{\"reason\":\"invalid\",\"message\":\"Error while reading data, error message: JSON table "
               "encountered "
               "too many errors, giving up.\"}," +
                   errors.substr(1));
          failed = true;
          break;
        }
      }
      // Compression is checked only after all files are read: either every source is gzip or none
      // is.
      if (!failed && compressed != 0 && compressed != static_cast<int>(uris.size())) {
        fail("invalid", "Cannot mix compressed and uncompressed source files in one load job");
        failed = true;
      }
      if (!failed) {
        // The job_lost_rows fault lowers the reported count, never below 0, and the same number of
        // trailing rows is then left out of what is stored.
        rows = std::max<int64_t>(0, rows - faults_.job_lost_rows);
        job->rows = rows;
        job->input_bytes = input_bytes;
        // Column names come from the existing table for WRITE_TRUNCATE_DATA, from the schema when
        // typed, and otherwise from the detected member names.
        std::vector<std::string> names = detected;
        if (keep_schema) {
          names = existing->second.names;
        } else if (typed) {
          names.clear();
          for (const BQField& f : fields) names.push_back(f.name);
        }
        // The partitioning field is looked up case-insensitively among the typed fields. Without
        // typed fields, no type check applies.
        const BQField* partition_field = nullptr;
        const std::string& field_name = asked.range ? asked.range_field : asked.time_field;
        for (const BQField& f : fields)
          if (SameName(f.name, field_name)) partition_field = &f;
        const bool named = std::any_of(names.begin(), names.end(),
                                       [&](const std::string& n) { return SameName(n, field_name); });
        // A missing partitioning field fails only when rows were loaded, since an empty untyped
        // load has no names to find it in.
        if (!field_name.empty() && !named && rows > 0) {
          fail("invalid", "The field specified for partitioning cannot be found in the schema");
        } else if (partition_field && !asked.time_field.empty() && partition_field->type != "DATE" &&
                   partition_field->type != "TIMESTAMP") {
          fail("invalid", "The field specified for time partitioning can only be of type TIMESTAMP, DATE or "
                          "DATETIME. The type found is: " + partition_field->type + ".");
        } else if (partition_field && asked.range && partition_field->type != "INT64") {
          fail("invalid", "The field specified for range partitioning can only be of type INTEGER. The type "
                          "found is: " + partition_field->type + ".");
        } else {
          // Only here, after every check has passed, is a table created or changed. A new table
          // takes the layout asked for, and an existing one keeps its own.
          const bool created = existing == tables_.end();
          Table& t = tables_[tkey];
          if (created) t.layout = asked;
          // Appending adds to both rows and lines; every other disposition replaces both.
          const bool appended = disposition == "WRITE_APPEND" && !created;
          t.rows = appended ? t.rows + rows : rows;
          if (!appended) t.lines.clear();
          // Shrinks loaded when job_lost_rows removed rows, so lines and rows stay equal.
          loaded.resize(static_cast<size_t>(rows));  // as many as the job reports
          t.lines.insert(t.lines.end(), std::make_move_iterator(loaded.begin()),
                         std::make_move_iterator(loaded.end()));
          // A typed load stores its fields and their JSON as sent, descriptions included. An
          // untyped load into a new table, or one that does not append, gets one NULLABLE STRING
          // column per detected name. An untyped append, or a WRITE_TRUNCATE_DATA load, keeps the
          // table's schema.
          if (typed && !keep_schema) {
            t.fields = fields;
            t.field_json.clear();
            for (auto f : schema_fields) t.field_json.push_back(simdjson::minify(f));
            t.names = names;
          } else if (!keep_schema && (created || disposition != "WRITE_APPEND")) {
            t.fields.clear();
            t.field_json.clear();
            for (const std::string& n : names)
              t.field_json.push_back("{\"name\":" + JSONStr(n) + ",\"type\":\"STRING\",\"mode\":\"NULLABLE\"}");
            t.names = names;
          }
        }
      }
    }
  }
  // The job is stored before the lost-reply fault acts, so that 503 hides a job that exists.
  const Job& stored = *(jobs_[key] = std::move(job));
  if (faults_.job_insert_lost_replies > 0) {
    --faults_.job_insert_lost_replies;
    return ErrorReply(503, "Backend Error", "backendError", "UNAVAILABLE");
  }
  return JSONReply(200, JobJSON(stored));
}

// Called with mu_ held. tables.insert: an empty table with a schema and
// perhaps an expiration time.
HttpResponse GcpStandin::InsertTable(const HttpRequest& r, const std::string& dataset_key, const std::string& location) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string_view id;
  if (parser.parse(r.body).get(doc) || doc["tableReference"]["tableId"].get(id) || id.empty() ||
      id.find_first_of(".$/") != std::string_view::npos)
    return ErrorReply(400, "Invalid table resource", "invalid", "INVALID_ARGUMENT");
  const std::string key = dataset_key + "." + std::string(id);
  // A table of that ID already present gets 409 and stays unchanged.
  if (tables_.count(key)) return ErrorReply(409, "Already Exists: Table " + key, "duplicate", "ALREADY_EXISTS");
  Table table;
  simdjson::dom::array fields;
  if (!doc["schema"]["fields"].get(fields)) {
    if (std::string bad = ParseSchemaFields(simdjson::minify(fields), table.fields); !bad.empty())
      return ErrorReply(400, bad, "invalid", "INVALID_ARGUMENT");
    for (auto f : fields) table.field_json.push_back(simdjson::minify(f));
    for (const BQField& f : table.fields) table.names.push_back(f.name);
  }
  // expirationTime is kept as the text sent and echoed back; nothing here ever acts on it.
  table.expiration_time = std::string(Str(doc, "expirationTime"));
  tables_[key] = std::move(table);
  HttpRequest get;
  get.method = "GET";
  return TableResource(get, key, location);
}

// Called with mu_ held. tables.get, and tables.patch of the clustering, the
// partition filter requirement and the schema (descriptions).
HttpResponse GcpStandin::TableResource(const HttpRequest& r, const std::string& key, const std::string& location) {
  auto t = tables_.find(key);
  if (t == tables_.end()) return ErrorReply(404, "Not found: Table " + key, "notFound", "NOT_FOUND");
  Table& table = t->second;
  if (r.method == "PATCH") {
    simdjson::dom::parser parser;
    simdjson::dom::element doc, member;
    if (parser.parse(r.body).get(doc)) return ErrorReply(400, "Invalid table resource", "invalid", "INVALID_ARGUMENT");
    // ReadLayout runs on the whole patch document, but only its clustering is taken.
    if (!doc["clustering"].get(member)) table.layout.clustering = ReadLayout(doc).clustering;
    bool require = false;
    if (!doc["requirePartitionFilter"].get(require)) table.require_partition_filter = require;
    simdjson::dom::array fields;
    if (!doc["schema"]["fields"].get(fields)) {
      std::vector<BQField> read;
      if (std::string bad = ParseSchemaFields(simdjson::minify(fields), read); !bad.empty())
        return ErrorReply(400, bad, "invalid", "INVALID_ARGUMENT");
      table.fields = read;
      table.field_json.clear();
      table.names.clear();
      for (auto f : fields) table.field_json.push_back(simdjson::minify(f));
      for (const BQField& f : read) table.names.push_back(f.name);
    }
  }
  // The key has the form project:dataset.table, split at the first colon and the first dot, so
  // p:d.t gives projectId p, datasetId d and tableId t.
  const size_t colon = key.find(':'), dot = key.find('.');
  std::string schema;
  // Schema fields are echoed from the stored JSON objects rather than rebuilt from fields.
  for (const std::string& f : table.field_json) schema += (schema.empty() ? "" : ",") + f;
  return JSONReply(200, "{\"kind\":\"bigquery#table\",\"id\":" + JSONStr(key) +
                            ",\"tableReference\":{\"projectId\":" + JSONStr(key.substr(0, colon)) +
                            ",\"datasetId\":" + JSONStr(key.substr(colon + 1, dot - colon - 1)) +
                            ",\"tableId\":" + JSONStr(key.substr(dot + 1)) + "},\"schema\":{\"fields\":[" +
                            schema + "]}" + LayoutJSON(table.layout) +
                            (table.require_partition_filter ? ",\"requirePartitionFilter\":true" : "") +
                            ",\"numRows\":" + JSONStr(std::to_string(table.rows)) +
                            (table.expiration_time.empty() ? "" : ",\"expirationTime\":" + JSONStr(table.expiration_time)) +
                            ",\"type\":\"TABLE\",\"location\":" + JSONStr(location) +
                            ",\"creationTime\":" + JSONStr(NowMillis()) + "}");
}

// Splits the path after /bigquery/v2/ at slashes and routes on segment count, segment names and
// method. The routes are dataset insert, list and get; table get, patch, delete and insert; job
// insert and get; and query results. Everything after reading the project runs under mu_.
HttpResponse GcpStandin::BigQuery(const HttpRequest& r) {
  std::string_view p = std::string_view(r.path).substr(std::string_view("/bigquery/v2/").size());
  std::vector<std::string> seg;
  // projects/p/datasets/d/tables/t gives six segments; a trailing slash adds no empty segment.
  while (!p.empty()) {
    size_t s = p.find('/');
    seg.emplace_back(p.substr(0, s));
    if (s == std::string_view::npos) break;
    p.remove_prefix(s + 1);
  }
  if (seg.size() < 2 || seg[0] != "projects") return ErrorReply(404, "Not found", "notFound", "NOT_FOUND");
  const std::string& project = seg[1];
  std::lock_guard lock(mu_);

  auto dataset_json = [&](const Dataset& d) {
    return "{\"kind\":\"bigquery#dataset\",\"id\":" + JSONStr(d.project + ":" + d.id) +
           ",\"datasetReference\":{\"projectId\":" + JSONStr(d.project) + ",\"datasetId\":" + JSONStr(d.id) +
           "},\"location\":" + JSONStr(d.location) + ",\"creationTime\":" + JSONStr(NowMillis()) +
           ",\"lastModifiedTime\":" + JSONStr(NowMillis()) + "}";
  };

  if (seg.size() >= 3 && seg[2] == "datasets") {
    if (seg.size() == 3 && r.method == "POST") {
      // Counted before the fault and validation run, so refused inserts count too.
      ++dataset_inserts_;
      if (faults_.dataset_insert_status)
        return ErrorReply(faults_.dataset_insert_status,
                          "Access Denied: Project " + project + ": permission denied", "accessDenied",
                          "PERMISSION_DENIED");
      simdjson::dom::parser parser;
      simdjson::dom::element doc, ref;
      if (parser.parse(r.body).get(doc) || doc["datasetReference"].get(ref))
        return ErrorReply(400, "Invalid dataset resource", "invalid", "INVALID_ARGUMENT");
      std::string id(Str(ref, "datasetId"));
      std::string location(Str(doc, "location"));
      // A dataset without a location is created in US.
      if (location.empty()) location = "US";
      std::string key = project + ":" + id;
      if (datasets_.count(key))
        return ErrorReply(409, "Already Exists: Dataset " + key, "duplicate", "ALREADY_EXISTS");
      datasets_[key] = std::make_unique<Dataset>(Dataset{project, id, location});
      return JSONReply(200, dataset_json(*datasets_[key]));
    }
    if (seg.size() == 3 && r.method == "GET") {
      std::string items;
      for (const auto& [k, d] : datasets_)
        if (d->project == project) items += (items.empty() ? "" : ",") + dataset_json(*d);
      return JSONReply(200, "{\"kind\":\"bigquery#datasetList\",\"datasets\":[" + items + "]}");
    }
    if (seg.size() >= 4) {
      std::string key = project + ":" + seg[3];
      // The dataset_get_status fault refuses gets of any dataset, known or not, before the lookup;
      // table routes are unaffected.
      if (seg.size() == 4 && r.method == "GET" && faults_.dataset_get_status)
        return ErrorReply(faults_.dataset_get_status, "Access Denied: Dataset " + key + ": permission denied",
                          "accessDenied", "PERMISSION_DENIED");
      auto it = datasets_.find(key);
      if (it == datasets_.end()) return ErrorReply(404, "Not found: Dataset " + key, "notFound", "NOT_FOUND");
      if (seg.size() == 4 && r.method == "GET") return JSONReply(200, dataset_json(*it->second));
      // Table replies carry the dataset's location.
      if (seg.size() == 6 && seg[4] == "tables" && (r.method == "GET" || r.method == "PATCH"))
        return TableResource(r, key + "." + seg[5], it->second->location);
      if (seg.size() == 6 && seg[4] == "tables" && r.method == "DELETE") {
        if (tables_.erase(key + "." + seg[5]) == 0)
          return ErrorReply(404, "Not found: Table " + key + "." + seg[5], "notFound", "NOT_FOUND");
        return HttpResponse{204, {}, "", false};
      }
      if (seg.size() == 5 && seg[4] == "tables" && r.method == "POST") return InsertTable(r, key, it->second->location);
    }
  }
  if (seg.size() == 3 && seg[2] == "jobs" && r.method == "POST") return InsertJob(r, project);
  // Query results are looked up by job ID under queries/, using the same project:jobId key as
  // jobs.
  if (seg.size() == 4 && seg[2] == "queries" && r.method == "GET") return QueryResults(r, project + ":" + seg[3]);
  if (seg.size() == 4 && seg[2] == "jobs" && r.method == "GET") {
    auto it = jobs_.find(project + ":" + seg[3]);
    // A location parameter, when given, must match the job's location, or the job is reported as
    // not found.
    std::string location = r.Query("location").value_or("");
    if (it == jobs_.end() || (!location.empty() && location != it->second->location))
      return ErrorReply(404, "Not found: Job " + project + ":" + seg[3], "notFound", "NOT_FOUND");
    Job& job = *it->second;
    // Each job_poll_failures poll fails without using up polls_left. With job_poll_status 0, the
    // poll gets a 200 whose body stops halfway; otherwise it gets an error reply with that status.
    if (faults_.job_poll_failures > 0) {
      --faults_.job_poll_failures;
      if (faults_.job_poll_status == 0) {
        HttpResponse cut = JSONReply(200, JobJSON(job));
        cut.truncate_at = cut.body.size() / 2;
        return cut;
      }
      const int status = faults_.job_poll_status;
      const char* reason = status == 404 ? "notFound" : status == 403 ? "accessDenied" : "backendError";
      return ErrorReply(status, "Job status unavailable: " + project + ":" + seg[3], reason, "UNAVAILABLE");
    }
    // The reply is rendered before polls_left drops. So with job_polls 2, the insert reply and the
    // first two polls read RUNNING, and the third poll reads DONE.
    std::string body = JobJSON(job);
    if (job.polls_left > 0) --job.polls_left;
    return JSONReply(200, body);
  }
  return ErrorReply(404, "Not found: " + r.path, "notFound", "NOT_FOUND");
}

// Called with mu_ held. Runs the statement over every table of the
// project, each under its table ID.
QueryAnswer GcpStandin::RunQueryOver(const std::string& project, std::string_view sql, std::string_view fail_merge) {
  std::vector<QueryTable> tables;
  std::vector<Table*> stored;
  for (auto& [key, t] : tables_) {
    if (key.rfind(project + ":", 0) != 0) continue;
    // The engine knows a table by its table ID alone, the text after the first dot. It gets the
    // column names, the typed column types (none for detected schemas), and a pointer to the
    // stored lines.
    QueryTable q{.name = key.substr(key.find('.') + 1), .columns = t.names, .types = {}, .rows = &t.lines};
    for (const BQField& f : t.fields) q.types.push_back(f.type);
    tables.push_back(std::move(q));
    // stored runs parallel to tables, so the engine's merged_table index picks out the Table to
    // rewrite.
    stored.push_back(&t);
  }
  QueryAnswer answer = RunQuery(sql, tables, fail_merge);
  // A MERGE's rows replace its table's, all at once.
  if (answer.error.empty() && answer.dml) {
    Table& merged = *stored[answer.merged_table];
    merged.lines = std::move(answer.merged_lines);
    merged.rows = static_cast<int64_t>(merged.lines.size());
    answer.merged_lines.clear();
  }
  return answer;
}

// Called with mu_ held. jobs.getQueryResults of a finished query job: its
// schema (every column a STRING, as its values are sent) and rows.
HttpResponse GcpStandin::QueryResults(const HttpRequest& r, const std::string& key) {
  auto it = jobs_.find(key);
  std::string location = r.Query("location").value_or("");
  // Only jobs with an answer, that is query jobs that ran, have results, and a location parameter
  // must match.
  if (it == jobs_.end() || !it->second->answer || (!location.empty() && location != it->second->location))
    return ErrorReply(404, "Not found: Job " + key, "notFound", "NOT_FOUND");
  const Job& job = *it->second;
  // A job with polls left reports jobComplete false and no rows. Reading results never uses up
  // polls.
  if (job.polls_left > 0) return JSONReply(200, "{\"kind\":\"bigquery#getQueryResultsResponse\",\"jobComplete\":false}");
  // A failed query job answers 400 carrying the engine's error text.
  if (!job.error_result.empty()) return ErrorReply(400, job.answer->error, "invalidQuery", "INVALID_ARGUMENT");
  std::string fields, rows;
  for (const std::string& c : job.answer->columns)
    fields += (fields.empty() ? "" : ",") + ("{\"name\":" + JSONStr(c) + ",\"type\":\"STRING\"}");
  for (const auto& row : job.answer->rows) {
    std::string cells;
    // Each cell is {"v": value}, with null for a missing value. totalRows is the row count written
    // as a string.
    for (const auto& v : row) cells += (cells.empty() ? "" : ",") + ("{\"v\":" + (v ? JSONStr(*v) : "null") + "}");
    rows += (rows.empty() ? "" : ",") + ("{\"f\":[" + cells + "]}");
  }
  return JSONReply(200, "{\"kind\":\"bigquery#getQueryResultsResponse\",\"jobComplete\":true,\"schema\":{\"fields\":[" +
                            fields + "]},\"rows\":[" + rows + "],\"totalRows\":" +
                            JSONStr(std::to_string(job.answer->rows.size())) + ",\"jobReference\":{\"projectId\":" +
                            JSONStr(job.project) + ",\"jobId\":" + JSONStr(job.id) + "}}");
}

}  // namespace lorvane::testing
