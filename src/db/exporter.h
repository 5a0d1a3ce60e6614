// The extraction contract: an Exporter turns a whole table into the staging
// stream (newline-delimited JSON, one compact object per row).
//
// Thread-safety: one Exporter is shared by all table tasks; every method but
// Close may be called from several threads at once. Close is called at most
// once, after every extraction has returned; destroying the exporter
// releases what it holds whether or not Close ran.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/sink.h"
#include "db/key_slice.h"
#include "db/names.h"
#include "db/source_options.h"
#include "db/source_schema.h"

namespace lorvane::db {

struct [[nodiscard]] ExtractResult {
  ExtractResult() = default;
  ExtractResult(int64_t r, Error e, std::vector<SourceColumn> c = {})
      : rows(r), error(std::move(e)), columns(std::move(c)) {}

  int64_t rows = 0;  // lines completely written, also on failure
  Error error;
  // The table's columns, in statement order; filled by an exporter that
  // writes source-typed values (ValueEncoding::kSource) once the statement
  // has described them.
  std::vector<SourceColumn> columns;
};

// The smallest and the largest key of a split table.
struct KeyBounds {
  int64_t min = 0;
  int64_t max = 0;
};

// How the SQL path writes values.
//  - kAuto: the forms BigQuery's type detection reads (numerics as JSON
//    numbers, byte sequences as text unless they hold control characters).
//  - kSource: the forms of each column's BigQuery type (BigQueryTypeOf):
//    NUMERIC and BIGNUMERIC as exact decimal strings, INT64 beyond
//    +-(2^53-1) as strings, BYTES always base64, TIMESTAMP to the
//    microsecond. The extraction fails before its first row when two
//    fields would differ only in letter case (CheckFieldNames).
enum class ValueEncoding : uint8_t { kAuto, kSource };

class Exporter {
 public:
  virtual ~Exporter() = default;
  // Releases the exporter's connections now and reports what closing them
  // found.
  virtual Error Close() = 0;
  // Writes every row `read` selects into `sink`. Never flushes or closes
  // the sink.
  virtual ExtractResult ExtractTableToNDJSON(const Context& ctx, const TableRead& read,
                                             ByteSink& sink) = 0;
  virtual Error Ping(const Context& ctx) = 0;
  // Asks the database for the read's columns without reading rows
  // (ProbeStatement), so a missing table, column or grant shows before
  // anything is copied.
  virtual Error ProbeTable(const Context& ctx, const TableRead& read) = 0;
  // The read's columns as its statement describes them, without reading rows.
  // Exporters whose source reports no column types keep this default,
  // which fails.
  virtual Result<std::vector<SourceColumn>> DescribeTable(const Context& ctx, const TableRead& read);
  // MIN and MAX of the integer key `column` over the read's table
  // (KeyBoundsStatement); nullopt when no row holds a key. Exporters that
  // cannot read key ranges keep this default, which fails, as does
  // ExtractSliceToNDJSON's.
  virtual Result<std::optional<KeyBounds>> ReadKeyBounds(const Context& ctx, const TableRead& read,
                                                         std::string_view column);
  // As ExtractTableToNDJSON, for the rows of one slice (SliceStatement).
  virtual ExtractResult ExtractSliceToNDJSON(const Context& ctx, const TableRead& read, const KeySlice& slice,
                                             ByteSink& sink);
};

struct RestExporterOptions;

// The REST exporter's options from the source's.
RestExporterOptions RestOptionsFrom(SourceOptions source);

// Chooses the implementation from `source.path`,
// behind a LoginGate (db/login_gate.h): one refused login ends the run's
// attempts. The REST path has no column types and refuses
// ValueEncoding::kSource.
Result<std::unique_ptr<Exporter>> NewExporter(SourceOptions source, ValueEncoding encoding = ValueEncoding::kAuto);

}  // namespace lorvane::db
