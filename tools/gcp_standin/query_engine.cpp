#include "query_engine.h"

#include <simdjson.h>
#include <sqlite3.h>

#include <memory>

namespace lorvane::testing {

namespace {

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
  if (type == "INTEGER" || type == "INT64") return " INTEGER";
  if (type == "FLOAT" || type == "FLOAT64" || type == "NUMERIC" || type == "BIGNUMERIC") return " REAL";
  if (type.empty()) return "";
  return " TEXT";
}

using DB = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

Statement Prepare(sqlite3* db, const std::string& sql, std::string* error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    *error = sqlite3_errmsg(db);
  return Statement(raw, sqlite3_finalize);
}

// Binds a JSON member as SQLite value `index`.
void Bind(sqlite3_stmt* st, int index, simdjson::dom::element v) {
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::string_view s;
  if (v.is_null()) {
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
    sqlite3_reset(st.get());
    sqlite3_clear_bindings(st.get());
    for (size_t i = 0; i < t.columns.size(); ++i) {
      simdjson::dom::element v;
      if (!object[t.columns[i]].get(v)) Bind(st.get(), static_cast<int>(i) + 1, v);
    }
    if (sqlite3_step(st.get()) != SQLITE_DONE) return sqlite3_errmsg(db);
  }
  return "";
}

}  // namespace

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

QueryAnswer RunQuery(std::string_view sql, const std::vector<QueryTable>& tables) {
  QueryAnswer answer;
  sqlite3* raw = nullptr;
  if (sqlite3_open(":memory:", &raw) != SQLITE_OK) {
    answer.error = "cannot open SQLite";
    sqlite3_close(raw);
    return answer;
  }
  DB db(raw, sqlite3_close);
  // An unknown "name" must be an error, as in BigQuery, never a text.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  for (const QueryTable& t : tables)
    if (std::string e = Load(db.get(), t, &answer.bytes_processed); !e.empty()) {
      answer.error = e;
      return answer;
    }
  Statement st = Prepare(db.get(), ToSQLite(sql), &answer.error);
  if (!answer.error.empty()) return answer;
  const int n = sqlite3_column_count(st.get());
  for (int c = 0; c < n; ++c) answer.columns.emplace_back(sqlite3_column_name(st.get(), c));
  for (int rc; (rc = sqlite3_step(st.get())) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) {
      answer.error = sqlite3_errmsg(db.get());
      return answer;
    }
    auto& row = answer.rows.emplace_back();
    for (int c = 0; c < n; ++c) {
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
