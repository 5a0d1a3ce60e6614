/*
 * Parses the small SELECT dialect the double answers and evaluates its WHERE clause row by row. A
 * Lexer splits the text into words, quoted identifiers, integers, :%qpar(N) placeholders and
 * comparison symbols. ParseSelect reads * or a list of columns or COUNT/MIN/MAX aggregates, then a
 * table name taken verbatim up to the next blank, then conditions joined only by AND. Matches
 * tests a row through a caller-supplied column lookup and the bound parameters, and a comparison
 * involving NULL fails. ConstantFalse runs the same evaluation on conditions that involve no
 * column, and parameters reports the highest placeholder index.
 */
#include "select.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace iris_native {

// Casts through unsigned char for std::toupper. IsWord relies on this, so "select" matches SELECT.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// number holds the integer of kNumber and the index of kParameter; text stays empty for both.
struct Token {
  enum class Kind { kWord, kQuoted, kNumber, kParameter, kSymbol, kEnd };
  Kind kind = Kind::kEnd;
  std::string text;  // word, identifier, symbol
  int64_t number = 0;
};

// A token no statement of the double has.
Token Unknown() { return Token{.kind = Token::Kind::kSymbol, .text = std::string("?"), .number = 0}; }

// Walks the text with one index. peek saves and restores that index, and rest and skip let
// ParseSelect read a raw table name outside tokenisation.
class Lexer {
 public:
  explicit Lexer(std::string_view sql) : sql_(sql) {}

  std::string_view rest() {
    SkipSpace();
    return sql_.substr(i_);
  }
  void skip(size_t n) { i_ += n; }

  // The next token; kEnd at the end, kSymbol "?" for anything unknown.
  Token next() {
    SkipSpace();
    Token t;
    if (i_ >= sql_.size()) return t;
    const char c = sql_[i_];
    // A doubled quote inside a quoted identifier stands for one quote, so "a""b" gives a"b. A
    // missing closing quote yields the unknown token.
    if (c == '"') {
      t.kind = Token::Kind::kQuoted;
      for (++i_; i_ < sql_.size(); ++i_) {
        if (sql_[i_] == '"') {
          if (i_ + 1 < sql_.size() && sql_[i_ + 1] == '"') {
            t.text += '"';
            ++i_;
            continue;
          }
          ++i_;
          return t;
        }
        t.text += sql_[i_];
      }
      return Unknown();  // unterminated
    }
    // A placeholder is ":%qpar(" followed by a positive integer and ")", so :%qpar(2) is parameter
    // 2. A zero, a missing ")" or a non-digit yields the unknown token.
    constexpr std::string_view kParameter = ":%qpar(";
    if (sql_.compare(i_, kParameter.size(), kParameter) == 0) {
      size_t at = i_ + kParameter.size();
      int n = 0;
      const auto [end, ec] = std::from_chars(sql_.data() + at, sql_.data() + sql_.size(), n);
      at = static_cast<size_t>(end - sql_.data());
      if (ec != std::errc() || at >= sql_.size() || sql_[at] != ')' || n < 1) {
        return Unknown();
      }
      i_ = at + 1;
      t.kind = Token::Kind::kParameter;
      t.number = n;
      return t;
    }
    // A minus directly followed by a digit belongs to the number, so "-1" is one token while "- 1"
    // is a symbol and then a number. from_chars fails beyond the int64 range, which yields the
    // unknown token.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '-' && i_ + 1 < sql_.size() && std::isdigit(static_cast<unsigned char>(sql_[i_ + 1])))) {
      const auto [end, ec] = std::from_chars(sql_.data() + i_, sql_.data() + sql_.size(), t.number);
      if (ec != std::errc()) {
        return Unknown();
      }
      i_ = static_cast<size_t>(end - sql_.data());
      t.kind = Token::Kind::kNumber;
      return t;
    }
    // Two-character operators are tried before their one-character prefixes, so "<=" is not split
    // into "<" and "=".
    for (std::string_view op : {"<>", "<=", ">=", "<", ">", "=", "(", ")", ",", "*", "-"}) {
      if (sql_.compare(i_, op.size(), op) == 0) {
        i_ += op.size();
        t.kind = Token::Kind::kSymbol;
        t.text = op;
        return t;
      }
    }
    // Anything else is a word running to a blank, a quote or one of (),*<>=. A minus does not end
    // it, so a-b is one word.
    t.kind = Token::Kind::kWord;
    while (i_ < sql_.size() && !std::isspace(static_cast<unsigned char>(sql_[i_])) &&
           std::strchr("\"(),*<>=", sql_[i_]) == nullptr)
      t.text += sql_[i_++];
    return t;
  }

  Token peek() {
    const size_t at = i_;
    Token t = next();
    i_ = at;
    return t;
  }

 private:
  void SkipSpace() {
    while (i_ < sql_.size() && std::isspace(static_cast<unsigned char>(sql_[i_]))) ++i_;
  }

  std::string_view sql_;
  size_t i_ = 0;
};

