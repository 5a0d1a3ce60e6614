// Runs a query job's standard SQL over the stand-in's tables by evaluating
// it with SQLite: the tables the statement names are created in memory with
// their rows, the statement's BigQuery quoting is turned into SQLite's, and
// SQLite computes the answer. Nothing is matched against fixed texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::testing {

// A table as a query sees it: its column names and BigQuery types (empty
// for detected types) and its rows as JSON objects, one per line loaded.
struct QueryTable {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> types;
  const std::vector<std::string>* rows = nullptr;
};

struct QueryAnswer {
  std::string error;  // empty on success
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;  // nullopt: NULL
  int64_t bytes_processed = 0;  // the bytes of the tables read
};

// Runs `sql` (BigQuery standard SQL: `project.dataset.table` and `column`
// quoted with backticks) over `tables`.
QueryAnswer RunQuery(std::string_view sql, const std::vector<QueryTable>& tables);

// `sql` with every backtick-quoted name as a SQLite identifier: a dotted
// table path becomes its last piece.
std::string ToSQLite(std::string_view sql);

}  // namespace lorvane::testing
