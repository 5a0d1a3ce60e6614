#include "db/rest_exporter.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/recording_sink.h"
#include "tools/loopback_http/http_server.h"
#include "support/standin_process.h"
#include "tools/loopback_http/test_pki.h"

namespace lorvane::db {
namespace {

using lorvane::testing::StandinProcess;
using testing::RecordingSink;

constexpr const char* kUser = "_SYSTEM";
constexpr const char* kPassword = "SYS";
constexpr const char* kRestTables = TESTDATA_DIR "/rest_tables.json";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

class RESTExporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http::GlobalInit();
    // Tables behind basic authentication, and a second server that echoes
    // every query request back as a row and checks no credentials.
    tables = new StandinProcess({STANDIN_PATH, "--fixtures", kRestTables, "--user",
                                  kUser, "--password", kPassword});
    echo = new StandinProcess({STANDIN_PATH, "--fixtures", TESTDATA_DIR "/echo_tables.json"});
  }
  static void TearDownTestSuite() {
    delete tables;
    delete echo;
  }
  void SetUp() override {
    ASSERT_GT(tables->port(), 0);
    ASSERT_GT(echo->port(), 0);
  }

  static SourceOptions Config(int port) {
    SourceOptions c;
    c.path = ReadPath::kREST;
    c.host = "127.0.0.1";
    c.port = port;
    c.namespace_name = "USER";
    c.user = kUser;
    c.password = kPassword;
    return c;
  }
  static std::unique_ptr<RESTExporter> Exporter(
      const SourceOptions& c, std::chrono::milliseconds timeout = RESTExporter::kRequestTimeout) {
    return std::make_unique<RESTExporter>(RestOptionsFrom(c), std::make_unique<http::Client>(), timeout);
  }

  static StandinProcess* tables;
  static StandinProcess* echo;
};
StandinProcess* RESTExporterTest::tables = nullptr;
StandinProcess* RESTExporterTest::echo = nullptr;

TEST_F(RESTExporterTest, WritesTrickyValuesByteForByte) {
  auto exp = NewExporter(Config(tables->port()));
  ASSERT_TRUE(exp.ok()) << exp.error().message();
  RecordingSink sink;
  ExtractResult r = (*exp)->ExtractTableToNDJSON(Context::Background(), "Tricky", sink);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.rows, 4);
  EXPECT_EQ(sink.All(), ReadFile(TESTDATA_DIR "/tricky_expected.ndjson"));
  // One write per line, each ending the line.
  ASSERT_EQ(sink.writes.size(), 4u);
  for (const auto& w : sink.writes) EXPECT_EQ(w.find('\n'), w.size() - 1);
}

TEST_F(RESTExporterTest, SendsTheQueryRequestExactly) {
  struct Case {
    std::string user, password, ns, table;
    const char* target;
    const char* authorization;  // nullptr: no header
    const char* body;
  } cases[] = {
      {kUser, kPassword, "%SYS", " Sample . Person; ", "/api/atelier/v1/%25SYS/action/query",
       "Basic X1NZU1RFTTpTWVM=", R"({"query":"SELECT * FROM Sample.Person"})"},
      {kUser, "", "USER", "T", "/api/atelier/v1/USER/action/query",
       "Basic X1NZU1RFTTo=", R"({"query":"SELECT * FROM T"})"},
      {"", "ignored", "", "a<b&c>d--x", "/api/atelier/v1//action/query", nullptr,
       R"({"query":"SELECT * FROM a\u003cb\u0026c\u003edx"})"},
  };
  for (const auto& c : cases) {
    SourceOptions cfg = Config(echo->port());
    cfg.user = c.user;
    cfg.password = c.password;
    cfg.namespace_name = c.ns;
    RecordingSink sink;
    ExtractResult r = Exporter(cfg)->ExtractTableToNDJSON(Context::Background(), c.table, sink);
    ASSERT_FALSE(r.error) << r.error.message();
    ASSERT_EQ(r.rows, 1);

    simdjson::dom::parser parser;
    simdjson::dom::element echo = parser.parse(sink.All());
    EXPECT_EQ(std::string_view(echo["method"]), "POST");
    EXPECT_EQ(std::string_view(echo["target"]), c.target);
    EXPECT_EQ(std::string_view(echo["contentType"]), "application/json");
    EXPECT_EQ(std::string_view(echo["body"]), c.body);
    if (c.authorization) {
      EXPECT_EQ(std::string_view(echo["authorization"]), c.authorization);
    } else {
      EXPECT_TRUE(echo["authorization"].is_null());
    }
  }
}