bool IsSymbol(const Token& t, std::string_view s) { return t.kind == Token::Kind::kSymbol && t.text == s; }
bool IsWord(const Token& t, std::string_view w) { return t.kind == Token::Kind::kWord && Upper(t.text) == w; }

// Plain words and quoted names both serve as identifiers, with their text as written.
std::optional<std::string> Identifier(const Token& t) {
  if (t.kind == Token::Kind::kQuoted || t.kind == Token::Kind::kWord) return t.text;
  return std::nullopt;
}

// An operand is an integer literal, a placeholder, a parenthesised sum of two literals or a column
// name. AND and IS are refused so that they are not taken as column names.
std::optional<Operand> ParseOperand(Lexer& in) {
  Token t = in.next();
  Operand o;
  if (t.kind == Token::Kind::kNumber) {
    o.value = t.number;
    return o;
  }
  if (t.kind == Token::Kind::kParameter) {
    o.kind = Operand::Kind::kParameter;
    o.parameter = static_cast<int>(t.number);
    return o;
  }
  // The smallest integer has no literal: "(-9223372036854775807-1)".
  if (IsSymbol(t, "(")) {
    // "(-9223372036854775807-1)" lexes as "(", a number, then -1 as one number because the minus
    // touches the digit. With a blank, as in "- 1", the symbol "-" comes first, and the next
    // number is negated. The sum must not overflow int64.
    const Token a = in.next();
    Token b = in.next();
    if (IsSymbol(b, "-")) {
      b = in.next();
      b.number = -b.number;
    }
    if (a.kind != Token::Kind::kNumber || b.kind != Token::Kind::kNumber || !IsSymbol(in.next(), ")") ||
        __builtin_add_overflow(a.number, b.number, &o.value))
      return std::nullopt;
    return o;
  }
  if (IsWord(t, "AND") || IsWord(t, "IS")) return std::nullopt;
  if (std::optional<std::string> name = Identifier(t)) {
    o.kind = Operand::Kind::kColumn;
    o.column = *name;
    return o;
  }
  return std::nullopt;
}

// A condition is either operand IS [NOT] NULL or operand op operand. A word other than IS in the
// operator position is refused.
std::optional<Condition> ParseCondition(Lexer& in) {
  Condition c;
  std::optional<Operand> left = ParseOperand(in);
  if (!left) return std::nullopt;
  c.left = *left;
  const Token op = in.next();
  if (IsWord(op, "IS")) {
    Token t = in.next();
    c.op = "IS NULL";
    if (IsWord(t, "NOT")) {
      c.op = "IS NOT NULL";
      t = in.next();
    }
    if (!IsWord(t, "NULL")) return std::nullopt;
    return c;
  }
  // After these exclusions only =, <>, <, <=, > and >= remain.
  if (op.kind != Token::Kind::kSymbol || op.text == "(" || op.text == ")" || op.text == "," ||
      op.text == "*" || op.text == "-" || op.text == "?")
    return std::nullopt;
  c.op = op.text;
  std::optional<Operand> right = ParseOperand(in);
  if (!right) return std::nullopt;
  c.right = *right;
  return c;
}

// The operand's value in this row.
CellValue ValueOf(const Operand& o, const std::function<CellValue(const std::string&)>& column,
                  const std::vector<CellValue>& params) {
  switch (o.kind) {
    case Operand::Kind::kLiteral:
      return CellValue{.null = false, .integer = o.value, .text = std::nullopt};
    case Operand::Kind::kParameter:
      // Placeholders are 1-based, since the lexer refuses 0. An index beyond the bound parameters
      // reads as NULL.
      if (static_cast<size_t>(o.parameter) <= params.size()) return params[static_cast<size_t>(o.parameter) - 1];
      return CellValue{.null = true, .integer = std::nullopt, .text = std::nullopt};
    case Operand::Kind::kColumn:
      return column(o.column);
  }
  return CellValue{};
}

// The value as a text to compare with one that is no integer.
std::optional<std::string> TextOf(const CellValue& v) {
  if (v.text) return v.text;
  if (v.integer) return std::to_string(*v.integer);
  return std::nullopt;
}

