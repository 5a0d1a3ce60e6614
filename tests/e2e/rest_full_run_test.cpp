// The run driver with the real REST exporter (and, outside dry-run mode, the
// real Google Cloud clients): tables read from the database HTTP interface
// stand-in (a child process), staged and loaded through the Google Cloud
// stand-in (in-process, with credentials checked).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <utility>

#include "cli/run.h"
#include "cli/run_environment.h"
#include "gcp/gcp_fixture.h"
#include "compress/gunzip.h"
#include "tools/loopback_http/http_server.h"
#include "support/standin_process.h"
#include "sync/engine.h"
#include "tools/loopback_http/test_pki.h"

namespace lorvane {
namespace {

using compress::testing::Gunzip;
using gcp::testing::ReadFile;
using gcp::testing::ServiceAccountJSON;
using gcp::testing::TempDir;
using lorvane::testing::LogCapture;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* kRestTables = REST_TESTDATA "/rest_tables.json";

// Gives each test a run environment for its whole lifetime.
class RESTRunTest : public ::testing::Test {
 protected:
  lorvane::testing::RunEnvironment env_;
};

// Log lines without their time field.
std::vector<std::string> WithoutTime(const std::vector<std::string>& lines) {
  // Keeps each line from level= up to but not including its final character, removing the leading
  // time field so lines compare exactly.
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines)
    out.push_back(l.substr(l.find(" level=") + 1, l.size() - l.find(" level=") - 2));
  return out;
}

// Dry run with concurrency 1, so tables run one after another in configuration order and the log
// is fixed: three lines per table plus start, configuration, run start, summary and failed list,
// 17 in all. ServerError fails alone and the run exits 1.
TEST_F(RESTRunTest, DryRunCopiesEveryTableAndAServerErrorFailsAlone) {
  lorvane::testing::StandinProcess rest({REST_STANDIN_PATH, "--fixtures", kRestTables,
                                         "--user", "_SYSTEM", "--password", "SYS"});
  ASSERT_GT(rest.port(), 0);
  TempDir dir;
  const std::string config = dir.Write(
      "config.yaml", "jdbc:\n  driver: Rest\n  host: 127.0.0.1\n  port: " + std::to_string(rest.port()) +
                         "\n  namespace: USER\n  user: _SYSTEM\n  password: SYS\n"
                         "  tables: [Sample.Person, ServerError, Tricky, Empty]\n"
                         "sync: {dry_run: true, concurrency: 1}\n");
  std::vector<std::string> lines;
  cli::RunOptions o;
  o.log_writer = [&](std::string_view line) { lines.emplace_back(line); };
  ASSERT_EQ(cli::RunMain({"lorvane", "-dry-run", "-config", config}, o), 1);

  std::vector<std::string> got = WithoutTime(lines);
  ASSERT_EQ(got.size(), 17u) << ::testing::PrintToString(got);
  // Each table's third line, at index 5, 8, 11 and 14, ends with a varying duration that is cut
  // off; index 15, the summary, loses its totalDuration the same way.
  for (size_t table = 0; table < 4; ++table)
    got[5 + 3 * table].resize(got[5 + 3 * table].rfind(" duration="));
  got[15].resize(got[15].rfind(" totalDuration="));
  // No gcloud section, so project, dataset and bucket log as empty strings; totalRowsSynced is 3 +
  // 4 + 0 = 7, the failed table adding nothing.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                std::string("level=INFO msg=\"Starting lorvane modern table sync utility\" version=") + LORVANE_VERSION,
                "level=INFO msg=\"Configuration loaded\" configFile=" + config +
                    " host=127.0.0.1 port=" + std::to_string(rest.port()) +
                    " namespace=USER path=HTTP project=\"\" dataset=\"\" bucket=\"\"",
                "level=INFO msg=\"Starting lorvane synchronization run\" tableCount=4 concurrency=1 "
                "dryRun=true",
                "level=INFO msg=\"Syncing table...\" table=Sample.Person",
                "level=INFO msg=\"[DRY-RUN] Simulating table sync...\" table=Sample.Person",
                "level=INFO msg=\"Table sync completed successfully\" table=Sample.Person rowCount=3",
                "level=INFO msg=\"Syncing table...\" table=ServerError",
                "level=INFO msg=\"[DRY-RUN] Simulating table sync...\" table=ServerError",
                "level=ERROR msg=\"Failed to sync table\" table=ServerError error=\"dry-run extraction "
                "failed for ServerError: REST query returned status 500: ERROR #5002: ObjectScript error: "
                "<UNDEFINED>\"",
                "level=INFO msg=\"Syncing table...\" table=Tricky",
                "level=INFO msg=\"[DRY-RUN] Simulating table sync...\" table=Tricky",
                "level=INFO msg=\"Table sync completed successfully\" table=Tricky rowCount=4",
                "level=INFO msg=\"Syncing table...\" table=Empty",
                "level=INFO msg=\"[DRY-RUN] Simulating table sync...\" table=Empty",
                "level=INFO msg=\"Table sync completed successfully\" table=Empty rowCount=0",
                "level=INFO msg=\"lorvane sync complete\" totalTables=4 successfulTables=3 failedTables=1 "
                "totalRowsSynced=7",
                "level=ERROR msg=\"Failed table list\" tables=[ServerError]",
            }));
}

