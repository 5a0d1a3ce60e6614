// The SQL exporter end to end: sqldb and the native driver against the
// native-protocol double on a loopback port, writing exact staging lines.
#include "db/sql_exporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/gcp_standin/bq_schema.h"
#include "db/recording_sink.h"
#include "tools/iris_native/fixture.h"
#include "quorvex/driver/driver.h"
#include "tools/iris_native/server.h"
#include "tools/iris_native/wire_codec.h"

namespace lorvane::db {
namespace {

using testing::RecordingSink;

// A double serving `fixture` (the committed tables when empty).
class Database {
 public:
  explicit Database(const std::string& fixture_json = "", iris_native::Options options = {},
                    void (*edit)(iris_native::Fixture&) = nullptr) {
    iris_native::Fixture fx;
    std::string err = fixture_json.empty() ? iris_native::LoadFixtureFile(IRIS_NATIVE_FIXTURE, fx)
                                          : iris_native::ParseFixture(fixture_json, fx);
    EXPECT_EQ(err, "");
    if (edit) edit(fx);
    server_ = std::make_unique<iris_native::Server>(std::move(fx), std::move(options));
    EXPECT_EQ(server_->Start(), "");
  }

  SourceOptions Config() const {
    SourceOptions c;
    c.host = "127.0.0.1";
    c.port = server_->port();
    c.namespace_name = "USER";
    c.user = "_SYSTEM";
    c.password = "SYS";
    c.query_timeout_seconds = 300;
    return c;
  }
  std::unique_ptr<db::Exporter> MakeExporter(SourceOptions c,
                                             ValueEncoding encoding = ValueEncoding::kAuto) const {
    quorvex::driver::RegisterDriver();
    auto e = NewExporter(std::move(c), encoding);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return std::move(*e);
  }
  std::unique_ptr<db::Exporter> MakeExporter() const { return MakeExporter(Config()); }
  iris_native::Server& server() { return *server_; }