// The query interface has no statement parameters: the watermark, an
// integer, is written into the text.
TEST_F(RESTExporterTest, AWatermarkIsAnIntegerLiteral) {
  TableRead read("Sales.Orders");
  read.after = RowsAfter{.column = "Order \"No\"", .value = -9007199254740993};
  RecordingSink sink;
  ExtractResult r = Exporter(Config(echo->port()))->ExtractTableToNDJSON(Context::Background(), read, sink);
  ASSERT_FALSE(r.error) << r.error.message();
  simdjson::dom::parser parser;
  simdjson::dom::element echo = parser.parse(sink.All());
  EXPECT_EQ(std::string_view(echo["query"]), R"(SELECT * FROM Sales.Orders WHERE "Order ""No""" > -9007199254740993)");
}

// A split table's ranges: bounds as integer literals as well.
TEST_F(RESTExporterTest, KeyRangesAreIntegerLiterals) {
  const struct {
    KeySlice slice;
    std::string_view query;
  } cases[] = {
      {{"ID", core::KeyRange{-9223372036854775807 - 1, 0, false}},
       R"(SELECT * FROM Sales.Orders WHERE "ID" >= (-9223372036854775807-1) AND "ID" < 0)"},
      {{"%ID", core::KeyRange{7, 7, true}}, R"(SELECT * FROM Sales.Orders WHERE %ID >= 7 AND %ID <= 7)"},
      {{"ID", std::nullopt}, R"(SELECT * FROM Sales.Orders WHERE "ID" IS NULL)"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ExtractResult r =
        Exporter(Config(echo->port()))->ExtractSliceToNDJSON(Context::Background(), "Sales.Orders", c.slice, sink);
    ASSERT_FALSE(r.error) << r.error.message();
    simdjson::dom::parser parser;
    simdjson::dom::element echo = parser.parse(sink.All());
    EXPECT_EQ(std::string_view(echo["query"]), c.query);
  }
}

TEST_F(RESTExporterTest, KeyBoundsAreTheRowsFirstAndSecondValues) {
  auto exp = Exporter(Config(tables->port()));
  Result<std::optional<KeyBounds>> bounds = exp->ReadKeyBounds(Context::Background(), "Keys.Bounds", "ID");
  ASSERT_TRUE(bounds.ok()) << bounds.error().message();
  ASSERT_TRUE(*bounds);
  EXPECT_EQ((*bounds)->min, -5);
  EXPECT_EQ((*bounds)->max, 9223372036854775807);

  bounds = exp->ReadKeyBounds(Context::Background(), "Keys.None", "ID");
  ASSERT_TRUE(bounds.ok()) << bounds.error().message();
  EXPECT_FALSE(*bounds) << "no row holds a key";

  const struct {
    std::string table;
    std::string error;
  } failures[] = {
      {"Keys.Text", "failed to read the bounds of ID in Keys.Text: the key holds \"A-1\", not an integer"},
      {"Empty", "failed to read the bounds of ID in Empty: the query returned 0 rows, not 1"},
      {"Sample.Person", "failed to read the bounds of ID in Sample.Person: the query returned 3 rows, not 1"},
  };
  for (const auto& f : failures) {
    bounds = exp->ReadKeyBounds(Context::Background(), f.table, "ID");
    ASSERT_FALSE(bounds.ok()) << f.table;
    EXPECT_EQ(bounds.error().message(), f.error);
  }
}

TEST_F(RESTExporterTest, ResponsesWithoutRowsGiveAnEmptyStream) {
  for (const char* table : {"Empty", "NullContent", "NoContent", "NoResult", "NullResult", "NullDocument"}) {
    RecordingSink sink;
    ExtractResult r =
        Exporter(Config(tables->port()))->ExtractTableToNDJSON(Context::Background(), table, sink);
    EXPECT_FALSE(r.error) << table << ": " << r.error.message();
    EXPECT_EQ(r.rows, 0) << table;
    EXPECT_TRUE(sink.writes.empty()) << table;
  }
}

TEST_F(RESTExporterTest, MemberNamesAndKeys) {
  struct Case {
    const char* table;
    const char* line_pattern;
  } cases[] = {
      {"CaseFolded", R"(\{"x":1\}\n)"},
      {"ExactWins", R"(\{"x":"exact"\}\n)"},
      {"SameKey", R"(\{"Order_Date":[123]\}\n)"},  // one key; which value is not fixed
      {"TwoHops", R"(\{"hopped":true\}\n)"},       // redirects are followed
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ExtractResult r =
        Exporter(Config(tables->port()))->ExtractTableToNDJSON(Context::Background(), c.table, sink);
    ASSERT_FALSE(r.error) << c.table << ": " << r.error.message();
    EXPECT_EQ(r.rows, 1);
    EXPECT_TRUE(std::regex_match(sink.All(), std::regex(c.line_pattern))) << c.table << ": " << sink.All();
  }
}

TEST_F(RESTExporterTest, FailuresAreReportedWithNoRows) {
  struct Case {
    const char* table;
    std::string user, password;
    const char* message_pattern;
  } cases[] = {
      {"ServerError", kUser, kPassword,
       "REST query returned status 500: ERROR #5002: ObjectScript error: <UNDEFINED>"},
      {"Created", kUser, kPassword, R"(REST query returned status 201: \{.*"content":\[\{"a":1\}\]\}\})"},
      {"NoBody", kUser, kPassword, "REST query returned status 204: "},
      {"Sample.Person", kUser, "wrong", "REST query returned status 401: "},
      {"Missing", kUser, kPassword, "REST query returned status 400: .*Table 'Missing' not found.*"},
      {"NotJSON", kUser, kPassword, "failed to decode REST response: .+"},
      {"TopArray", kUser, kPassword, "failed to decode REST response: .+"},
      {"ResultString", kUser, kPassword, "failed to decode REST response: .*\"result\".*"},
      {"ContentObject", kUser, kPassword, "failed to decode REST response: .*\"content\".*"},
      {"RowNumber", kUser, kPassword, "failed to decode REST response: .*row 1.*"},
      {"Truncated", kUser, kPassword, "REST query request failed: .+"},
      // An error status keeps the part of its body that arrived.
      {"TruncatedError", kUser, kPassword, "REST query returned status 503: ERROR #5001:"},
      {"Loop", kUser, kPassword, "REST query request failed: .+"},
  };
  for (const auto& c : cases) {
    SourceOptions cfg = Config(tables->port());
    cfg.user = c.user;
    cfg.password = c.password;
    RecordingSink sink;
    ExtractResult r = Exporter(cfg)->ExtractTableToNDJSON(Context::Background(), c.table, sink);
    ASSERT_TRUE(r.error) << c.table;
    EXPECT_TRUE(std::regex_match(r.error.message(), std::regex(c.message_pattern)))
        << c.table << ": " << r.error.message();
    EXPECT_EQ(r.rows, 0);
    EXPECT_TRUE(sink.writes.empty());
  }
}

TEST_F(RESTExporterTest, TransportFailuresKeepTheirCause) {
  // A stalled server: the client's own limit ends the request.
  {
    RecordingSink sink;
    ExtractResult r = Exporter(Config(tables->port()), std::chrono::milliseconds(300))
                          ->ExtractTableToNDJSON(Context::Background(), "Stall", sink);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(StartsWith(r.error.message(), "REST query request failed: ")) << r.error.message();
  }
  // query_timeout bounds the query (and -check's probe) as on the SQL
  // path, well inside the request limit.
  {
    SourceOptions cfg = Config(tables->port());
    cfg.query_timeout_seconds = 1;
    RecordingSink sink;
    ExtractResult r = Exporter(cfg)->ExtractTableToNDJSON(Context::Background(), "Stall", sink);
    const std::string want = "REST query request failed: POST \"http://127.0.0.1:" +
                             std::to_string(tables->port()) +
                             "/api/atelier/v1/USER/action/query\": context deadline exceeded";
    EXPECT_EQ(r.error.message(), want);
    EXPECT_TRUE(r.error.Is(kDeadlineExceeded));
    EXPECT_EQ(Exporter(cfg)->ProbeTable(Context::Background(), "Stall").message(), want);
  }
  // The context's deadline and cancellation abort the request.
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    RecordingSink sink;
    ExtractResult r = Exporter(Config(tables->port()))->ExtractTableToNDJSON(ctx, "Stall", sink);
    cancel();
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(StartsWith(r.error.message(), "REST query request failed: ")) << r.error.message();
    EXPECT_TRUE(r.error.Is(kDeadlineExceeded)) << r.error.message();
    EXPECT_EQ(r.rows, 0);
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Whether the cancellation lands before or during the request, the
    // outcome is the same.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    RecordingSink sink;
    ExtractResult r = Exporter(Config(tables->port()))->ExtractTableToNDJSON(ctx, "Stall", sink);
    canceller.join();
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error.Is(kCanceled)) << r.error.message();
    EXPECT_EQ(r.rows, 0);
  }
  // Nobody listening.
  int dead_port;
  {
    StandinProcess gone({STANDIN_PATH, "--fixtures", TESTDATA_DIR "/echo_tables.json"});
    dead_port = gone.port();
  }
  RecordingSink sink;
  ExtractResult r = Exporter(Config(dead_port))->ExtractTableToNDJSON(Context::Background(), "T", sink);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(StartsWith(r.error.message(), "REST query request failed: ")) << r.error.message();
  EXPECT_TRUE(Exporter(Config(dead_port))->Ping(Context::Background()));
}

TEST_F(RESTExporterTest, ColumnListsAndQueriesReachTheServerAsWritten) {
  const std::vector<std::string> columns = {"Name", "Order Total", "say \"hi\""};
  const std::string query = "SELECT ID, Name FROM Sample.Person WHERE Name <> 'x'";
  TableRead listed(" Sample . Person; ");
  listed.columns = columns;
  TableRead queried("Sample.Person");
  queried.query = &query;
  const struct {
    const TableRead& read;
    std::string statement;
  } cases[] = {
      {listed, R"(SELECT "Name", "Order Total", "say ""hi""" FROM Sample.Person)"},
      {queried, query},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ExtractResult r =
        Exporter(Config(echo->port()))->ExtractTableToNDJSON(Context::Background(), c.read, sink);
    ASSERT_FALSE(r.error) << r.error.message();
    simdjson::dom::parser parser;
    simdjson::dom::element echo = parser.parse(sink.All());
    EXPECT_EQ(std::string_view(echo["query"]), c.statement);
  }
}

