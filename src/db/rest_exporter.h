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
#include <memory>
#include <string>

#include "config/config.h"
#include "db/exporter.h"
#include "http/client.h"

namespace lorvane::db {

class RESTExporter final : public Exporter {
 public:
  // Total limit per request: connection, request, waiting and reading the
  // whole body.
  static constexpr std::chrono::milliseconds kRequestTimeout{60'000};
  static constexpr int kMaxRedirects = 10;

  // `timeout` is a seam for tests; production uses kRequestTimeout.
  RESTExporter(config::JDBCConfig cfg, std::unique_ptr<http::Client> client,
               std::chrono::milliseconds timeout = kRequestTimeout);

  Error Close() override;
  ExtractResult ExtractTableToNDJSON(const Context& ctx, std::string_view table, ByteSink& sink) override;
  Error Ping(const Context& ctx) override;
  Error ProbeTable(const Context& ctx, std::string_view table) override;

  // The query address for this configuration (exposed for tests).
  std::string QueryURL() const;

 private:
  std::optional<http::BasicAuth> Auth() const;
  // "https://" with TLS, else "http://".
  std::string scheme() const;
  ExtractResult Query(const Context& ctx, const std::string& query, ByteSink& sink);

  const config::JDBCConfig config_;
  const std::unique_ptr<http::Client> client_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace lorvane::db
