/*
 * Evaluates BigQuery-style SQL with a fresh in-memory SQLite database on each call, so no state
 * outlives a call. RunQuery creates one table per QueryTable and binds every stored JSON row into
 * it through Load and Bind, with TIMESTAMP strings rewritten to one fixed-width UTC text. It then
 * rewrites backtick names with ToSQLite and either steps an ordinary statement, returning each
 * cell as text, or hands a statement starting with MERGE to RunMerge. RunMerge cuts the statement
 * apart with ParseMerge and its helpers, replays it as plain SQLite UPDATE and INSERT statements
 * in one transaction, and returns the target's rows as JSON lines.
 */
#include "query_engine.h"

#include <simdjson.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <memory>

namespace lorvane::testing {

namespace {

// Doubles each inner quote, so a"b becomes "a""b"; RunMerge compares this form with the target
// text, so both sides must be built this way.
std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// SQLite's column affinity for a BigQuery type, so that an INT64 sent as a
// string compares as a number.
std::string_view AffinityOf(std::string_view type) {
  // The result starts with a space because Load appends it right after the quoted column name; an
  // empty (detected) type adds no affinity, and any other named type gets TEXT.
  if (type == "INTEGER" || type == "INT64") return " INTEGER";
  if (type == "FLOAT" || type == "FLOAT64" || type == "NUMERIC" || type == "BIGNUMERIC") return " REAL";
  if (type.empty()) return "";
  return " TEXT";
}

using DB = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// On failure `error` gets SQLite's message and the pointer is null; on success `error` is left
// untouched, so callers pass it empty and test it rather than the pointer.
Statement Prepare(sqlite3* db, const std::string& sql, std::string* error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    *error = sqlite3_errmsg(db);
  return Statement(raw, sqlite3_finalize);
}

// Days since 1970-01-01 of a civil date, and back (the stand-in's own copies).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Shifts the year to start in March so the leap day falls last. For 1970-03-01: y stays 1970,
  // era 4, yoe 370, doy 0, giving 584388 + 135050 + 92 - 3 - 719468 = 59, the 31 + 28 days of
  // January and February.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}
// Inverse of DaysFromCivil over the same March-based 400-year eras; the era step floors negative
// counts, so z = -1 gives 1969-12-31.
void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// A TIMESTAMP's text (YYYY-MM-DD[ T]HH:MM:SS[.f], an optional Z, UTC or
// +00:00) as microseconds since the epoch.
std::optional<int64_t> TimestampMicros(const std::string& text) {
  // All six fields must be read, and %n records where reading stopped; the separator is one space
  // or T. Nothing after the seconds is examined except a fraction, so a zone suffix does not
  // change the value.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[ T]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) < 6 || used == 0)
    return std::nullopt;
  int64_t micros = 0;
  size_t at = static_cast<size_t>(used);
  // Keeps at most six fraction digits and pads to six: ".5" yields 5, then 500000 microseconds;
  // ".1234567" yields 123456, with the seventh digit dropped.
  if (at < text.size() && text[at] == '.') {
    int digits = 0;
    for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
      if (digits++ < 6) micros = micros * 10 + (text[at] - '0');
    for (; digits < 6; ++digits) micros *= 10;
  }
  return ((DaysFromCivil(y, mo, d) * 86400) + int64_t{h} * 3600 + int64_t{mi} * 60 + sec) * 1000000 + micros;
}

// A TIMESTAMP as one fixed-width text, "YYYY-MM-DD HH:MM:SS.ffffff", so
// that SQLite's text order is the order of the instants, as in BigQuery.
std::string CanonicalTimestamp(int64_t micros) {
  // Floors toward negative infinity at both steps, so instants before 1970 still get a time of day
  // in 0..86399. For micros = -1: seconds -1, days -1, in_day 86399, fraction 999999, giving
  // "1969-12-31 23:59:59.999999".
  const int64_t seconds = micros / 1000000 - (micros % 1000000 < 0);
  const int64_t days = seconds / 86400 - (seconds % 86400 < 0);
  const int64_t in_day = seconds - days * 86400;
  int64_t y = 0, m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%06lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60),
                static_cast<long long>(micros - seconds * 1000000));
  return buf;
}