TEST_F(RESTExporterTest, SinkFailureReturnsTheRowsWrittenAndTheSinkError) {
  RecordingSink sink(/*fail_at=*/2);
  ExtractResult r =
      Exporter(Config(tables->port()))->ExtractTableToNDJSON(Context::Background(), "Sample.Person", sink);
  EXPECT_EQ(r.error, sink.failure);
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(sink.All(), "{\"ID\":1,\"Name\":\"Ada\"}\n{\"ID\":2,\"Name\":\"Grace\"}\n");
}

TEST_F(RESTExporterTest, AddressesAndUnusableHosts) {
  SourceOptions c;
  c.port = -1;
  c.namespace_name = "%SYS";
  EXPECT_EQ(Exporter(c)->QueryURL(), "http://localhost:52773/api/atelier/v1/%25SYS/action/query");
  c.host = "[::1]";
  c.port = 1234;
  EXPECT_EQ(Exporter(c)->QueryURL(), "http://[::1]:1234/api/atelier/v1/%25SYS/action/query");

  // A host that would change the URL's meaning is refused before sending.
  c.host = "evil.example/steal?x=";
  RecordingSink sink;
  ExtractResult r = Exporter(c)->ExtractTableToNDJSON(Context::Background(), "T", sink);
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(
      r.error.message(),
      "parse \"http://evil.example/steal?x=:1234/api/atelier/v1/%25SYS/action/query\": invalid character "
      "\"/\" in host name");

  // Hosts libcurl's URL parser refuses (http::CheckURL) fail with its
  // reason before any transfer starts.
  for (std::string host : {"[::1", "a%zz"}) {
    c.host = host;
    ExtractResult bad = Exporter(c)->ExtractTableToNDJSON(Context::Background(), "T", sink);
    EXPECT_EQ(bad.error.message(), "parse \"http://" + host + ":1234/api/atelier/v1/%25SYS/action/query\": " +
                                       (host == "a%zz" ? "invalid URL escape \"%zz\"" : "bad IPv6 address"));
  }
  c.host = "db1.example";
  c.port = 99999;
  EXPECT_EQ(
      Exporter(c)->ExtractTableToNDJSON(Context::Background(), "T", sink).error.message(),
      "parse \"http://db1.example:99999/api/atelier/v1/%25SYS/action/query\": port number was not a decimal "
      "number between 0 and 65535");
  EXPECT_EQ(sink.All(), "");

  // Ping asks the server the queries go to, defaults included, so -check
  // judges the address the run uses.
  struct PingCase {
    std::string host;
    int64_t port;
    const char* want;
  } pings[] = {
      {"", 0, "http://localhost:52773/api/atelier/"},
      {"", -5, "http://localhost:52773/api/atelier/"},
      {"db1", -1, "http://db1:52773/api/atelier/"},
      {"[::1]", 1234, "http://[::1]:1234/api/atelier/"},
  };
  for (const PingCase& pc : pings) {
    SourceOptions p;
    p.host = pc.host;
    p.port = pc.port;
    EXPECT_EQ(Exporter(p)->PingURL(), pc.want) << pc.host << ":" << pc.port;
  }
  c.host = "evil.example/steal?x=";
  c.port = 1234;
  EXPECT_EQ(Exporter(c)->Ping(Context::Background()).message(),
            "parse \"http://evil.example/steal?x=:1234/api/atelier/\": invalid character \"/\" in host name");
}

