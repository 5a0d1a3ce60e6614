/*
 * Turns configured names and layout settings into the text a BigQuery load needs: quoted
 * identifiers, a filter every row passes, cleaned table IDs, the names of write dispositions and
 * time units, and layout descriptions. The name functions index the arrays below by enumerator
 * value, and the parse functions cast a matching index back to the enum, so each array must list
 * its names in the enum's order.
 */
#include "core/bq_table.h"

#include "base/utf8.h"

namespace lorvane::core {

namespace {

constexpr std::string_view kDispositionNames[] = {"WRITE_TRUNCATE", "WRITE_TRUNCATE_DATA", "WRITE_APPEND"};
constexpr std::string_view kTimeUnitNames[] = {"DAY", "HOUR", "MONTH", "YEAR"};

std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

std::string Backticked(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // Each backtick or backslash gets a backslash before it: a`b becomes `a\`b`.
    if (c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out + "`";
}

std::string EveryRowFilter(std::string_view column) {
  // The column text goes in as given, so the caller quotes it first, for example with Backticked.
  const std::string c(column);
  return "(" + c + " IS NULL OR " + c + " IS NOT NULL)";
}

std::string CleanBQTableName(std::string_view table) {
  // Only the part after the last dot is kept: "proj.ds.my-table 1%" gives "my_table_1".
  const size_t dot = table.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? table : table.substr(dot + 1);
  std::string out;
  out.reserve(last.size());
  for (char c : last) {
    if (c == '%') continue;
    out.push_back(c == '-' || c == ' ' ? '_' : c);
  }
  return out;
}

std::string_view WriteDispositionName(WriteDisposition disposition) {
  return kDispositionNames[static_cast<size_t>(disposition)];
}

std::optional<WriteDisposition> ParseWriteDisposition(std::string_view name) {
  // Letter case is ignored here, unlike ParseTimeUnit, which needs the exact upper-case name.
  for (size_t i = 0; i < std::size(kDispositionNames); ++i)
    if (utf8::EqualFoldASCII(name, kDispositionNames[i])) return static_cast<WriteDisposition>(i);
  return std::nullopt;
}

std::string_view TimeUnitName(TimeUnit unit) { return kTimeUnitNames[static_cast<size_t>(unit)]; }

std::optional<TimeUnit> ParseTimeUnit(std::string_view name) {
  for (size_t i = 0; i < std::size(kTimeUnitNames); ++i)
    if (kTimeUnitNames[i] == name) return static_cast<TimeUnit>(i);
  return std::nullopt;
}

bool TableLayout::SamePartitioning(const TableLayout& other) const {
  // Range partitionings compare in full (field, start, end, interval); time ones compare by type
  // and field only.
  if (time.has_value() != other.time.has_value() || range != other.range) return false;
  return !time || (time->type == other.time->type && time->field == other.time->field);
}

std::string PartitioningText(const TableLayout& layout) {
  if (layout.time) {
    // An empty field means ingestion-time partitioning, shown by its pseudo-column, as in
    // DAY(_PARTITIONTIME).
    const std::string& field = layout.time->field.empty() ? std::string("_PARTITIONTIME") : layout.time->field;
    return std::string(TimeUnitName(layout.time->type)) + "(" + field + ")";
  }
  if (layout.range) {
    const RangePartitioning& r = *layout.range;
    return "RANGE(" + r.field + "," + std::to_string(r.start) + "," + std::to_string(r.end) + "," +
           std::to_string(r.interval) + ")";
  }
  return "";
}

std::string ClusteringText(const TableLayout& layout) {
  if (layout.clustering.empty()) return "";
  return "[" + Joined(layout.clustering, " ") + "]";
}

std::string LayoutWords(const TableLayout& layout) {
  std::string out = layout.partitioned() ? "partitioned by " + PartitioningText(layout) : "not partitioned";
  out += layout.clustering.empty() ? " and not clustered" : " and clustered by " + Joined(layout.clustering, ", ");
  return out;
}

}  // namespace lorvane::core