 private:
  std::unique_ptr<iris_native::Server> server_;
};

TEST(SQLExporterTest, EveryColumnTypeToExactLines) {
  Database d;
  auto exp = d.MakeExporter();
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.AllTypes", sink);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.rows, 3);
  std::string long_text = "Long text through a stream: ";
  for (int i = 0; i < 40; ++i) long_text += "abcdefghij";
  // Keys sorted by bytes; DATE and TIME arrive as text, TIMESTAMP and the
  // POSIX time as points in time (the latter in local time, written in UTC);
  // VARBINARY bytes holding a control character are written as base64 (00 FF
  // 80 41 is AP+AQQ==); CHAR keeps the server's
  // one-character empty text while VARCHAR turns it into "".
  const std::vector<std::string> want = {
      "{\"Amount\":123.45,\"Big\":9007199254740993,\"Bin\":\"bin\",\"Count\":42,\"Day\":\"2024-03-05\","
      "\"DoubleVal\":0.1,\"Flag\":true,\"FloatVal\":1.5,\"Guid\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\","
      "\"Letter\":\"c\",\"LongBin\":\"lvb\",\"LongText\":\"" +
          long_text +
          "\",\"Name\":\"h\xC3\xA9llo\","
          "\"Posix\":\"1970-01-01T00:00:01Z\",\"Ratio\":-0.5,\"RealVal\":0.25,\"Small\":-3,"
          "\"Stamp\":\"2024-03-05T07:08:09.5Z\",\"TimeOfDay\":\"07:08:09\",\"Tiny\":7,"
          "\"VarBin\":\"AP+AQQ==\","
          "\"WChar\":\"\xCE\xA9\",\"WLongText\":\"wide long \xE2\x98\x83\",\"WText\":\"wide "
          "\xE2\x82\xAC\"}\n",
      "{\"Amount\":null,\"Big\":null,\"Bin\":null,\"Count\":null,\"Day\":null,\"DoubleVal\":null,\"Flag\":"
      "null,"
      "\"FloatVal\":null,\"Guid\":\"00000000-0000-0000-0000-000000000000\",\"Letter\":null,\"LongBin\":null,"
      "\"LongText\":null,\"Name\":null,\"Posix\":null,\"Ratio\":null,\"RealVal\":null,\"Small\":null,"
      "\"Stamp\":null,\"TimeOfDay\":null,\"Tiny\":null,\"VarBin\":null,\"WChar\":null,\"WLongText\":null,"
      "\"WText\":null}\n",
      "{\"Amount\":0,\"Big\":-1,\"Bin\":null,\"Count\":0,\"Day\":\"2000-01-01\",\"DoubleVal\":-2.5,"
      "\"Flag\":false,\"FloatVal\":0,\"Guid\":\"G3\",\"Letter\":\"\\u0000\",\"LongBin\":null,\"LongText\":"
      "\"\","
      "\"Name\":\"\",\"Posix\":\"2024-03-05T07:08:09.123456789Z\",\"Ratio\":0,\"RealVal\":0,\"Small\":0,"
      "\"Stamp\":\"2000-01-01T00:00:00Z\",\"TimeOfDay\":\"00:00:00\",\"Tiny\":0,\"VarBin\":null,"
      "\"WChar\":\"\\u0000\",\"WLongText\":\"\\u0000\",\"WText\":\"\\u0000\"}\n",
  };
  EXPECT_EQ(sink.writes, want);  // one write per line
  EXPECT_FALSE(exp->Close());
}

std::string LongText() {
  std::string text = "Long text through a stream: ";
  for (int i = 0; i < 40; ++i) text += "abcdefghij";
  return text;
}

TEST(SQLExporterTest, SourceEncodingWritesEachColumnInItsBigQueryForm) {
  Database d;
  auto exp = d.MakeExporter(d.Config(), ValueEncoding::kSource);
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.AllTypes", sink);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.rows, 3);
  // Against the automatic forms: decimals and the BIGINT beyond 2^53 are
  // strings, every binary column is base64 ("bin", "lvb"), time stamps stop
  // at the microsecond (the POSIX time's .123456789 of row 3).
  const std::vector<std::string> want = {
      "{\"Amount\":\"123.45\",\"Big\":\"9007199254740993\",\"Bin\":\"Ymlu\",\"Count\":42,"
      "\"Day\":\"2024-03-05\",\"DoubleVal\":0.1,\"Flag\":true,\"FloatVal\":1.5,"
      "\"Guid\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"Letter\":\"c\",\"LongBin\":\"bHZi\","
      "\"LongText\":\"" +
          LongText() +
          "\",\"Name\":\"h\xC3\xA9llo\",\"Posix\":\"1970-01-01T00:00:01Z\",\"Ratio\":\"-0.5\","
          "\"RealVal\":0.25,"
          "\"Small\":-3,\"Stamp\":\"2024-03-05T07:08:09.5Z\",\"TimeOfDay\":\"07:08:09\",\"Tiny\":7,"
          "\"VarBin\":\"AP+AQQ==\",\"WChar\":\"\xCE\xA9\",\"WLongText\":\"wide long \xE2\x98\x83\","
          "\"WText\":\"wide \xE2\x82\xAC\"}\n",
      "{\"Amount\":null,\"Big\":null,\"Bin\":null,\"Count\":null,\"Day\":null,\"DoubleVal\":null,\"Flag\":"
      "null,\"FloatVal\":null,\"Guid\":\"00000000-0000-0000-0000-000000000000\",\"Letter\":null,"
      "\"LongBin\":null,\"LongText\":null,\"Name\":null,\"Posix\":null,\"Ratio\":null,\"RealVal\":null,"
      "\"Small\":null,\"Stamp\":null,\"TimeOfDay\":null,\"Tiny\":null,\"VarBin\":null,\"WChar\":null,"
      "\"WLongText\":null,\"WText\":null}\n",
      "{\"Amount\":\"0\",\"Big\":-1,\"Bin\":null,\"Count\":0,\"Day\":\"2000-01-01\",\"DoubleVal\":-2.5,"
      "\"Flag\":false,\"FloatVal\":0,\"Guid\":\"G3\",\"Letter\":\"\\u0000\",\"LongBin\":null,"
      "\"LongText\":\"\",\"Name\":\"\",\"Posix\":\"2024-03-05T07:08:09.123456Z\",\"Ratio\":\"0\","
      "\"RealVal\":0,\"Small\":0,\"Stamp\":\"2000-01-01T00:00:00Z\",\"TimeOfDay\":\"00:00:00\",\"Tiny\":0,"
      "\"VarBin\":null,\"WChar\":\"\\u0000\",\"WLongText\":\"\\u0000\",\"WText\":\"\\u0000\"}\n",
  };
  EXPECT_EQ(sink.writes, want);
  // The same bytes are what Google's own bq client loads under the schema
  // in the offline client test.
  std::ifstream committed(GCP_TESTDATA "/all_types.ndjson", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(committed), {}), sink.All());
  EXPECT_EQ(SchemaFieldsJSON(r.columns),
            R"j([{"name":"Guid","type":"STRING","mode":"NULLABLE","description":"GUID(36)"},)j"
            R"j({"name":"WLongText","type":"STRING","mode":"NULLABLE","description":"WLONGVARCHAR(32700)"},)j"
            R"j({"name":"WText","type":"STRING","mode":"NULLABLE","description":"WVARCHAR(20)"},)j"
            R"j({"name":"WChar","type":"STRING","mode":"NULLABLE","description":"WCHAR(1)"},)j"
            R"j({"name":"Flag","type":"BOOL","mode":"NULLABLE","description":"BIT"},)j"
            R"j({"name":"Tiny","type":"INT64","mode":"NULLABLE","description":"TINYINT"},)j"
            R"j({"name":"Big","type":"INT64","mode":"NULLABLE","description":"BIGINT"},)j"
            R"j({"name":"LongBin","type":"BYTES","mode":"NULLABLE","description":"LONGVARBINARY(32700)"},)j"
            R"j({"name":"VarBin","type":"BYTES","mode":"NULLABLE","description":"VARBINARY(16)"},)j"
            R"j({"name":"Bin","type":"BYTES","mode":"NULLABLE","description":"BINARY(8)"},)j"
            R"j({"name":"LongText","type":"STRING","mode":"NULLABLE","description":"LONGVARCHAR(32700)"},)j"
            R"j({"name":"Letter","type":"STRING","mode":"NULLABLE","description":"CHAR(1)"},)j"
            R"j({"name":"Amount","type":"NUMERIC","mode":"NULLABLE","description":"NUMERIC(10,2)"},)j"
            R"j({"name":"Ratio","type":"NUMERIC","mode":"NULLABLE","description":"DECIMAL(6,1)"},)j"
            R"j({"name":"Count","type":"INT64","mode":"NULLABLE","description":"INTEGER"},)j"
            R"j({"name":"Small","type":"INT64","mode":"NULLABLE","description":"SMALLINT"},)j"
            R"j({"name":"FloatVal","type":"FLOAT64","mode":"NULLABLE","description":"FLOAT"},)j"
            R"j({"name":"RealVal","type":"FLOAT64","mode":"NULLABLE","description":"REAL"},)j"
            R"j({"name":"DoubleVal","type":"FLOAT64","mode":"NULLABLE","description":"DOUBLE"},)j"
            R"j({"name":"Day","type":"DATE","mode":"NULLABLE","description":"DATE"},)j"
            R"j({"name":"TimeOfDay","type":"TIME","mode":"NULLABLE","description":"TIME"},)j"
            R"j({"name":"Stamp","type":"TIMESTAMP","mode":"NULLABLE","description":"TIMESTAMP"},)j"
            R"j({"name":"Name","type":"STRING","mode":"NULLABLE","description":"VARCHAR(50)"},)j"
            R"j({"name":"Posix","type":"TIMESTAMP","mode":"NULLABLE","description":"TIMESTAMP"}])j");
  auto described = exp->DescribeTable(Context::Background(), "SQLUser.AllTypes");
  ASSERT_TRUE(described.ok()) << described.error().message();
  EXPECT_EQ(SchemaFieldsJSON(*described), SchemaFieldsJSON(r.columns));
}

// Reads every staged line under the schema the exporter reported, the way
// the Google Cloud stand-in (and BigQuery) reads a typed load: one row of
// canonical values per line, by field name.
std::vector<std::map<std::string, std::optional<std::string>>> ReadUnderSchema(const ExtractResult& r,
                                                                               const RecordingSink& sink) {
  std::vector<lorvane::testing::BQField> fields;
  EXPECT_EQ(lorvane::testing::ParseSchemaFields(SchemaFieldsJSON(r.columns), fields), "");
  std::vector<std::map<std::string, std::optional<std::string>>> rows;
  for (const std::string& line : sink.writes) {
    std::vector<std::optional<std::string>> values;
    EXPECT_EQ(lorvane::testing::ReadRow(fields, line, values), "") << line;
    auto& row = rows.emplace_back();
    for (size_t i = 0; i < fields.size(); ++i) row[fields[i].name] = values[i];
  }
  return rows;
}

TEST(SQLExporterTest, EveryColumnTypeRoundTripsThroughTheDerivedSchema) {
  Database d;
  auto exp = d.MakeExporter(d.Config(), ValueEncoding::kSource);
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.AllTypes", sink);
  ASSERT_FALSE(r.error) << r.error.message();
  const auto rows = ReadUnderSchema(r, sink);
  ASSERT_EQ(rows.size(), 3u);
  // The source values of the fixture's first row, as BigQuery stores them.
  const std::map<std::string, std::optional<std::string>> first = {
      {"Guid", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"WLongText", "wide long \xE2\x98\x83"},
      {"WText", "wide \xE2\x82\xAC"},
      {"WChar", "\xCE\xA9"},
      {"Flag", "true"},
      {"Tiny", "7"},
      {"Big", "9007199254740993"},
      {"LongBin", "lvb"},
      {"VarBin", std::string("\x00\xFF\x80\x41", 4)},
      {"Bin", "bin"},
      {"LongText", LongText()},
      {"Letter", "c"},
      {"Amount", "123.45"},
      {"Ratio", "-0.5"},
      {"Count", "42"},
      {"Small", "-3"},
      {"FloatVal", "1.5"},
      {"RealVal", "0.25"},
      {"DoubleVal", "0.1"},
      {"Day", "2024-03-05"},
      {"TimeOfDay", "07:08:09.000000"},
      {"Stamp", "2024-03-05 07:08:09.500000 UTC"},
      {"Name", "h\xC3\xA9llo"},
      {"Posix", "1970-01-01 00:00:01.000000 UTC"},
  };
  EXPECT_EQ(rows[0], first);
  for (const auto& [field, value] : rows[1])
    EXPECT_EQ(value, field == "Guid" ? rows[1].at("Guid") : std::nullopt);
  EXPECT_EQ(rows[2].at("Posix"), "2024-03-05 07:08:09.123456 UTC");
  EXPECT_EQ(rows[2].at("Amount"), "0");
}

// Decimals a double cannot hold, binaries a text reading would widen.
std::string ExactTables() {
  const std::string digits38 = "12345678901234567890123456789012345678";
  std::string hex;
  for (char c : digits38) hex += " " + std::to_string(c / 16) + std::to_string(c % 16);
  return R"({
  "namespaces": ["USER"],
  "users": [{"user": "_SYSTEM", "password": "SYS"}],
  "tables": [
    {"name": "SQLUser.Money",
     "columns": [{"name": "Amount", "type": 2, "precision": 19, "scale": 4},
                 {"name": "Huge", "type": 3, "precision": 38, "scale": 0},
                 {"name": "Raw", "type": -2, "precision": 4}],
     "rows": [["123456789012345.6789", {"raw": "28 01)" +
         hex + R"("}, {"raw": "06 01 E9 00 FF 0A"}],
              ["-0.0001", null, null]]},
    {"name": "SQLUser.Clash",
     "columns": [{"name": "ID", "type": 4}, {"name": "Name", "type": 12}, {"name": "NAME", "type": 12}],
     "rows": [[1, "a", "b"]]}
  ]
})";
}