// The log lines of in-process runs, which may write from several threads.
struct LogLines {
  // Guards lines: the writer Options returns may be called from several threads, and readers must
  // take it too.
  std::mutex mu;
  std::vector<std::string> lines;
  // The writer captures this, so the LogLines must outlive every run using the options.
  cli::RunOptions Options() {
    cli::RunOptions o;
    o.log_writer = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    return o;
  }
};

// The REST stand-in and the Google Cloud stand-in (credentials checked), and
// a configuration copying Tricky and Sample.Person between them.
class RESTFullRun {
 public:
  RESTFullRun()
      : rest({REST_STANDIN_PATH, "--fixtures", kRestTables, "--user", "_SYSTEM",
              "--password", "SYS"}) {
    ok = rest.port() > 0 && google.SetPublicKeyPEM(ReadFile(TESTDATA_DIR "/test_key.pub.pem"));
    google.RequireAuth(true);
    ok = ok && google.Start(0) > 0;
    google.CreateBucket("b");
    google.faults().job_polls = 1;
    key = dir.Write("key.json", ServiceAccountJSON(google.BaseURL() + "/token"));
  }
  // `bq_extra` goes into the bq section ("write_disposition: X, ").
  std::string Config(const std::string& bq_extra = "") {
    // Rewrites config.yaml on each call; bq_extra is placed first inside the bq mapping, so it
    // must end with a comma and a space.
    return dir.Write("config.yaml",
                     "jdbc:\n  driver: rest\n  host: 127.0.0.1\n  port: " + std::to_string(rest.port()) +
                         "\n  namespace: USER\n  user: _SYSTEM\n  password: SYS\n"
                         "  tables: [Tricky, Sample.Person]\n"
                         "gcloud:\n  project: p\n  service_account_key_path: " +
                         key + "\n  bq: {" + bq_extra +
                         "dataset: d, location: EU, auto_create_dataset: true, endpoint: \"" +
                         google.BaseURL() + "\"}\n  gcs: {tmp_bucket: b, endpoint: \"" + google.BaseURL() +
                         "\"}\nsync: {concurrency: 2}\n");
  }

  // Public members the tests use directly; rest is built in the initializer list, so its port is
  // known when the constructor body runs.
  lorvane::testing::StandinProcess rest;
  lorvane::testing::GcpStandin google;
  TempDir dir;
  std::string key;
  bool ok = false;
};

