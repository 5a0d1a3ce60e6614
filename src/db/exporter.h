// The extraction contract: an Exporter turns a whole table into the staging
// stream (newline-delimited JSON, one compact object per row).
//
// Thread-safety: one Exporter is shared by all table tasks; every method but
// Close may be called from several threads at once. Close is called once,
// after every extraction has returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/result.h"
#include "core/sink.h"

namespace lorvane::db {

struct [[nodiscard]] ExtractResult {
  int64_t rows = 0;  // lines completely written, also on failure
  Error error;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual Error Close() = 0;
  // Writes every row of `table` (the name as configured) into `sink`.
  // Never flushes or closes the sink.
  virtual ExtractResult ExtractTableToNDJSON(const Context& ctx, std::string_view table,
                                             ByteSink& sink) = 0;
  virtual Error Ping(const Context& ctx) = 0;
  // Asks the database for `table` with a query that returns no rows, so a
  // missing table or a missing grant shows before anything is copied.
  virtual Error ProbeTable(const Context& ctx, std::string_view table) = 0;
};

// Chooses the implementation from `cfg.Driver` ("rest" in any case: REST).
Result<std::unique_ptr<Exporter>> NewExporter(config::JDBCConfig cfg);

}  // namespace lorvane::db