TEST(SQLExporterTest, DecimalsKeepEveryDigitAndBinariesEveryByte) {
  Database d(ExactTables());
  auto exp = d.MakeExporter(d.Config(), ValueEncoding::kSource);
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.Money", sink);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(sink.All(),
            "{\"Amount\":\"123456789012345.6789\",\"Huge\":\"12345678901234567890123456789012345678\","
            "\"Raw\":\"6QD/Cg==\"}\n"
            "{\"Amount\":\"-0.0001\",\"Huge\":null,\"Raw\":null}\n");
  EXPECT_EQ(SchemaFieldsJSON(r.columns),
            R"j([{"name":"Amount","type":"NUMERIC","mode":"NULLABLE","description":"NUMERIC(19,4)"},)j"
            R"j({"name":"Huge","type":"BIGNUMERIC","mode":"NULLABLE","description":"DECIMAL(38,0)"},)j"
            R"j({"name":"Raw","type":"BYTES","mode":"NULLABLE","description":"BINARY(4)"}])j");
  const auto rows = ReadUnderSchema(r, sink);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("Huge"), "12345678901234567890123456789012345678");
  EXPECT_EQ(rows[0].at("Raw"), std::string("\xE9\x00\xFF\x0A", 4));
}

TEST(SQLExporterTest, FieldsThatDifferOnlyInCaseFailTheTableBeforeAnyRow) {
  Database d(ExactTables());
  auto exp = d.MakeExporter(d.Config(), ValueEncoding::kSource);
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.Clash", sink);
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(r.error.message(),
            "columns \"Name\" and \"NAME\" become the fields \"Name\" and \"NAME\", which BigQuery takes for "
            "one field (field names ignore letter case)");
  EXPECT_TRUE(sink.writes.empty());
  // The automatic forms know no schema: both keys are written, as before.
  RecordingSink automatic;
  r = d.MakeExporter()->ExtractTableToNDJSON(Context::Background(), "SQLUser.Clash", automatic);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(automatic.All(), "{\"ID\":1,\"NAME\":\"b\",\"Name\":\"a\"}\n");
  EXPECT_TRUE(r.columns.empty());
}

