#include "db/rest_exporter.h"

#include <simdjson.h>

#include "base/login_refused.h"
#include "base/scope_guard.h"
#include "config/config.h"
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
  const int64_t port = options_.port > 0 ? options_.port : config::kDefaultRESTPort;
  return Scheme() + std::string(QueryHost()) + ":" + std::to_string(port) + "/api/atelier/";
}

std::string RESTExporter::QueryURL() const {
  return BaseURL() + "v1/" + http::PercentEncode(options_.namespace_name) + "/action/query";
}

std::string RESTExporter::PingURL() const { return BaseURL(); }

std::string_view RESTExporter::QueryHost() const {
  return options_.host.empty() ? config::kDefaultHost : std::string_view(options_.host);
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

ExtractResult RESTExporter::Query(const Context& ctx, const std::string& query, ByteSink& sink) {
  const std::string url = QueryURL();
  if (Error err = CheckHost(url, QueryHost())) return {0, err};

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
      return {0, StatusError(cut->status,
                             Sprintf("REST query returned status %d: %s", {cut->status, cut->partial_body}))};
    return {0, Errorf("REST query request failed: %w", {resp.error()})};
  }
  if (resp->status != 200) {
    return {0, StatusError(resp->status,
                           Sprintf("REST query returned status %d: %s", {resp->status, resp->body}))};
  }

  RESTResponse doc;
  if (Error err = doc.Parse(resp->body)) return {0, Errorf("failed to decode REST response: %w", {err})};
  // The raw body is no longer needed once parsed; free it before writing.
  resp->body = std::string();

  RESTRowWriter writer;
  int64_t rows = 0;
  for (const auto& row : doc.rows()) {
    if (Error err = writer.WriteRow(row, sink)) return {rows, err};
    ++rows;
  }
  return {rows, {}};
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
