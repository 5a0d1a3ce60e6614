// The BigQuery schema of a table, derived from the source's column
// metadata: each column's BigQuery type, the load schema's fields (the bare
// array `bq load --schema` and `bq mk` take) and the check that BigQuery can
// tell every field apart.
//
// Pure functions and plain records; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sqldb/sql.h"

namespace lorvane::db {

// The column types of a load schema.
enum class BQType : uint8_t {
  kString,
  kBytes,
  kInt64,
  kFloat64,
  kNumeric,
  kBigNumeric,
  kBool,
  kTimestamp,
  kDate,
  kTime
};

// The type's name in a schema: "STRING", "INT64", "BIGNUMERIC"...
std::string_view BQTypeName(BQType type);

// One source column as the SQL exporter reports it.
struct SourceColumn {
  std::string name;      // as the database reports it
  std::string key;       // cleanColumnName(name): the member name in the stream
  int32_t sql_type = 0;  // ODBC type code (0 when the driver does not say)
  std::string type_name;  // the driver's database type name ("" for VARCHAR)
  int64_t precision = 0;
  int64_t scale = 0;
  bool has_precision_scale = false;
  int64_t length = 0;
  bool has_length = false;
  bool nullable = true;
  BQType type = BQType::kString;  // BigQueryTypeOf(sql_type, precision, scale)
};

// BIT: BOOL; TINYINT, SMALLINT, INTEGER, BIGINT: INT64; FLOAT, REAL, DOUBLE:
// FLOAT64; NUMERIC, DECIMAL: NUMERIC when every value of the declared
// precision and scale fits (scale <= 9 and at most 29 integer digits),
// STRING (the exact text) when BIGNUMERIC cannot hold them either (more
// than 38 digits before or after the point), else BIGNUMERIC; DATE, TIME;
// TIMESTAMP and 1093: TIMESTAMP; the binary types: BYTES; every other code
// (texts, GUID, unknown): STRING.
BQType BigQueryTypeOf(int32_t sql_type, int64_t precision, int64_t scale, bool has_precision_scale);

// The column as reported by the SQL access layer, its key and type derived.
SourceColumn SourceColumnFrom(const sqldb::ColumnType& column);

// The source type as a user reads it: "VARCHAR(50)", "NUMERIC(19,4)",
// "TIMESTAMP", "SQL type 77" for a code without a name.
std::string SourceTypeText(const SourceColumn& column);

// A field's description: the source type, and for a decimal staged as
// text why ("NUMERIC(50,0), staged as exact text: more than 38 digits
// before the point do not fit BIGNUMERIC").
std::string FieldDescription(const SourceColumn& column);

// The fields of the load schema, as a compact JSON array in column order:
// {"name":key,"type":...,"mode":"NULLABLE","description":FieldDescription}.
// Columns that clean to the same key give one field, at the position and
// with the type of the rightmost of them (the column whose value the stream
// keeps). `one_field_per_line` puts each field on a line of its own, for
// people to read; the compact form goes into load requests.
std::string SchemaFieldsJSON(std::span<const SourceColumn> columns, bool one_field_per_line = false);

// Fails when a key breaks BigQuery's field-name rules (only letters,
// digits and underscores, starting with a letter or an underscore, at most
// 300 characters, no reserved prefix such as _PARTITION), naming the
// column and the rule; or when two different keys differ only in letter
// case (Name and NAME): BigQuery takes them for one field. Either way the
// table cannot be loaded.
[[nodiscard]] Error CheckFieldNames(std::span<const SourceColumn> columns);

}  // namespace lorvane::db
