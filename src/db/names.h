// Name handling shared by both exporters: the table name that goes into the
// query, the JSON keys made from column names, and the native connection
// string. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/source_options.h"

namespace lorvane::db {

// Trims Unicode white space from each dot-separated part of a table name and
// removes ";" and then "--" from it, so the name cannot end the statement or
// start a comment. Quotes and inner spaces pass through.
std::string sanitizeIdentifier(std::string_view name);

// The rows past a watermark: those whose `column` is greater than `value`.
struct RowsAfter {
  std::string_view column;
  int64_t value = 0;
};

// What one extraction reads: a whole table, some of its columns, or what a
// configured query returns. Holds views, valid for the call it is given to.
struct TableRead {
  TableRead(std::string_view name) : table(name) {}  // NOLINT(google-explicit-constructor): the whole table
  TableRead(const char* name) : table(name) {}       // NOLINT(google-explicit-constructor)
  TableRead(const std::string& name) : table(name) {}  // NOLINT(google-explicit-constructor)

  std::string_view table;  // the source as configured; errors name it
  std::span<const std::string> columns;  // empty: every column
  const std::string* query = nullptr;    // set: run exactly as written instead
  std::optional<RowsAfter> after;        // set: only the rows past it (never with a query)
};

// How a statement carries a watermark: as a "?" bound to a statement
// parameter, or as a literal in its text (where there are no parameters).
enum class Binding : uint8_t { kParameter, kLiteral };

// "SELECT * FROM <sanitized name>": the statement that reads a whole table.
std::string SelectAllQuery(std::string_view table);
// The same statement with "WHERE 1=0": it returns no rows, so it only
// proves the table exists and may be read.
std::string ProbeQuery(std::string_view table);

// `name` as a delimited identifier: quoted, a quote doubled, so the name is
// taken exactly as written, whatever it holds.
std::string DelimitedIdentifier(std::string_view name);

// The statement of a read: the query as written; else SELECT with the
// columns quoted as identifiers ("Order Total", a quote doubled), or *,
// FROM the sanitized table name, and for rows past a watermark
// WHERE "column" > ? (or the value, with Binding::kLiteral).
std::string SelectStatement(const TableRead& read, Binding binding = Binding::kParameter);
// A statement that returns the read's columns and no rows: SelectStatement
// with "WHERE 1=0"; for a query, the query itself (its caller reads no rows).
std::string ProbeStatement(const TableRead& read);

// The JSON key for a column name: trimmed, "%" removed, "-", " " and "."
// replaced by "_"; "col" when nothing is left.
std::string cleanColumnName(std::string_view name);
// Same, appended to `out` (no allocation once `out` has room).
void AppendCleanColumnName(std::string& out, std::string_view name);

// The native connection string: `source.url` when set, else
// iris://user:password@host:port/namespace with user, password and
// namespace percent-encoded (http::PercentEncode).
std::string buildDSN(const SourceOptions& source);

}  // namespace lorvane::db
