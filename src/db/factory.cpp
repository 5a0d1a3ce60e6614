#include "db/exporter.h"

namespace lorvane::db {

// Placeholder until the exporters land.
Result<std::unique_ptr<Exporter>> NewExporter(config::JDBCConfig) {
  return Error::New("no exporter is available in this build yet");
}

}  // namespace lorvane::db