// -1, 0 or 1; nullopt when either side is NULL.
std::optional<int> Compare(const CellValue& a, const CellValue& b) {
  if (a.null || b.null) return std::nullopt;
  // Two integers compare numerically. Otherwise both sides compare as text, so the integer 10
  // against the text "9" orders as "10" < "9".
  if (a.integer && b.integer) return *a.integer < *b.integer ? -1 : *a.integer > *b.integer ? 1 : 0;
  const std::optional<std::string> x = TextOf(a), y = TextOf(b);
  // A non-NULL value with neither integer nor text cannot be ordered and counts like NULL.
  if (!x || !y) return std::nullopt;
  const int order = x->compare(*y);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

// Anything outside the dialect gives nullopt, never a partial Select.
std::optional<Select> ParseSelect(std::string_view sql) {
  Lexer in(sql);
  Select s;
  if (!IsWord(in.next(), "SELECT")) return std::nullopt;
  // SELECT * leaves items empty.
  if (IsSymbol(in.peek(), "*")) {
    in.next();
  } else {
    for (;;) {
      Token t = in.next();
      SelectItem item;
      if (IsWord(t, "COUNT") && IsSymbol(in.peek(), "(")) {
        in.next();
        if (!IsSymbol(in.next(), "*") || !IsSymbol(in.next(), ")")) return std::nullopt;
        item.aggregate = "COUNT";
        item.column = "*";
        // COUNT(*) after a plain column is refused, by the same no-mixing rule as below.
        if (!s.items.empty() && s.items[0].aggregate.empty()) return std::nullopt;
        s.items.push_back(std::move(item));
        if (!IsSymbol(in.peek(), ",")) break;
        in.next();
        continue;
      }
      // For MIN(col) and MAX(col), t is replaced by the column token, so the code below reads the
      // name just as for a plain column.
      if (t.kind == Token::Kind::kWord && (IsWord(t, "MIN") || IsWord(t, "MAX")) &&
          IsSymbol(in.peek(), "(")) {
        item.aggregate = Upper(t.text);
        in.next();
        t = in.next();
        if (!IsSymbol(in.next(), ")")) return std::nullopt;
      }
      std::optional<std::string> name = Identifier(t);
      if (!name || name->empty()) return std::nullopt;
      item.column = *name;
      // Aggregates and plain columns do not mix: there is no GROUP BY.
      if (!s.items.empty() && s.items[0].aggregate.empty() != item.aggregate.empty()) return std::nullopt;
      s.items.push_back(std::move(item));
      if (!IsSymbol(in.peek(), ",")) break;
      in.next();
    }
  }
  if (!IsWord(in.next(), "FROM")) return std::nullopt;
  // The table name runs to the next blank, quotes removed.
  const std::string_view rest = in.rest();
  // FROM "SQLUser"."People" gives the table SQLUser.People. Quotes are dropped anywhere in the
  // name, not only at its ends.
  size_t n = 0;
  while (n < rest.size() && !std::isspace(static_cast<unsigned char>(rest[n]))) ++n;
  for (char c : rest.substr(0, n))
    if (c != '"') s.table += c;
  if (s.table.empty()) return std::nullopt;
  // rest() has already skipped the blanks before the name, so skipping n characters resumes the
  // lexer right after it.
  in.skip(n);
  Token t = in.next();
  if (t.kind == Token::Kind::kEnd) return s;
  if (!IsWord(t, "WHERE")) return std::nullopt;
  // Conditions are joined by AND only. OR, parentheses or trailing tokens make the whole statement
  // unsupported.
  for (;;) {
    std::optional<Condition> c = ParseCondition(in);
    if (!c) return std::nullopt;
    s.where.push_back(std::move(*c));
    t = in.next();
    if (t.kind == Token::Kind::kEnd) return s;
    if (!IsWord(t, "AND")) return std::nullopt;
  }
}

// Returns true when any condition that names no column fails on its own, as in WHERE 1 = 0 or
// WHERE 5 IS NULL. The column lookup passed to Matches is never consulted for such conditions.
bool Select::ConstantFalse() const {
  for (const Condition& c : where) {
    if (c.left.kind != Operand::Kind::kLiteral ||
        (c.op.rfind("IS", 0) != 0 && c.right.kind != Operand::Kind::kLiteral))
      continue;
    if (!Matches({c}, [](const std::string&) { return CellValue{}; }, {})) return true;
  }
  return false;
}

// The highest placeholder index over both sides of every condition: :%qpar(1) and :%qpar(3) give
// 3. Gaps are not checked.
int Select::parameters() const {
  int most = 0;
  for (const Condition& c : where)
    for (const Operand* o : {&c.left, &c.right})
      if (o->kind == Operand::Kind::kParameter && o->parameter > most) most = o->parameter;
  return most;
}

// Every condition must hold; evaluation stops at the first one that does not.
bool Matches(const std::vector<Condition>& where, const std::function<CellValue(const std::string&)>& column,
             const std::vector<CellValue>& params) {
  for (const Condition& c : where) {
    // IS NULL reads only the null flag. A literal is never NULL, so 5 IS NOT NULL holds.
    if (c.op == "IS NULL" || c.op == "IS NOT NULL") {
      bool null = false;
      switch (c.left.kind) {
        case Operand::Kind::kColumn:
          null = column(c.left.column).null;
          break;
        case Operand::Kind::kParameter:
          null = ValueOf(c.left, column, params).null;
          break;
        case Operand::Kind::kLiteral:
          break;
      }
      if (null != (c.op == "IS NULL")) return false;
      continue;
    }
    const std::optional<int> order = Compare(ValueOf(c.left, column, params), ValueOf(c.right, column, params));
    // NULL on either side makes the comparison fail, so such a row is excluded.
    if (!order) return false;
    // The chain's final branch is >=, the only operator left after ParseCondition's checks.
    const bool holds = c.op == "="    ? *order == 0
                       : c.op == "<>" ? *order != 0
                       : c.op == "<"  ? *order < 0
                       : c.op == "<=" ? *order <= 0
                       : c.op == ">"  ? *order > 0
                                      : *order >= 0;
    if (!holds) return false;
  }
  return true;
}

}  // namespace iris_native
