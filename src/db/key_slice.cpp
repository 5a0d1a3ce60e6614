#include "db/key_slice.h"

#include <limits>

#include "base/utf8.h"

namespace lorvane::db {
namespace {

// An int64 as an SQL literal. The smallest one is written as an expression:
// "-9223372036854775808" is the negation of a literal one past the largest
// integer, which a parser may refuse or read as a decimal.
std::string IntegerLiteral(int64_t v) {
  if (v == std::numeric_limits<int64_t>::min()) return "(-9223372036854775807-1)";
  return std::to_string(v);
}

}  // namespace

std::string KeyColumnSQL(std::string_view column) {
  if (utf8::EqualFoldASCII(column, "%ID")) return "%ID";
  return DelimitedIdentifier(column);
}

std::string KeyBoundsStatement(const TableRead& read, std::string_view column) {
  const std::string key = KeyColumnSQL(column);
  return "SELECT MIN(" + key + "), MAX(" + key + ") FROM " + sanitizeIdentifier(read.table);
}

BoundStatement SliceStatement(const TableRead& read, const KeySlice& slice, BoundStyle style) {
  const Binding binding = style == BoundStyle::kParameters ? Binding::kParameter : Binding::kLiteral;
  BoundStatement out{.sql = SelectStatement(read, binding), .args = {}};
  // An appending read already has its watermark's condition: the slice's
  // joins it, and its parameter comes first.
  if (read.after && style == BoundStyle::kParameters) out.args.push_back(read.after->value);
  out.sql += (read.after ? " AND " : " WHERE ") + KeyColumnSQL(slice.column);
  if (!slice.range) {
    out.sql += " IS NULL";
    return out;
  }
  auto bound = [&](int64_t v) {
    if (style == BoundStyle::kParameters) {
      out.args.push_back(v);
      out.sql += '?';
    } else {
      out.sql += IntegerLiteral(v);
    }
  };
  out.sql += " >= ";
  bound(slice.range->lo);
  out.sql += " AND " + KeyColumnSQL(slice.column) + (slice.range->closed ? " <= " : " < ");
  bound(slice.range->hi);
  return out;
}

}  // namespace lorvane::db