TEST(SQLExporterTest, TheRESTPathRefusesSourceTypes) {
  SourceOptions c;
  c.path = ReadPath::kREST;
  auto e = NewExporter(c, ValueEncoding::kSource);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(),
            "the REST query interface reports no column types, so values cannot follow a source schema");
  auto rest = NewExporter(c);
  ASSERT_TRUE(rest.ok());
  auto described = (*rest)->DescribeTable(Context::Background(), "T");
  ASSERT_FALSE(described.ok());
  EXPECT_EQ(described.error().message(),
            "describe table T failed: this source reports no column types (the REST query interface)");
}

// Cleaned names that collide, a column of nulls, and a table whose row 7
// holds a double NaN.
constexpr const char* kEdgeTables = R"({
  "namespaces": ["USER"],
  "users": [{"user": "_SYSTEM", "password": "SYS"}],
  "feature_options": 0,
  "tables": [
    {"name": "SQLUser.Dup",
     "columns": [{"name": "b", "type": 4}, {"name": " Order Date ", "type": 12}, {"name": "A", "type": 12},
                 {"name": "Order_Date", "type": 12}, {"name": "Nothing", "type": 12}],
     "rows": [[1, "left", "a<&>", "right", null], [2, "l2", "tab\there", null, null]]},
    {"name": "SQLUser.Nan",
     "columns": [{"name": "ID", "type": 4}, {"name": "V", "type": 8}],
     "rows": [[0, 0.5], [1, 1.5], [2, 2.5], [3, 3.5], [4, 4.5], [5, 5.5], [6, 6.5], [7, 7.5], [8, 8.5], [9, 9.5]]},
    {"name": "SQLUser.Empty", "columns": [{"name": "ID", "type": 4}], "rows": []}
  ]
})";

