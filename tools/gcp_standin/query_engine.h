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

// What a DML statement changed (BigQuery's dmlStats).
struct DmlCounts {
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t deleted = 0;
};

struct QueryAnswer {
  std::string error;  // empty on success
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;  // nullopt: NULL
  int64_t bytes_processed = 0;  // the bytes of the tables read
  // A MERGE: what it changed, which table (an index into the tables run
  // over) and that table's rows afterwards, as JSON objects.
  std::optional<DmlCounts> dml;
  size_t merged_table = 0;
  std::vector<std::string> merged_lines;
};

// Runs `sql` (BigQuery standard SQL: `project.dataset.table` and `column`
// quoted with backticks) over `tables`. A MERGE (MERGE target [AS] t USING
// (subquery) [AS] s ON cond, then WHEN MATCHED [AND cond] THEN UPDATE SET
// ... and WHEN NOT MATCHED [AND cond] THEN INSERT (cols) VALUES (...), in
// either order) is evaluated as SQLite statements in one transaction: a
// statement that fails changes nothing. With `fail_merge` set, a MERGE
// fails with it after its update ran, so the rollback is exercised.
QueryAnswer RunQuery(std::string_view sql, const std::vector<QueryTable>& tables,
                     std::string_view fail_merge = "");

// `sql` with every backtick-quoted name as a SQLite identifier: a dotted
// table path becomes its last piece.
std::string ToSQLite(std::string_view sql);

}  // namespace lorvane::testing