// The HTTP query interface behind TLS: rows arrive with jdbc.tls and
// jdbc.ca_file; a certificate the system's store does not trust fails the
// table with libcurl's reason.
TEST_F(RESTRunTest, TLSEndpointServesRowsOnlyToAClientThatTrustsIt) {
  const lorvane::testing::TestPKI pki = lorvane::testing::MakeTestPKI({"127.0.0.1"});
  TempDir dir;
  lorvane::testing::StandinProcess rest({REST_STANDIN_PATH, "--fixtures", kRestTables,
                                         "--user", "_SYSTEM", "--password", "SYS", "--tls-cert",
                                         dir.Write("cert.pem", pki.cert_pem), "--tls-key",
                                         dir.Write("key.pem", pki.key_pem)});
  ASSERT_GT(rest.port(), 0);
  const std::string ca = dir.Write("ca.pem", pki.ca_pem);
  for (const bool trusted : {true, false}) {
    const std::string config =
        dir.Write("config.yaml", "jdbc:\n  driver: rest\n  tls: true\n" +
                                     (trusted ? "  ca_file: " + ca + "\n" : std::string()) +
                                     "  host: 127.0.0.1\n  port: " + std::to_string(rest.port()) +
                                     "\n  namespace: USER\n  user: _SYSTEM\n  password: SYS\n"
                                     "  tables: [Sample.Person]\nsync: {dry_run: true}\n");
    std::vector<std::string> lines;
    cli::RunOptions o;
    o.log_writer = [&](std::string_view line) { lines.emplace_back(line); };
    EXPECT_EQ(cli::RunMain({"lorvane", "-config", config}, o), trusted ? 0 : 1);
    int completed = 0, refused = 0;
    for (const auto& l : lines) {
      completed += l.find("msg=\"Table sync completed successfully\" table=Sample.Person rowCount=3") !=
                   std::string::npos;
      refused +=
          l.find("SSL certificate problem: unable to get local issuer certificate") != std::string::npos;
    }
    EXPECT_EQ(completed, trusted ? 1 : 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(refused, trusted ? 0 : 1) << ::testing::PrintToString(lines);
  }
}

// An HTTPS query interface that redirects to http:// (or to another host):
// the table fails with the redirect named, -check fails the same way, and
// not a byte of the query or the credentials goes out in clear.
TEST_F(RESTRunTest, ARedirectThatLeavesHttpsFailsTheTableAndTheCheck) {
  using lorvane::testing::HttpRequest;
  using lorvane::testing::HttpResponse;
  using lorvane::testing::HttpServer;
  // Counts every request reaching the plain-HTTP server; the test ends requiring zero, so neither
  // the query nor the credentials went there.
  std::atomic<int> in_clear{0};
  HttpServer clear([&](const HttpRequest&) {
    ++in_clear;
    return HttpResponse{200, {}, "{\"result\":{\"content\":[{\"ID\":1}]}}"};
  });
  ASSERT_GT(clear.Start(0), 0);
  const std::string clear_base = "http://127.0.0.1:" + std::to_string(clear.port());
  const lorvane::testing::TestPKI pki = lorvane::testing::MakeTestPKI({"127.0.0.1"});
  // The TLS server answers the bare /api/atelier/ path, which the database check requests, with
  // 301 and every other path, such as the query, with 307, each pointing at the same target on the
  // plain server.
  HttpServer tls([&](const HttpRequest& r) {
    return HttpResponse{r.path == "/api/atelier/" ? 301 : 307, {{"Location", clear_base + r.target}}, ""};
  });
  ASSERT_TRUE(tls.UseTLS(pki.cert_pem, pki.key_pem));
  ASSERT_GT(tls.Start(0), 0);
  const std::string tls_base = "https://127.0.0.1:" + std::to_string(tls.port());
  TempDir dir;
  const std::string config = dir.Write(
      "config.yaml", "jdbc:\n  driver: rest\n  tls: true\n  ca_file: " + dir.Write("ca.pem", pki.ca_pem) +
                         "\n  host: 127.0.0.1\n  port: " + std::to_string(tls.port()) +
                         "\n  namespace: USER\n  user: _SYSTEM\n  password: SYS\n"
                         "  tables: [Sample.Person]\nsync: {dry_run: true}\n");
  // The query path that the refusal of the 307 names.
  const std::string query = "/api/atelier/v1/USER/action/query";

  std::vector<std::string> lines;
  cli::RunOptions o;
  o.log_writer = [&](std::string_view line) { lines.emplace_back(line); };
  // A dry run, so only the query is made; it is refused on the 307 and the run exits 1 with
  // exactly one line naming it.
  EXPECT_EQ(cli::RunMain({"lorvane", "-config", config}, o), 1);
  const std::string refused = "REST query request failed: POST \\\"" + tls_base + query +
                              "\\\": redirect 307 to \\\"" + clear_base + query +
                              "\\\" refused: it leaves https";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(refused) != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);

  // The writer captures lines by reference, so clearing it lets the same options serve the -check
  // run.
  lines.clear();
  EXPECT_EQ(cli::RunMain({"lorvane", "-check", "-config", config}, o), 1);
  std::vector<std::string> failed;
  for (const auto& l : lines)
    if (l.find("msg=\"Check failed\"") != std::string::npos)
      failed.push_back(l.substr(l.find(" check=") + 1, l.size() - l.find(" check=") - 2));
  EXPECT_EQ(failed,
            (std::vector<std::string>{
                "check=database error=\"GET \\\"" + tls_base + "/api/atelier/\\\": redirect 301 to \\\"" +
                    clear_base + "/api/atelier/\\\" refused: it leaves https\"",
            }))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(in_clear.load(), 0) << "nothing is sent in clear";
}

