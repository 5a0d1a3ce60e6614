/*
 * Checks a table entry against its BigQuery destination before extraction. InspectDestination
 * fetches the table only when a layout, WRITE_TRUNCATE_DATA or a cursor needs it, and refuses a
 * partitioning change. CheckColumns then takes that result and tests the partitioning fields, the
 * clustering fields and a kept schema against the columns known in advance. Both compare names
 * without regard to ASCII case.
 */
#include "sync/destination.h"

#include <algorithm>

#include "base/utf8.h"
#include "db/names.h"

namespace lorvane::sync {

namespace {

// A known column: its key in the stream and, when described, its type.
struct KnownColumn {
  std::string key;
  std::optional<db::BQType> type;
};

std::vector<KnownColumn> KnownColumns(const config::TableEntry& table,
                                      std::span<const db::SourceColumn> described) {
  std::vector<KnownColumn> known;
  // Described columns win over the entry's column list. Listed names go through cleanColumnName
  // and carry no type, so only their presence can be checked. When both are empty the vector is
  // empty.
  if (!described.empty()) {
    for (const db::SourceColumn& c : described) known.push_back({c.key, c.type});
  } else {
    for (const std::string& name : table.columns) known.push_back({db::cleanColumnName(name), std::nullopt});
  }
  return known;
}

// BigQuery's column names ignore letter case.
const KnownColumn* Find(const std::vector<KnownColumn>& known, std::string_view field) {
  // The first match wins, so two columns differing only in case resolve to the earlier one.
  const auto it = std::find_if(known.begin(), known.end(),
                               [&](const KnownColumn& c) { return utf8::EqualFoldASCII(c.key, field); });
  return it == known.end() ? nullptr : &*it;
}

}  // namespace

Result<Destination> InspectDestination(const Context& ctx, gcp::BQClient& bq, const config::TableEntry& table,
                                       core::WriteDisposition disposition) {
  Destination destination;
  // Nothing here needs the table, so no BigQuery call is made and `existing` stays absent.
  if (table.layout.empty() && disposition != core::WriteDisposition::kTruncateData && !table.cursor)
    return destination;
  Result<std::optional<gcp::TableInfo>> got = bq.GetTable(ctx, table.destination);
  if (!got.ok()) return got.error();
  destination.existing = std::move(*got);
  // Without a table or a layout there is nothing to compare, but `existing` is kept for the cursor
  // and WRITE_TRUNCATE_DATA checks.
  if (!destination.existing || table.layout.empty()) return destination;

  const core::TableLayout& have = destination.existing->layout;
  if (!have.SamePartitioning(table.layout))
    return Errorf(
        "BigQuery table %s is %s; the configuration asks for %s: a table's partitioning cannot change, so "
        "nothing was copied (recreate the table, or change the configuration)",
        {table.destination, core::LayoutWords(have), core::LayoutWords(table.layout)});
  // Clustering and the filter requirement can change in place, so a difference only sets
  // needs_patch instead of failing.
  destination.needs_patch = have.clustering != table.layout.clustering ||
                            have.require_partition_filter != table.layout.require_partition_filter;
  return destination;
}

Error CheckColumns(const config::TableEntry& table, std::span<const db::SourceColumn> described,
                   const Destination& destination, core::WriteDisposition disposition) {
  const std::vector<KnownColumn> known = KnownColumns(table, described);
  if (known.empty()) return {};  // a query or a whole table on a source without descriptions

  auto need = [&](std::string_view what, const std::string& field,
                  std::initializer_list<db::BQType> fit) -> Error {
    const KnownColumn* column = Find(known, field);
    if (!column) return Errorf("%s field %s is not among the columns copied from %s", {what, field, table.source});
    // An untyped column, or an empty `fit`, passes on presence alone. For example, range
    // partitioning on a described STRING column fails, while on a listed column it passes.
    if (column->type && fit.size() > 0 && std::find(fit.begin(), fit.end(), *column->type) == fit.end())
      return Errorf("%s field %s is %s in %s, which cannot partition a table", {what, field,
                                                                               db::BQTypeName(*column->type),
                                                                               table.source});
    return {};
  };
  const core::TableLayout& layout = table.layout;
  // A time layout with an empty field names no column, so there is nothing to check.
  if (layout.time && !layout.time->field.empty())
    if (Error e = need("time partitioning", layout.time->field, {db::BQType::kDate, db::BQType::kTimestamp})) return e;
  if (layout.range)
    if (Error e = need("range partitioning", layout.range->field, {db::BQType::kInt64})) return e;
  // Any type can cluster, hence the empty `fit`.
  for (const std::string& field : layout.clustering)
    if (Error e = need("clustering", field, {})) return e;

  // This applies only to an existing table, since a new one has no schema to keep.
  if (disposition == core::WriteDisposition::kTruncateData && destination.existing) {
    const std::vector<std::string>& kept = destination.existing->field_names;
    // Every known column must be among the kept fields (case ignored); extra schema fields are
    // allowed.
    for (const KnownColumn& c : known) {
      const bool in_schema = std::any_of(kept.begin(), kept.end(),
                                         [&](const std::string& f) { return utf8::EqualFoldASCII(f, c.key); });
      if (!in_schema)
        return Errorf("column %s of %s is not in the schema of BigQuery table %s, which WRITE_TRUNCATE_DATA keeps",
                      {c.key, table.source, table.destination});
    }
  }
  return {};
}

}  // namespace lorvane::sync
