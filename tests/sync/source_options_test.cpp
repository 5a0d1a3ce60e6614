/*
 * Checks three things. SourceOptionsFrom copies each JDBC setting into db::SourceOptions. Of the
 * drivers tried, only "rest" in any letter case takes the REST read path. TableReadOf carries an
 * entry's table, columns and optional query into a db::TableRead.
 */
#include "sync/source_options.h"

#include <gtest/gtest.h>

namespace lorvane::sync {
namespace {

TEST(SourceOptionsTest, EveryConfiguredValueReachesTheExporters) {
  config::JDBCConfig cfg;
  cfg.Driver = "rest";
  cfg.URL = "iris://u:p@h:1/NS";
  cfg.Host = "db.example";
  cfg.Port = 51773;
  cfg.Namespace = "%SYS";
  cfg.User = "_SYSTEM";
  cfg.Password = "SYS";
  cfg.QueryTimeout = 30;
  cfg.TLS = true;
  cfg.CAFile = "/etc/ca.pem";
  const db::SourceOptions source = SourceOptionsFrom(cfg);
  EXPECT_EQ(source.path, db::ReadPath::kREST);
  EXPECT_EQ(source.url, "iris://u:p@h:1/NS");
  EXPECT_EQ(source.host, "db.example");
  EXPECT_EQ(source.port, 51773);
  EXPECT_EQ(source.namespace_name, "%SYS");
  EXPECT_EQ(source.user, "_SYSTEM");
  EXPECT_EQ(source.password, "SYS");
  EXPECT_EQ(source.query_timeout_seconds, 30);
  EXPECT_TRUE(source.tls);
  EXPECT_EQ(source.ca_file, "/etc/ca.pem");
}

TEST(SourceOptionsTest, OnlyRestInAnyCaseTakesTheRESTPath) {
  for (const char* driver : {"rest", "REST", "Rest", "rEsT"}) {
    config::JDBCConfig cfg;
    cfg.Driver = driver;
    EXPECT_EQ(SourceOptionsFrom(cfg).path, db::ReadPath::kREST) << driver;
  }
  // Spaces around the word, other driver names, the empty string and a near spelling with other
  // bytes all fall back to kNative.
  for (const char* driver : {" rest", "rest ", "iris", "intersystems", "jdbc", "", "r\xc3\xa9st"}) {
    config::JDBCConfig cfg;
    cfg.Driver = driver;
    EXPECT_EQ(SourceOptionsFrom(cfg).path, db::ReadPath::kNative) << driver;
  }
}

TEST(SourceOptionsTest, AnEntryReadsWhatItNames) {
  config::TableEntry entry("Sales.Orders");
  entry.columns = {"ID", "Total"};
  db::TableRead read = TableReadOf(entry);
  EXPECT_EQ(read.table, "Sales.Orders");
  ASSERT_EQ(read.columns.size(), 2u);
  EXPECT_EQ(read.columns[1], "Total");
  // Without a query the read holds a null query pointer. Setting entry.query makes it point at
  // that text.
  EXPECT_EQ(read.query, nullptr);

  entry.query = "SELECT 1";
  read = TableReadOf(entry);
  ASSERT_NE(read.query, nullptr);
  EXPECT_EQ(*read.query, "SELECT 1");
}

}  // namespace
}  // namespace lorvane::sync
