// One entry of jdbc.tables: which source to read, how, and where and how
// to load it. A text entry names the source alone and keeps every default;
// a mapping entry sets any of the keys below. Read-only once loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/bq_table.h"

namespace lorvane::config {


inline constexpr int64_t kDefaultSplitWaitSeconds = 3600;

// One table read as several key ranges, each by a reader of its own.
struct TableSplit {
  // An integer column of the source, or %ID for the row id.
  std::string column;
  // How many ranges [MIN, MAX] of `column` is cut into.
  int64_t parts = 0;
  // At most this many ranges are read at once (default: `parts`).
  int64_t connections = 0;
  // Every shard of the run reads its share of the ranges (range r: shard
  // r mod N) and shard 0 loads them all, once every range is staged.
  bool across_shards = false;
  // How long shard 0 waits for the other shards' ranges.
  int64_t wait_seconds = kDefaultSplitWaitSeconds;
};

struct TableEntry {
  TableEntry() = default;
  // A text entry: the whole table, under its cleaned name.
  TableEntry(std::string source_name);  // NOLINT(google-explicit-constructor): texts are entries

  // The table as the database knows it; its name in logs, the summary and
  // the report.
  std::string source;
  // The BigQuery table ID (set for every entry: the cleaned source name
  // unless the mapping names one).
  std::string destination;
  // Where the staging objects go under the staging prefix: the source's
  // name, or source/destination for a mapping whose source another entry
  // also reads.
  std::string staging_name;
  // Source columns to copy, in this order; empty: every column.
  std::vector<std::string> columns;
  // A whole SELECT statement run instead of reading the source table.
  std::optional<std::string> query;
  // Absent: gcloud.bq.write_disposition.
  std::optional<core::WriteDisposition> write_disposition;
  core::TableLayout layout;
  // A table that yields fewer rows is not loaded.
  int64_t min_rows = 0;
  // A source column whose value only grows for new rows: set, the table
  // loads incrementally past the destination's MAX(cursor).
  std::optional<std::string> cursor;
  // With a cursor: the rows are merged on these columns; empty: appended.
  std::vector<std::string> primary_key;
  // Merge with a time cursor: rows this far behind the watermark are read again.
  int64_t lookback_seconds = 0;
  // Absent: one reader reads the whole table.
  std::optional<TableSplit> split;
  // Given as a mapping rather than a text.
  bool mapping = false;

  // Appends the rows past the destination's watermark (a cursor, no key).
  bool appends() const { return cursor.has_value() && primary_key.empty(); }
  // Merges the rows from the watermark on (a cursor and a key).
  bool merges() const { return cursor.has_value() && !primary_key.empty(); }

  // jdbc.tables[N] for error texts.
  static std::string KeyOf(size_t index);
  // Checks the entry's values; `index` names it in the error.
  [[nodiscard]] Error Validate(size_t index) const;
};

// The sources of `entries`, in order.
std::vector<std::string> SourcesOf(const std::vector<TableEntry>& entries);

// Two entries loading one BigQuery table is an error naming both.
[[nodiscard]] Error CheckDistinctDestinations(const std::vector<TableEntry>& entries);

// Gives a mapping whose source another entry also reads the staging name
// source/destination, so no two entries share staging objects.
void AssignStagingNames(std::vector<TableEntry>& entries);

}  // namespace lorvane::config
