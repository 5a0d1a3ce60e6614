// Internals of running queries: routing, placeholder rewriting and value
// conversion between the wire and Value. Pure functions unless they take a
// Connection; exposed for the statement layer and for tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quorvex/list_item.h"
#include "quorvex/result_set.h"
#include "quorvex/value.h"

namespace quorvex {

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

class Message;

// The protocol form of an argument: null as the empty text, the empty text
// as the one character U+0000, bool as 1/0, a time as its UTC text.
HostValue toODBC(const Value& arg);
// Parameter block of a "DQ" request.
void writeParameters(Message& req, std::span<const Value> args);

// Statement description of the first "DQ" reply, in reply order.
StatementFeature statementFeature(Message& reply);
lorvane::Result<std::vector<Column>> getColumns(Message& reply, int64_t feature_option);
void parameterInfo(Message& reply);

// What the first reply of an update tells about its statement.
struct UpdateInfo {
  bool prepared = false;                  // later batches go as "PU"
  bool fast_insert = false;               // "PU" carries its values packed in one item
  bool empty_head = false;                // the packed "PU" announces an empty head
  std::vector<std::string> extra_values;  // sent after the values of every packed "PU"
};

// The statement feature value of the first "DU" reply (only sent when the
// connection has the fast-insert option): bit 1 is the fast-insert flag.
int64_t checkStatementFeature(Message& reply);
// The parameter descriptions of the first "DU" reply (read and dropped),
// then the prepared flag and, with fast insert, the empty-head flag and the
// extra values. Fails only for a description count the body cannot hold.
lorvane::Error getParameterInfo(Message& reply, UpdateInfo& info);

// Converts one row item by the column's ODBC type into `out` (reusing its
// text storage). Fails only for double, single and TIMESTAMP columns.
// VARBINARY gives the item's payload as a byte string; every other type a
// null, a bool, a number, a text or a time.
//
// `exact` asks for the stored values instead of their host forms: NUMERIC
// and DECIMAL as exact decimal text (ListItem::AsDecimal; a value that is
// no decimal number fails the row), BINARY and LONGVARBINARY as the item's
// payload bytes like VARBINARY. Every other type converts the same either way.
lorvane::Error fromODBC(int32_t column_type, const ListItem& item, Value& out, bool exact = false);

}  // namespace quorvex