void PutNaNOnRow7(iris_native::Fixture& fx) {
  std::string& cell = fx.tables[1].cells[7][1];
  cell.clear();
  iris_native::PutDouble(cell, std::nan(""));
}

TEST(SQLExporterTest, RightmostCollidingColumnWinsAndNullColumnsStay) {
  Database d(kEdgeTables);
  auto exp = d.MakeExporter();
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.Dup", sink);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(sink.All(),
            "{\"A\":\"a\\u003c\\u0026\\u003e\",\"Nothing\":null,\"Order_Date\":\"right\",\"b\":1}\n"
            "{\"A\":\"tab\\there\",\"Nothing\":null,\"Order_Date\":null,\"b\":2}\n");

  RecordingSink empty;
  r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.Empty", empty);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.rows, 0);
  EXPECT_TRUE(empty.writes.empty());
}

TEST(SQLExporterTest, UnencodableValueStopsAtItsRowAndLeavesNoBytes) {
  Database d(kEdgeTables, {}, PutNaNOnRow7);
  auto exp = d.MakeExporter();
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.Nan", sink);
  EXPECT_EQ(r.rows, 7);
  EXPECT_EQ(r.error.message().rfind("json encode error on row 7: ", 0), 0u) << r.error.message();
  ASSERT_EQ(sink.writes.size(), 7u);
  EXPECT_EQ(sink.writes.back(), "{\"ID\":6,\"V\":6.5}\n");

  // A sink that refuses a line: the same message around the sink's error.
  RecordingSink full(/*fail_at=*/1);
  r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.Dup", full);
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(r.error.message(), "json encode error on row 1: sink is full");
  EXPECT_TRUE(r.error.Is(full.failure));
}