// Binds a JSON member as SQLite value `index`.
void Bind(sqlite3_stmt* st, int index, simdjson::dom::element v, std::string_view type) {
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::string_view s;
  std::optional<int64_t> micros;
  // Only a TIMESTAMP column whose JSON value is a string TimestampMicros can read is rewritten; an
  // unreadable string falls through and is stored as given.
  if (type == "TIMESTAMP" && !v.get(s)) micros = TimestampMicros(std::string(s));
  if (micros) {
    const std::string text = CanonicalTimestamp(*micros);
    sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  } else if (v.is_null()) {
    sqlite3_bind_null(st, index);
  } else if (!v.get(i)) {
    sqlite3_bind_int64(st, index, i);
  } else if (!v.get(d)) {
    sqlite3_bind_double(st, index, d);
  } else if (!v.get(b)) {
    sqlite3_bind_int(st, index, b ? 1 : 0);
  } else if (!v.get(s)) {
    sqlite3_bind_text(st, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  } else {
    const std::string json = simdjson::minify(v);
    sqlite3_bind_text(st, index, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
  }
}

// Each row's byte length is added to *bytes before it is parsed, so rows read before a failure
// still count. A row that is not a JSON object stops the load with an error, and a table with no
// rows pointer or no columns is left empty.
std::string Load(sqlite3* db, const QueryTable& t, int64_t* bytes) {
  std::string create = "CREATE TABLE " + Quoted(t.name) + " (";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) create += ", ";
    create += Quoted(t.columns[i]);
    create += AffinityOf(i < t.types.size() ? t.types[i] : "");
  }
  create += ")";
  char* message = nullptr;
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message ? message : "CREATE TABLE failed";
    sqlite3_free(message);
    return error;
  }
  if (!t.rows || t.columns.empty()) return "";
  std::string insert = "INSERT INTO " + Quoted(t.name) + " VALUES (";
  for (size_t i = 0; i < t.columns.size(); ++i) insert += i > 0 ? ", ?" : "?";
  insert += ")";
  std::string error;
  Statement st = Prepare(db, insert, &error);
  if (!error.empty()) return error;
  simdjson::dom::parser parser;
  for (const std::string& row : *t.rows) {
    *bytes += static_cast<int64_t>(row.size());
    simdjson::dom::object object;
    if (parser.parse(row).get(object)) return "stored row is no JSON object: " + row;
    // Clearing the bindings before each row means a column whose member is absent from this row is
    // inserted as NULL, not with the previous row's value.
    sqlite3_reset(st.get());
    sqlite3_clear_bindings(st.get());
    for (size_t i = 0; i < t.columns.size(); ++i) {
      simdjson::dom::element v;
      // Members are looked up by exact column name. A column past the end of `types` is bound with
      // no type, so no TIMESTAMP rewrite applies to it.
      if (!object[t.columns[i]].get(v)) Bind(st.get(), static_cast<int>(i) + 1, v, i < t.types.size() ? t.types[i] : "");
    }
    if (sqlite3_step(st.get()) != SQLITE_DONE) return sqlite3_errmsg(db);
  }
  return "";
}


// UNIX_MICROS(timestamp), over the stand-in's TIMESTAMP texts.
void UnixMicros(sqlite3_context* ctx, int, sqlite3_value** args) {
  // Reads back the canonical text Bind stored and returns the same microsecond count. NULL gives
  // NULL, and text that does not parse fails the whole statement with BigQuery's wording.
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const std::string text(reinterpret_cast<const char*>(sqlite3_value_text(args[0])));
  if (const std::optional<int64_t> micros = TimestampMicros(text))
    sqlite3_result_int64(ctx, *micros);
  else
    sqlite3_result_error(ctx, ("Invalid timestamp: '" + text + "'").c_str(), -1);
}