// jdbc.tls: both addresses are https://, and the server's certificate is
// verified against the CA file, or the system's store without one; a
// certificate that does not verify fails the table with libcurl's reason.
TEST_F(RESTExporterTest, TLSVerifiesTheServerAgainstTheCAFile) {
  const lorvane::testing::TestPKI pki = lorvane::testing::MakeTestPKI({"127.0.0.1", "localhost"});
  const lorvane::testing::TestPKI stranger = lorvane::testing::MakeTestPKI({"127.0.0.1"});
  ASSERT_FALSE(pki.key_pem.empty());
  char dir_template[] = "/tmp/lorvane-rest-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  StandinProcess tls({STANDIN_PATH, "--fixtures", kRestTables, "--user", kUser,
                      "--password", kPassword, "--tls-cert", write("cert.pem", pki.cert_pem), "--tls-key",
                      write("key.pem", pki.key_pem)});
  ASSERT_GT(tls.port(), 0);
  const std::string trusted = write("ca.pem", pki.ca_pem), other = write("other.pem", stranger.ca_pem);

  SourceOptions c = Config(tls.port());
  c.tls = true;
  c.ca_file = trusted;
  EXPECT_EQ(Exporter(c)->QueryURL(),
            "https://127.0.0.1:" + std::to_string(tls.port()) + "/api/atelier/v1/USER/action/query");
  RecordingSink sink;
  ExtractResult r = Exporter(c)->ExtractTableToNDJSON(Context::Background(), "Sample.Person", sink);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.rows, 3);
  EXPECT_EQ(sink.All(),
            "{\"ID\":1,\"Name\":\"Ada\"}\n{\"ID\":2,\"Name\":\"Grace\"}\n{\"ID\":3,\"Name\":\"Kate\"}\n");
  EXPECT_FALSE(Exporter(c)->Ping(Context::Background()));

  for (const std::string& ca : {other, std::string()}) {
    c.ca_file = ca;
    RecordingSink none;
    ExtractResult bad = Exporter(c)->ExtractTableToNDJSON(Context::Background(), "Sample.Person", none);
    EXPECT_EQ(bad.rows, 0);
    EXPECT_EQ(bad.error.message(),
              "REST query request failed: POST \"https://127.0.0.1:" + std::to_string(tls.port()) +
                  "/api/atelier/v1/USER/action/query\": SSL certificate problem: unable to "
                  "get local issuer certificate")
        << ca;
    EXPECT_EQ(none.All(), "");
  }
  std::filesystem::remove_all(dir);
}

