/*
 * Reads the JSON bodies of Google replies into plain values with simdjson's DOM: access tokens,
 * the committed size of a resumable upload, BigQuery job status, a query's first cell and a
 * table's layout. Each reader owns its parser, and string views from Str are copied into
 * std::string before that parser goes away. Missing optional members default to empty, zero or
 * nullopt. Only unparsable JSON and a few required members give errors.
 */
#include "gcp/internal/replies.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "gcp/internal/json_text.h"

namespace lorvane::gcp {

namespace {

// Details of a failed job beyond its main error, so users see the row
// and column problems instead of "look into the errors[] collection".
constexpr size_t kMaxJobErrorDetails = 20;

std::string_view Str(simdjson::dom::element e, const char* key) {
  std::string_view v;
  // A missing key and a non-string value both read as empty, so callers cannot tell the two apart.
  if (e[key].get(v)) return {};
  return v;
}

std::optional<int64_t> Int64Member(simdjson::dom::element e, const char* key) {
  simdjson::dom::element v;
  if (e[key].get(v)) return std::nullopt;
  std::string_view s;
  // Both the string and the number form count. A string that does not parse gives 0, as does a
  // value of any other type; only an absent key gives nullopt.
  if (!v.get(s)) return ParseInt64Text(s).value_or(0);
  int64_t n;
  if (!v.get(n)) return n;
  return 0;
}

std::string DescribeJobError(simdjson::dom::element e) {
  std::string text(Str(e, "message"));
  std::string_view reason = Str(e, "reason"), location = Str(e, "location");
  // For example "Bad row (reason: invalid, location: col1)"; the parentheses are left out when
  // neither part is present.
  if (!reason.empty() || !location.empty()) {
    text += " (";
    if (!reason.empty()) text += "reason: " + std::string(reason);
    if (!reason.empty() && !location.empty()) text += ", ";
    if (!location.empty()) text += "location: " + std::string(location);
    text += ")";
  }
  return text;
}

// The job's final error with every listed detail.
Error JobError(simdjson::dom::element status) {
  simdjson::dom::element result;
  // No errorResult means the job has not failed, so the empty Error is returned.
  if (status["errorResult"].get(result)) return {};
  std::string text = DescribeJobError(result);
  simdjson::dom::array errors;
  if (!status["errors"].get(errors)) {
    size_t shown = 0, total = errors.size();
    for (auto d : errors) {
      if (shown == kMaxJobErrorDetails) break;
      text += shown == 0 ? "; errors: " : "; ";
      text += DescribeJobError(d);
      ++shown;
    }
    // With 25 details, 20 are listed and "; and 5 more" closes the text.
    if (total > shown) text += Sprintf("; and %d more", {total - shown});
  }
  return Error::New(std::move(text));
}

}  // namespace

Result<AccessToken> ParseTokenReply(std::string_view body, std::chrono::system_clock::time_point now) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string_view token;
  // A reply that is not JSON, lacks access_token or has an empty one is refused.
  if (parser.parse(body.data(), body.size()).get(doc) || doc["access_token"].get(token) || token.empty())
    return Error::New("token reply carries no access_token");
  int64_t expires_in = 3600;
  simdjson::dom::element e;
  // expires_in stays 3600 when absent and may come as a number or a numeric string; a non-numeric
  // string reads as 0.
  if (!doc["expires_in"].get(e)) {
    int64_t n;
    std::string_view s;
    if (!e.get(n)) {
      expires_in = n;
    } else if (!e.get(s)) {
      expires_in = std::strtoll(std::string(s).c_str(), nullptr, 10);  // saturates, never UB
    }
  }
  // The endpoint's figure is bounded before any clock arithmetic: a huge
  // one would overflow the expiry, a negative one only means "expired".
  expires_in = std::clamp<int64_t>(expires_in, 0, std::numeric_limits<int32_t>::max());
  // An expires_in of -10 is clamped to 0, so the token expires at now.
  return AccessToken{std::string(token), now + std::chrono::seconds(expires_in)};
}

Result<uint64_t> CommittedFrom(const http::Response& resp) {
  auto range = resp.Header("Range");
  // No Range header means nothing is committed yet.
  if (!range) return uint64_t{0};
  std::string_view r = *range;
  size_t dash = r.find('-');
  if (r.rfind("bytes=", 0) != 0 || dash == std::string_view::npos)
    return Errorf("malformed Range header %q in upload reply", {r});
  auto last = ParseInt64Text(r.substr(dash + 1));
  if (!last || *last < 0) return Errorf("malformed Range header %q in upload reply", {r});
  // The range is inclusive: "bytes=0-1023" means 1024 bytes are committed, while "bytes=0-" has no
  // last byte and is rejected.
  return static_cast<uint64_t>(*last) + 1;
}

