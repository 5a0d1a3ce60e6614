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
  SourceOptions empty;
  EXPECT_EQ(buildDSN(empty), "iris://:@localhost:1972/USER");

  SourceOptions c;
  c.host = "db.example.com";
  c.port = 51773;
  c.user = "a@b:c/d%e";
  c.password = "p@ss:w/rd%";
  c.namespace_name = "%SYS";
  EXPECT_EQ(buildDSN(c), "iris://a%40b%3Ac%2Fd%25e:p%40ss%3Aw%2Frd%25@db.example.com:51773/%25SYS");

  SourceOptions v6;
  v6.host = "[::1]";
  v6.port = -5;
  v6.user = "_SYSTEM";
  v6.password = "~x-y.z";
  EXPECT_EQ(buildDSN(v6), "iris://_SYSTEM:~x-y.z@[::1]:1972/USER");

  SourceOptions url = c;
  url.url = "iris://u:p@elsewhere:1/NS";
  EXPECT_EQ(buildDSN(url), "iris://u:p@elsewhere:1/NS");
}

TEST(NewExporterTest, ChoosesTheExporterByPath) {
  // The REST path never reads a connection string.
  auto rest = NewExporter({.path = ReadPath::kREST, .url = "this is ignored on the REST path"});
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_FALSE((*rest)->Close());
  // The native path's driver is not in this build.
  auto native = NewExporter({.path = ReadPath::kNative});
  ASSERT_FALSE(native.ok());
  EXPECT_EQ(native.error().message().rfind("failed to open database connection with driver iris: ", 0), 0u)
      << native.error().message();
  EXPECT_TRUE(native.error().cause());
}

}  // namespace
}  // namespace lorvane::db
