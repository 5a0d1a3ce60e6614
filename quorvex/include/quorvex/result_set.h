// Query results: column descriptions, the row iterator over a connection
// (ResultSet), and Rows, the face the SQL access layer sees.
//
//   auto rs = conn->Query("SELECT * FROM T", {});
//   for (;;) {
//     auto more = (*rs)->Next();
//     if (!more.ok()) return more.error();   // transport, SQLError, bad data
//     if (!*more) break;                      // end of data: not an error
//     for (const quorvex::Value& v : (*rs)->values()) use(v);
//   }
//
// Rows are decoded straight from the reply buffer into one reused array of
// Values, so a row costs no allocation beyond texts that outgrow the
// capacity of their slot. The values stay valid until the next call of Next.
//
// Thread-safety: none. A result set belongs to its connection's single user
// and refers to the connection, which must outlive it. Reading it makes
// "FD", "JS" and "OE" exchanges on that connection, so no other request may
// run on the connection until the result set is finished or abandoned.
// Abandoning one needs no message to the server.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "quorvex/list_item.h"
#include "quorvex/value.h"

namespace quorvex {

class Connection;
class ConnectionImpl;

// One column description.
struct Column {
  std::string name;
  int32_t column_type = 0;  // ODBC type code; 9, 10, 11 arrive as 91, 92, 93
  int32_t precision = 0;
  int32_t scale = 0;
  int32_t nullable = 0;       // 0 no, 1 yes, other: unknown
  int32_t slot_position = 0;  // index of the column's item within a row
  std::string label;
  std::string table_name;
  std::string schema;
  std::string catalog;
  bool is_auto_increment = false;
  bool is_case_sensitive = false;
  bool is_currency = false;
  bool is_read_only = false;
  bool is_row_id = false;

  const std::string& Name() const { return name; }
};

// How the server lays out rows: featureOption 1 packs each row into one item.
struct StatementFeature {
  int64_t featureOption = 0;
  int64_t msgCount = 0;
  int64_t maxRowItemCount = 0;
};

// The kind of value a column delivers, as reported to the SQL access layer.
enum class ScanKind { kText, kInt64, kDouble, kBool, kBytes, kTime };

// The database type name of an ODBC type code ("" for VARCHAR and unknown codes).
std::string_view databaseTypeName(int32_t column_type);
ScanKind scanType(int32_t column_type);

// Handed out by Connection::Query and DirectQuery.
class ResultSet {
 public:
  // Advances to the next row: true with values() filled, false at the end of
  // the data, or the error that ends the iteration (transport, an SQLError
  // from a fetch, a value that does not convert, a malformed reply).
  lorvane::Result<bool> Next();
  // The current row, one value per column in column order.
  std::span<const Value> values() const { return values_; }

  const std::vector<Column>& Columns() const { return columns_; }
  const StatementFeature& feature() const { return sf_; }
  int16_t sqlCode() const { return sql_code_; }

  // From the next row on, values as stored: exact decimal text for NUMERIC
  // and DECIMAL, payload bytes for every binary type (see fromODBC).
  void SetExactValues(bool on) { exact_ = on; }

 private:
  friend class Connection;
  // A result set without rows (an update's).
  explicit ResultSet(ConnectionImpl* c);
  ResultSet(ConnectionImpl* c, std::vector<Column> columns, StatementFeature sf);

  // Installs a rows reply (its status and body).
  void SetBatch(int16_t status, std::string body);
  lorvane::Result<bool> FetchMoreData();
  lorvane::Error DecodeItems(std::string_view from, size_t& pos, size_t n, bool strict);

  ConnectionImpl* c_;  // the connection's wire: "FD", "JS" and "OE" exchanges
  std::vector<Column> columns_;
  StatementFeature sf_;
  int64_t count_ = 0;
  std::string data_;
  size_t offset_ = 0;
  int16_t sql_code_ = 0;
  size_t row_items_ = 0;  // items per row
  std::vector<ListItem> items_;
  std::vector<Value> values_;
  std::string handle_;  // stream handle being fetched
  bool exact_ = false;
};

// The row iterator handed to the SQL access layer (by Stmt::Query).
class Rows {
 public:
  // Column names, with U+FE52 (small full stop) shown as ".".
  std::vector<std::string> Columns() const;
  // Fills dest[i] from value i for every slot of dest; false at the end.
  lorvane::Result<bool> Next(std::span<Value> dest);
  // Nothing to tell the server; never fails.
  lorvane::Error Close() { return {}; }
  // Values as stored from the next row on (ResultSet::SetExactValues).
  void SetExactValues() {
    if (rs_) rs_->SetExactValues(true);
  }

  std::string_view ColumnTypeDatabaseTypeName(int index) const;
  ScanKind ColumnTypeScanType(int index) const;
  // (nullable, ok)
  std::pair<bool, bool> ColumnTypeNullable(int index) const;
  struct PrecisionScale {
    int64_t precision = 0;
    int64_t scale = 0;
    bool ok = false;
  };
  PrecisionScale ColumnTypePrecisionScale(int index) const;
  // (length, ok)
  std::pair<int64_t, bool> ColumnTypeLength(int index) const;
  // (ODBC type code as stored in Column::column_type, ok)
  std::pair<int32_t, bool> ColumnTypeSQLType(int index) const;

  ResultSet* result_set() const { return rs_.get(); }
  Connection* connection() const { return cn_; }

 private:
  friend class ConnectionImpl;
  Rows(Connection* cn, std::unique_ptr<ResultSet> rs) : cn_(cn), rs_(std::move(rs)) {}

  const Column* column(int index) const;

  Connection* cn_;
  std::unique_ptr<ResultSet> rs_;
};

}  // namespace quorvex
