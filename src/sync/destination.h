// The checks a table entry's destination gets before anything of the table
// is extracted: a layout the existing BigQuery table cannot take, fields
// the extraction will not write, columns a kept schema lacks.
//
// Pure functions over what the clients report; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/table_entry.h"
#include "db/source_schema.h"
#include "gcp/bigquery.h"

namespace lorvane::sync {

// What the destination check learnt of the BigQuery table.
struct Destination {
  std::optional<gcp::TableInfo> existing;  // absent: the load creates the table
  // The existing table's clustering or partition filter requirement
  // differs from the entry's: BigQuery changes them in place (PatchTable).
  bool needs_patch = false;
};

// Reads the destination table when the entry sets a layout, keeps the
// table's schema (WRITE_TRUNCATE_DATA) or loads incrementally, and fails when the table exists
// with another partitioning: no load may change it, and dropping the table
// would lose it. The error names both layouts in words.
Result<Destination> InspectDestination(const Context& ctx, gcp::BQClient& bq, const config::TableEntry& table,
                                       core::WriteDisposition disposition);

// The extraction's columns, as far as they are known before it runs: the
// entry's column list, else what the source described (`described`, empty
// when unknown). Fails when a partitioning or clustering field is not among
// them, when a described type cannot partition (time: DATE or TIMESTAMP;
// range: an integer), or when a schema kept by WRITE_TRUNCATE_DATA lacks one
// of them.
[[nodiscard]] Error CheckColumns(const config::TableEntry& table, std::span<const db::SourceColumn> described,
                                 const Destination& destination, core::WriteDisposition disposition);

}  // namespace lorvane::sync
