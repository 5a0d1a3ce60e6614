#include "db/rest_exporter.h"

#include <simdjson.h>

#include <charconv>

#include "base/login_refused.h"
#include "base/scope_guard.h"
#include "core/json.h"
#include "db/names.h"
#include "db/query_deadline.h"
#include "db/rest_response.h"
#include "db/staging_writer.h"

namespace lorvane::db {
namespace {

// The host goes into the URL as configured: libcurl's URL parser decides
// whether the transfer could use it, and whether it still reads as the host
// (a path, query, fragment or credentials smuggled in would not).
Error CheckHost(const std::string& url, std::string_view host) { return http::CheckURL(url, host); }

// A reply of `status`: 401 means the server refused the credentials.
Error StatusError(long status, std::string text) {
  if (status == 401) return Error::WithDetail(std::move(text), std::make_shared<LoginRefusedDetail>());
  return Error::New(std::move(text));
}

}  // namespace

RESTExporter::RESTExporter(RestExporterOptions options, std::unique_ptr<http::Client> client,
                           std::chrono::milliseconds timeout)
    : options_(std::move(options)), client_(std::move(client)), timeout_(timeout) {}

Error RESTExporter::Close() { return {}; }

std::string RESTExporter::BaseURL() const {
  const int64_t port = options_.port > 0 ? options_.port : kDefaultRESTPort;
  return Scheme() + std::string(QueryHost()) + ":" + std::to_string(port) + "/api/atelier/";
}

std::string RESTExporter::QueryURL() const {
  return BaseURL() + "v1/" + http::PercentEncode(options_.namespace_name) + "/action/query";
}

std::string RESTExporter::PingURL() const { return BaseURL(); }

std::string_view RESTExporter::QueryHost() const {
  return options_.host.empty() ? kDefaultHost : std::string_view(options_.host);
}

std::string RESTExporter::Scheme() const { return options_.tls ? "https://" : "http://"; }

std::optional<http::BasicAuth> RESTExporter::Auth() const {
  if (options_.user.empty()) return std::nullopt;
  return http::BasicAuth{options_.user, options_.password};
}

ExtractResult RESTExporter::ExtractTableToNDJSON(const Context& ctx, const TableRead& read, ByteSink& sink) {
  // The query interface takes no parameters: the watermark, an integer,
  // goes into the text as its digits.
  return Query(ctx, SelectStatement(read, Binding::kLiteral), sink);
}

Error RESTExporter::ProbeTable(const Context& ctx, const TableRead& read) {
  // The query interface answers with every row at once: a configured query
  // is run whole, its rows discarded.
  DiscardSink discard;
  return Query(ctx, ProbeStatement(read), discard).error;
}

ExtractResult RESTExporter::ExtractSliceToNDJSON(const Context& ctx, const TableRead& read,
                                                 const KeySlice& slice, ByteSink& sink) {
  return Query(ctx, SliceStatement(read, slice, BoundStyle::kLiterals).sql, sink);
}

Result<std::optional<KeyBounds>> RESTExporter::ReadKeyBounds(const Context& ctx, const TableRead& read,
                                                             std::string_view column) {
  std::optional<KeyBounds> bounds;
  Error err = Fetch(ctx, KeyBoundsStatement(read, column), [&](RESTResponse& doc) -> Error {
    if (doc.rows().size() != 1)
      return Errorf("the query returned %d rows, not 1", {static_cast<uint64_t>(doc.rows().size())});
    simdjson::dom::object row;
    if (doc.rows()[0].get_object().get(row)) return Error::New("the query's row is no object");
    // The aggregates' column names are the server's: MIN and MAX are the
    // row's first and second members.
    std::optional<int64_t> values[2];
    size_t n = 0;
    for (auto [name, value] : row) {
      if (n == 2) return Error::New("the query returned more than 2 values");
      int64_t v = 0;
      std::string_view text;
      if (value.is_null()) {
      } else if (!value.get_int64().get(v)) {
        values[n] = v;
      } else if (!value.get_string().get(text)) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty())
          return Errorf("the key holds %q, not an integer", {text});
        values[n] = v;
      } else {
        return Error::New("the key holds values that are not 64-bit integers");
      }
      ++n;
    }
    if (n != 2) return Errorf("the query returned %d values, not 2", {static_cast<uint64_t>(n)});
    if (!values[0] && !values[1]) return {};
    if (!values[0] || !values[1] || *values[0] > *values[1])
      return Error::New("the query returned inconsistent bounds");
    bounds = KeyBounds{.min = *values[0], .max = *values[1]};
    return {};
  });
  if (err) return Errorf("failed to read the bounds of %s in %s: %w", {column, read.table, err});
  return bounds;
}

