// RESTExporter: reads a table through the database's HTTP query interface
// (POST /api/atelier/v1/<namespace>/action/query) and rewrites the JSON
// result as staging-stream lines. Not streaming: each table's response is
// held in memory while its lines are written. With `tls` set the
// addresses are https:// and the server's certificate is verified (against
// `ca_file` when set).
//
// Thread-safety: read-only after construction; any number of
// ExtractTableToNDJSON and Ping calls may run at once (the HTTP client is
// shared and safe for concurrent use).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/exporter.h"
#include "http/client.h"

namespace lorvane::db {

class RESTResponse;

// Where and as whom the REST path asks. The address parts are kept as
// configured: the query and ping addresses fill in kDefaultHost for an empty
// host and kDefaultRESTPort for a port of 0 or less.
struct RestExporterOptions {
  std::string host;
  int64_t port = 0;
  std::string namespace_name;  // percent-encoded into the path; may be empty
  std::string user;            // no authentication when empty
  std::string password;
  bool tls = false;     // https://, the server's certificate verified
  std::string ca_file;  // PEM; empty: the system's CA store
  // A query (not the ping) ends this many seconds after it started, or at
  // the request limit if that comes first; 0: the request limit alone.
  int64_t query_timeout_seconds = 0;
};

class RESTExporter final : public Exporter {
 public:
  // Total limit per request: connection, request, waiting and reading the
  // whole body.
  static constexpr std::chrono::milliseconds kRequestTimeout{60'000};
  static constexpr int kMaxRedirects = 10;

  // `timeout` is a seam for tests; production uses kRequestTimeout.
  RESTExporter(RestExporterOptions options, std::unique_ptr<http::Client> client,
               std::chrono::milliseconds timeout = kRequestTimeout);

  Error Close() override;
  ExtractResult ExtractTableToNDJSON(const Context& ctx, const TableRead& read, ByteSink& sink) override;
  Error Ping(const Context& ctx) override;
  // The bounds statement; the result's one row holds MIN then MAX.
  Result<std::optional<KeyBounds>> ReadKeyBounds(const Context& ctx, const TableRead& read,
                                                 std::string_view column) override;
  // The slice's statement with its bounds as integer literals.
  ExtractResult ExtractSliceToNDJSON(const Context& ctx, const TableRead& read, const KeySlice& slice,
                                     ByteSink& sink) override;
  Error ProbeTable(const Context& ctx, const TableRead& read) override;

  // The query and ping addresses for this configuration (exposed for
  // tests).
  std::string QueryURL() const;
  std::string PingURL() const;

 private:
  std::optional<http::BasicAuth> Auth() const;
  // "http://host:port/api/atelier/", the root both addresses share.
  std::string BaseURL() const;
  // The query address's host: as configured, or the default when empty.
  std::string_view QueryHost() const;
  // "https://" with TLS, else "http://".
  std::string Scheme() const;
  // Runs `query` and writes its rows into `sink`.
  ExtractResult Query(const Context& ctx, const std::string& query, ByteSink& sink);
  // Runs `query` and hands the decoded response to `use`.
  Error Fetch(const Context& ctx, const std::string& query, const std::function<Error(RESTResponse&)>& use);

  const RestExporterOptions options_;
  const std::unique_ptr<http::Client> client_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace lorvane::db
