// The watermark of an incremental table, read from its destination: the
// destination itself is the state, so a run after any failure starts from
// what BigQuery really holds. Also the count of source rows a cursor never
// selects (NULL cursors). Safe from any thread; the clients are shared.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "config/table_entry.h"
#include "db/exporter.h"
#include "db/watermark.h"
#include "gcp/bigquery.h"

namespace lorvane::sync {

// MAX(cursor) of the destination `existing` (as tables.get described it),
// typed by the cursor field's type there (INTEGER, TIMESTAMP, DATE,
// DATETIME; a text column by the shape of its value); nullopt when the
// table is missing or holds no cursor value, so that the whole source is
// copied. An append accepts only an integer watermark. Logs "Incremental
// watermark".
Result<std::optional<db::Watermark>> ReadWatermark(const Context& ctx, gcp::BQClient& bq,
                                                   const config::TableEntry& entry,
                                                   const std::optional<gcp::TableInfo>& existing);

// The read's rows from the watermark on: past it for an append, from it
// less lookback_seconds for a merge (which fails for a lookback on an
// integer cursor).
Result<db::RowsAfter> RowsFrom(const config::TableEntry& entry, const db::Watermark& watermark);

// The partition column a query of `existing` must filter, when the table
// requires one ("_PARTITIONTIME" for ingestion time); empty otherwise.
std::string PartitionFilterField(const gcp::TableInfo& existing);

// Counts the source rows whose cursor is NULL (one COUNT query) and logs a
// WARNING with the count when there are any: an incremental run never
// selects them.
[[nodiscard]] Error WarnOfNullCursors(const Context& ctx, db::Exporter& exporter, const config::TableEntry& entry);

}  // namespace lorvane::sync
