// SQLExporter: reads a table through the SQL access layer (sqldb), whose
// "iris" driver reaches the database over its native protocol, and writes
// each row as one staging-stream line as the cursor delivers it, so a table
// of any size passes through in constant memory.
//
// Thread-safety: read-only after construction; any number of
// ExtractTableToNDJSON and Ping calls may run at once, each on a connection
// of its own from the handle's pool. Close is called once, at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/exporter.h"
#include "db/source_schema.h"
#include "db/staging_writer.h"
#include "sqldb/sql.h"

namespace lorvane::db {

// How the SQL path runs its statements.
struct SqlExporterOptions {
  // Seconds the query, every fetch and every write of one statement may
  // take together; 0 or less: no limit of its own.
  int64_t query_timeout_seconds = 0;
  ValueEncoding encoding = ValueEncoding::kAuto;
};

class SQLExporter final : public Exporter {
 public:
  static constexpr std::chrono::seconds kPingTimeout{10};

  // Takes the handle (may be null: Close then has nothing to do).
  SQLExporter(std::unique_ptr<sqldb::DB> db, SqlExporterOptions options);

  // Closes the handle: idle connections now, busy ones when given back.
  Error Close() override;
  // "SELECT * FROM <sanitized name>" under a deadline of QueryTimeout
  // seconds (when > 0) that covers the query, every fetch and every write.
  // With ValueEncoding::kSource the result carries the columns.
  ExtractResult ExtractTableToNDJSON(const Context& ctx, const TableRead& read, ByteSink& sink) override;
  // Runs the same statement under the same deadline and reads its column
  // description only; no row is fetched.
  Result<std::vector<SourceColumn>> DescribeTable(const Context& ctx, const TableRead& read) override;
  // "SELECT MIN(key), MAX(key)" under the query deadline.
  Result<std::optional<KeyBounds>> ReadKeyBounds(const Context& ctx, const TableRead& read,
                                                 std::string_view column) override;
  // The slice's statement, its bounds (and any watermark) as statement
  // parameters, under the query deadline, written as ExtractTableToNDJSON
  // writes.
  ExtractResult ExtractSliceToNDJSON(const Context& ctx, const TableRead& read, const KeySlice& slice,
                                     ByteSink& sink) override;
  // Takes a pooled connection (opening and logging in one if none is idle)
  // within 10 seconds and gives it back.
  Error Ping(const Context& ctx) override;
  // The probe statement under the same deadline as an extraction.
  Error ProbeTable(const Context& ctx, const TableRead& read) override;

 private:
  // Runs `query` for `table` under the query deadline and hands the open
  // cursor to `use`; closes it afterwards. Fails with "query table %s
  // failed: %w" when the statement cannot be run.
  ExtractResult WithTableRows(const Context& ctx, std::string_view table, const std::string& query,
                              const std::function<ExtractResult(sqldb::Cursor&)>& use,
                              std::span<const sqldb::Value> args = {});
  // Writes the rows of `query` with `args` in the configured encoding.
  ExtractResult Extract(const Context& ctx, std::string_view table, const std::string& query,
                        std::span<const sqldb::Value> args, ByteSink& sink);

  std::unique_ptr<sqldb::DB> db_;
  const SqlExporterOptions options_;
};

// Writes every row of an open cursor as one staging-stream line: column
// names read once into a row layout, each row's values read in place
// (sqldb::Cursor::Row). Does not close the cursor.
ExtractResult streamRowsToNDJSON(sqldb::Cursor& rows, ByteSink& sink);

// The same for ValueEncoding::kSource: reads the column description, checks
// the field names (CheckFieldNames) and asks the driver for values as
// stored before the first row, then writes each value in the form of its
// column's BigQuery type (TypedValue). The result carries the columns.
ExtractResult StreamTypedRowsToNDJSON(sqldb::Cursor& rows, ByteSink& sink);

// The columns of an open cursor (SourceColumnFrom of each column type).
Result<std::vector<SourceColumn>> SourceColumns(const sqldb::Cursor& rows);

// The staging-stream value of one scanned value under its column's
// BigQuery type. Text and byte values are views into `v` or `scratch`,
// which holds the digits of an INT64 beyond +-(2^53-1). Fails for a value
// whose kind the type cannot take exactly (a double in a NUMERIC column,
// a text in an INT64 column).
[[nodiscard]] Error TypedValue(BQType type, const sqldb::Value& v, std::string& scratch, FieldValue& out);

// The staging-stream value of one scanned value. Text and byte values are
// views into `v`. A byte sequence holding a control character other than
// tab, line feed and carriage return stays bytes (written as base64);
// otherwise it is written as text.
FieldValue convertValue(const sqldb::Value& v);

}  // namespace lorvane::db