// A value of a row as JSON, for the rows a MERGE leaves.
void AppendJSONValue(std::string& out, sqlite3_stmt* st, int c) {
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_NULL:
      out += "null";
      return;
    case SQLITE_INTEGER:
      out += std::to_string(sqlite3_column_int64(st, c));
      return;
    case SQLITE_FLOAT: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, c));
      out += buf;
      return;
    }
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      out += '"';
      for (const char* p = text; *p; ++p) {
        const auto ch = static_cast<unsigned char>(*p);
        if (ch == '"' || ch == '\\') {
          out += '\\';
          out += *p;
        } else if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", ch);
          out += buf;
        } else {
          out += *p;
        }
      }
      out += '"';
    }
  }
}

// Runs `sql`, which returns no rows; the rows it changed, or an error.
int64_t Exec(sqlite3* db, const std::string& sql, std::string* error) {
  // The count is whatever sqlite3_changes reports after the single step; `error` stays untouched
  // on success.
  Statement st = Prepare(db, sql, error);
  if (!error->empty()) return 0;
  if (sqlite3_step(st.get()) != SQLITE_DONE) {
    *error = sqlite3_errmsg(db);
    return 0;
  }
  return sqlite3_changes(db);
}

// A MERGE statement cut at its top-level keywords (outside quotes and
// parentheses), after ToSQLite.
struct Merge {
  // Every text is cut from the translated statement and pasted back unchanged into RunMerge's
  // SQLite statements. `updates` marks a WHEN MATCHED ... UPDATE SET clause, with `assignments`
  // the text after SET; `inserts` marks a NOT MATCHED ... INSERT clause, with the insides of its
  // column and VALUES parentheses.
  std::string target, target_alias, source, source_alias, on;
  std::string matched_condition, assignments;  // empty: no WHEN MATCHED
  bool updates = false;
  std::string unmatched_condition, insert_columns, insert_values;
  bool inserts = false;
};

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Upper case, white space runs as one space.
std::string Upper(std::string_view s) {
  // Used to compare WHEN words, so "not\n  matched" equals "NOT MATCHED".
  std::string out;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// `word` must already be upper case, since only `s` is upper-cased. The match must end at a
// non-word character, so "UPDATE" matches "update SET" but not "updated".
bool StartsWithWord(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return s.size() == word.size() || !(std::isalnum(static_cast<unsigned char>(s[word.size()])) || s[word.size()] == '_');
}

// Top-level positions of `word` in `sql` (as a whole word).
std::vector<size_t> TopLevel(std::string_view sql, std::string_view word) {
  // Skips text inside single or double quotes and counts parenthesis depth, so a keyword inside a
  // subquery or a string is not reported; a hit also needs a non-word character before it. For "a
  // ON (b ON c)" with ON, only position 2 is returned.
  std::vector<size_t> at;
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (depth == 0 && (i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_')) &&
             StartsWithWord(sql.substr(i), word))
      at.push_back(i);
  }
  return at;
}

// "name [AS] alias" into its two parts.
bool NameAndAlias(std::string_view text, std::string* name, std::string* alias) {
  // The last whitespace-separated token is the alias, so a bare name fails; an AS before the alias
  // is dropped, so "t" AS x gives the name "t", quotes kept, and the alias x.
  const std::string t = Trim(text);
  const size_t space = t.find_last_of(" \t\n");
  if (space == std::string::npos) return false;
  *alias = t.substr(space + 1);
  std::string rest = Trim(std::string_view(t).substr(0, space));
  // Needs room for a name, a space and AS, and white space before AS, so a name merely ending in
  // as is kept.
  if (rest.size() > 3 && StartsWithWord(std::string_view(rest).substr(rest.size() - 2), "AS") &&
      std::isspace(static_cast<unsigned char>(rest[rest.size() - 3])))
    rest = Trim(std::string_view(rest).substr(0, rest.size() - 2));
  *name = rest;
  return !name->empty();
}

// The parenthesised text at the start of `s`, without the parentheses;
// `rest` gets what follows.
bool Parenthesised(std::string_view s, std::string* inner, std::string_view* rest) {
  // After leading white space, walks with the same quote and depth rules as TopLevel up to the
  // parenthesis that closes the first; unbalanced text returns false.
  s = std::string_view(s).substr(s.find_first_not_of(" \t\n") == std::string_view::npos ? s.size() : s.find_first_not_of(" \t\n"));
  if (s.empty() || s[0] != '(') return false;
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (quote) {
      if (s[i] == quote) quote = 0;
      continue;
    }
    if (s[i] == '"' || s[i] == '\'') quote = s[i];
    else if (s[i] == '(') ++depth;
    else if (s[i] == ')' && --depth == 0) {
      *inner = std::string(s.substr(1, i - 1));
      *rest = s.substr(i + 1);
      return true;
    }
  }
  return false;
}