ExtractResult RESTExporter::Query(const Context& ctx, const std::string& query, ByteSink& sink) {
  int64_t rows = 0;
  Error err = Fetch(ctx, query, [&](RESTResponse& doc) -> Error {
    RESTRowWriter writer;
    for (const auto& row : doc.rows()) {
      if (Error e = writer.WriteRow(row, sink)) return e;
      ++rows;
    }
    return {};
  });
  return {rows, std::move(err)};
}

Error RESTExporter::Fetch(const Context& ctx, const std::string& query,
                          const std::function<Error(RESTResponse&)>& use) {
  const std::string url = QueryURL();
  if (Error err = CheckHost(url, QueryHost())) return err;

  // The statement goes through the same string rules as the staging stream,
  // so <, > and & reach the server as \u003c, \u003e and \u0026.
  std::string body = "{\"query\":";
  json::AppendString(body, query, json::Escaping::kHtmlSafe);
  body += '}';

  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.basic_auth = Auth();
  req.max_redirects = kMaxRedirects;
  req.timeout = timeout_;
  req.ca_file = options_.ca_file;
  // The JSON reader takes documents up to 4 GiB: stop receiving there
  // rather than hold a body that can never be decoded.
  req.max_body_bytes = simdjson::SIMDJSON_MAXSIZE_BYTES;

  auto [qctx, end_deadline] = WithQueryDeadline(ctx, options_.query_timeout_seconds);
  const ScopeGuard release_deadline(std::move(end_deadline));
  Result<http::Response> resp = client_->Do(qctx, req);
  if (!resp.ok()) {
    // An error status whose body broke off still reports the status, with
    // what arrived of the body.
    const auto* cut = resp.error().As<http::TransportErrorDetail>();
    if (cut != nullptr && cut->status != 0 && cut->status != 200)
      return StatusError(cut->status,
                         Sprintf("REST query returned status %d: %s", {cut->status, cut->partial_body}));
    return Errorf("REST query request failed: %w", {resp.error()});
  }
  if (resp->status != 200) {
    return StatusError(resp->status,
                       Sprintf("REST query returned status %d: %s", {resp->status, resp->body}));
  }

  RESTResponse doc;
  if (Error err = doc.Parse(resp->body)) return Errorf("failed to decode REST response: %w", {err});
  // The raw body is no longer needed once parsed; free it before writing.
  resp->body = std::string();

  return use(doc);
}

Error RESTExporter::Ping(const Context& ctx) {
  // The server the queries go to, so -check judges the address the run uses.
  const std::string url = PingURL();
  if (Error err = CheckHost(url, QueryHost())) return err;

  http::Request req;
  req.method = "GET";
  req.url = url;
  req.basic_auth = Auth();
  req.max_redirects = kMaxRedirects;
  req.timeout = timeout_;
  req.ca_file = options_.ca_file;
  Result<http::Response> resp = client_->Do(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400)
    return StatusError(resp->status, Sprintf("REST API ping returned status %d", {resp->status}));
  return {};
}

}  // namespace lorvane::db
