/*
 * Checks how the jdbc.tables list of a YAML configuration becomes TableEntry values. The fixture
 * writes each snippet under a fixed dry-run header into a temporary directory and runs Load on it.
 * The tests then read Config::JDBC.Tables and WriteDispositionOf back. Bare texts, mappings,
 * incremental cursor keys, splits and layout options are each traced to their resolved fields, and
 * a table of bad snippets pins the end of each error message. IRIS_TABLES is cleared for every
 * test because one test shows it replacing the YAML list entirely.
 */
#include "config/table_entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.h"

namespace lorvane::config {
namespace {

namespace fs = std::filesystem;

// Loads `tables_yaml` as the value of jdbc.tables from a file of its own,
// in a dry run (no cloud settings needed) and with no IRIS_TABLES.
class TableEntryTest : public ::testing::Test {
 protected:
  // Keeps any IRIS_TABLES the caller had before clearing it, so that value neither reaches Load
  // nor is lost once the test ends.
  void SetUp() override {
    if (const char* old = std::getenv("IRIS_TABLES")) saved_tables_ = old;
    ::unsetenv("IRIS_TABLES");
    // mkdtemp rewrites the six X characters in place, so it needs a writable array rather than a
    // string literal. A null return means no directory was made, and the ASSERT then ends SetUp
    // before dir_ is set.
    char tmpl[] = "/tmp/lorvane-tables-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Deletes the directory together with the config file the test wrote, then puts back the
  // caller's IRIS_TABLES. When none was saved, the variable stays unset.
  void TearDown() override {
    fs::remove_all(dir_);
    if (saved_tables_) ::setenv("IRIS_TABLES", saved_tables_->c_str(), 1);
  }

  Result<Config> LoadTables(const std::string& tables_yaml, const std::string& bq = "") {
    const fs::path path = dir_ / "config.yaml";
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before Load opens it.
    std::ofstream(path) << "sync: {dry_run: true}\ngcloud: {bq: {" << bq << "}}\njdbc:\n  tables:\n"
                        << tables_yaml;
    return Load(path.string());
  }

  // The per-test directory made by mkdtemp; every load in a test rewrites the same config.yaml
  // inside it.
  fs::path dir_;
  // IRIS_TABLES as it stood before SetUp, left empty when the variable was not set.
  std::optional<std::string> saved_tables_;
};

// Three entries are loaded: a bare text, a mapping using every layout key, and a second mapping on
// the same source that reads a query. A second load then checks the fallbacks for an empty
// time_partitioning and for a run-wide disposition.
TEST_F(TableEntryTest, MappingSetsEveryKey) {
  auto r = LoadTables(R"(    - Sample.Person
    - source: SQLUser.Orders
      destination: orders_by_month
      columns: [ID, "Created", Region, "Order Total"]
      write_disposition: write_truncate_data
      time_partitioning: {field: Created, type: month, expiration_days: 400}
      clustering: [Region, ID]
      require_partition_filter: true
      min_rows: 1000
    - source: SQLUser.Orders
      query: SELECT ID, Total FROM SQLUser.Orders WHERE Total > 0
      range_partitioning: {field: ID, start: 0, end: 1000000, interval: 1000}
)");
  // The streamed message is evaluated only when the assertion fails, so error() is read only from
  // a failed load.
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::vector<TableEntry>& t = r->JDBC.Tables;
  ASSERT_EQ(t.size(), 3u);

  // A bare text is not a mapping. It takes its table name as the destination, stages under the
  // source itself, has no layout, and gets WRITE_TRUNCATE when neither the entry nor gcloud.bq
  // names a disposition.
  EXPECT_FALSE(t[0].mapping);
  EXPECT_EQ(t[0].source, "Sample.Person");
  EXPECT_EQ(t[0].destination, "Person");
  EXPECT_EQ(t[0].staging_name, "Sample.Person");
  EXPECT_TRUE(t[0].layout.empty());
  EXPECT_EQ(r->WriteDispositionOf(t[0]), core::WriteDisposition::kTruncate);

  EXPECT_TRUE(t[1].mapping);
  EXPECT_EQ(t[1].destination, "orders_by_month");
  EXPECT_EQ(t[1].columns, (std::vector<std::string>{"ID", "Created", "Region", "Order Total"}));
  EXPECT_FALSE(t[1].query);
  // The lower-case spelling write_truncate_data is accepted and resolves to kTruncateData.
  EXPECT_EQ(r->WriteDispositionOf(t[1]), core::WriteDisposition::kTruncateData);
  ASSERT_TRUE(t[1].layout.time);
  EXPECT_EQ(t[1].layout.time->type, core::TimeUnit::kMonth);
  EXPECT_EQ(t[1].layout.time->expiration_days, 400);
  // PartitioningText writes the unit in upper case with the field in parentheses. ClusteringText
  // lists the columns in the given order, space-separated inside brackets.
  EXPECT_EQ(core::PartitioningText(t[1].layout), "MONTH(Created)");
  EXPECT_EQ(core::ClusteringText(t[1].layout), "[Region ID]");
  EXPECT_TRUE(t[1].layout.require_partition_filter);
  EXPECT_EQ(t[1].min_rows, 1000);
  // Two entries read one source: each stages under a path of its own.
  EXPECT_EQ(t[1].staging_name, "SQLUser.Orders/orders_by_month");

  // This entry names no destination, so it takes the table name Orders from SQLUser.Orders.
  EXPECT_EQ(t[2].query, "SELECT ID, Total FROM SQLUser.Orders WHERE Total > 0");
  EXPECT_EQ(t[2].destination, "Orders");
  EXPECT_EQ(t[2].staging_name, "SQLUser.Orders/Orders");
  // Range partitioning is written as RANGE(field,start,end,interval). LayoutWords adds "not
  // clustered" when no clustering list is given.
  EXPECT_EQ(core::PartitioningText(t[2].layout), "RANGE(ID,0,1000000,1000)");
  EXPECT_EQ(core::LayoutWords(t[2].layout), "partitioned by RANGE(ID,0,1000000,1000) and not clustered");

  // gcloud.bq sets WRITE_APPEND for the whole run, and the single entry gives time_partitioning as
  // an empty mapping.
  auto defaults = LoadTables("    - {source: S.T, time_partitioning: {}}\n", "write_disposition: WRITE_APPEND");
  ASSERT_TRUE(defaults.ok()) << defaults.error().message();
  const TableEntry& d = defaults->JDBC.Tables[0];
  EXPECT_EQ(core::PartitioningText(d.layout), "DAY(_PARTITIONTIME)") << "ingestion time, by day";
  // The entry names no disposition, so the run-wide one applies.
  EXPECT_EQ(defaults->WriteDispositionOf(d), core::WriteDisposition::kAppend);
  // An entry that is alone on its source stages under the bare source name, with no /destination
  // suffix.
  EXPECT_EQ(d.staging_name, "S.T");
}

// A cursor alone makes an entry append. A cursor plus a primary_key makes it merge and allows
// lookback_seconds. An entry with no cursor does neither.
TEST_F(TableEntryTest, CursorMakesTheTableIncremental) {
  auto r = LoadTables(R"(    - {source: S.Events, cursor: ID}
    - {source: S.Orders, cursor: Changed, primary_key: ID, lookback_seconds: 300}
    - {source: S.Lines, cursor: "Row Version", primary_key: [Order, "Line No"]}
    - S.Plain
)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::vector<TableEntry>& t = r->JDBC.Tables;
  EXPECT_EQ(t[0].cursor, "ID");
  EXPECT_TRUE(t[0].appends());
  EXPECT_FALSE(t[0].merges());
  // Appending whatever the run's disposition, which replaces the others.
  EXPECT_EQ(r->WriteDispositionOf(t[0]), core::WriteDisposition::kAppend);
  // The entry without a cursor, with no disposition set anywhere, falls back to WRITE_TRUNCATE.
  EXPECT_EQ(r->WriteDispositionOf(t[3]), core::WriteDisposition::kTruncate);

  EXPECT_TRUE(t[1].merges());
  // A scalar primary_key becomes a one-element list, just as the sequence form below keeps its two
  // names in order.
  EXPECT_EQ(t[1].primary_key, (std::vector<std::string>{"ID"}));
  EXPECT_EQ(t[1].lookback_seconds, 300);
  EXPECT_EQ(t[2].cursor, "Row Version");
  EXPECT_EQ(t[2].primary_key, (std::vector<std::string>{"Order", "Line No"}));
  EXPECT_FALSE(t[3].cursor);
  EXPECT_FALSE(t[3].appends() || t[3].merges());
}

// Each case loads one snippet. An empty want means it must load; otherwise only the tail of the
// error text is compared, leaving the text before it free. Errors found while reading the YAML
// name the key path. Errors found by the later validation carry "invalid configuration:".
TEST_F(TableEntryTest, BadEntriesNameTheKey) {
  const std::string parse = "failed to parse YAML config at ";
  struct Case {
    std::string tables;
    std::string want;  // the end of the error text
  } cases[] = {
      // Unknown keys, at both levels, name the key and the table.
      {"    - {source: S.T, partition_by: Created}\n",
       "line 5: jdbc.tables[0]: unknown key \"partition_by\" in the options of table S.T"},
      {"    - A\n    - {source: S.T, time_partitioning: {feild: Created}}\n",
       "jdbc.tables[1].time_partitioning: unknown key \"feild\" in the options of table S.T"},
      {"    - {destination: x, colums: [a]}\n",
       "jdbc.tables[0]: unknown key \"colums\" in the options of table jdbc.tables[0]"},
      // Values of the wrong kind or outside their words.
      {"    - {source: S.T, min_rows: many}\n", "jdbc.tables[0].min_rows: cannot use \"many\" as an integer"},
      {"    - {source: S.T, columns: ID}\n", "jdbc.tables[0].columns: expected a sequence of texts, found a scalar"},
      {"    - {source: S.T, write_disposition: WRITE_EMPTY}\n",
       "jdbc.tables[0].write_disposition: must be WRITE_TRUNCATE, WRITE_TRUNCATE_DATA or WRITE_APPEND, not "
       "\"WRITE_EMPTY\""},
      {"    - {source: S.T, time_partitioning: {type: WEEK}}\n",
       "jdbc.tables[0].time_partitioning.type: must be DAY, HOUR, MONTH or YEAR, not \"WEEK\""},
      {"    - {source: S.T, require_partition_filter: maybe}\n",
       "jdbc.tables[0].require_partition_filter: cannot use \"maybe\" as a boolean"},
      {"    - {source: S.T, range_partitioning: {field: ID, start: 0, end: 10}}\n",
       "jdbc.tables[0].range_partitioning.interval must be set"},
      {"    - [S, T]\n", "jdbc.tables: expected a text, found a sequence"},
      // Values the validation refuses.
      {"    - {destination: x}\n", "invalid configuration: jdbc.tables[0].source must be set"},
      {"    - {source: S.T, destination: my.table}\n",
       "invalid configuration: jdbc.tables[0].destination must be a BigQuery table name (letters, digits and "
       "underscores), not \"my.table\""},
      {"    - {source: S.T, columns: [a], query: SELECT a FROM S.T}\n",
       "invalid configuration: jdbc.tables[0]: columns and query cannot both be set"},
      {"    - {source: S.T, query: '  '}\n", "invalid configuration: jdbc.tables[0].query must not be empty"},
      {"    - {source: S.T, columns: [a, ' ']}\n",
       "invalid configuration: jdbc.tables[0].columns must not hold an empty name"},
      {"    - {source: S.T, columns: [a, b, a]}\n", "invalid configuration: jdbc.tables[0].columns names a twice"},
      {"    - {source: S.T, time_partitioning: {field: C}, range_partitioning: {field: ID, start: 0, end: 9, "
       "interval: 1}}\n",
       "invalid configuration: jdbc.tables[0]: time_partitioning and range_partitioning cannot both be set"},
      {"    - {source: S.T, time_partitioning: {expiration_days: 0}}\n",
       "invalid configuration: jdbc.tables[0].time_partitioning.expiration_days must be more than 0, not 0"},
      {"    - {source: S.T, range_partitioning: {field: ID, start: 10, end: 10, interval: 1}}\n",
       "invalid configuration: jdbc.tables[0].range_partitioning: start (10) must be less than end (10)"},
      {"    - {source: S.T, range_partitioning: {field: ID, start: 0, end: 10, interval: -1}}\n",
       "invalid configuration: jdbc.tables[0].range_partitioning.interval must be more than 0, not -1"},
      {"    - {source: S.T, clustering: [a, b, c, d, e]}\n",
       "invalid configuration: jdbc.tables[0].clustering names 5 columns; BigQuery clusters by 1 to 4"},
      {"    - {source: S.T, clustering: []}\n", ""},  // no clustering at all
      {"    - {source: S.T, require_partition_filter: true}\n",
       "invalid configuration: jdbc.tables[0].require_partition_filter needs time_partitioning or "
       "range_partitioning"},
      {"    - {source: S.T, min_rows: -1}\n", "invalid configuration: jdbc.tables[0].min_rows must be 0 or more, not -1"},
      // A split's keys and values.
      {"    - {source: S.T, split: {column: ID, parts: 4, part: 2}}\n",
       "jdbc.tables[0].split: unknown key \"part\" in the options of table S.T"},
      {"    - {source: S.T, split: {column: ID, parts: 4, across_shard: true}}\n",
       "jdbc.tables[0].split: unknown key \"across_shard\" in the options of table S.T"},
      {"    - {source: S.T, split: {column: ID, parts: 4, across_shards: maybe}}\n",
       "jdbc.tables[0].split.across_shards: cannot use \"maybe\" as a boolean"},
      {"    - {source: S.T, split: {column: ID, parts: 4, wait_seconds: 60}}\n",
       "jdbc.tables[0].split.wait_seconds needs across_shards: true"},
      {"    - {source: S.T, split: {column: ID, parts: 4, across_shards: false, wait_seconds: 60}}\n",
       "jdbc.tables[0].split.wait_seconds needs across_shards: true"},
      {"    - {source: S.T, split: {column: ID, parts: 4, across_shards: true, wait_seconds: -1}}\n",
       "invalid configuration: jdbc.tables[0].split.wait_seconds must be 0 to 604800, not -1"},
      {"    - {source: S.T, split: {column: ID, parts: 4, across_shards: true, wait_seconds: 604801}}\n",
       "invalid configuration: jdbc.tables[0].split.wait_seconds must be 0 to 604800, not 604801"},
      {"    - {source: S.T, split: {column: ID, parts: 4, across_shards: true, wait_seconds: 0}}\n", ""},
      {"    - {source: S.T, split: {column: ID, parts: four}}\n",
       "jdbc.tables[0].split.parts: cannot use \"four\" as an integer"},
      {"    - {source: S.T, split: ID}\n", "jdbc.tables[0].split: expected a mapping, found a scalar"},
      {"    - {source: S.T, split: {parts: 4}}\n",
       "invalid configuration: jdbc.tables[0].split.column must be set"},
      {"    - {source: S.T, split: {column: ID}}\n",
       "invalid configuration: jdbc.tables[0].split.parts must be 2 to 256, not 0"},
      {"    - {source: S.T, split: {column: ID, parts: 1}}\n",
       "invalid configuration: jdbc.tables[0].split.parts must be 2 to 256, not 1"},
      {"    - {source: S.T, split: {column: ID, parts: 257}}\n",
       "invalid configuration: jdbc.tables[0].split.parts must be 2 to 256, not 257"},
      {"    - {source: S.T, split: {column: ID, parts: 4, connections: 0}}\n",
       "invalid configuration: jdbc.tables[0].split.connections must be 1 to parts (4), not 0"},
      {"    - {source: S.T, split: {column: ID, parts: 4, connections: 5}}\n",
       "invalid configuration: jdbc.tables[0].split.connections must be 1 to parts (4), not 5"},
      {"    - {source: S.T, query: SELECT ID FROM S.T, split: {column: ID, parts: 4}}\n",
       "invalid configuration: jdbc.tables[0]: split and query cannot both be set"},
      {"    - {source: S.T, split: {column: '%ID', parts: 256, connections: 1}}\n", ""},
      // Incremental keys.
      {"    - {source: S.T, cursor: [ID]}\n", "jdbc.tables[0].cursor: expected a text, found a sequence"},
      {"    - {source: S.T, cursor: ' '}\n", "invalid configuration: jdbc.tables[0].cursor must not be empty"},
      {"    - {source: S.T, cursor: ID, write_disposition: WRITE_APPEND}\n",
       "invalid configuration: jdbc.tables[0]: cursor and write_disposition cannot both be set (an incremental "
       "load appends or merges)"},
      {"    - {source: S.T, primary_key: ID}\n", "invalid configuration: jdbc.tables[0].primary_key needs a cursor"},
      {"    - {source: S.T, lookback_seconds: 60}\n",
       "invalid configuration: jdbc.tables[0].lookback_seconds needs a cursor and a primary_key"},
      {"    - {source: S.T, cursor: Changed, lookback_seconds: 60}\n",
       "invalid configuration: jdbc.tables[0].lookback_seconds needs a primary_key (only a merge reads rows "
       "again)"},
      {"    - {source: S.T, cursor: Changed, primary_key: ID, lookback_seconds: -1}\n",
       "invalid configuration: jdbc.tables[0].lookback_seconds must be 0 or more, not -1"},
      {"    - {source: S.T, cursor: ID, query: SELECT ID FROM S.T}\n",
       "invalid configuration: jdbc.tables[0]: cursor cannot be used with query (give columns instead)"},
      {"    - {source: S.T, cursor: ID, columns: [Name]}\n",
       "invalid configuration: jdbc.tables[0].cursor ID is not among the columns"},
      {"    - {source: S.T, cursor: V, primary_key: [ID], columns: [V, Name]}\n",
       "invalid configuration: jdbc.tables[0].primary_key ID is not among the columns"},
      {"    - {source: S.T, cursor: V, primary_key: [ID, ID]}\n",
       "invalid configuration: jdbc.tables[0].primary_key names ID twice"},
      {"    - {source: S.T, cursor: ID, columns: [ID, Name]}\n", ""},
      // One BigQuery table, two entries: texts that clean alike, or a
      // mapping naming another entry's destination.
      {"    - Sample.Person\n    - HR.Person\n",
       "invalid configuration: jdbc.tables[0] (Sample.Person) and jdbc.tables[1] (HR.Person) both load BigQuery "
       "table Person"},
      {"    - Sample.Person\n    - {source: HR.Staff, destination: Person}\n",
       "invalid configuration: jdbc.tables[0] (Sample.Person) and jdbc.tables[1] (HR.Staff) both load BigQuery "
       "table Person"},
      {"    - {source: S.A, destination: X}\n    - B\n    - {source: S.C, destination: X}\n",
       "invalid configuration: jdbc.tables[0] (S.A) and jdbc.tables[2] (S.C) both load BigQuery table X"},
  };
  // Every case reuses the same config.yaml in the fixture's directory, overwriting the previous
  // snippet.
  for (const Case& c : cases) {
    auto r = LoadTables(c.tables);
    // The streamed error() is evaluated only when the load unexpectedly failed.
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.tables << r.error().message();
      continue;
    }
    // This is an ASSERT so that the test stops before error() is read from a successful result.
    ASSERT_FALSE(r.ok()) << c.tables;
    const std::string& got = r.error().message();
    // This is a suffix check: got must be at least as long as want, then its last want.size()
    // characters are compared. For example, a want of 10 characters against a 40-character message
    // compares positions 30 through 39.
    EXPECT_TRUE(got.size() >= c.want.size() && got.compare(got.size() - c.want.size(), c.want.size(), c.want) == 0)
        << c.tables << "\n got: " << got << "\nwant: ..." << c.want;
  }
}

// With no connections given, a split opens one per part, 7 here. Connections given within 1 to
// parts are kept as written. A column text such as '%ID' passes through unchanged, and
// across_shards defaults to false.
TEST_F(TableEntryTest, SplitTakesItsConnectionsFromParts) {
  auto r = LoadTables(R"(    - Sample.Person
    - {source: SQLUser.Orders, split: {column: ID, parts: 7}}
    - {source: SQLUser.Lines, columns: [Qty], split: {column: '%ID', parts: 3, connections: 2}}
)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::vector<TableEntry>& t = r->JDBC.Tables;
  ASSERT_EQ(t.size(), 3u);
  EXPECT_FALSE(t[0].split);
  ASSERT_TRUE(t[1].split);
  EXPECT_EQ(t[1].split->column, "ID");
  EXPECT_EQ(t[1].split->parts, 7);
  EXPECT_EQ(t[1].split->connections, 7);
  ASSERT_TRUE(t[2].split);
  EXPECT_EQ(t[2].split->column, "%ID");
  EXPECT_EQ(t[2].split->parts, 3);
  EXPECT_EQ(t[2].split->connections, 2);
  EXPECT_FALSE(t[1].split->across_shards);
}

// An across-shards split without wait_seconds waits 3600 seconds; an explicit value, 120 here, is
// kept.
TEST_F(TableEntryTest, SplitAcrossShardsWaitsAnHourUnlessTold) {
  auto r = LoadTables(R"(    - {source: SQLUser.Orders, split: {column: ID, parts: 8, across_shards: true}}
    - {source: SQLUser.Lines, split: {column: ID, parts: 4, across_shards: true, wait_seconds: 120}}
)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::vector<TableEntry>& t = r->JDBC.Tables;
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].split->across_shards);
  EXPECT_EQ(t[0].split->wait_seconds, 3600);
  EXPECT_TRUE(t[1].split->across_shards);
  EXPECT_EQ(t[1].split->wait_seconds, 120);
}

// When IRIS_TABLES is set, its comma-separated names replace the YAML list entirely, so neither
// name gets the ignored entry's min_rows. Each name then acts like a bare text entry.
TEST_F(TableEntryTest, TextsKeepTheirMeaning) {
  ::setenv("IRIS_TABLES", "SQLUser.Orders,My-Schema.Order Lines%", 1);
  auto r = LoadTables("    - {source: Ignored.Table, min_rows: 5}\n");
  ::unsetenv("IRIS_TABLES");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->JDBC.Tables.size(), 2u);
  for (const TableEntry& t : r->JDBC.Tables) {
    EXPECT_FALSE(t.mapping);
    EXPECT_EQ(t.staging_name, t.source);
    EXPECT_TRUE(t.columns.empty());
    EXPECT_FALSE(t.query);
    EXPECT_EQ(t.min_rows, 0);
  }
  // A destination made from a text drops characters a BigQuery name cannot hold. Here the space
  // becomes an underscore and the trailing % is removed, giving Order_Lines.
  EXPECT_EQ(r->JDBC.Tables[1].destination, "Order_Lines");
}

}  // namespace
}  // namespace lorvane::config
