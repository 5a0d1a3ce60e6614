#include "db/source_schema.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/json.h"
#include "db/names.h"

namespace lorvane::db {
namespace {

// NUMERIC holds 38 digits, 9 of them after the point, so at most 29
// before it: NUMERIC(38,0) needs BIGNUMERIC.
constexpr int64_t kNumericScale = 9;
constexpr int64_t kNumericIntegerDigits = 29;

// The columns that become fields: for each key the rightmost column.
std::vector<size_t> KeptColumns(std::span<const SourceColumn> columns) {
  std::vector<size_t> kept;
  for (size_t i = 0; i < columns.size(); ++i) {
    const bool overridden =
        std::any_of(columns.begin() + static_cast<ptrdiff_t>(i) + 1, columns.end(),
                    [&](const SourceColumn& later) { return later.key == columns[i].key; });
    if (!overridden) kept.push_back(i);
  }
  return kept;
}

}  // namespace

std::string_view BQTypeName(BQType type) {
  switch (type) {
    case BQType::kString:
      return "STRING";
    case BQType::kBytes:
      return "BYTES";
    case BQType::kInt64:
      return "INT64";
    case BQType::kFloat64:
      return "FLOAT64";
    case BQType::kNumeric:
      return "NUMERIC";
    case BQType::kBigNumeric:
      return "BIGNUMERIC";
    case BQType::kBool:
      return "BOOL";
    case BQType::kTimestamp:
      return "TIMESTAMP";
    case BQType::kDate:
      return "DATE";
    case BQType::kTime:
      return "TIME";
  }
  return "STRING";
}

BQType BigQueryTypeOf(int32_t sql_type, int64_t precision, int64_t scale, bool has_precision_scale) {
  switch (sql_type) {
    case -7:
      return BQType::kBool;
    case -6:
    case -5:
    case 4:
    case 5:
      return BQType::kInt64;
    case 6:
    case 7:
    case 8:
      return BQType::kFloat64;
    case 2:
    case 3:
      // An undeclared precision may hold anything: take the wider type.
      if (has_precision_scale && precision > 0 && scale >= 0 && scale <= kNumericScale &&
          precision - scale <= kNumericIntegerDigits)
        return BQType::kNumeric;
      return BQType::kBigNumeric;
    case 9:
    case 91:
      return BQType::kDate;
    case 10:
    case 92:
      return BQType::kTime;
    case 11:
    case 93:
    case 1093:
      return BQType::kTimestamp;
    case -2:
    case -3:
    case -4:
      return BQType::kBytes;
    default:
      return BQType::kString;
  }
}

SourceColumn SourceColumnFrom(const sqldb::ColumnType& c) {
  SourceColumn s;
  s.name = c.name;
  s.key = cleanColumnName(c.name);
  s.sql_type = c.has_sql_type ? c.sql_type : 0;
  s.type_name = c.database_type_name;
  s.precision = c.precision;
  s.scale = c.scale;
  s.has_precision_scale = c.has_precision_scale;
  s.length = c.length;
  s.has_length = c.has_length;
  s.nullable = !c.has_nullable || c.nullable;
  s.type = BigQueryTypeOf(s.sql_type, s.precision, s.scale, s.has_precision_scale);
  return s;
}

std::string SourceTypeText(const SourceColumn& c) {
  // Drivers name VARCHAR with the empty text, like a code they do not know.
  std::string text = !c.type_name.empty() ? c.type_name
                     : c.sql_type == 12   ? std::string("VARCHAR")
                                          : "SQL type " + std::to_string(c.sql_type);
  // Appended piece by piece: g++ 12 misreads "(" + std::to_string(...) as
  // an overlapping copy (-Wrestrict).
  if ((c.sql_type == 2 || c.sql_type == 3) && c.has_precision_scale) {
    text += '(';
    text += std::to_string(c.precision);
    text += ',';
    text += std::to_string(c.scale);
    text += ')';
  } else if (c.has_length) {
    text += '(';
    text += std::to_string(c.length);
    text += ')';
  }
  return text;
}

std::string SchemaFieldsJSON(std::span<const SourceColumn> columns, bool one_field_per_line) {
  const std::string_view indent = one_field_per_line ? "\n  " : "";
  std::string out = "[";
  bool first = true;
  for (size_t i : KeptColumns(columns)) {
    const SourceColumn& c = columns[i];
    if (!first) out += ',';
    first = false;
    out += indent;
    out += "{\"name\":";
    json::AppendString(out, c.key, json::Escaping::kHtmlSafe);
    out += ",\"type\":\"";
    out += BQTypeName(c.type);
    // NULLABLE whatever the source says: a REQUIRED field would turn one
    // stray null into a failed load, and appending to a table made from
    // an older schema would need every mode to match.
    out += "\",\"mode\":\"NULLABLE\",\"description\":";
    json::AppendString(out, SourceTypeText(c), json::Escaping::kHtmlSafe);
    out += '}';
  }
  if (one_field_per_line && !first) out += '\n';
  out += ']';
  return out;
}

Error CheckFieldNames(std::span<const SourceColumn> columns) {
  const std::vector<size_t> kept = KeptColumns(columns);
  for (size_t a = 0; a < kept.size(); ++a) {
    for (size_t b = a + 1; b < kept.size(); ++b) {
      const SourceColumn& x = columns[kept[a]];
      const SourceColumn& y = columns[kept[b]];
      if (utf8::EqualFoldASCII(x.key, y.key))
        return Errorf(
            "columns %q and %q become the fields %q and %q, which BigQuery takes for one field (field names "
            "ignore letter case)",
            {x.name, y.name, x.key, y.key});
    }
  }
  return {};
}

}  // namespace lorvane::db
