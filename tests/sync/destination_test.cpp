/*
 * Runs CheckColumns over a table of cases. Each case builds a config entry for S.T from its listed
 * columns and layout, optionally pairs it with three described source columns, and compares the
 * returned message, empty for none. The destination's kept schema has the fields id and Name.
 * Helpers build layouts partitioned by time or by range, or clustered, and make source columns
 * from a SQL type.
 */
#include "sync/destination.h"

#include <gtest/gtest.h>

namespace lorvane::sync {
namespace {

core::TableLayout TimeBy(std::string field) {
  core::TableLayout layout;
  layout.time.emplace().field = std::move(field);
  return layout;
}
core::TableLayout RangeBy(std::string field) {
  core::TableLayout layout;
  layout.range = core::RangePartitioning{.field = std::move(field), .start = 0, .end = 9, .interval = 1};
  return layout;
}
core::TableLayout ClusterBy(std::vector<std::string> fields) {
  core::TableLayout layout;
  layout.clustering = std::move(fields);
  return layout;
}

db::SourceColumn Column(std::string name, int32_t sql_type) {
  sqldb::ColumnType t;
  t.name = std::move(name);
  t.sql_type = sql_type;
  t.has_sql_type = true;
  return db::SourceColumnFrom(t);
}

// Fields the extraction will not write, types that cannot partition and
// columns a kept schema lacks fail the table; what is not known passes.
TEST(DestinationTest, ColumnsAreCheckedAgainstTheLayoutAndAKeptSchema) {
  // Going by the expected messages, Name's type comes out as STRING and Born's as TIMESTAMP.
  const std::vector<db::SourceColumn> described = {Column("ID", 4), Column("Name", 12), Column("Born", 11)};
  Destination kept;
  kept.existing = gcp::TableInfo{.layout = {}, .field_names = {"id", "Name"}};

  // The expectations show field names matching columns regardless of case, with a space read as an
  // underscore: Created_At matches Created At, born matches Born, and ID and NAME are found among
  // id and Name.
  struct Case {
    const char* what;
    std::vector<std::string> columns;
    bool describe;
    core::TableLayout layout;
    core::WriteDisposition disposition;
    std::string want;
  } cases[] = {
      {"listed field", {"ID", "Created At"}, false,
       TimeBy("Created_At"), core::WriteDisposition::kTruncate, ""},
      {"unlisted field", {"ID"}, false, ClusterBy({"ID", "Region"}), core::WriteDisposition::kTruncate,
       "clustering field Region is not among the columns copied from S.T"},
      {"nothing known", {}, false, ClusterBy({"Region"}), core::WriteDisposition::kTruncate, ""},
      {"timestamp", {}, true, TimeBy("born"),
       core::WriteDisposition::kTruncate, ""},
      {"text by time", {}, true, TimeBy("Name"),
       core::WriteDisposition::kTruncate,
       "time partitioning field Name is STRING in S.T, which cannot partition a table"},
      {"timestamp by range", {}, true, RangeBy("Born"),
       core::WriteDisposition::kTruncate,
       "range partitioning field Born is TIMESTAMP in S.T, which cannot partition a table"},
      {"kept schema lacks a column", {}, true, {}, core::WriteDisposition::kTruncateData,
       "column Born of S.T is not in the schema of BigQuery table T, which WRITE_TRUNCATE_DATA keeps"},
      {"kept schema has them all", {"ID", "NAME"}, false, {}, core::WriteDisposition::kTruncateData, ""},
  };
  for (const Case& c : cases) {
    config::TableEntry entry("S.T");
    entry.columns = c.columns;
    entry.layout = c.layout;
    // When describe is false, an empty span is passed, so only the listed columns, if any, are
    // known.
    const std::span<const db::SourceColumn> columns =
        c.describe ? std::span<const db::SourceColumn>(described) : std::span<const db::SourceColumn>();
    const Error e = CheckColumns(entry, columns, kept, c.disposition);
    // An error converts to true; an empty want means the check must pass.
    EXPECT_EQ(e ? e.message() : "", c.want) << c.what;
  }
}

}  // namespace
}  // namespace lorvane::sync