// Rows of about a hundred bytes. `stop`, when set, is called once they are
// written, and the extraction then ends as a stopped one does.
class RowsExporter final : public db::Exporter {
 public:
  // Rows written per extraction; two by default.
  int64_t rows = 2;
  // Called after all rows are written; the stop the test passes cancels the context whose error
  // the result then wraps.
  std::function<void()> stop;

  Error Close() override { return {}; }
  // Writes rows {"ID":i,"Text":"..."} with 80 copies of the letter 'a' + i % 26: 99 bytes for i =
  // 0, 103 once i has five digits. A sink error returns the i rows written before it.
  db::ExtractResult ExtractTableToNDJSON(const Context& ctx, const db::TableRead&, ByteSink& sink) override {
    for (int64_t i = 0; i < rows; ++i) {
      const std::string row = "{\"ID\":" + std::to_string(i) + ",\"Text\":\"" +
                              std::string(80, static_cast<char>('a' + i % 26)) + "\"}\n";
      if (Error e = sink.Write(row)) return {i, e};
    }
    // Without stop the extraction succeeds with all rows; with it the count stays rows but the
    // error wraps ctx.Err(), which the test checks is kCanceled.
    if (!stop) return {rows, {}};
    stop();
    return {rows, Errorf("error during row iteration: %w", {ctx.Err()})};
  }
  // Ping and ProbeTable always succeed, so only extraction, staging and loading decide the
  // outcome.
  Error Ping(const Context&) override { return {}; }
  Error ProbeTable(const Context&, const db::TableRead&) override { return {}; }
};

// A stopped table deletes the parts it staged; a failed load keeps its parts
// (and the report lists them either way); the table's next successful run
// leaves no part of either behind, nor of an older run, and nothing else.
TEST_F(RESTRunTest, NoPartOfAStoppedOrFailedRunOutlivesTheNextSuccess) {
  lorvane::testing::GcpStandin google;
  ASSERT_TRUE(google.SetPublicKeyPEM(ReadFile(TESTDATA_DIR "/test_key.pub.pem")));
  google.RequireAuth(true);
  ASSERT_GT(google.Start(0), 0);
  google.CreateBucket("b");
  google.faults().job_polls = 0;
  TempDir dir;
  const std::string key = dir.Write("key.json", ServiceAccountJSON(google.BaseURL() + "/token"));
  // Builds the engine directly with the exporter factory swapped for a copy of the given exporter
  // and returns the one table's result. Parts are capped at 1048576 bytes (1 MiB); the jdbc
  // section needs no port since no database is contacted.
  auto run = [&](const std::string& compression, RowsExporter* exporter, const Context& ctx) {
    const std::string config =
        dir.Write("config.yaml",
                  "jdbc:\n  driver: rest\n  host: 127.0.0.1\n  tables: [S.T]\n"
                  "gcloud:\n  project: p\n  service_account_key_path: " +
                      key + "\n  bq: {dataset: d, location: EU, auto_create_dataset: true, endpoint: \"" +
                      google.BaseURL() +
                      "\"}\n  gcs: {tmp_bucket: b, max_part_bytes: 1048576, compression: " + compression +
                      ", endpoint: \"" + google.BaseURL() + "\"}\n");
    Result<config::Config> cfg = config::Load(config);
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    sync::Factories factories;
    // Each engine gets its own copy of the exporter, stop function included.
    factories.new_exporter = [exporter](const config::JDBCConfig&, db::ValueEncoding) {
      return Result<std::unique_ptr<db::Exporter>>(std::make_unique<RowsExporter>(*exporter));
    };
    auto engine = sync::NewEngine(ctx, *cfg, factories);
    EXPECT_TRUE(engine.ok()) << engine.error().message();
    auto results = (*engine)->Run(ctx);
    EXPECT_TRUE(results.ok());
    return results->at(0);
  };
  LogCapture logs;

  // Stopped while extracting: the parts already staged are deleted.
  auto [stopped_ctx, stop] = Context::WithCancel(Context::Background());
  RowsExporter stopping;
  stopping.rows = 40000;  // about 4 MiB: four plain parts
  stopping.stop = stop;
  sync::SyncResult stopped = run("none", &stopping, stopped_ctx);
  ASSERT_TRUE(stopped.Error);
  EXPECT_TRUE(stopped.Error.Is(kCanceled)) << stopped.Error.message();
  // The result still lists the staged URIs and bytes, though the bucket is empty afterwards.
  ASSERT_FALSE(stopped.facts.staging_uris.empty()) << "parts were staged before the stop";
  EXPECT_GT(stopped.facts.staged_bytes.value_or(0), 0);
  EXPECT_EQ(google.ObjectNames("b"), std::vector<std::string>{});
  EXPECT_THAT(logs.Lines(),
              Contains(HasSubstr("msg=\"Staging objects of stopped table deleted\" table=S.T")));

  // A load that fails keeps its parts, and the report names them.
  google.faults().job_error = "Quota exceeded";
  RowsExporter big;
  big.rows = 40000;
  // The load job fails with the quota error, so all its parts stay; 40000 rows at 1 MiB per part
  // give at least three.
  sync::SyncResult failed = run("none", &big, Context::Background());
  ASSERT_TRUE(failed.Error);
  ASSERT_GE(failed.facts.staging_uris.size(), 3u);
  std::vector<std::string> kept;
  for (const std::string& uri : failed.facts.staging_uris)
    kept.push_back(uri.substr(std::string("gs://b/").size()));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(google.ObjectNames("b"), kept);

  // An older run's leftover, and files that are no parts.
  google.PutObject("b", "staging/S.T/data-9.json.gz", "x");
  google.PutObject("b", "staging/S.T/readme.txt", "x");
  google.PutObject("b", "staging/S.T/2024/data.json.gz", "x");
  // Clearing the fault lets the next load succeed; this configuration does not turn clean-up off.
  google.faults().job_error.clear();
  RowsExporter small;
  // Two gzip rows fit one part, data.json.gz; after the load the older data-9 part and the failed
  // run's parts are gone, while readme.txt and the nested 2024 object, which are not parts, stay.
  sync::SyncResult succeeded = run("gzip", &small, Context::Background());
  ASSERT_FALSE(succeeded.Error) << succeeded.Error.message();
  EXPECT_EQ(succeeded.facts.staging_uris, std::vector<std::string>{"gs://b/staging/S.T/data.json.gz"});
  // Destination T is the source S.T without its schema prefix.
  EXPECT_EQ(google.TableRows("p", "d", "T"), 2);
  EXPECT_EQ(google.ObjectNames("b"),
            (std::vector<std::string>{"staging/S.T/2024/data.json.gz", "staging/S.T/readme.txt"}));
}

