/*
 * Builds the exporter for a source. NewExporter picks the native SQL path or the REST path from
 * `source.path` and wraps whichever it gets in a LoginGate that carries DescribeLogin's text. The
 * file also holds Exporter's default DescribeTable, ReadKeyBounds and ExtractSliceToNDJSON; each
 * one fails and names the table.
 */
#include <memory>

#include "db/exporter.h"
#include "db/login_gate.h"
#include "db/names.h"
#include "db/rest_exporter.h"
#include "db/sql_exporter.h"
#include "http/client.h"
#include "sqldb/sql.h"

namespace lorvane::db {
namespace {

// The name the native client registers its driver under with sqldb.
constexpr std::string_view kSQLDriverName = "iris";

// The SQL path always uses the driver kSQLDriverName, whatever `Driver`
// holds; opening makes no connection and leaves the connection string
// unparsed until the first statement needs a connection.
Result<std::unique_ptr<Exporter>> OpenSQLExporter(const SourceOptions& source, ValueEncoding encoding) {
  std::string dsn = buildDSN(source);
  Result<std::unique_ptr<sqldb::DB>> db = sqldb::Open(std::string(kSQLDriverName), std::move(dsn));
  if (!db.ok())
    return Errorf("failed to open database connection with driver %s: %w", {kSQLDriverName, db.error()});
  std::unique_ptr<Exporter> exporter = std::make_unique<SQLExporter>(
      std::move(*db), SqlExporterOptions{.query_timeout_seconds = source.query_timeout_seconds, .encoding = encoding});
  return exporter;
}

}  // namespace

// `source` is taken by value, so its strings are moved out of this copy and the caller's options
// stay whole.
RestExporterOptions RestOptionsFrom(SourceOptions source) {
  return RestExporterOptions{.host = std::move(source.host),
                             .port = source.port,
                             .namespace_name = std::move(source.namespace_name),
                             .user = std::move(source.user),
                             .password = std::move(source.password),
                             .tls = source.tls,
                             .ca_file = std::move(source.ca_file),
                             .query_timeout_seconds = source.query_timeout_seconds};
}

// Exporters with typed columns override this; the REST path keeps it.
Result<std::vector<SourceColumn>> Exporter::DescribeTable(const Context&, const TableRead& read) {
  return Errorf("describe table %s failed: %w",
                {read.table, Error::New("this source reports no column types (the REST query interface)")});
}

Result<std::optional<KeyBounds>> Exporter::ReadKeyBounds(const Context&, const TableRead& read,
                                                         std::string_view) {
  return Errorf("read the key bounds of %s failed: %w",
                {read.table, Error::New("this source cannot read key ranges")});
}

ExtractResult Exporter::ExtractSliceToNDJSON(const Context&, const TableRead& read, const KeySlice&,
                                             ByteSink&) {
  // Zero rows with the error, so no partial line is counted.
  return {
      0, Errorf("query table %s failed: %w", {read.table, Error::New("this source cannot read key ranges")})};
}

Result<std::unique_ptr<Exporter>> NewExporter(SourceOptions source, ValueEncoding encoding) {
  // This must come before the lambda, because the REST branch moves `source` into RestOptionsFrom
  // and would leave its user, host and password empty.
  std::string login = DescribeLogin(source);
  Result<std::unique_ptr<Exporter>> exporter = [&]() -> Result<std::unique_ptr<Exporter>> {
    if (source.path == ReadPath::kNative) return OpenSQLExporter(source, encoding);
    // kSource needs column types, so REST refuses it before any HTTP client is made.
    if (encoding == ValueEncoding::kSource)
      return Error::New(
          "the REST query interface reports no column types, so values cannot follow a source schema");
    std::unique_ptr<Exporter> rest =
        std::make_unique<RESTExporter>(RestOptionsFrom(std::move(source)), std::make_unique<http::Client>());
    return rest;
  }();
  // A failed open is returned without a gate, since there is nothing to guard.
  if (!exporter.ok()) return exporter;
  std::unique_ptr<Exporter> gated = std::make_unique<LoginGate>(std::move(*exporter), std::move(login));
  return gated;
}

}  // namespace lorvane::db