TEST(SQLExporterTest, DeadlineDuringFetchingEndsTheIteration) {
  iris_native::Options options;
  options.faults.stall_ms = 600'000;  // every "FD" reply waits until the server stops
  Database d("", options);
  SourceOptions c = d.Config();
  // The URL wins over the separate fields: two rows per fetch, so the
  // second batch is the one the server holds back.
  c.url = "iris://_SYSTEM:SYS@127.0.0.1:" + std::to_string(d.server().port()) + "/USER?max_rows=2";
  c.port = 1;
  c.query_timeout_seconds = 2;  // seconds: ample for connecting and the first batch
  auto exp = d.MakeExporter(c);
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.People", sink);
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(r.error.message(),
            "error during row iteration: reading rows from 127.0.0.1:" + std::to_string(d.server().port()) +
                ": context deadline exceeded");
  EXPECT_TRUE(r.error.Is(kDeadlineExceeded));
  EXPECT_EQ(sink.writes.size(), 2u);
}

// A server that stops answering anywhere inside the query's two replies,
// or trickles them: the query_timeout ends the query, the error names the
// phase and the server.
TEST(SQLExporterTest, QueryTimeoutEndsAQueryThatNeverAnswers) {
  struct Case {
    const char* name;
    const char* silent_on;
    const char* stall_at;
    int trickle_ms;
  } cases[] = {
      {"no reply", "DQ", "", 0},
      {"half a description", "", "description", 0},
      {"description, no rows", "", "rows", 0},
      {"half the rows", "", "inside-rows", 0},
      {"a byte every half second", "", "", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iris_native::Options options;
    options.faults.silent_on = c.silent_on;
    options.faults.stall_query_at = c.stall_at;
    options.faults.trickle_ms = c.trickle_ms;
    Database d("", options);
    SourceOptions cfg = d.Config();
    cfg.query_timeout_seconds = 1;
    auto exp = d.MakeExporter(cfg);
    RecordingSink sink;
    ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.People", sink);
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(r.error.message(), "query table SQLUser.People failed: running the query on 127.0.0.1:" +
                                     std::to_string(d.server().port()) + ": context deadline exceeded");
    EXPECT_TRUE(r.error.Is(kDeadlineExceeded));
    EXPECT_TRUE(sink.writes.empty());
    // -check's probe takes the same bounds (its rows reply is empty: there
    // is no half of it to stop in).
    if (std::string_view(c.stall_at) != "inside-rows") {
      EXPECT_EQ(exp->ProbeTable(Context::Background(), "SQLUser.People").message(), r.error.message());
    }
  }
}

// Cancellation ends the query at once wherever the server stopped.
TEST(SQLExporterTest, CancellationEndsAQueryThatNeverAnswers) {
  for (const char* stall : {"description", "rows", "inside-rows"}) {
    SCOPED_TRACE(stall);
    iris_native::Options options;
    options.faults.stall_query_at = stall;
    Database d("", options);
    auto exp = d.MakeExporter();  // query_timeout 300 s
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      // Once the query is out, the server is stalled on it.
      for (;;) {
        bool asked = false;
        for (const auto& rq : d.server().received()) asked |= rq.code == "DQ";
        if (asked) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      cancel();
    });
    RecordingSink sink;
    ExtractResult r = exp->ExtractTableToNDJSON(ctx, "SQLUser.People", sink);
    canceller.join();
    EXPECT_EQ(r.error.message(), "query table SQLUser.People failed: running the query on 127.0.0.1:" +
                                     std::to_string(d.server().port()) + ": context canceled");
    EXPECT_TRUE(r.error.Is(kCanceled));
  }
}

TEST(SQLExporterTest, StatementFailuresQuoteTheNameAsConfigured) {
  Database d;
  auto exp = d.MakeExporter();
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), " SQLUser.Nope; ", sink);
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(r.error.message().rfind("query table  SQLUser.Nope;  failed: Error Code: -30", 0), 0u)
      << r.error.message();

  // Sanitizing turns the configured name into one the database knows.
  r = exp->ExtractTableToNDJSON(Context::Background(), " SQLUser . People;-- ", sink);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.rows, 7);

  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  r = exp->ExtractTableToNDJSON(ended, "SQLUser.People", sink);
  EXPECT_EQ(r.error.message(), "query table SQLUser.People failed: context canceled");
  EXPECT_FALSE(exp->Ping(Context::Background()));
}