// The production run path with clean-up off: both tables staged as one gzip object each, loaded
// with autodetect, and summarised in the last log line.
TEST_F(RESTRunTest, EveryTableIsStagedByteForByteAndLoaded) {
  RESTFullRun run;
  ASSERT_TRUE(run.ok);
  lorvane::testing::GcpStandin& google = run.google;
  const std::string config = run.Config();

  LogLines log;
  cli::RunOptions o = log.Options();
  std::vector<std::string>& lines = log.lines;
  // Everything is the production path but the clean-up after the load,
  // switched off so the staged objects stay for inspection.
  o.new_engine = [](const Context& ctx, config::Config cfg) {
    cfg.GCloud.GCS.Cleanup = false;
    return sync::NewEngine(ctx, std::move(cfg));
  };
  ASSERT_EQ(cli::RunMain({"lorvane", "-config", config}, o), 0) << ::testing::PrintToString(lines);

  // Returns the unpacked object, or <missing> so an absent object shows in the comparison; every
  // staged object must carry the gzip content type.
  auto staged = [&](const std::string& table) {
    auto obj = google.GetObject("b", "staging/" + table + "/data.json.gz");
    if (!obj) return std::string("<missing>");
    EXPECT_EQ(obj->content_type, "application/x-gzip");
    return Gunzip(obj->data);
  };
  EXPECT_EQ(staged("Tricky"), ReadFile(REST_TESTDATA "/tricky_expected.ndjson"));
  EXPECT_EQ(staged("Sample.Person"),
            "{\"ID\":1,\"Name\":\"Ada\"}\n{\"ID\":2,\"Name\":\"Grace\"}\n{\"ID\":3,\"Name\":\"Kate\"}\n");
  // Sample.Person loads into Person, its schema prefix dropped.
  EXPECT_EQ(google.TableRows("p", "d", "Tricky"), 4);
  EXPECT_EQ(google.TableRows("p", "d", "Person"), 3);

  std::vector<std::string> bodies = google.JobInsertBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The two loads run concurrently: Person's body first.
  if (bodies[0].find("Person") == std::string::npos) std::swap(bodies[0], bodies[1]);
  // Job ids are random, so they are masked before comparing.
  const std::regex job_id("\"jobId\":\"lorvane_load_[0-9a-f]{32}\"");
  // Without a configured schema each body asks for autodetect and carries no fields list.
  auto load = [](const std::string& object, const std::string& table) {
    return "{\"jobReference\":{\"projectId\":\"p\",\"jobId\":\"ID\"},\"configuration\":{\"load\":{"
           "\"sourceUris\":[\"gs://b/staging/" +
           object +
           "/data.json.gz\"],\"sourceFormat\":\"NEWLINE_DELIMITED_JSON\",\"autodetect\":true,"
           "\"destinationTable\":{\"projectId\":\"p\",\"datasetId\":\"d\",\"tableId\":\"" +
           table + "\"},\"writeDisposition\":\"WRITE_TRUNCATE\"}}}";
  };
  EXPECT_EQ(std::regex_replace(bodies[0], job_id, "\"jobId\":\"ID\""), load("Sample.Person", "Person"));
  EXPECT_EQ(std::regex_replace(bodies[1], job_id, "\"jobId\":\"ID\""), load("Tricky", "Tricky"));

  // The run has returned, but the lines are still read under the lock the writer uses.
  std::lock_guard lock(log.mu);
  ASSERT_FALSE(lines.empty());
  // The trailing space after 7 marks that more fields follow, such as the duration, which are not
  // compared.
  EXPECT_NE(lines.back().find("msg=\"lorvane sync complete\" totalTables=2 successfulTables=2 failedTables=0 "
                              "totalRowsSynced=7 "),
            std::string::npos)
      << lines.back();
}

