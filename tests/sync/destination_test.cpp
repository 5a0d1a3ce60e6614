#include "sync/destination.h"

#include <gtest/gtest.h>

namespace lorvane::sync {
namespace {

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
  const std::vector<db::SourceColumn> described = {Column("ID", 4), Column("Name", 12), Column("Born", 11)};
  Destination kept;
  kept.existing = gcp::TableInfo{.layout = {}, .field_names = {"id", "Name"}};

  struct Case {
    const char* what;
    std::vector<std::string> columns;
    bool describe;
    core::TableLayout layout;
    config::WriteDisposition disposition;
    std::string want;
  } cases[] = {
      {"listed field", {"ID", "Created At"}, false,
       {.time = core::TimePartitioning{.field = "Created_At"}}, config::WriteDisposition::kTruncate, ""},
      {"unlisted field", {"ID"}, false, {.clustering = {"ID", "Region"}}, config::WriteDisposition::kTruncate,
       "clustering field Region is not among the columns copied from S.T"},
      {"nothing known", {}, false, {.clustering = {"Region"}}, config::WriteDisposition::kTruncate, ""},
      {"timestamp", {}, true, {.time = core::TimePartitioning{.field = "born"}},
       config::WriteDisposition::kTruncate, ""},
      {"text by time", {}, true, {.time = core::TimePartitioning{.field = "Name"}},
       config::WriteDisposition::kTruncate,
       "time partitioning field Name is STRING in S.T, which cannot partition a table"},
      {"timestamp by range", {}, true, {.range = core::RangePartitioning{.field = "Born", .end = 9, .interval = 1}},
       config::WriteDisposition::kTruncate,
       "range partitioning field Born is TIMESTAMP in S.T, which cannot partition a table"},
      {"kept schema lacks a column", {}, true, {}, config::WriteDisposition::kTruncateData,
       "column Born of S.T is not in the schema of BigQuery table T, which WRITE_TRUNCATE_DATA keeps"},
      {"kept schema has them all", {"ID", "NAME"}, false, {}, config::WriteDisposition::kTruncateData, ""},
  };
  for (const Case& c : cases) {
    config::TableEntry entry("S.T");
    entry.columns = c.columns;
    entry.layout = c.layout;
    const std::span<const db::SourceColumn> columns =
        c.describe ? std::span<const db::SourceColumn>(described) : std::span<const db::SourceColumn>();
    const Error e = CheckColumns(entry, columns, kept, c.disposition);
    EXPECT_EQ(e ? e.message() : "", c.want) << c.what;
  }
}

}  // namespace
}  // namespace lorvane::sync