std::string ParseMerge(std::string_view sql, Merge& m) {
  const std::vector<size_t> using_at = TopLevel(sql, "USING"), on_at = TopLevel(sql, "ON"),
                            when_at = TopLevel(sql, "WHEN");
  // A parenthesised source keeps its own ON or USING out of these counts, since only top-level
  // positions are found.
  if (using_at.size() != 1 || on_at.size() != 1 || when_at.empty() || !(using_at[0] < on_at[0] && on_at[0] < when_at[0]))
    return "This stand-in runs MERGE target USING source ON condition WHEN ... only";
  // The caller checked that the trimmed text begins with MERGE, so the first five characters are
  // that keyword; an optional INTO is skipped next.
  std::string_view head = sql.substr(5, using_at[0] - 5);  // after MERGE
  if (StartsWithWord(Trim(head), "INTO")) head = std::string_view(head).substr(head.find("INTO") + 4);
  if (!NameAndAlias(head, &m.target, &m.target_alias)) return "MERGE needs an alias for its target";
  if (!NameAndAlias(sql.substr(using_at[0] + 5, on_at[0] - using_at[0] - 5), &m.source, &m.source_alias))
    return "MERGE needs an alias for its source";
  m.on = Trim(sql.substr(on_at[0] + 2, when_at[0] - on_at[0] - 2));
  // Each WHEN clause runs to the next top-level WHEN or the end and must hold one THEN. The first
  // top-level AND before THEN splits off an extra condition: "MATCHED AND s.v > 0 THEN UPDATE SET
  // v = s.v" gives the condition "s.v > 0".
  for (size_t w = 0; w < when_at.size(); ++w) {
    const size_t end = w + 1 < when_at.size() ? when_at[w + 1] : sql.size();
    const std::string clause = Trim(sql.substr(when_at[w] + 4, end - when_at[w] - 4));
    const std::vector<size_t> then_at = TopLevel(clause, "THEN");
    if (then_at.size() != 1) return "MERGE clause without THEN: " + clause;
    std::string when = Trim(std::string_view(clause).substr(0, then_at[0]));
    const std::string action = Trim(std::string_view(clause).substr(then_at[0] + 4));
    std::string condition;
    if (const std::vector<size_t> and_at = TopLevel(when, "AND"); !and_at.empty()) {
      condition = Trim(std::string_view(when).substr(and_at[0] + 3));
      when = Trim(std::string_view(when).substr(0, and_at[0]));
    }
    if (Upper(when) == "MATCHED" && StartsWithWord(action, "UPDATE")) {
      const std::string set = Trim(std::string_view(action).substr(6));
      if (!StartsWithWord(set, "SET")) return "MERGE UPDATE without SET";
      m.updates = true;
      m.matched_condition = condition;
      m.assignments = Trim(std::string_view(set).substr(3));
    } else if (std::string words = Upper(when); (words == "NOT MATCHED" || words == "NOT MATCHED BY TARGET") &&
                                                   StartsWithWord(action, "INSERT")) {
      std::string_view rest;
      // substr(6) skips the word INSERT; both lists must be parenthesised, and nothing may follow
      // the VALUES list.
      if (!Parenthesised(std::string_view(action).substr(6), &m.insert_columns, &rest))
        return "This stand-in runs INSERT (columns) VALUES (...) only";
      const std::string values = Trim(rest);
      if (!StartsWithWord(values, "VALUES") ||
          !Parenthesised(std::string_view(values).substr(6), &m.insert_values, &rest) || !Trim(rest).empty())
        return "This stand-in runs INSERT (columns) VALUES (...) only";
      m.inserts = true;
      m.unmatched_condition = condition;
    } else {
      return "This stand-in runs WHEN MATCHED ... UPDATE and WHEN NOT MATCHED ... INSERT only: " + clause;
    }
  }
  return "";
}

