// The statements of a split table: its key's bounds, and the rows of one
// key range or of the NULL keys. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/key_ranges.h"
#include "db/names.h"

namespace lorvane::db {

// The rows one reader of a split table reads.
struct KeySlice {
  std::string_view column;  // an integer column, or %ID for the row id
  // The keys to read; nullopt: the rows whose key IS NULL.
  std::optional<core::KeyRange> range;
};

// How range bounds reach the database: as `?` parameters bound at execution
// (the native protocol), or as integer literals in the text (the HTTP
// query interface, which takes text only).
enum class BoundStyle : uint8_t { kParameters, kLiterals };

struct BoundStatement {
  std::string sql;
  std::vector<int64_t> args;  // one per `?`, in order
};

// The key as SQL: %ID (any case) as the row id, else a delimited identifier.
std::string KeyColumnSQL(std::string_view column);

// "SELECT MIN(key), MAX(key) FROM <sanitized table>".
std::string KeyBoundsStatement(const TableRead& read, std::string_view column);

// The read's SelectStatement restricted to `slice`: "WHERE key >= lo AND
// key < hi" (key <= hi for a closed range) or "WHERE key IS NULL", joined
// with AND to the condition of rows past a watermark, whose value is then
// the first parameter (or a literal).
BoundStatement SliceStatement(const TableRead& read, const KeySlice& slice, BoundStyle style);

}  // namespace lorvane::db
