#include "select.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace iris_native {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

namespace {

struct Token {
  enum class Kind { kWord, kQuoted, kNumber, kParameter, kSymbol, kEnd };
  Kind kind = Kind::kEnd;
  std::string text;  // word, identifier, symbol
  int64_t number = 0;
};

// A token no statement of the double has.
Token unknown() { return Token{.kind = Token::Kind::kSymbol, .text = std::string("?"), .number = 0}; }

class Lexer {
 public:
  explicit Lexer(std::string_view sql) : sql_(sql) {}

  std::string_view rest() {
    skipSpace();
    return sql_.substr(i_);
  }
  void skip(size_t n) { i_ += n; }

  // The next token; kEnd at the end, kSymbol "?" for anything unknown.
  Token next() {
    skipSpace();
    Token t;
    if (i_ >= sql_.size()) return t;
    const char c = sql_[i_];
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
      return unknown();  // unterminated
    }
    constexpr std::string_view kParameter = ":%qpar(";
    if (sql_.compare(i_, kParameter.size(), kParameter) == 0) {
      size_t at = i_ + kParameter.size();
      int n = 0;
      const auto [end, ec] = std::from_chars(sql_.data() + at, sql_.data() + sql_.size(), n);
      at = static_cast<size_t>(end - sql_.data());
      if (ec != std::errc() || at >= sql_.size() || sql_[at] != ')' || n < 1) {
        return unknown();
      }
      i_ = at + 1;
      t.kind = Token::Kind::kParameter;
      t.number = n;
      return t;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '-' && i_ + 1 < sql_.size() && std::isdigit(static_cast<unsigned char>(sql_[i_ + 1])))) {
      const auto [end, ec] = std::from_chars(sql_.data() + i_, sql_.data() + sql_.size(), t.number);
      if (ec != std::errc()) {
        return unknown();
      }
      i_ = static_cast<size_t>(end - sql_.data());
      t.kind = Token::Kind::kNumber;
      return t;
    }
    for (std::string_view op : {"<>", "<=", ">=", "<", ">", "=", "(", ")", ",", "*", "-"}) {
      if (sql_.compare(i_, op.size(), op) == 0) {
        i_ += op.size();
        t.kind = Token::Kind::kSymbol;
        t.text = op;
        return t;
      }
    }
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
  void skipSpace() {
    while (i_ < sql_.size() && std::isspace(static_cast<unsigned char>(sql_[i_]))) ++i_;
  }

  std::string_view sql_;
  size_t i_ = 0;
};

bool isSymbol(const Token& t, std::string_view s) { return t.kind == Token::Kind::kSymbol && t.text == s; }
bool isWord(const Token& t, std::string_view w) { return t.kind == Token::Kind::kWord && upper(t.text) == w; }

std::optional<std::string> identifier(const Token& t) {
  if (t.kind == Token::Kind::kQuoted || t.kind == Token::Kind::kWord) return t.text;
  return std::nullopt;
}

std::optional<Operand> operand(Lexer& in) {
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
  if (isSymbol(t, "(")) {
    const Token a = in.next();
    Token b = in.next();
    if (isSymbol(b, "-")) {
      b = in.next();
      b.number = -b.number;
    }
    if (a.kind != Token::Kind::kNumber || b.kind != Token::Kind::kNumber || !isSymbol(in.next(), ")") ||
        __builtin_add_overflow(a.number, b.number, &o.value))
      return std::nullopt;
    return o;
  }
  if (isWord(t, "AND") || isWord(t, "IS")) return std::nullopt;
  if (std::optional<std::string> name = identifier(t)) {
    o.kind = Operand::Kind::kColumn;
    o.column = *name;
    return o;
  }
  return std::nullopt;
}

std::optional<Condition> condition(Lexer& in) {
  Condition c;
  std::optional<Operand> left = operand(in);
  if (!left) return std::nullopt;
  c.left = *left;
  const Token op = in.next();
  if (isWord(op, "IS")) {
    Token t = in.next();
    c.op = "IS NULL";
    if (isWord(t, "NOT")) {
      c.op = "IS NOT NULL";
      t = in.next();
    }
    if (!isWord(t, "NULL")) return std::nullopt;
    return c;
  }
  if (op.kind != Token::Kind::kSymbol || op.text == "(" || op.text == ")" || op.text == "," ||
      op.text == "*" || op.text == "-" || op.text == "?")
    return std::nullopt;
  c.op = op.text;
  std::optional<Operand> right = operand(in);
  if (!right) return std::nullopt;
  c.right = *right;
  return c;
}