// Evaluates the MERGE in one transaction of `db`.
void RunMerge(sqlite3* db, std::string_view sql, const std::vector<QueryTable>& tables, std::string_view fail,
              QueryAnswer& answer) {
  Merge m;
  if (answer.error = ParseMerge(sql, m); !answer.error.empty()) return;
  // A table matches only when its name in double quotes equals the target text exactly, as a
  // backtick name after ToSQLite does; an unquoted target is reported not found.
  size_t target = tables.size();
  for (size_t i = 0; i < tables.size(); ++i)
    if (Quoted(tables[i].name) == m.target) target = i;
  if (target == tables.size()) {
    answer.error = "Not found: Table " + m.target;
    return;
  }
  const std::string on = "(" + m.on + ")";
  const std::string source = "\"__merge_source\"";
  std::string error;
  // After the first failure, later steps are skipped and yield 0, so one check of `error` covers
  // the whole sequence.
  auto step = [&](const std::string& statement) {
    return error.empty() ? Exec(db, statement, &error) : 0;
  };
  step("BEGIN");
  // Copying the source first makes the UPDATE and INSERT below both read it as it was before the
  // target changed, even when the source reads the target.
  step("CREATE TEMP TABLE " + source + " AS SELECT * FROM " + m.source + " AS " + m.source_alias);
  if (error.empty()) {
    // BigQuery refuses to update a row from two source rows.
    Statement twice = Prepare(db,
                              "SELECT 1 FROM " + m.target + " AS " + m.target_alias + " JOIN " + source + " AS " +
                                  m.source_alias + " ON " + on + " GROUP BY " + m.target_alias +
                                  ".rowid HAVING COUNT(*) > 1",
                              &error);
    // Any target rowid joined to more than one source row yields a row here, and finding one fails
    // the MERGE before anything is changed.
    if (error.empty() && sqlite3_step(twice.get()) == SQLITE_ROW)
      error = "UPDATE/MERGE must match at most one source row for each target row";
  }
  DmlCounts counts;
  // The extra matched condition is ANDed in its own parentheses, so an OR inside it cannot widen
  // the ON test.
  if (m.updates)
    counts.updated = step("UPDATE " + m.target + " AS " + m.target_alias + " SET " + m.assignments + " FROM " +
                          source + " AS " + m.source_alias + " WHERE " + on +
                          (m.matched_condition.empty() ? "" : " AND (" + m.matched_condition + ")"));
  // An injected failure is raised after the UPDATE has run, so the rollback below has to undo a
  // change already made inside the transaction.
  if (error.empty() && !fail.empty()) error = std::string(fail);
  // Runs after the UPDATE, so its NOT EXISTS test sees the updated target; the optional condition
  // is ANDed outside that test.
  if (m.inserts)
    counts.inserted = step("INSERT INTO " + m.target + " (" + m.insert_columns + ") SELECT " + m.insert_values +
                           " FROM " + source + " AS " + m.source_alias + " WHERE NOT EXISTS (SELECT 1 FROM " +
                           m.target + " AS " + m.target_alias + " WHERE " + on + ")" +
                           (m.unmatched_condition.empty() ? "" : " AND (" + m.unmatched_condition + ")"));
  // ROLLBACK's own error is discarded so the caller sees the first failure, and no counts are
  // reported.
  if (!error.empty()) {
    std::string ignored;
    Exec(db, "ROLLBACK", &ignored);
    answer.error = error;
    return;
  }
  step("COMMIT");
  // Reads the whole target back in rowid order; names come from the QueryTable, whose columns
  // created this table one to one.
  Statement rows = Prepare(db, "SELECT * FROM " + m.target + " ORDER BY rowid", &error);
  const QueryTable& t = tables[target];
  while (error.empty() && sqlite3_step(rows.get()) == SQLITE_ROW) {
    std::string line = "{";
    for (int c = 0; c < sqlite3_column_count(rows.get()); ++c) {
      if (c > 0) line += ',';
      line += '"' + t.columns[static_cast<size_t>(c)] + "\":";
      AppendJSONValue(line, rows.get(), c);
    }
    answer.merged_lines.push_back(line + "}");
  }
  if (!error.empty()) {
    answer.error = error;
    return;
  }
  // The counts and the target's index are set only once every row was read, so a failed MERGE
  // leaves them at their defaults.
  answer.dml = counts;
  answer.merged_table = target;
}

}  // namespace

