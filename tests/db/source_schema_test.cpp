// The BigQuery schema derived from source column metadata, and the value
// forms written under it.
#include "db/source_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/recording_sink.h"
#include "db/sql_exporter.h"
#include "db/staging_writer.h"

namespace lorvane::db {
namespace {

// As the native driver reports a column: VARCHAR and unknown codes have
// no type name.
SourceColumn Column(std::string name, int32_t sql_type, int64_t precision = 0, int64_t scale = 0,
                    std::string type_name = "") {
  sqldb::ColumnType t;
  t.name = std::move(name);
  t.database_type_name = std::move(type_name);
  t.sql_type = sql_type;
  t.has_sql_type = true;
  t.precision = precision;
  t.scale = scale;
  t.has_precision_scale = sql_type >= 2 && sql_type <= 8 && sql_type != 4 && sql_type != 5;
  t.length = precision;
  t.has_length = precision > 0 && !t.has_precision_scale;
  return SourceColumnFrom(t);
}

TEST(SourceSchemaTest, EveryTypeCodeMapsToItsBigQueryTypeAndDescription) {
  struct Case {
    int32_t sql_type;
    int64_t precision, scale;
    const char* type;
    const char* description;
  } cases[] = {
      {-7, 0, 0, "BOOL", "BIT"},
      {-6, 0, 0, "INT64", "TINYINT"},
      {5, 0, 0, "INT64", "SMALLINT"},
      {4, 0, 0, "INT64", "INTEGER"},
      {-5, 0, 0, "INT64", "BIGINT"},
      {6, 15, 0, "FLOAT64", "FLOAT"},
      {7, 7, 0, "FLOAT64", "REAL"},
      {8, 15, 0, "FLOAT64", "DOUBLE"},
      {2, 10, 2, "NUMERIC", "NUMERIC(10,2)"},
      {3, 38, 9, "NUMERIC", "DECIMAL(38,9)"},  // 29 integer digits: NUMERIC's most
      {2, 29, 0, "NUMERIC", "NUMERIC(29,0)"},
      {2, 30, 0, "BIGNUMERIC", "NUMERIC(30,0)"},  // fits precision 38 but not NUMERIC
      {2, 38, 0, "BIGNUMERIC", "NUMERIC(38,0)"},
      {2, 20, 10, "BIGNUMERIC", "NUMERIC(20,10)"},  // scale above 9
      {2, 0, 0, "BIGNUMERIC", "NUMERIC(0,0)"},      // undeclared precision
      {2, 38, 0, "BIGNUMERIC", "NUMERIC(38,0)"},    // 38 digits before the point: BIGNUMERIC's most
      {2, 76, 38, "BIGNUMERIC", "NUMERIC(76,38)"},  // and 38 after it
      {2, 39, 0, "STRING", "NUMERIC(39,0)"},
      {3, 50, 0, "STRING", "DECIMAL(50,0)"},
      {2, 60, 45, "STRING", "NUMERIC(60,45)"},
      {2, 39, 39, "STRING", "NUMERIC(39,39)"},
      {91, 0, 0, "DATE", "DATE"},
      {9, 0, 0, "DATE", "DATE"},
      {92, 0, 0, "TIME", "TIME"},
      {93, 0, 0, "TIMESTAMP", "TIMESTAMP"},
      {1093, 0, 0, "TIMESTAMP", "TIMESTAMP"},
      {-2, 8, 0, "BYTES", "BINARY(8)"},
      {-3, 16, 0, "BYTES", "VARBINARY(16)"},
      {-4, 0, 0, "BYTES", "LONGVARBINARY"},
      {12, 50, 0, "STRING", "VARCHAR(50)"},
      {1, 1, 0, "STRING", "CHAR(1)"},
      {-1, 32700, 0, "STRING", "LONGVARCHAR(32700)"},
      {-8, 1, 0, "STRING", "WCHAR(1)"},
      {-9, 20, 0, "STRING", "WVARCHAR(20)"},
      {-10, 0, 0, "STRING", "WLONGVARCHAR"},
      {-11, 36, 0, "STRING", "GUID(36)"},
      {77, 0, 0, "STRING", "SQL type 77"},
  };
  for (const auto& c : cases) {
    const std::string description = c.description;
    const std::string name =
        c.sql_type == 12 || c.sql_type == 77 ? "" : description.substr(0, description.find('('));
    const SourceColumn col = Column("C", c.sql_type, c.precision, c.scale, name);
    EXPECT_EQ(BQTypeName(col.type), c.type) << c.description;
    EXPECT_EQ(SourceTypeText(col), c.description);
  }
}

TEST(SourceSchemaTest, FieldsFollowTheKeysTheStreamWrites) {
  // " Order Date " and "Order_Date" clean to one key: the field takes the
  // rightmost column's type and place, like the stream's value.
  const std::vector<SourceColumn> columns = {Column("ID", 4, 0, 0, "INTEGER"), Column(" Order Date ", 12, 20),
                                             Column("Amount", 2, 19, 4, "NUMERIC"),
                                             Column("Order_Date", 91, 0, 0, "DATE")};
  EXPECT_EQ(SchemaFieldsJSON(columns),
            R"([{"name":"ID","type":"INT64","mode":"NULLABLE","description":"INTEGER"},)"
            R"j({"name":"Amount","type":"NUMERIC","mode":"NULLABLE","description":"NUMERIC(19,4)"},)j"
            R"({"name":"Order_Date","type":"DATE","mode":"NULLABLE","description":"DATE"}])");
  EXPECT_EQ(
      SchemaFieldsJSON(
          std::vector<SourceColumn>{Column("a", 4, 0, 0, "INTEGER"), Column("b", -7, 0, 0, "BIT")}, true),
      "[\n"
      R"(  {"name":"a","type":"INT64","mode":"NULLABLE","description":"INTEGER"},)"
      "\n"
      R"(  {"name":"b","type":"BOOL","mode":"NULLABLE","description":"BIT"})"
      "\n]");
  EXPECT_EQ(SchemaFieldsJSON({}), "[]");
  EXPECT_FALSE(CheckFieldNames(columns));
}

// Decimals too wide for BIGNUMERIC are STRING fields holding the exact
// text, and their description says why.
TEST(SourceSchemaTest, DecimalsWiderThanBigNumericSayWhyTheyAreText) {
  EXPECT_EQ(SchemaFieldsJSON(std::vector<SourceColumn>{Column("Big", 2, 50, 0, "NUMERIC"),
                                                       Column("Fine", 2, 60, 45, "NUMERIC"),
                                                       Column("Ok", 2, 76, 38, "NUMERIC")}),
            R"x([{"name":"Big","type":"STRING","mode":"NULLABLE","description":)x"
            R"x("NUMERIC(50,0), staged as exact text: more than 38 digits before the point do not fit BIGNUMERIC"},)x"
            R"x({"name":"Fine","type":"STRING","mode":"NULLABLE","description":)x"
            R"x("NUMERIC(60,45), staged as exact text: more than 38 digits after the point do not fit BIGNUMERIC"},)x"
            R"x({"name":"Ok","type":"BIGNUMERIC","mode":"NULLABLE","description":"NUMERIC(76,38)"}])x");
}

// Field names BigQuery refuses fail the table before any row, naming the
// column and the rule; names it takes pass.
TEST(SourceSchemaTest, FieldNamesBigQueryRefusesAreNamedWithTheirRule) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Price(USD)",
       R"x(column "Price(USD)" becomes the field "Price(USD)", which BigQuery refuses: a field name holds only )x"
       "letters, digits and underscores"},
      {"_PARTITIONTIME",
       R"x(column "_PARTITIONTIME" becomes the field "_PARTITIONTIME", which BigQuery refuses: a field name may )x"
       "not start with _PARTITION"},
      {"_partition_date",
       R"x(column "_partition_date" becomes the field "_partition_date", which BigQuery refuses: a field name )x"
       "may not start with _PARTITION"},
      {"_TABLE_x", R"x(column "_TABLE_x" becomes the field "_TABLE_x", which BigQuery refuses: a field name may )x"
                   "not start with _TABLE_"},
      {"__ROOT__a", R"x(column "__ROOT__a" becomes the field "__ROOT__a", which BigQuery refuses: a field name )x"
                    "may not start with __ROOT__"},
      {"1st", R"x(column "1st" becomes the field "1st", which BigQuery refuses: a field name starts with a )x"
              "letter or an underscore"},
      {"h\xC3\xA9llo", "column \"h\xC3\xA9llo\" becomes the field \"h\xC3\xA9llo\", which BigQuery refuses: a "
                       "field name holds only letters, digits and underscores"},
      {std::string(301, 'a'), "column \"" + std::string(301, 'a') + "\" becomes the field \"" +
                                  std::string(301, 'a') +
                                  "\", which BigQuery refuses: a field name is at most 300 characters long"},
      {std::string(300, 'a'), ""},
      {"_ID", ""},
      {"Order Date", ""},  // cleaned to Order_Date
      {"%ID", ""},         // cleaned to ID
      {"_PARTITIO", ""},
  };
  for (const Case& c : cases) {
    const std::vector<SourceColumn> columns = {Column("ID", 4), Column(c.name, 12)};
    EXPECT_EQ(CheckFieldNames(columns).message(), c.error) << c.name;
  }
}

