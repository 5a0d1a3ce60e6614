/*
 * Runs statements through the sqldb handle and turns each cursor row into one staging-stream line,
 * in one of two encodings: convertValue maps each scanned value by its kind alone, while
 * TypedValue forces it into the form of its column's BigQuery type and fails when it cannot. Every
 * SQLExporter method goes through WithTableRows, which sets the query deadline, runs the statement
 * and hands the open cursor to a callback. Extract picks the encoding from options_, and the table
 * and slice variants only build the statement and its integer parameters. ReadKeyBounds,
 * ProbeTable and DescribeTable reuse the same wrapper with callbacks that read one row, stream
 * into nothing, or read only the column description.
 */
#include "db/sql_exporter.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/scope_guard.h"
#include "db/key_slice.h"
#include "db/names.h"
#include "db/query_deadline.h"

namespace lorvane::db {
namespace {

// A TIME text cut to six fractional digits: BigQuery keeps microseconds,
// as for TIMESTAMP. Returns `text` itself when there is nothing to cut,
// else the cut text in `scratch`.
std::string_view TimeToMicroseconds(std::string_view text, std::string& scratch) {
  // Truncates and does not round. For example, "10:00:00.1234567" has its point at 8 and
  // digits_end at 16, so there are 7 digits; the result is the first 15 characters,
  // "10:00:00.123456", followed by whatever came after the digits.
  const size_t point = text.find('.');
  if (point == std::string_view::npos) return text;
  size_t digits_end = point + 1;
  while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') ++digits_end;
  // Six digits or fewer, including a point with no digits after it, leave the text untouched, and
  // scratch is not written.
  if (digits_end - point - 1 <= 6) return text;
  scratch.assign(text.substr(0, point + 7));
  scratch.append(text.substr(digits_end));
  return scratch;
}

bool HasControlOtherThanTabLFCR(std::string_view bytes) {
  // A byte below 0x20 is never part of a multi-byte UTF-8 sequence, so a
  // byte scan finds exactly the control characters a decoder would.
  return std::any_of(bytes.begin(), bytes.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
}

// A key bound as the database returned it: an integer, or the digits of one
// (a driver may deliver a BIGINT aggregate as text); nullopt for NULL.
Result<std::optional<int64_t>> KeyOf(const sqldb::Value& v) {
  using K = sqldb::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      return std::optional<int64_t>();
    case K::kInt64:
      return std::optional<int64_t>(v.as_int64());
    case K::kUint64:
      // A value above INT64_MAX falls through to the generic error at the end of the switch.
      if (v.as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::optional<int64_t>(static_cast<int64_t>(v.as_uint64()));
      break;
    case K::kText: {
      int64_t n = 0;
      const std::string_view text = v.text();
      // from_chars accepts a leading '-' but no '+' or spaces. Trailing characters ("12a") fail
      // the end check, and "9223372036854775808" fails with result_out_of_range, so both give the
      // "not an integer" error.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty())
        return std::optional<int64_t>(n);
      return Errorf("the key holds %q, not an integer", {text});
    }
    default:
      break;
  }
  return Error::New("the key holds values that are not 64-bit integers");
}

// MIN and MAX as one value: both NULL (no row holds a key) or both set.
Result<std::optional<KeyBounds>> KeyBoundsOf(const sqldb::Value& min, const sqldb::Value& max) {
  Result<std::optional<int64_t>> lo = KeyOf(min);
  if (!lo.ok()) return lo.error();
  Result<std::optional<int64_t>> hi = KeyOf(max);
  if (!hi.ok()) return hi.error();
  // MIN and MAX over no rows are both NULL, so this is the empty-table case rather than an error.
  if (!*lo && !*hi) return std::optional<KeyBounds>();
  if (!*lo || !*hi || **lo > **hi) return Error::New("the query returned inconsistent bounds");
  return std::optional<KeyBounds>(KeyBounds{.min = **lo, .max = **hi});
}

}  // namespace

FieldValue convertValue(const sqldb::Value& v) {
  using K = sqldb::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      return FieldValue::Null();
    case K::kBool:
      return FieldValue::Bool(v.as_bool());
    case K::kInt64:
      return FieldValue::Int(v.as_int64());
    case K::kUint64:
      return FieldValue::Uint(v.as_uint64());
    case K::kFloat:
      return FieldValue::Float(v.as_float());
    case K::kDouble:
      return FieldValue::Double(v.as_double());
    case K::kText:
      return FieldValue::Text(v.text());
    case K::kBytes:
      // Only the control-byte test decides: a value holding a 0x01 byte stays bytes, while one
      // made of printable bytes and newlines goes out as text.
      return HasControlOtherThanTabLFCR(v.text()) ? FieldValue::Bytes(v.text()) : FieldValue::Text(v.text());
    case K::kTime:
      return FieldValue::Time(v.time().seconds, static_cast<uint32_t>(v.time().nanos));
  }
  // Reached only for a kind value outside the enumerators handled above.
  return FieldValue::Null();
}

namespace {

// The row loop of both encodings: `encode(i, value, field)` turns column
// i's scanned value into its staging-stream value.
template <class Encode>
ExtractResult StreamRows(sqldb::Cursor& rows, std::span<const std::string> names, ByteSink& sink,
                         Encode&& encode) {
  // The layout is built once from the names, and `fields` is reused so that each row overwrites
  // the same slots.
  const RowLayout layout{names};
  std::vector<FieldValue> fields(names.size());
  StagingLineWriter writer;

  int64_t count = 0;
  while (rows.Next()) {
    // Read in place, without copying a value: the line is written before
    // the next Next.
    const std::span<const sqldb::Value> row = rows.Row();
    // Checking the width first keeps the index into `fields` in range. The count in the message is
    // the number of rows already written.
    if (row.size() != fields.size())
      return {count, Errorf("row scan error after %d rows: %d values for %d columns",
                            {count, static_cast<uint64_t>(row.size()), static_cast<uint64_t>(fields.size())})};
    for (size_t i = 0; i < row.size(); ++i) {
      // `count` is both the zero-based index of the failing row and the number of complete lines
      // written before it, and that number is what the result reports.
      if (Error e = encode(i, row[i], fields[i]))
        return {count, Errorf("json encode error on row %d: %w", {count, e})};
    }
    if (Error e = writer.WriteRow(layout, fields, sink))
      return {count, Errorf("json encode error on row %d: %w", {count, e})};
    ++count;
  }
  // Next returning false means either the end of the rows or a failure, and only Err tells them
  // apart.
  if (Error e = rows.Err()) return {count, Errorf("error during row iteration: %w", {e})};
  return {count, {}};
}

// Gives the wording of a value's kind for TypedValue's error message.
std::string_view KindName(sqldb::Value::Kind kind) {
  using K = sqldb::Value::Kind;
  switch (kind) {
    case K::kNull:
      return "null";
    case K::kBool:
      return "boolean";
    case K::kInt64:
    case K::kUint64:
      return "integer";
    case K::kFloat:
    case K::kDouble:
      return "floating-point";
    case K::kText:
      return "text";
    case K::kBytes:
      return "byte sequence";
    case K::kTime:
      return "time";
  }
  return "unknown";
}

// JSON parsers read numbers as doubles: beyond this an integer loses digits
// unless it travels as a string.
constexpr uint64_t kMaxExactJSONInteger = (uint64_t{1} << 53) - 1;

}  // namespace

// Encoding lambda never fails: every value goes through convertValue.
ExtractResult streamRowsToNDJSON(sqldb::Cursor& rows, ByteSink& sink) {
  Result<std::vector<std::string>> columns = rows.Columns();
  if (!columns.ok()) return {0, Errorf("failed to get column names: %w", {columns.error()})};
  return StreamRows(rows, *columns, sink, [](size_t, const sqldb::Value& v, FieldValue& out) {
    out = convertValue(v);
    return Error{};
  });
}

// Keeps cursor order, so index i matches position i in each row.
Result<std::vector<SourceColumn>> SourceColumns(const sqldb::Cursor& rows) {
  Result<std::vector<sqldb::ColumnType>> types = rows.ColumnTypes();
  if (!types.ok()) return types.error();
  std::vector<SourceColumn> columns;
  columns.reserve(types->size());
  for (const sqldb::ColumnType& t : *types) columns.push_back(SourceColumnFrom(t));
  return columns;
}

// Order matters: the description and the name check come before any row, and SetExactValues is
// called before the first Next so that every fetched value arrives as stored.
ExtractResult StreamTypedRowsToNDJSON(sqldb::Cursor& rows, ByteSink& sink) {
  Result<std::vector<SourceColumn>> columns = SourceColumns(rows);
  if (!columns.ok()) return {0, Errorf("failed to get column types: %w", {columns.error()})};
  if (Error e = CheckFieldNames(*columns)) return {0, e};
  if (Error e = rows.SetExactValues()) return {0, e};

  std::vector<std::string> names;
  std::vector<BQType> types;
  for (const SourceColumn& c : *columns) {
    names.push_back(c.name);
    types.push_back(c.type);
  }
  // One scratch string per column: a quoted integer's field is a view into its scratch, so a
  // shared string would let a later column overwrite an earlier column's digits before the line is
  // written.
  std::vector<std::string> scratch(columns->size());
  ExtractResult result = StreamRows(rows, names, sink, [&](size_t i, const sqldb::Value& v, FieldValue& out) {
    return TypedValue(types[i], v, scratch[i], out);
  });
  // Set even when streaming failed; only the early returns above carry no columns.
  result.columns = std::move(*columns);
  return result;
}

Error TypedValue(BQType type, const sqldb::Value& v, std::string& scratch, FieldValue& out) {
  using K = sqldb::Value::Kind;
  // NULL is accepted for every type before the kind checks below.
  if (v.is_null()) {
    out = FieldValue::Null();
    return {};
  }
  // Integer digits as a JSON string, kept in `scratch` (whose capacity
  // stays, so refilling it costs no allocation).
  auto quoted = [&](auto n) {
    // 24 characters hold any 64-bit integer: at most 20 digits plus a sign. The string is then
    // shrunk to the written length, and `out` views it.
    scratch.resize(24);
    const auto r = std::to_chars(scratch.data(), scratch.data() + scratch.size(), n);
    scratch.resize(static_cast<size_t>(r.ptr - scratch.data()));
    out = FieldValue::Text(scratch);
  };
  auto integer = [&] {
    if (v.kind() == K::kInt64) {
      const int64_t n = v.as_int64();
      // Negating in unsigned arithmetic keeps INT64_MIN from overflowing. For example,
      // -9007199254740993 has magnitude 2^53+1, so it is written as the string
      // "-9007199254740993".
      const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      if (magnitude <= kMaxExactJSONInteger)
        out = FieldValue::Int(n);
      else
        quoted(n);
      return true;
    }
    if (v.kind() == K::kUint64) {
      if (v.as_uint64() <= kMaxExactJSONInteger)
        out = FieldValue::Uint(v.as_uint64());
      else
        quoted(v.as_uint64());
      return true;
    }
    return false;
  };

  // Each type accepts only the kinds listed under it, and any other kind falls through to the
  // error after the switch.
  switch (type) {
    case BQType::kInt64:
      if (integer()) return {};
      break;
    case BQType::kFloat64:
      if (v.kind() == K::kDouble) {
        out = FieldValue::Double(v.as_double());
        return {};
      }
      if (v.kind() == K::kFloat) {
        out = FieldValue::Float(v.as_float());
        return {};
      }
      // An integer in a FLOAT64 column gets the same 2^53 test as in an INT64 column.
      if (integer()) return {};
      break;
    case BQType::kNumeric:
    case BQType::kBigNumeric:
      // The driver delivers exact decimals as text; a string keeps every
      // digit through any JSON parser on the way.
      if (v.kind() == K::kText) {
        out = FieldValue::Text(v.text());
        return {};
      }
      // Unlike INT64, a decimal's integer is quoted whatever its size, so the column's values are
      // always strings.
      if (v.kind() == K::kInt64) {
        quoted(v.as_int64());
        return {};
      }
      if (v.kind() == K::kUint64) {
        quoted(v.as_uint64());
        return {};
      }
      break;
    case BQType::kBool:
      if (v.kind() == K::kBool) {
        out = FieldValue::Bool(v.as_bool());
        return {};
      }
      break;
    case BQType::kTimestamp:
      if (v.kind() == K::kTime) {
        // BigQuery keeps microseconds; finer digits would fail the load.
        const auto nanos = static_cast<uint32_t>(v.time().nanos);
        // Drops the sub-microsecond digits by truncation: 123456789 nanoseconds become 123456000.
        out = FieldValue::Time(v.time().seconds, nanos - nanos % 1000);
        return {};
      }
      break;
    case BQType::kDate:
      if (v.kind() == K::kText) {
        out = FieldValue::Text(v.text());
        return {};
      }
      break;
    case BQType::kTime:
      if (v.kind() == K::kText) {
        out = FieldValue::Text(TimeToMicroseconds(v.text(), scratch));
        return {};
      }
      break;
    case BQType::kBytes:
      // Text is also accepted here and written as bytes.
      if (v.kind() == K::kBytes || v.kind() == K::kText) {
        out = FieldValue::Bytes(v.text());
        return {};
      }
      break;
    case BQType::kString:
      if (v.kind() == K::kText || v.kind() == K::kBytes) {
        out = FieldValue::Text(v.text());
        return {};
      }
      break;
  }
  // For example, a double in a NUMERIC column gives "a floating-point value cannot be written
  // exactly as NUMERIC".
  return Errorf("a %s value cannot be written exactly as %s", {KindName(v.kind()), BQTypeName(type)});
}

SQLExporter::SQLExporter(std::unique_ptr<sqldb::DB> db, SqlExporterOptions options)
    : db_(std::move(db)), options_(options) {}

Error SQLExporter::Close() {
  // A null handle (see the constructor) has nothing to close and returns no error.
  if (!db_) return {};
  return db_->Close();
}

ExtractResult SQLExporter::WithTableRows(const Context& ctx, std::string_view table, const std::string& query,
                                         const std::function<ExtractResult(sqldb::Cursor&)>& use,
                                         std::span<const sqldb::Value> args) {
  // A closed handle is reported with the same wrapping as a failed query.
  if (!db_) return {0, Errorf("query table %s failed: %w", {table, Error::New("sql: database is closed")})};

  auto [qctx, end_deadline] = WithQueryDeadline(ctx, options_.query_timeout_seconds);
  // Declared before the cursor, so it runs after the cursor has given its
  // connection back.
  const ScopeGuard release_deadline(std::move(end_deadline));

  // `rows` is declared after the guard, so it is destroyed first.
  Result<std::unique_ptr<sqldb::Cursor>> rows = db_->QueryContext(qctx, query, args);
  if (!rows.ok()) return {0, Errorf("query table %s failed: %w", {table, rows.error()})};
  // The cursor's destructor gives the connection back; the outcome is
  // already known, so a failure to close adds nothing.
  return use(**rows);
}

ExtractResult SQLExporter::Extract(const Context& ctx, std::string_view table, const std::string& query,
                                   std::span<const sqldb::Value> args, ByteSink& sink) {
  return WithTableRows(
      ctx, table, query,
      [&](sqldb::Cursor& rows) {
        // Every encoding other than kSource, including kAuto, takes the untyped path.
        return options_.encoding == ValueEncoding::kSource ? StreamTypedRowsToNDJSON(rows, sink)
                                                           : streamRowsToNDJSON(rows, sink);
      },
      args);
}

ExtractResult SQLExporter::ExtractTableToNDJSON(const Context& ctx, const TableRead& read, ByteSink& sink) {
  // The watermark goes as a statement parameter, never into the text.
  std::vector<sqldb::Value> args;
  // With no watermark, no argument is bound.
  if (read.after) args.emplace_back().SetInt64(read.after->value);
  return Extract(ctx, read.table, SelectStatement(read, Binding::kParameter), args, sink);
}

ExtractResult SQLExporter::ExtractSliceToNDJSON(const Context& ctx, const TableRead& read,
                                                const KeySlice& slice, ByteSink& sink) {
  const BoundStatement statement = SliceStatement(read, slice, BoundStyle::kParameters);
  std::vector<sqldb::Value> args(statement.args.size());
  // Each slice bound becomes an int64 parameter, in the order statement.args lists them.
  for (size_t i = 0; i < args.size(); ++i) args[i].SetInt64(statement.args[i]);
  return Extract(ctx, read.table, statement.sql, args, sink);
}

Result<std::optional<KeyBounds>> SQLExporter::ReadKeyBounds(const Context& ctx, const TableRead& read,
                                                            std::string_view column) {
  std::optional<KeyBounds> bounds;
  // The callback reports a count of 1 only when it has read the single row. `bounds` is captured
  // by reference and stays nullopt when both values are NULL.
  ExtractResult r = WithTableRows(
      ctx, read.table, KeyBoundsStatement(read, column), [&](sqldb::Cursor& rows) -> ExtractResult {
        // No row and no error is still a failure, with its own message.
        if (!rows.Next()) return {0, rows.Err() ? rows.Err() : Error::New("the query returned no row")};
        const std::span<const sqldb::Value> row = rows.Row();
        if (row.size() != 2)
          return {0, Errorf("the query returned %d values, not 2", {static_cast<uint64_t>(row.size())})};
        Result<std::optional<KeyBounds>> read_bounds = KeyBoundsOf(row[0], row[1]);
        if (!read_bounds.ok()) return {0, read_bounds.error()};
        bounds = *read_bounds;
        return {1, {}};
      });
  // On success, nullopt means no row holds a key.
  if (r.error) return Errorf("failed to read the bounds of %s in %s: %w", {column, read.table, r.error});
  return bounds;
}

Error SQLExporter::ProbeTable(const Context& ctx, const TableRead& read) {
  return WithTableRows(ctx, read.table, ProbeStatement(read),
                       [&](sqldb::Cursor& rows) -> ExtractResult {
                         // A configured query is probed by running it: its
                         // description is enough, its rows stay unread.
                         if (read.query) {
                           Result<std::vector<std::string>> columns = rows.Columns();
                           return {0, columns.ok() ? Error{} : columns.error()};
                         }
                         // For a table, the probe's rows go through the full conversion into a
                         // sink that keeps nothing, so a value that cannot be converted fails the
                         // probe.
                         DiscardSink discard;
                         return streamRowsToNDJSON(rows, discard);
                       })
      .error;
}

Result<std::vector<SourceColumn>> SQLExporter::DescribeTable(const Context& ctx, const TableRead& read) {
  // The probe statement: the description without a single row.
  ExtractResult r =
      WithTableRows(ctx, read.table, ProbeStatement(read), [](sqldb::Cursor& rows) -> ExtractResult {
        Result<std::vector<SourceColumn>> columns = SourceColumns(rows);
        if (!columns.ok()) return {0, Errorf("failed to get column types: %w", {columns.error()})};
        // The columns travel in the result's third member, with a count of 0.
        return {0, {}, std::move(*columns)};
      });
  if (r.error) return r.error;
  return std::move(r.columns);
}

Error SQLExporter::Ping(const Context& ctx) {
  if (!db_) return Error::New("sql: database is closed");
  // Ping uses its own fixed timeout, not query_timeout_seconds.
  auto [derived, cancel] = Context::WithTimeout(ctx, kPingTimeout);
  const ScopeGuard release_deadline(std::move(cancel));
  return db_->PingContext(derived);
}

}  // namespace lorvane::db
