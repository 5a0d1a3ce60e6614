#include "db/names.h"

#include <gtest/gtest.h>

#include "db/exporter.h"

namespace lorvane::db {
namespace {

TEST(SanitizeIdentifierTest, TrimsPartsAndRemovesStatementBreakers) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" Sample . Person ", "Sample.Person"},
      {"Sample.Person;", "Sample.Person"},
      {"a--b", "ab"},
      {"a---b", "a-b"},
      {"a-;-b", "ab"},
      {"a..b", "a..b"},
      {"", ""},
      {".", "."},
      {"\"My Schema\".\"Odd;Name\"", "\"My Schema\".\"OddName\""},
      {"\xe3\x80\x80Sample\xc2\xa0.\tPerson\n", "Sample.Person"},  // Unicode spaces
      {"x; DROP TABLE y -- z", "x DROP TABLE y  z"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeIdentifier(c.in), c.out) << c.in;
}

TEST(QueryTest, ProbeIsTheSelectThatReturnsNoRows) {
  EXPECT_EQ(SelectAllQuery(" Sales . Orders;-- "), "SELECT * FROM Sales.Orders");
  EXPECT_EQ(ProbeQuery(" Sales . Orders;-- "), "SELECT * FROM Sales.Orders WHERE 1=0");
}

TEST(QueryTest, RowsPastAWatermarkFilterTheQuotedCursor) {
  const std::vector<std::string> columns = {"Row \"Ver\"", "Name"};
  TableRead read("Sales.Orders;");
  read.columns = columns;
  read.after = RowsAfter{.column = "Row \"Ver\"", .value = -42};
  EXPECT_EQ(SelectStatement(read), R"(SELECT "Row ""Ver""", "Name" FROM Sales.Orders WHERE "Row ""Ver""" > ?)");
  EXPECT_EQ(SelectStatement(read, Binding::kLiteral),
            R"(SELECT "Row ""Ver""", "Name" FROM Sales.Orders WHERE "Row ""Ver""" > -42)");
  // A probe describes the columns; the watermark plays no part in it.
  EXPECT_EQ(ProbeStatement(read), R"(SELECT "Row ""Ver""", "Name" FROM Sales.Orders WHERE 1=0)");

  TableRead whole("T");
  whole.after = RowsAfter{.column = "ID", .value = INT64_MAX};
  EXPECT_EQ(SelectStatement(whole, Binding::kLiteral), R"(SELECT * FROM T WHERE "ID" > 9223372036854775807)");
  whole.after.reset();
  EXPECT_EQ(SelectStatement(whole, Binding::kLiteral), "SELECT * FROM T") << "no watermark, no filter";
}

TEST(CleanColumnNameTest, MakesKeys) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Order Date  ", "Order_Date"},
      {"unit-price", "unit_price"},
      {"T.Col", "T_Col"},
      {"100%", "100"},
      {"a - b", "a___b"},
      {"%", "col"},
      {"   ", "col"},
      {"", "col"},
      {"a\tb", "a\tb"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
      {"%%a%", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanColumnName(c.in), c.out) << c.in;
}

TEST(BuildDSNTest, BuildsAnIrisURL) {
  config::JDBCConfig empty;
  EXPECT_EQ(buildDSN(empty), "iris://:@localhost:1972/USER");

  config::JDBCConfig c;
  c.Host = "db.example.com";
  c.Port = 51773;
  c.User = "a@b:c/d%e";
  c.Password = "p@ss:w/rd%";
  c.Namespace = "%SYS";
  EXPECT_EQ(buildDSN(c), "iris://a%40b%3Ac%2Fd%25e:p%40ss%3Aw%2Frd%25@db.example.com:51773/%25SYS");

  config::JDBCConfig v6;
  v6.Host = "[::1]";
  v6.Port = -5;
  v6.User = "_SYSTEM";
  v6.Password = "~x-y.z";
  EXPECT_EQ(buildDSN(v6), "iris://_SYSTEM:~x-y.z@[::1]:1972/USER");

  config::JDBCConfig url = c;
  url.URL = "iris://u:p@elsewhere:1/NS";
  EXPECT_EQ(buildDSN(url), "iris://u:p@elsewhere:1/NS");
}

TEST(NewExporterTest, ChoosesTheExporterByDriver) {
  for (const char* driver : {"rest", "REST", "Rest", "rEsT"}) {
    config::JDBCConfig c;
    c.Driver = driver;
    c.URL = "this is ignored on the REST path";
    auto exp = NewExporter(c);
    ASSERT_TRUE(exp.ok()) << driver << ": " << exp.error().message();
    EXPECT_FALSE((*exp)->Close());
  }
  // Everything else takes the SQL path, whose driver is not in this build.
  for (const char* driver : {" rest", "rest ", "iris", "intersystems", "jdbc", "", "r\xc3\xa9st"}) {
    config::JDBCConfig c;
    c.Driver = driver;
    auto exp = NewExporter(c);
    ASSERT_FALSE(exp.ok()) << driver;
    EXPECT_EQ(exp.error().message().rfind("failed to open database connection with driver iris: ", 0), 0u)
        << exp.error().message();
    EXPECT_TRUE(exp.error().cause());
  }
}

}  // namespace
}  // namespace lorvane::db