TEST(SourceSchemaTest, KeysThatDifferOnlyInCaseAreRefusedNamingBothColumns) {
  const std::vector<SourceColumn> columns = {Column("ID", 4), Column("Name", 12), Column("first name", 12),
                                             Column("NAME", 12)};
  Error e = CheckFieldNames(columns);
  EXPECT_EQ(e.message(),
            "columns \"Name\" and \"NAME\" become the fields \"Name\" and \"NAME\", which BigQuery takes for "
            "one field (field names ignore letter case)");
  // Names that clean to the very same key are one field, not a clash.
  EXPECT_FALSE(CheckFieldNames(std::vector<SourceColumn>{Column("a b", 12), Column("a_b", 12)}));
}

// The JSON text of one typed value (as the member of a one-column row).
std::string Written(BQType type, const sqldb::Value& v) {
  std::string scratch;
  FieldValue field;
  if (Error e = TypedValue(type, v, scratch, field)) return "error: " + e.message();
  const std::string names[] = {"v"};
  const RowLayout layout{std::span<const std::string>(names)};
  StagingLineWriter writer;
  testing::RecordingSink sink;
  if (Error e = writer.WriteRow(layout, std::span<const FieldValue>(&field, 1), sink))
    return "error: " + e.message();
  const std::string line = sink.All();
  return line.substr(5, line.size() - 7);  // {"v":...}\n
}

