#include "db/names.h"

#include <cstdint>

#include "base/utf8.h"
#include "http/client.h"

namespace lorvane::db {
namespace {

// Removes every occurrence of `pat`, scanning from the left without overlap:
// "a---b" loses one "--" and keeps "a-b".
std::string RemoveAll(std::string_view s, std::string_view pat) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, pat.size()) == pat) {
      i += pat.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// The statement without its watermark filter.
std::string SelectRows(const TableRead& read) {
  if (read.columns.empty()) return SelectAllQuery(read.table);
  std::string sql = "SELECT ";
  for (size_t i = 0; i < read.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += DelimitedIdentifier(read.columns[i]);
  }
  return sql + " FROM " + sanitizeIdentifier(read.table);
}

}  // namespace

std::string sanitizeIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // ";" goes first, so "a-;-b" leaves "a--b", whose "--" goes next.
    out += RemoveAll(RemoveAll(utf8::TrimSpace(part), ";"), "--");
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

std::string SelectAllQuery(std::string_view table) { return "SELECT * FROM " + sanitizeIdentifier(table); }

std::string ProbeQuery(std::string_view table) { return SelectAllQuery(table) + " WHERE 1=0"; }

std::string DelimitedIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string SelectStatement(const TableRead& read, Binding binding) {
  if (read.query) return *read.query;
  std::string sql = SelectRows(read);
  if (read.after) {
    sql += " WHERE ";
    sql += DelimitedIdentifier(read.after->column);
    sql += read.after->inclusive ? " >= " : " > ";
    sql += binding == Binding::kParameter ? "?" : read.after->value.Literal();
  }
  return sql;
}

std::string NullCountStatement(const TableRead& read, std::string_view column) {
  std::string sql = "SELECT COUNT(*) FROM " + sanitizeIdentifier(read.table) + " WHERE ";
  return sql + DelimitedIdentifier(column) + " IS NULL";
}

std::string ProbeStatement(const TableRead& read) {
  if (read.query) return *read.query;
  return SelectRows(read) + " WHERE 1=0";
}

void AppendCleanColumnName(std::string& out, std::string_view name) {
  const std::string_view trimmed = utf8::TrimSpace(name);
  const size_t before = out.size();
  for (char c : trimmed) {
    switch (c) {
      case '%':
        break;
      case '-':
      case ' ':
      case '.':
        out.push_back('_');
        break;
      default:
        out.push_back(c);
    }
  }
  if (out.size() == before) out += "col";
}

std::string cleanColumnName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  AppendCleanColumnName(out, name);
  return out;
}

std::string buildDSN(const SourceOptions& source) {
  if (!source.url.empty()) return source.url;
  std::string dsn = "iris://";
  dsn += http::PercentEncode(source.user);
  dsn += ':';
  dsn += http::PercentEncode(source.password);
  dsn += '@';
  dsn += source.host.empty() ? kDefaultHost : std::string_view(source.host);
  dsn += ':';
  dsn += std::to_string(source.port > 0 ? source.port : kDefaultNativePort);
  dsn += '/';
  dsn += source.namespace_name.empty() ? std::string(kDefaultNamespace) : http::PercentEncode(source.namespace_name);
  return dsn;
}

}  // namespace lorvane::db