TEST_F(RESTExporterTest, PingChecksTheStatus) {
  EXPECT_FALSE(Exporter(Config(tables->port()))->Ping(Context::Background()));
  SourceOptions wrong = Config(tables->port());
  wrong.password = "nope";
  EXPECT_EQ(Exporter(wrong)->Ping(Context::Background()).message(), "REST API ping returned status 401");
  EXPECT_FALSE(Exporter(Config(tables->port()))->Close());
}

TEST_F(RESTExporterTest, ProbeFailsOnlyForTablesThatCannotBeRead) {
  auto exp = Exporter(Config(tables->port()));
  EXPECT_FALSE(exp->ProbeTable(Context::Background(), "Sample.Person"));
  EXPECT_FALSE(exp->ProbeTable(Context::Background(), "Empty"));
  EXPECT_EQ(exp->ProbeTable(Context::Background(), "No.Such")
                .message()
                .rfind("REST query returned status 400: ", 0),
            0u);
  EXPECT_EQ(exp->ProbeTable(Context::Background(), "ServerError")
                .message()
                .rfind("REST query returned status 500: ", 0),
            0u);
  SourceOptions wrong = Config(tables->port());
  wrong.password = "nope";
  EXPECT_EQ(Exporter(wrong)->ProbeTable(Context::Background(), "Sample.Person").message(),
            "REST query returned status 401: ");
}

