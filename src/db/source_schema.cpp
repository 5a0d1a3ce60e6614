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
// BIGNUMERIC holds 76.76 digits, 38 of them after the point: 38 whole
// digits before it. Wider decimals travel as their exact text.
constexpr int64_t kBigNumericScale = 38;
constexpr int64_t kBigNumericIntegerDigits = 38;

// BigQuery's field names: at most this long, and none may start with these
// (whatever the letter case).
constexpr size_t kMaxFieldNameLength = 300;
constexpr std::string_view kReservedFieldPrefixes[] = {"_TABLE_",         "_FILE_",   "_PARTITION",
                                                       "_ROW_TIMESTAMP", "__ROOT__", "_COLIDENTIFIER"};

bool IsDecimal(int32_t sql_type) { return sql_type == 2 || sql_type == 3; }

// Why a declared decimal is too wide for BIGNUMERIC; empty when it is not.
std::string_view TooWideForBigNumeric(const SourceColumn& c) {
  if (!IsDecimal(c.sql_type) || !c.has_precision_scale || c.precision <= 0 || c.scale < 0) return {};
  if (c.precision - c.scale > kBigNumericIntegerDigits) return "more than 38 digits before the point";
  if (c.scale > kBigNumericScale) return "more than 38 digits after the point";
  return {};
}

bool IsASCIILetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool IsASCIIDigit(char ch) { return ch >= '0' && ch <= '9'; }

// The rule of BigQuery's that `name` breaks; empty when it breaks none.
std::string FieldNameRuleBroken(std::string_view name) {
  if (name.size() > kMaxFieldNameLength) return "a field name is at most 300 characters long";
  if (name.empty() || (!IsASCIILetter(name.front()) && name.front() != '_'))
    return "a field name starts with a letter or an underscore";
  for (char ch : name)
    if (!IsASCIILetter(ch) && !IsASCIIDigit(ch) && ch != '_')
      return "a field name holds only letters, digits and underscores";
  for (std::string_view prefix : kReservedFieldPrefixes)
    if (name.size() >= prefix.size() && utf8::EqualFoldASCII(name.substr(0, prefix.size()), prefix))
      return "a field name may not start with " + std::string(prefix);
  return {};
}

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
      if (has_precision_scale && precision > 0 && scale >= 0) {
        if (scale <= kNumericScale && precision - scale <= kNumericIntegerDigits) return BQType::kNumeric;
        if (scale > kBigNumericScale || precision - scale > kBigNumericIntegerDigits) return BQType::kString;
      }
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

std::string FieldDescription(const SourceColumn& c) {
  std::string text = SourceTypeText(c);
  if (std::string_view why = TooWideForBigNumeric(c); !why.empty()) {
    text += ", staged as exact text: ";
    text += why;
    text += " do not fit BIGNUMERIC";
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
    json::AppendString(out, FieldDescription(c), json::Escaping::kHtmlSafe);
    out += '}';
  }
  if (one_field_per_line && !first) out += '\n';
  out += ']';
  return out;
}

Error CheckFieldNames(std::span<const SourceColumn> columns) {
  const std::vector<size_t> kept = KeptColumns(columns);
  for (size_t i : kept) {
    const SourceColumn& c = columns[i];
    if (std::string rule = FieldNameRuleBroken(c.key); !rule.empty())
      return Errorf("column %q becomes the field %q, which BigQuery refuses: %s", {c.name, c.key, rule});
  }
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
