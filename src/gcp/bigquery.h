// BigQuery: makes sure the dataset exists and runs one load job per table.
//
// Thread-safety: one BQClient serves all table tasks at once. Its
// destructor releases what it holds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/bq_table.h"

namespace lorvane::gcp {

// The BigQuery table a source table loads into: its last dot-separated
// piece, "%" removed, "-" and " " turned into "_".
std::string cleanBQTableName(std::string_view table);

// What a load job told of itself, for the run report; filled as far as the
// job got, also when the load fails.
struct LoadOutcome {
  std::string job_id;                  // empty until the job was inserted
  std::optional<int64_t> output_rows;  // from the finished job's statistics
  // The job was accepted but whether it succeeded could not be learnt (its
  // status stayed unreadable, or the wait was cancelled): it may still run
  // and succeed, so its sources must stay and a rerun must not assume it failed.
  bool outcome_unknown = false;
  std::string location;  // where the job runs; empty until it was inserted
};

// Where and how one load writes.
struct LoadTarget {
  std::string table_id{};  // the BigQuery table, exactly as sent
  std::string dataset{};   // empty: the client's dataset
  // nullopt: the client's own (BqOptions::write_disposition).
  std::optional<core::WriteDisposition> write_disposition{};
  // Partitioning and clustering, sent with the load so that a load which
  // creates the table creates it so laid out (the partition filter
  // requirement is not: see PatchTable).
  core::TableLayout layout{};
};

// An existing table, as the service describes it.
struct TableInfo {
  core::TableLayout layout{};
  std::vector<std::string> field_names{};  // the schema's top-level fields, in order
  std::vector<std::string> field_types{};  // their types, as the service names them
  // The schema's fields as a load takes them (a JSON array of names, types
  // and modes); empty when the table has no schema.
  std::string load_fields{};
};

// A table created to hold a merge's staged rows until they are merged.
struct TableSpec {
  std::string dataset;      // empty: the client's dataset
  std::string table_id;
  std::string load_fields;  // the schema's fields, a JSON array
  // When BigQuery deletes the table by itself, in milliseconds since the
  // epoch; 0: never.
  int64_t expiration_ms = 0;
};

// What a DML statement changed (its job's statistics.query.dmlStats).
struct DmlStats {
  int64_t inserted_rows = 0;
  int64_t updated_rows = 0;
  int64_t deleted_rows = 0;
};

// How a MAX query reads its column.
struct MaxOptions {
  // Asks for UNIX_MICROS(MAX(column)): a TIMESTAMP's microseconds, where
  // MAX alone comes back as floating-point seconds.
  bool unix_micros = false;
  // The table requires a partition filter on this column: the query filters
  // it with a predicate every row passes. Empty: no filter.
  std::string partition_filter;
};

// The greatest value of a table's column, as a query job read it.
struct ColumnMax {
  std::optional<std::string> value;  // nullopt: no rows, or only NULLs
  int64_t bytes_processed = 0;       // what the query job billed for
};

class BQClient {
 public:
  virtual ~BQClient() = default;
  // Loads the staged objects (a table's parts, in order) into
  // `target.table_id` with one job, so the table changes all at once, and
  // waits for the job. `extracted_rows` is the number of rows written to the
  // objects: a job whose statistics report another number of output rows
  // fails ("BigQuery load job <id> loaded 2 rows, 3 were extracted"), so rows
  // lost on the way never read as success. Without statistics nothing is
  // compared. `schema_fields` is the load schema's fields as a JSON array
  // (what `bq load --schema` takes); empty: BigQuery detects the types.
  // `outcome`, when given, receives the job's id and output rows.
  // A status that cannot be read once the job was accepted (an error reply,
  // a broken connection, a reply that is no JSON) is asked again with
  // backoff until the job's deadline; only a finished job with an error
  // result fails the load as the job's failure. When the outcome stays
  // unknown (deadline passed, `ctx` ended) the error says so, names the job
  // and how to check it, and `outcome->outcome_unknown` is set.
  virtual Error Load(const Context& ctx, const LoadTarget& target, const std::vector<std::string>& gcs_uris,
                     int64_t extracted_rows, std::string_view schema_fields, LoadOutcome* outcome = nullptr) = 0;
  // Load into the table named by cleaning `table` (cleanBQTableName), with
  // the client's write disposition and no layout.
  Error LoadNDJSONFromGCS(const Context& ctx, std::string_view table, const std::vector<std::string>& gcs_uris,
                          int64_t extracted_rows, std::string_view schema_fields, LoadOutcome* outcome = nullptr) {
    return Load(ctx, LoadTarget{.table_id = core::CleanBQTableName(table), .dataset = "", .write_disposition = std::nullopt, .layout = {}}, gcs_uris, extracted_rows,
                schema_fields, outcome);
  }
  // The table `table_id` of the dataset, or nullopt when it does not exist.
  virtual Result<std::optional<TableInfo>> GetTable(const Context& ctx, std::string_view table_id) = 0;
  // Sets an existing table's clustering and partition filter requirement
  // to those of `layout` (its partitioning cannot change).
  virtual Error PatchTable(const Context& ctx, std::string_view table_id, const core::TableLayout& layout) = 0;
  // MAX(`column`) of the dataset's table `table_id`, read by a standard-SQL
  // query job, waited for like a load job. The table must exist.
  virtual Result<ColumnMax> ReadMax(const Context& ctx, std::string_view table_id, std::string_view column,
                                    const MaxOptions& options = {});
  // Creates an empty table (tables.insert).
  virtual Error CreateTable(const Context& ctx, const TableSpec& spec);
  // Deletes a table; one that does not exist counts as deleted.
  virtual Error DeleteTable(const Context& ctx, std::string_view dataset, std::string_view table_id);
  // Runs one standard-SQL DML statement (a MERGE) as a query job, waited
  // for like a load job; returns what it changed.
  virtual Result<DmlStats> RunDML(const Context& ctx, std::string_view sql);
  // For the preflight check: the dataset's location as the service reports
  // it, or nullopt when the dataset does not exist.
  virtual Result<std::optional<std::string>> GetDatasetLocation(const Context& ctx) = 0;
};

// Where a BQClient loads.
struct BqOptions {
  std::string project;
  std::string dataset;
  std::string location;  // of the dataset, and of jobs when the service does not say
  // What a load whose target names none does.
  core::WriteDisposition write_disposition = core::WriteDisposition::kTruncate;
  bool auto_create_dataset = false;
  // Base URL of the BigQuery API; empty: Google's public endpoint.
  std::string endpoint;
  // A key file; empty: Application Default Credentials.
  std::string key_path;
};

// Creates the dataset when it is missing and options.auto_create_dataset.
Result<std::unique_ptr<BQClient>> NewBQClient(const Context& ctx, BqOptions options);

}  // namespace lorvane::gcp
