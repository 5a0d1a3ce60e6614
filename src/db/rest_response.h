// Reading the HTTP query interface's response and writing its rows as
// staging-stream lines. Used by RESTExporter; split out so it can be tested
// without a server.
//
// Thread-safety: a RESTResponse and a RESTRowWriter belong to one
// extraction.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/sink.h"
#include "db/staging_writer.h"

namespace lorvane::db {

// The decoded response document: {"result": {"content": [row, ...]}}.
// Member names match without regard to case, an exact match preferred.
// Only the first JSON value of the body is read.
class RESTResponse {
 public:
  // Fails on malformed JSON or when "result", "content" or a row has a
  // JSON type that does not fit. A missing or null "result" or "content"
  // is no rows.
  [[nodiscard]] Error Parse(std::string_view body);

  // The row elements (each an object or null); empty when there are none.
  const std::vector<simdjson::dom::element>& rows() const { return rows_; }

 private:
  simdjson::dom::parser parser_;
  simdjson::padded_string text_;
  std::vector<simdjson::dom::element> rows_;
};

// Writes one row object per line: keys cleaned with cleanColumnName and
// sorted, numbers as doubles, nested values written recursively with their
// keys sorted (not cleaned). Scratch space is reused between rows.
class RESTRowWriter {
 public:
  // Returns the sink's error unchanged when the line cannot be written.
  [[nodiscard]] Error WriteRow(simdjson::dom::element row, ByteSink& sink);

 private:
  using Member = std::pair<std::string_view, simdjson::dom::element>;
  void Value(simdjson::dom::element v, size_t depth);
  void Members(std::vector<Member>& members, size_t depth);
  std::vector<Member>& Scratch(size_t depth);

  StagingLineWriter line_;
  std::string key_arena_;
  std::vector<std::pair<size_t, size_t>> key_spans_;
  std::deque<std::vector<Member>> scratch_;  // one per nesting depth; stable addresses
};

}  // namespace lorvane::db