TEST(SQLExporterTest, ColumnListsAndQueriesReachTheDatabaseAsWritten) {
  Database d;
  auto exp = d.MakeExporter();
  const std::vector<std::string> listed_columns = {"Name", "ID"}, unknown_columns = {"Nope"};
  const std::string query = "SELECT \"ID\" FROM SQLUser.People";
  TableRead listed(" SQLUser . People;-- ");
  listed.columns = listed_columns;
  TableRead queried("SQLUser.People");
  queried.query = &query;
  TableRead unknown("SQLUser.People");
  unknown.columns = unknown_columns;

  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), listed, sink);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.rows, 7);
  EXPECT_EQ(sink.writes.front(), "{\"ID\":1,\"Name\":\"person 1\"}\n") << "only the columns listed";
  RecordingSink only_id;
  r = exp->ExtractTableToNDJSON(Context::Background(), queried, only_id);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(only_id.writes.front(), "{\"ID\":1}\n");
  // A probe of a query runs it and reads none of its rows.
  EXPECT_FALSE(exp->ProbeTable(Context::Background(), queried));
  Error e = exp->ProbeTable(Context::Background(), unknown);
  EXPECT_EQ(e.message().rfind("query table SQLUser.People failed: Error Code: -29", 0), 0u) << e.message();

  std::vector<std::string> statements;
  for (const iris_native::Received& got : d.server().received())
    if (got.code == "DQ") statements.push_back(got.body);
  ASSERT_EQ(statements.size(), 4u);
  const char* want[] = {R"(SELECT "Name", "ID" FROM SQLUser.People)", R"(SELECT "ID" FROM SQLUser.People)",
                        R"(SELECT "ID" FROM SQLUser.People)", R"(SELECT "Nope" FROM SQLUser.People WHERE 1=0)"};
  for (size_t i = 0; i < statements.size(); ++i)
    EXPECT_NE(statements[i].find(want[i]), std::string::npos) << i << ": " << statements[i];
}

// The watermark travels as a statement parameter, and the rows whose cursor
// is NULL are not past any watermark.
TEST(SQLExporterTest, RowsPastAWatermarkAreSelectedWithABoundParameter) {
  Database d;
  auto exp = d.MakeExporter();
  TableRead read("SQLUser.People");
  read.after = RowsAfter{.column = "ID", .value = 4};
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), read, sink);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.rows, 3);
  EXPECT_EQ(sink.All().find("\"ID\":4,"), std::string::npos) << sink.All();
  EXPECT_LT(sink.All().find("\"ID\":5,"), sink.All().find("\"ID\":7,")) << sink.All();

  read.after->value = 7;
  RecordingSink none;
  r = exp->ExtractTableToNDJSON(Context::Background(), read, none);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.rows, 0) << "nothing past the last row";

  std::vector<std::string> statements;
  for (const iris_native::Received& got : d.server().received())
    if (got.code == "DQ") statements.push_back(got.body);
  ASSERT_EQ(statements.size(), 2u);
  for (const std::string& body : statements) {
    EXPECT_NE(body.find(R"(SELECT * FROM SQLUser.People WHERE "ID" >  :%qpar(1) )"), std::string::npos) << body;
    EXPECT_EQ(body.find("> 4"), std::string::npos) << "never in the text: " << body;
  }

  Database edge(kEdgeTables);
  TableRead nulls("SQLUser.Dup");
  nulls.after = RowsAfter{.column = "Nothing", .value = -1};
  RecordingSink empty;
  r = edge.MakeExporter()->ExtractTableToNDJSON(Context::Background(), nulls, empty);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.rows, 0);
}

TEST(SQLExporterTest, ProbeReadsNoRowsAndFindsMissingTables) {
  Database d;
  auto exp = d.MakeExporter();
  EXPECT_FALSE(exp->ProbeTable(Context::Background(), " SQLUser . People;-- "));
  Error e = exp->ProbeTable(Context::Background(), "SQLUser.Nope");
  EXPECT_EQ(e.message().rfind("query table SQLUser.Nope failed: Error Code: -30", 0), 0u) << e.message();
  // The connection is whole afterwards: the probe read its statement to the end.
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.People", sink);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.rows, 7);
}

TEST(SQLExporterTest, ConnectionFailuresSurfaceAtFirstUse) {
  Database d;
  SourceOptions c = d.Config();
  c.password = "wrong";
  auto exp = d.MakeExporter(c);  // opening the handle does not connect
  RecordingSink sink;
  ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.People", sink);
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(r.error.message(), "login refused for user \"_SYSTEM\" at 127.0.0.1:" + std::to_string(c.port) +
                                   ", namespace USER, with a password set: Access Denied");
  EXPECT_TRUE(exp->Ping(Context::Background()));

  SourceOptions bad = d.Config();
  bad.url = "iris://h/ns?client_encoding=latin1";
  r = d.MakeExporter(bad)->ExtractTableToNDJSON(Context::Background(), "T", sink);
  EXPECT_EQ(r.error.message(), "query table T failed: client_encoding must be absent or 'UTF8'");
}

