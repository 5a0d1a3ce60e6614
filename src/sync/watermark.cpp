#include "sync/watermark.h"

#include <simdjson.h>

#include <charconv>
#include <string>

#include "base/utf8.h"
#include "core/log.h"
#include "core/sink.h"
#include "db/names.h"
#include "sync/source_options.h"

namespace lorvane::sync {
namespace {

std::optional<int64_t> Integer(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The destination's type of `field`; empty when the schema lacks it.
std::string_view FieldType(const gcp::TableInfo& table, std::string_view field) {
  for (size_t i = 0; i < table.field_names.size() && i < table.field_types.size(); ++i)
    if (utf8::EqualFoldASCII(table.field_names[i], field)) return table.field_types[i];
  return {};
}

// The value MAX gave, typed as the destination's column; a text column
// (whose type a load detected as text) by the value's shape.
std::optional<db::Watermark> Typed(std::string_view type, std::string_view text) {
  const std::optional<int64_t> integer = Integer(text);
  const std::optional<int64_t> days = db::ParseDateDays(text);
  const std::optional<int64_t> micros = db::ParseTimestampMicros(text);
  if (type == "INTEGER" || type == "INT64") return integer ? std::optional<db::Watermark>(*integer) : std::nullopt;
  if (type == "TIMESTAMP")  // read as UNIX_MICROS
    return integer ? std::optional(db::Watermark::Timestamp(*integer)) : std::nullopt;
  if (type == "DATE") return days ? std::optional(db::Watermark::Date(*days)) : std::nullopt;
  if (type == "DATETIME") return micros ? std::optional(db::Watermark::Timestamp(*micros)) : std::nullopt;
  if (integer) return db::Watermark(*integer);
  if (days) return db::Watermark::Date(*days);
  if (micros) return db::Watermark::Timestamp(*micros);
  return std::nullopt;
}

// Collects the few bytes of a COUNT's answer.
class TextSink final : public ByteSink {
 public:
  Error Write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

}  // namespace

std::string PartitionFilterField(const gcp::TableInfo& existing) {
  const core::TableLayout& layout = existing.layout;
  if (!layout.require_partition_filter) return {};
  if (layout.range) return layout.range->field;
  if (layout.time) return layout.time->field.empty() ? "_PARTITIONTIME" : layout.time->field;
  return {};
}

Result<std::optional<db::Watermark>> ReadWatermark(const Context& ctx, gcp::BQClient& bq,
                                                   const config::TableEntry& entry,
                                                   const std::optional<gcp::TableInfo>& existing) {
  const std::string& table = entry.source;
  // The destination holds the cursor under its cleaned name.
  const std::string field = db::cleanColumnName(*entry.cursor);
  std::optional<db::Watermark> watermark;
  int64_t bytes_processed = 0;
  if (existing) {
    const std::string_view type = FieldType(*existing, field);
    const gcp::MaxOptions options{.unix_micros = type == "TIMESTAMP",
                                  .partition_filter = PartitionFilterField(*existing)};
    Result<gcp::ColumnMax> max = bq.ReadMax(ctx, entry.destination, field, options);
    if (!max.ok()) return Errorf("failed to read the watermark of %s: %w", {table, max.error()});
    bytes_processed = max->bytes_processed;
    if (const std::optional<std::string>& text = max->value) {
      watermark = Typed(type, *text);
      // A time cursor can commit out of order, and values finer than a
      // microsecond do not round-trip: only a merge may use one.
      if (entry.appends() && (!watermark || watermark->time()))
        return Errorf(
            "table %s: cursor %s holds %q in BigQuery table %s, not an integer: an append needs an integer cursor "
            "(add a primary_key to merge on a time cursor)",
            {table, *entry.cursor, *text, entry.destination});
      if (!watermark)
        return Errorf("table %s: cursor %s holds %q in BigQuery table %s, which is no integer, time stamp or date",
                      {table, *entry.cursor, *text, entry.destination});
    }
  }
  const std::string text = watermark ? watermark->Text() : "none";
  log::Info("Incremental watermark",
            {{"table", table},
             {"cursor", *entry.cursor},
             watermark && !watermark->time() ? log::Attr("watermark", static_cast<long long>(watermark->value))
                                             : log::Attr("watermark", text),
             {"bytesProcessed", static_cast<long long>(bytes_processed)}});
  return watermark;
}

Result<db::RowsAfter> RowsFrom(const config::TableEntry& entry, const db::Watermark& watermark) {
  if (entry.appends()) return db::RowsAfter{.column = *entry.cursor, .value = watermark, .inclusive = false};
  if (entry.lookback_seconds > 0 && !watermark.time())
    return Errorf("table %s: lookback_seconds needs a time cursor, and %s holds integers", {entry.source, *entry.cursor});
  // A time cursor commits out of order: rows at the watermark (and within
  // the lookback) may be new, so they are read again and merged.
  return db::RowsAfter{.column = *entry.cursor, .value = watermark.Less(entry.lookback_seconds), .inclusive = true};
}

Error WarnOfNullCursors(const Context& ctx, db::Exporter& exporter, const config::TableEntry& entry) {
  const std::string sql = db::NullCountStatement(TableReadOf(entry), *entry.cursor);
  db::TableRead count(entry.source);
  count.query = &sql;
  TextSink answer;
  db::ExtractResult r = exporter.ExtractTableToNDJSON(ctx, count, answer);
  if (r.error) return Errorf("failed to count the rows of %s whose cursor is NULL: %w", {entry.source, r.error});
  // One row of one column: {"Aggregate_1":3} (a number, or its text).
  simdjson::dom::parser parser;
  simdjson::dom::object row;
  std::optional<int64_t> rows;
  if (!parser.parse(answer.text).get(row) && row.size() == 1) {
    const simdjson::dom::element value = (*row.begin()).value;
    int64_t n = 0;
    std::string_view digits;
    if (!value.get(n)) rows = n;
    else if (!value.get(digits)) rows = Integer(digits);
  }
  if (!rows) return Errorf("failed to count the rows of %s whose cursor is NULL: the answer was %q", {entry.source, answer.text});
  if (*rows > 0)
    log::Warn("Rows with a NULL cursor are not copied",
              {{"table", entry.source}, {"cursor", *entry.cursor}, {"rows", static_cast<long long>(*rows)}});
  return {};
}

}  // namespace lorvane::sync
