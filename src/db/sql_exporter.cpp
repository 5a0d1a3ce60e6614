#include "db/sql_exporter.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "db/names.h"

namespace lorvane::db {
namespace {

// Beyond this the steady clock's nanosecond count would overflow; such a
// limit is no limit in practice.
constexpr int64_t kMaxQueryTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

bool hasControlOtherThanTabLFCR(std::string_view bytes) {
  // A byte below 0x20 is never part of a multi-byte UTF-8 sequence, so a
  // byte scan finds exactly the control characters a decoder would.
  return std::any_of(bytes.begin(), bytes.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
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
      return hasControlOtherThanTabLFCR(v.text()) ? FieldValue::Bytes(v.text()) : FieldValue::Text(v.text());
    case K::kTime:
      return FieldValue::Time(v.time().seconds, static_cast<uint32_t>(v.time().nanos));
  }
  return FieldValue::Null();
}

ExtractResult streamRowsToNDJSON(sqldb::Rows& rows, ByteSink& sink) {
  Result<std::vector<std::string>> columns = rows.Columns();
  if (!columns.ok()) return {0, Errorf("failed to get column names: %w", {columns.error()})};

  const RowLayout layout{std::span<const std::string>(*columns)};
  std::vector<sqldb::Value> holders(columns->size());
  std::vector<FieldValue> fields(columns->size());
  StagingLineWriter writer;

  int64_t count = 0;
  while (rows.Next()) {
    if (Error e = rows.Scan(holders)) return {count, Errorf("row scan error after %d rows: %w", {count, e})};
    for (size_t i = 0; i < holders.size(); ++i) fields[i] = convertValue(holders[i]);
    if (Error e = writer.WriteRow(layout, fields, sink))
      return {count, Errorf("json encode error on row %d: %w", {count, e})};
    ++count;
  }
  if (Error e = rows.Err()) return {count, Errorf("error during row iteration: %w", {e})};
  return {count, {}};
}

SQLExporter::SQLExporter(std::unique_ptr<sqldb::DB> db, config::JDBCConfig cfg)
    : db_(std::move(db)), config_(std::move(cfg)) {}

Error SQLExporter::Close() {
  if (!db_) return {};
  return db_->Close();
}

ExtractResult SQLExporter::ExtractTableToNDJSON(const Context& ctx, std::string_view table, ByteSink& sink) {
  return Query(ctx, table, selectAllQuery(table), sink);
}

Error SQLExporter::ProbeTable(const Context& ctx, std::string_view table) {
  DiscardSink discard;
  return Query(ctx, table, probeQuery(table), discard).error;
}

ExtractResult SQLExporter::Query(const Context& ctx, std::string_view table, const std::string& query,
                                 ByteSink& sink) {
  if (!db_) return {0, Errorf("query table %s failed: %w", {table, Error::New("sql: database is closed")})};

  Context qctx = ctx;
  std::function<void()> release = [] {};
  if (config_.QueryTimeout > 0) {
    auto [derived, cancel] = Context::WithTimeout(
        ctx, std::chrono::seconds(std::min(config_.QueryTimeout, kMaxQueryTimeoutSeconds)));
    qctx = derived;
    release = std::move(cancel);
  }

  Result<std::unique_ptr<sqldb::Rows>> rows = db_->QueryContext(qctx, query);
  if (!rows.ok()) {
    release();
    return {0, Errorf("query table %s failed: %w", {table, rows.error()})};
  }
  ExtractResult result = streamRowsToNDJSON(**rows, sink);
  (void)(*rows)->Close();  // gives the connection back; the extraction's outcome is already known
  rows->reset();
  release();
  return result;
}

Error SQLExporter::Ping(const Context& ctx) {
  if (!db_) return Error::New("sql: database is closed");
  auto [derived, release] = Context::WithTimeout(ctx, kPingTimeout);
  Error err = db_->PingContext(derived);
  release();
  return err;
}

}  // namespace lorvane::db
