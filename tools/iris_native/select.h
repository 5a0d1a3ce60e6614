// The SELECT statements the double evaluates against its fixture tables:
//
//   SELECT * | col, "Col 2", ... | MIN(col), MAX(col), COUNT(*), ... FROM table
//          [WHERE condition AND condition ...]
//
// A condition is `operand op operand` (op one of = <> < <= > >=) or
// `operand IS [NOT] NULL`; an operand is a column (bare or a delimited
// identifier; %ID is the row id unless the table has such a column), an
// integer literal (-(2^63) as "(-9223372036854775807-1)"), or a parameter
// as the client sends it, " :%qpar(n) ". Two integers compare as numbers,
// anything else as texts (times in one sortable form); a comparison with
// NULL is not true. COUNT(*) counts the rows selected.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace iris_native {

struct Operand {
  enum class Kind { kColumn, kLiteral, kParameter };
  Kind kind = Kind::kLiteral;
  std::string column;  // kColumn
  int64_t value = 0;   // kLiteral
  int parameter = 0;   // kParameter: 1, 2, ...
};

struct Condition {
  Operand left;
  std::string op;  // "=", "<>", "<", "<=", ">", ">=", "IS NULL", "IS NOT NULL"
  Operand right;   // unused for IS [NOT] NULL
};

struct SelectItem {
  std::string column;
  std::string aggregate;  // "", "MIN", "MAX" or "COUNT" (whose column is "*")
};

struct Select {
  std::string table;              // as written, quotes removed
  std::vector<SelectItem> items;  // empty: *
  std::vector<Condition> where;   // all must hold
  bool aggregates() const { return !items.empty() && !items[0].aggregate.empty(); }
  // WHERE 1=0 and the like: the columns, never a row.
  bool ConstantFalse() const;
  // The largest parameter number used (0: none).
  int parameters() const;
};

// `s` in ASCII upper case, as SQL compares names and keywords.
std::string Upper(std::string_view s);

// nullopt: not a statement of this form.
std::optional<Select> ParseSelect(std::string_view sql);

// A row's value of a column, or a parameter's: NULL, an integer, or a text.
struct CellValue {
  bool null = false;
  std::optional<int64_t> integer;
  std::optional<std::string> text;
};

// Whether every condition holds for the row whose columns `column` gives;
// `params[n-1]` is parameter n.
bool Matches(const std::vector<Condition>& where, const std::function<CellValue(const std::string&)>& column,
             const std::vector<CellValue>& params);

}  // namespace iris_native
