// What the tool decides about a BigQuery table before a load: its table ID
// made from a configured name, and its layout (partitioning, clustering).
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::core {

// Last dot-separated piece, "%" removed, "-" and " " turned into "_".
std::string CleanBQTableName(std::string_view table);

// A standard-SQL quoted identifier or table path: backticks, with a
// backtick or a backslash inside escaped by a backslash.
std::string Backticked(std::string_view name);
// "(c IS NULL OR c IS NOT NULL)" for `column`, an expression such as
// target.`Created`: BigQuery takes it as the partition filter a table may
// require, and every row passes it.
std::string EveryRowFilter(std::string_view column);

// How a load treats the rows already in its destination table.
enum class WriteDisposition : uint8_t {
  kTruncate,      // replaces the rows, takes the load's schema
  kTruncateData,  // replaces the rows, keeps the table's schema, descriptions and constraints
  kAppend,
};

// "WRITE_TRUNCATE", "WRITE_TRUNCATE_DATA", "WRITE_APPEND".
std::string_view WriteDispositionName(WriteDisposition disposition);
// The disposition named `name` in any letter case, or nullopt.
std::optional<WriteDisposition> ParseWriteDisposition(std::string_view name);

// The granularity of time partitioning, as BigQuery names it.
enum class TimeUnit : uint8_t { kDay, kHour, kMonth, kYear };

// "DAY", "HOUR", "MONTH", "YEAR".
std::string_view TimeUnitName(TimeUnit unit);
// The unit named `name` (exact upper case), or nullopt.
std::optional<TimeUnit> ParseTimeUnit(std::string_view name);

struct TimePartitioning {
  TimeUnit type = TimeUnit::kDay;
  std::string field;  // empty: partitioned by ingestion time
  std::optional<int64_t> expiration_days;

  bool operator==(const TimePartitioning&) const = default;
};

struct RangePartitioning {
  std::string field;
  int64_t start = 0;
  int64_t end = 0;
  int64_t interval = 0;

  bool operator==(const RangePartitioning&) const = default;
};

// A table's layout. At most one of the partitionings is set.
struct TableLayout {
  std::optional<TimePartitioning> time;
  std::optional<RangePartitioning> range;
  std::vector<std::string> clustering;  // most important first, at most 4
  bool require_partition_filter = false;

  bool partitioned() const { return time || range; }
  bool empty() const { return !partitioned() && clustering.empty() && !require_partition_filter; }
  // Same partitioning (type, field and range; the expiration aside).
  bool SamePartitioning(const TableLayout& other) const;
};

// "MONTH(Created)", "DAY(_PARTITIONTIME)" for ingestion time,
// "RANGE(ID,0,1000,10)"; empty when not partitioned.
std::string PartitioningText(const TableLayout& layout);
// "[Region ID]"; empty when not clustered.
std::string ClusteringText(const TableLayout& layout);
// The layout in words, for errors: "partitioned by MONTH(Created) and
// clustered by Region, ID", "not partitioned and not clustered".
std::string LayoutWords(const TableLayout& layout);

}  // namespace lorvane::core
