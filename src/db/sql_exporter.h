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
#include <memory>
#include <string_view>

#include "config/config.h"
#include "db/exporter.h"
#include "db/staging_writer.h"
#include "sqldb/sql.h"

namespace lorvane::db {

class SQLExporter final : public Exporter {
 public:
  static constexpr std::chrono::seconds kPingTimeout{10};

  // Takes the handle (may be null: Close then has nothing to do).
  SQLExporter(std::unique_ptr<sqldb::DB> db, config::JDBCConfig cfg);

  // Closes the handle: idle connections now, busy ones when given back.
  Error Close() override;
  // "SELECT * FROM <sanitized name>" under a deadline of QueryTimeout
  // seconds (when > 0) that covers the query, every fetch and every write.
  ExtractResult ExtractTableToNDJSON(const Context& ctx, std::string_view table, ByteSink& sink) override;
  // Takes a pooled connection (opening and logging in one if none is idle)
  // within 10 seconds and gives it back.
  Error Ping(const Context& ctx) override;
  // The probe statement under the same deadline as an extraction.
  Error ProbeTable(const Context& ctx, std::string_view table) override;

 private:
  ExtractResult Query(const Context& ctx, std::string_view table, const std::string& query, ByteSink& sink);

  std::unique_ptr<sqldb::DB> db_;
  const config::JDBCConfig config_;
};

// Writes every row of an open cursor as one staging-stream line: column
// names read once into a row layout, one holder per column refilled for
// every row. Does not close the cursor.
ExtractResult streamRowsToNDJSON(sqldb::Rows& rows, ByteSink& sink);

// The staging-stream value of one scanned value. Text and byte values are
// views into `v`. A byte sequence holding a control character other than
// tab, line feed and carriage return stays bytes (written as base64);
// otherwise it is written as text.
FieldValue convertValue(const sqldb::Value& v);

}  // namespace lorvane::db
