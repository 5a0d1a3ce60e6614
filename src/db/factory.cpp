#include <memory>

#include "base/utf8.h"
#include "db/exporter.h"
#include "db/names.h"
#include "db/rest_exporter.h"
#include "db/sql_exporter.h"
#include "http/client.h"
#include "sqldb/sql.h"

namespace lorvane::db {
namespace {

// True when the driver name lower-cases to "rest". Full Unicode lower-casing
// maps no non-ASCII character to 'r', 'e', 's' or 't' (the only non-ASCII
// characters that lower-case to ASCII are U+0130 to 'i' and U+212A to 'k'),
// so an ASCII case-insensitive comparison of the whole text is exact.
bool isRESTDriver(std::string_view driver) { return utf8::EqualFoldASCII(driver, "rest"); }

// The SQL path always uses the driver name "iris", whatever `Driver` holds;
// opening makes no connection and leaves the connection string unparsed
// until the first statement needs a connection.
Result<std::unique_ptr<Exporter>> openSQLExporter(const config::JDBCConfig& cfg, ValueEncoding encoding) {
  std::string dsn = cfg.URL.empty() ? buildDSN(cfg) : cfg.URL;
  Result<std::unique_ptr<sqldb::DB>> db = sqldb::Open("iris", std::move(dsn));
  if (!db.ok()) return Errorf("failed to open database connection with driver %s: %w", {"iris", db.error()});
  std::unique_ptr<Exporter> exporter = std::make_unique<SQLExporter>(std::move(*db), cfg, encoding);
  return exporter;
}

}  // namespace

Result<std::vector<SourceColumn>> Exporter::DescribeTable(const Context&, std::string_view table) {
  return Errorf("describe table %s failed: %w",
                {table, Error::New("this source reports no column types (the REST query interface)")});
}

Result<std::unique_ptr<Exporter>> NewExporter(config::JDBCConfig cfg, ValueEncoding encoding) {
  if (isRESTDriver(cfg.Driver)) {
    if (encoding == ValueEncoding::kSource)
      return Error::New(
          "the REST query interface reports no column types, so values cannot follow a source schema");
    std::unique_ptr<Exporter> exporter =
        std::make_unique<RESTExporter>(std::move(cfg), std::make_unique<http::Client>());
    return exporter;
  }
  return openSQLExporter(cfg, encoding);
}

}  // namespace lorvane::db