// Text outside backticks is copied unchanged. Inside a pair, a backslash keeps the next character
// literal and the name is cut after its last dot before quoting, so `proj.ds.t` becomes "t"; an
// unclosed backtick runs to the end.
std::string ToSQLite(std::string_view sql) {
  std::string out;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '`') {
      out += sql[i];
      continue;
    }
    std::string name;
    for (++i; i < sql.size() && sql[i] != '`'; ++i) {
      if (sql[i] == '\\' && i + 1 < sql.size()) ++i;
      name += sql[i];
    }
    if (const size_t dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    out += Quoted(name);
  }
  return out;
}

QueryAnswer RunQuery(std::string_view sql, const std::vector<QueryTable>& tables, std::string_view fail_merge) {
  QueryAnswer answer;
  sqlite3* raw = nullptr;
  // The handle is closed on this path too, since sqlite3_open can return a handle even when it
  // fails.
  if (sqlite3_open(":memory:", &raw) != SQLITE_OK) {
    answer.error = "cannot open SQLite";
    sqlite3_close(raw);
    return answer;
  }
  DB db(raw, sqlite3_close);
  // An unknown "name" must be an error, as in BigQuery, never a text.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  // Lets queries turn stored TIMESTAMP texts back into numbers; it is marked deterministic because
  // its result depends only on its argument.
  sqlite3_create_function(db.get(), "UNIX_MICROS", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, UnixMicros,
                          nullptr, nullptr);
  // Every given table is loaded and counted in bytes_processed, whether or not the statement reads
  // it; the first failing table ends the call.
  for (const QueryTable& t : tables)
    if (std::string e = Load(db.get(), t, &answer.bytes_processed); !e.empty()) {
      answer.error = e;
      return answer;
    }
  const std::string translated = ToSQLite(sql);
  // The test uses the translated, trimmed text, so leading white space and letter case do not
  // matter.
  if (StartsWithWord(Trim(translated), "MERGE")) {
    RunMerge(db.get(), Trim(translated), tables, fail_merge, answer);
    return answer;
  }
  Statement st = Prepare(db.get(), translated, &answer.error);
  if (!answer.error.empty()) return answer;
  // Names are taken before stepping, so a query yielding no rows still reports its columns.
  const int n = sqlite3_column_count(st.get());
  for (int c = 0; c < n; ++c) answer.columns.emplace_back(sqlite3_column_name(st.get(), c));
  for (int rc; (rc = sqlite3_step(st.get())) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) {
      answer.error = sqlite3_errmsg(db.get());
      return answer;
    }
    auto& row = answer.rows.emplace_back();
    for (int c = 0; c < n; ++c) {
      // SQL NULL becomes std::nullopt, and any other value becomes SQLite's text form of it; the
      // length comes from sqlite3_column_bytes after sqlite3_column_text, so zero bytes inside are
      // kept.
      if (sqlite3_column_type(st.get(), c) == SQLITE_NULL) {
        row.emplace_back();
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), c));
        row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(st.get(), c))));
      }
    }
  }
  return answer;
}

}  // namespace lorvane::testing
