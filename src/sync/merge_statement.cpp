/*
 * Builds the MERGE text from MergeNames by string concatenation, quoting every name with
 * Backticked. A subquery ranks the staged rows per key and keeps rank 1. The ON clause joins on
 * every key column, plus the partition filter when the destination requires one.
 */
#include "sync/merge_statement.h"

#include <algorithm>

#include "core/bq_table.h"

namespace lorvane::sync {
namespace {

using core::Backticked;

// The staged rows' alias and the destination's: names no column can take
// from them, since columns are always qualified.
constexpr std::string_view kStaged = "staged";
constexpr std::string_view kTarget = "target";
// The dedupe's row number: the leading underscore keeps it off the user's
// columns, which the subquery lists by name.
constexpr std::string_view kRank = "_lorvane_rank";

// Joins backticked names with ", ", wrapping each in prefix and suffix; for example
// List({"a","b"}, "staged.", " DESC") gives staged.`a` DESC, staged.`b` DESC.
std::string List(const std::vector<std::string>& names, std::string_view prefix = "",
                 std::string_view suffix = "") {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += Backticked(name);
    out += suffix;
  }
  return out;
}

}  // namespace

std::string MergeStatement(const MergeNames& n) {
  const std::string staged = std::string(kStaged) + ".";
  const std::string target = std::string(kTarget) + ".";

  // Tie-break order is the cursor first, then every column that is neither cursor nor key, in
  // table order; for columns [id, name, ts], key [id] and cursor ts this gives ORDER BY `ts` DESC,
  // `name` DESC.
  std::vector<std::string> order = {n.cursor};
  for (const std::string& c : n.columns)
    if (c != n.cursor && std::find(n.key.begin(), n.key.end(), c) == n.key.end()) order.push_back(c);

  std::string sql = "MERGE " + Backticked(n.destination) + " AS " + std::string(kTarget) + "\n";
  sql += "USING (SELECT " + List(n.columns) + " FROM (SELECT " + List(n.columns) +
         ", ROW_NUMBER() OVER (PARTITION BY " + List(n.key) + " ORDER BY " + List(order, "", " DESC") + ") AS " +
         std::string(kRank) + " FROM " + Backticked(n.staged) + ") WHERE " + std::string(kRank) + " = 1) AS " +
         std::string(kStaged) + "\n";
  sql += "ON ";
  for (size_t i = 0; i < n.key.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql.append(target).append(Backticked(n.key[i])).append(" = ").append(staged).append(Backticked(n.key[i]));
  }
  // Adds a condition on the target's partition column, so a destination that requires a partition
  // filter accepts the MERGE.
  if (!n.partition_filter.empty()) sql += " AND " + core::EveryRowFilter(target + Backticked(n.partition_filter));
  const std::string cursor = Backticked(n.cursor);
  // `<=` means that a staged row with an equal cursor still overwrites, and a NULL target cursor
  // always counts as older.
  sql += "\nWHEN MATCHED AND (" + target + cursor + " IS NULL OR " + target + cursor + " <= " + staged + cursor +
         ") THEN\n  UPDATE SET ";
  for (size_t i = 0; i < n.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += Backticked(n.columns[i]) + " = " + staged + Backticked(n.columns[i]);
  }
  sql += "\nWHEN NOT MATCHED THEN\n  INSERT (" + List(n.columns) + ") VALUES (" + List(n.columns, staged) + ")";
  return sql;
}

}  // namespace lorvane::sync