Result<JobReply> ReadJobReply(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element job;
  if (parser.parse(body.data(), body.size()).get(job)) return Error::New("job status is not JSON");
  JobReply reply;
  simdjson::dom::element status;
  if (!job["status"].get(status)) {
    // failure is read from errorResult whether or not the state is DONE.
    reply.done = Str(status, "state") == "DONE";
    reply.failure = JobError(status);
  }
  simdjson::dom::element load;
  if (!job["statistics"]["load"].get(load)) {
    reply.has_load_statistics = true;
    // output_rows stays nullopt when the member is missing, while the byte counts default to 0.
    reply.output_rows = Int64Member(load, "outputRows");
    reply.input_bytes = Int64Member(load, "inputFileBytes").value_or(0);
  }
  simdjson::dom::element query;
  if (!job["statistics"]["query"].get(query))
    reply.bytes_processed = Int64Member(query, "totalBytesProcessed").value_or(0);
  return reply;
}

Result<std::optional<std::string>> ReadFirstCell(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body.data(), body.size()).get(doc)) return Error::New("query result is not JSON");
  bool complete = false;
  // A missing or false jobComplete is an error rather than an empty answer.
  if (doc["jobComplete"].get(complete) || !complete) return Error::New("query result is not complete");
  simdjson::dom::array rows;
  // No rows, like a null cell below, gives an empty optional rather than an error.
  if (doc["rows"].get(rows) || rows.size() == 0) return std::optional<std::string>();
  simdjson::dom::element cell;
  // A missing step anywhere in rows[0].f[0].v fails here through simdjson's chained results.
  if (rows.at(0)["f"].at(0)["v"].get(cell)) return Error::New("query result row has no cell");
  if (cell.is_null()) return std::optional<std::string>();
  std::string_view text;
  if (cell.get(text)) return Error::New("query result cell is not a text");
  return std::optional<std::string>(std::string(text));
}

Result<TableInfo> ReadTableReply(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body.data(), body.size()).get(doc)) return Error::New("table resource is not JSON");
  TableInfo info;
  simdjson::dom::element time;
  if (!doc["timePartitioning"].get(time)) {
    core::TimePartitioning t;
    const std::string_view type = Str(time, "type");
    t.field = std::string(Str(time, "field"));
    // A partitioning without a type is read as DAY.
    const std::optional<core::TimeUnit> unit = core::ParseTimeUnit(type.empty() ? "DAY" : type);
    if (!unit) return Errorf("unknown time partitioning type %q", {type});
    t.type = *unit;
    info.layout.time = std::move(t);
  }
  simdjson::dom::element range;
  if (!doc["rangePartitioning"].get(range)) {
    core::RangePartitioning r;
    r.field = std::string(Str(range, "field"));
    simdjson::dom::element bounds;
    if (!range["range"].get(bounds)) {
      r.start = Int64Member(bounds, "start").value_or(0);
      r.end = Int64Member(bounds, "end").value_or(0);
      r.interval = Int64Member(bounds, "interval").value_or(0);
    }
    info.layout.range = std::move(r);
  }
  simdjson::dom::array fields;
  if (!doc["clustering"]["fields"].get(fields)) {
    for (simdjson::dom::element f : fields) {
      std::string_view name;
      if (!f.get(name)) info.layout.clustering.emplace_back(name);
    }
  }
  bool require = false;
  if (!doc["requirePartitionFilter"].get(require)) info.layout.require_partition_filter = require;
  simdjson::dom::array schema;
  if (!doc["schema"]["fields"].get(schema)) {
    // A field without a string name adds an empty name, keeping the list aligned with the schema's
    // fields.
    for (simdjson::dom::element f : schema) info.field_names.emplace_back(Str(f, "name"));
  }
  return info;
}

std::string StringMember(std::string_view json_object, const char* key) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // Unparsable JSON and a missing or non-string member both give an empty string.
  if (parser.parse(json_object.data(), json_object.size()).get(doc)) return {};
  return std::string(Str(doc, key));
}

}  // namespace lorvane::gcp