int Logins(const iris_native::Server& server) {
  int n = 0;
  for (const iris_native::Received& r : server.received()) n += r.code == "CN";
  return n;
}

TEST(SQLExporterTest, RefusedLoginIsTriedOnceWhateverTheNumberOfTables) {
  struct Case {
    std::string password;
    std::string want;
  } cases[] = {
      {"wrong", "with a password set: Access Denied"},
      {"", "with no password set: Access Denied"},
  };
  for (const Case& c : cases) {
    Database d;
    SourceOptions cfg = d.Config();
    cfg.password = c.password;
    cfg.namespace_name = "";  // the default is named
    auto exp = d.MakeExporter(cfg);
    std::vector<ExtractResult> results(5);
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < results.size(); ++i)
      tasks.emplace_back([&, i] {
        RecordingSink sink;
        results[i] = exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.People", sink);
      });
    for (std::thread& t : tasks) t.join();
    const std::string want = "login refused for user \"_SYSTEM\" at 127.0.0.1:" + std::to_string(cfg.port) +
                             ", namespace USER, " + c.want;
    for (const ExtractResult& r : results) {
      EXPECT_EQ(r.error.message(), want);
      EXPECT_EQ(r.error, results[0].error);  // the same cause, not a new attempt
    }
    EXPECT_EQ(exp->ProbeTable(Context::Background(), "SQLUser.People"), results[0].error);
    EXPECT_EQ(exp->Ping(Context::Background()), results[0].error);
    EXPECT_EQ(Logins(d.server()), 1);
  }

  // With the right password every table logs in as before: the first
  // login's connection serves the first table.
  Database d;
  auto exp = d.MakeExporter();
  RecordingSink sink;
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(exp->ExtractTableToNDJSON(Context::Background(), "SQLUser.People", sink).error);
  EXPECT_EQ(Logins(d.server()), 1);
}

TEST(SQLExporterTest, ConcurrentExtractionsShareTheExporter) {
  Database d;
  auto exp = d.MakeExporter();
  std::vector<std::thread> tasks;
  std::vector<ExtractResult> results(6);
  for (size_t i = 0; i < results.size(); ++i) {
    tasks.emplace_back([&, i] {
      DiscardSink sink;
      results[i] = exp->ExtractTableToNDJSON(Context::Background(),
                                             i % 2 ? "SQLUser.People" : "SQLUser.PackedPeople", sink);
    });
  }
  for (auto& t : tasks) t.join();
  for (const auto& r : results) {
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.rows, 7);
  }
  EXPECT_FALSE(exp->Close());
}

// convertValue for the kinds the native driver does not produce.
TEST(ConvertValueTest, KindsToStagingValues) {
  struct Case {
    sqldb::Value in;
    const char* want;
  } cases[] = {
      {sqldb::Value::Bytes("a\tb\nc\r"), "\"a\\tb\\nc\\r\""},
      {sqldb::Value::Bytes(std::string_view("\x01z", 2)), "\"AXo=\""},
      {sqldb::Value::Bytes(std::string_view("\xC3\x28\x7F", 3)), "\"\\ufffd(\x7F\""},
      {sqldb::Value::Bytes(""), "\"\""},
      {sqldb::Value::Uint64(UINT64_MAX), "18446744073709551615"},
      {sqldb::Value::Float(0.1f), "0.1"},
      {sqldb::Value::Double(1e21), "1e+21"},
      {sqldb::Value::Time({1709622489, 0}, sqldb::Value::Zone::kLocal), "\"2024-03-05T07:08:09Z\""},
      {sqldb::Value::Time({-1, 500000000}), "\"1969-12-31T23:59:59.5Z\""},
  };
  const std::string name = "v";
  const RowLayout layout{std::span<const std::string>(&name, 1)};
  StagingLineWriter writer;
  for (const Case& c : cases) {
    RecordingSink sink;
    FieldValue f = convertValue(c.in);
    ASSERT_FALSE(writer.WriteRow(layout, std::span<const FieldValue>(&f, 1), sink));
    EXPECT_EQ(sink.All(), std::string("{\"v\":") + c.want + "}\n") << c.in.DebugString();
  }
}

}  // namespace
}  // namespace lorvane::db