TEST(SourceSchemaTest, ValuesTakeTheFormsTheirBigQueryTypeReadsExactly) {
  using V = sqldb::Value;
  struct Case {
    BQType type;
    V value;
    std::string want;
  } cases[] = {
      {BQType::kInt64, V::Int64(9007199254740991), "9007199254740991"},
      {BQType::kInt64, V::Int64(9007199254740992), "\"9007199254740992\""},
      {BQType::kInt64, V::Int64(-9007199254740991), "-9007199254740991"},
      {BQType::kInt64, V::Int64(INT64_MIN), "\"-9223372036854775808\""},
      {BQType::kInt64, V::Uint64(UINT64_MAX), "\"18446744073709551615\""},
      {BQType::kInt64, V::Text("7"), "error: a text value cannot be written exactly as INT64"},
      {BQType::kNumeric, V::Text("123456789012345.6789"), "\"123456789012345.6789\""},
      {BQType::kString, V::Text("123456789012345678901234567890123456789012345"),  // NUMERIC(50,0)
       "\"123456789012345678901234567890123456789012345\""},
      {BQType::kBigNumeric, V::Int64(INT64_MAX), "\"9223372036854775807\""},
      {BQType::kNumeric, V::Double(0.1),
       "error: a floating-point value cannot be written exactly as NUMERIC"},
      {BQType::kFloat64, V::Double(0.1), "0.1"},
      {BQType::kFloat64, V::Float(0.1f), "0.1"},
      {BQType::kBool, V::Bool(false), "false"},
      {BQType::kTimestamp, V::Time({1709190309, 123456789}), "\"2024-02-29T07:05:09.123456Z\""},
      {BQType::kTimestamp, V::Time({-1, 999}), "\"1969-12-31T23:59:59Z\""},
      {BQType::kDate, V::Text("2024-03-05"), "\"2024-03-05\""},
      {BQType::kTime, V::Text("07:08:09"), "\"07:08:09\""},
      {BQType::kTime, V::Text("07:08:09.123456"), "\"07:08:09.123456\""},
      {BQType::kTime, V::Text("07:08:09.123456789"), "\"07:08:09.123456\""},  // cut like TIMESTAMP
      {BQType::kTime, V::Text("23:59:59.9999999"), "\"23:59:59.999999\""},
      {BQType::kBytes, V::Bytes("abc"), "\"YWJj\""},  // printable, still base64
      {BQType::kBytes, V::Bytes(""), "\"\""},
      {BQType::kString, V::Bytes("tab\there\x01"), "\"tab\\there\\u0001\""},  // never base64
      {BQType::kString, V::Null(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.type, c.value), c.want) << c.value.DebugString();
}

}  // namespace
}  // namespace lorvane::db