// A mistyped write disposition stops the run before any table starts; a
// load job that loads fewer rows than were extracted fails its table.
TEST_F(RESTRunTest, DispositionTyposStopTheRunAndLostRowsFailTheTable) {
  // Both WRITE_APPND and WRITE_EMPTY are rejected before any table starts: the run exits 1 and its
  // last line names the allowed values.
  RESTFullRun run;
  ASSERT_TRUE(run.ok);
  for (const char* typo : {"WRITE_APPND", "WRITE_EMPTY"}) {
    std::vector<std::string> lines;
    cli::RunOptions o;
    o.log_writer = [&](std::string_view line) { lines.emplace_back(line); };
    const std::string config = run.Config(std::string("write_disposition: ") + typo + ", ");
    EXPECT_EQ(cli::RunMain({"lorvane", "-config", config}, o), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("gcloud.bq.write_disposition must be WRITE_TRUNCATE, WRITE_TRUNCATE_DATA or WRITE_APPEND"),
              std::string::npos)
        << lines.back();
    for (const auto& l : lines) EXPECT_EQ(l.find("Syncing table"), std::string::npos) << l;
  }
  // Neither rejected run staged anything or sent a load job.
  EXPECT_FALSE(run.google.GetObject("b", "staging/Tricky/data.json.gz"));
  EXPECT_TRUE(run.google.JobInsertBodies().empty());

  LogLines log;
  cli::RunOptions o = log.Options();
  std::vector<std::string>& lines = log.lines;
  // Lower-case write_append is accepted and sent as WRITE_APPEND in every body.
  ASSERT_EQ(cli::RunMain({"lorvane", "-config", run.Config("write_disposition: write_append, ")}, o), 0);
  for (const std::string& body : run.google.JobInsertBodies())
    EXPECT_NE(body.find("\"writeDisposition\":\"WRITE_APPEND\""), std::string::npos) << body;

  // With the lost-rows fault on, both loads finish but report fewer rows than were extracted, and
  // each table fails; the pattern admits 2 or 3 loaded against 3 or 4 extracted, Sample.Person
  // having 3 rows and Tricky 4.
  run.google.faults().job_lost_rows = 1;
  lines.clear();
  EXPECT_EQ(cli::RunMain({"lorvane", "-config", run.Config()}, o), 1);
  std::lock_guard lock(log.mu);
  int lost = 0;
  for (const auto& l : lines)
    lost +=
        std::regex_search(l, std::regex("msg=\"Failed to sync table\" table=(Tricky|Sample.Person) "
                                        "error=\"failed to load GCS data into BigQuery: BigQuery load job "
                                        "lorvane_load_[0-9a-f]+ loaded ([23]) rows, (4|3) were extracted\""));
  EXPECT_EQ(lost, 2) << ::testing::PrintToString(lines);
  ASSERT_FALSE(lines.empty());
  // A failed run ends with the failed table list.
  EXPECT_NE(lines.back().find("msg=\"Failed table list\""), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace lorvane