// The operand's integer in this row; nullopt when NULL or no integer.
std::optional<int64_t> valueOf(const Operand& o, const std::function<CellValue(const std::string&)>& column,
                               const std::vector<std::optional<int64_t>>& params) {
  switch (o.kind) {
    case Operand::Kind::kLiteral:
      return o.value;
    case Operand::Kind::kParameter:
      return static_cast<size_t>(o.parameter) <= params.size() ? params[static_cast<size_t>(o.parameter) - 1]
                                                               : std::nullopt;
    case Operand::Kind::kColumn:
      return column(o.column).integer;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Select> ParseSelect(std::string_view sql) {
  Lexer in(sql);
  Select s;
  if (!isWord(in.next(), "SELECT")) return std::nullopt;
  if (isSymbol(in.peek(), "*")) {
    in.next();
  } else {
    for (;;) {
      Token t = in.next();
      SelectItem item;
      if (t.kind == Token::Kind::kWord && (isWord(t, "MIN") || isWord(t, "MAX")) &&
          isSymbol(in.peek(), "(")) {
        item.aggregate = upper(t.text);
        in.next();
        t = in.next();
        if (!isSymbol(in.next(), ")")) return std::nullopt;
      }
      std::optional<std::string> name = identifier(t);
      if (!name || name->empty()) return std::nullopt;
      item.column = *name;
      // Aggregates and plain columns do not mix: there is no GROUP BY.
      if (!s.items.empty() && s.items[0].aggregate.empty() != item.aggregate.empty()) return std::nullopt;
      s.items.push_back(std::move(item));
      if (!isSymbol(in.peek(), ",")) break;
      in.next();
    }
  }
  if (!isWord(in.next(), "FROM")) return std::nullopt;
  // The table name runs to the next blank, quotes removed.
  const std::string_view rest = in.rest();
  size_t n = 0;
  while (n < rest.size() && !std::isspace(static_cast<unsigned char>(rest[n]))) ++n;
  for (char c : rest.substr(0, n))
    if (c != '"') s.table += c;
  if (s.table.empty()) return std::nullopt;
  in.skip(n);
  Token t = in.next();
  if (t.kind == Token::Kind::kEnd) return s;
  if (!isWord(t, "WHERE")) return std::nullopt;
  for (;;) {
    std::optional<Condition> c = condition(in);
    if (!c) return std::nullopt;
    s.where.push_back(std::move(*c));
    t = in.next();
    if (t.kind == Token::Kind::kEnd) return s;
    if (!isWord(t, "AND")) return std::nullopt;
  }
}

bool Select::constantFalse() const {
  for (const Condition& c : where) {
    if (c.left.kind != Operand::Kind::kLiteral ||
        (c.op.rfind("IS", 0) != 0 && c.right.kind != Operand::Kind::kLiteral))
      continue;
    if (!Matches({c}, [](const std::string&) { return CellValue{}; }, {})) return true;
  }
  return false;
}

int Select::parameters() const {
  int most = 0;
  for (const Condition& c : where)
    for (const Operand* o : {&c.left, &c.right})
      if (o->kind == Operand::Kind::kParameter && o->parameter > most) most = o->parameter;
  return most;
}

bool Matches(const std::vector<Condition>& where, const std::function<CellValue(const std::string&)>& column,
             const std::vector<std::optional<int64_t>>& params) {
  for (const Condition& c : where) {
    if (c.op == "IS NULL" || c.op == "IS NOT NULL") {
      bool null = false;
      switch (c.left.kind) {
        case Operand::Kind::kColumn:
          null = column(c.left.column).null;
          break;
        case Operand::Kind::kParameter:
          null = !valueOf(c.left, column, params);
          break;
        case Operand::Kind::kLiteral:
          break;
      }
      if (null != (c.op == "IS NULL")) return false;
      continue;
    }
    const std::optional<int64_t> a = valueOf(c.left, column, params);
    const std::optional<int64_t> b = valueOf(c.right, column, params);
    if (!a || !b) return false;
    const bool holds = c.op == "="    ? *a == *b
                       : c.op == "<>" ? *a != *b
                       : c.op == "<"  ? *a < *b
                       : c.op == "<=" ? *a <= *b
                       : c.op == ">"  ? *a > *b
                                      : *a >= *b;
    if (!holds) return false;
  }
  return true;
}

}  // namespace iris_native
