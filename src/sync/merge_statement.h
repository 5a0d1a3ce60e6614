// The MERGE statement that folds a merging table's staged rows into its
// destination. A pure function; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace lorvane::sync {

// What the statement names, every name as BigQuery spells it.
struct MergeNames {
  std::string destination;  // project.dataset.table
  std::string staged;       // project.dataset.table of the staging table
  std::vector<std::string> columns;  // the destination's fields, in order
  std::vector<std::string> key;      // the primary key's fields
  std::string cursor;
  // The destination requires a partition filter on this column; empty: none.
  std::string partition_filter;
};

// One MERGE, every name quoted with backticks:
//  - the staged rows deduplicated on the key, keeping the greatest cursor;
//    of rows with equal cursors, the greatest by the other columns in table
//    order (each compared descending), so the choice never depends on the
//    order BigQuery reads them in;
//  - a matched row is updated (every column) unless the destination's
//    cursor is newer;
//  - an unmatched row is inserted.
std::string MergeStatement(const MergeNames& names);

}  // namespace lorvane::sync