TEST_F(RESTExporterTest, ConcurrentExtractionsShareOneExporter) {
  auto exp = Exporter(Config(tables->port()));
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(4);
  std::vector<Error> errors(4);
  for (size_t t = 0; t < outputs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        RecordingSink sink;
        ExtractResult r = exp->ExtractTableToNDJSON(Context::Background(), "Tricky", sink);
        if (r.error) errors[t] = r.error;
        outputs[t] = sink.All();
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string want = ReadFile(TESTDATA_DIR "/tricky_expected.ndjson");
  for (size_t t = 0; t < outputs.size(); ++t) {
    EXPECT_FALSE(errors[t]) << errors[t].message();
    EXPECT_EQ(outputs[t], want);
  }
}

TEST_F(RESTExporterTest, RefusedCredentialsCostOneRequestForEveryTable) {
  // Answers as the database does to wrong credentials, and counts.
  std::atomic<int> requests{0};
  lorvane::testing::HttpServer server([&](const lorvane::testing::HttpRequest&) {
    ++requests;
    return lorvane::testing::HttpResponse(401, {{"WWW-Authenticate", "Basic realm=\"IRIS\""}}, "");
  });
  ASSERT_GT(server.Start(0), 0);
  SourceOptions c = Config(server.port());
  c.password = "wrong";
  auto exp = NewExporter(c);
  ASSERT_TRUE(exp.ok()) << exp.error().message();
  std::vector<ExtractResult> results(4);
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < results.size(); ++i)
    tasks.emplace_back([&, i] {
      RecordingSink sink;
      results[i] = (*exp)->ExtractTableToNDJSON(Context::Background(), "Sample.Person", sink);
    });
  for (std::thread& t : tasks) t.join();
  for (const ExtractResult& r : results)
    EXPECT_EQ(r.error.message(),
              "login refused for user \"_SYSTEM\" at 127.0.0.1:" + std::to_string(server.port()) +
                  ", namespace USER, with a password set: REST API ping returned status 401");
  EXPECT_EQ(requests.load(), 1);

  // With no host set, the gate's first request goes where the query would
  // (the default host) and closes the gate just the same.
  c.host = "";
  c.port = server.port();
  auto direct = NewExporter(c);
  ASSERT_TRUE(direct.ok());
  requests = 0;
  RecordingSink sink;
  ExtractResult first = (*direct)->ExtractTableToNDJSON(Context::Background(), "A", sink);
  EXPECT_EQ(first.error.message(),
            "login refused for user \"_SYSTEM\" at localhost:" + std::to_string(server.port()) +
                ", namespace USER, with a password set: REST API ping returned status 401");
  EXPECT_EQ((*direct)->ExtractTableToNDJSON(Context::Background(), "B", sink).error, first.error);
  EXPECT_EQ(requests.load(), 1);
}

}  // namespace
}  // namespace lorvane::db
