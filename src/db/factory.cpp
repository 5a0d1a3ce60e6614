#include <memory>

#include "db/exporter.h"
#include "db/rest_exporter.h"
#include "http/client.h"

namespace lorvane::db {
namespace {

// True when the driver name lower-cases to "rest". Full Unicode lower-casing
// maps no non-ASCII character to 'r', 'e', 's' or 't' (the only non-ASCII
// characters that lower-case to ASCII are U+0130 to 'i' and U+212A to 'k'),
// so an ASCII case-insensitive comparison of the whole text is exact.
bool isRESTDriver(std::string_view driver) {
  static constexpr std::string_view kRest = "rest";
  if (driver.size() != kRest.size()) return false;
  for (size_t i = 0; i < kRest.size(); ++i) {
    char c = driver[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kRest[i]) return false;
  }
  return true;
}

// The SQL path opens a handle of the SQL access layer for the driver "iris",
// which this build does not contain yet.
Result<std::unique_ptr<Exporter>> openSQLExporter(const config::JDBCConfig&) {
  const Error no_driver = Error::New("sql: unknown driver \"iris\" (the native driver is not built in yet)");
  return Errorf("failed to open database connection with driver %s: %w", {"iris", no_driver});
}

}  // namespace

Result<std::unique_ptr<Exporter>> NewExporter(config::JDBCConfig cfg) {
  if (isRESTDriver(cfg.Driver)) {
    std::unique_ptr<Exporter> exporter =
        std::make_unique<RESTExporter>(std::move(cfg), std::make_unique<http::Client>());
    return exporter;
  }
  return openSQLExporter(cfg);
}

}  // namespace lorvane::db
