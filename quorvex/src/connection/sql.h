// Internals of running queries: routing, placeholder rewriting and value
// conversion between the wire and Value. Pure functions unless they take a
// Connection; exposed for the statement layer and for tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quorvex/value.h"

namespace quorvex::connection {

struct FormattedQuery {
  std::string text;
  int count = 0;  // placeholders replaced (see FormatQuery)
};

// Replaces the first remaining "?" by " :%qpar(i) " for i = 1..args.size(),
// stopping once no "?" is left. count: 0 without arguments; otherwise the
// number of replacements, but 1 when the text holds no "?" at all.
FormattedQuery FormatQuery(std::string_view sql, std::span<const Value> args);

// Whether the text (trimmed, upper-cased) starts with a data-changing verb.
bool isUpdateQuery(std::string_view sql);

}  // namespace quorvex::connection
