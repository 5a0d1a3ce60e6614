#include "cli/run_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace lorvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RunReportTest, ATableStagedForShardZeroIsStagedNotSynced) {
  RunReport r;
  r.version = "1.0.0";
  r.start = system_clock::time_point(seconds(1797286981));
  r.end = r.start + seconds(3);
  r.shard = Shard{1, 3};
  sync::SyncResult loaded{"Sales.A", 512, 1s, {}, {}};
  sync::SyncResult staged{"Sales.Big", 9000, 2s, {}, {}};
  staged.facts.staged_for_shard_0 = true;
  r.tables = {loaded, staged};
  const std::string doc = FormatRunReport(r);
  EXPECT_NE(doc.find("\"status\":\"ok\",\"error\":null,\"tables\":[{\"table\":\"Sales.A\",\"status\":\"ok\""),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("{\"table\":\"Sales.Big\",\"status\":\"staged\",\"rows\":9000,"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"totals\":{\"totalTables\":2,\"successfulTables\":2,\"failedTables\":0,\"stagedTables\":1,"
                     "\"totalRowsSynced\":512,"),
            std::string::npos)
      << doc;
  const Summary s = Tally(r.tables);
  EXPECT_EQ(s.staged, 1);
  EXPECT_EQ(s.rows, 512);
}

TEST(RunReportTest, DocumentWithAFailedTableAndUnmeasuredFacts) {
  RunReport r;
  r.version = "1.0.0";
  r.start = system_clock::time_point(seconds(1797286981)) + milliseconds(4);
  r.end = r.start + minutes(2);
  r.dry_run = false;
  r.shard = Shard{1, 3};
  sync::SyncResult ok{"Sales.A", 512, 1500ms, {}, {}};
  ok.facts.staging_uris = {"gs://b/staging/Sales.A/data.json.gz"};
  ok.facts.bytes = 4096;
  ok.facts.destination = "p.d.A";
  ok.facts.location = "EU";
  sync::SyncResult failed{"bad\xff\"name", 7, 250ms, Error::New("query failed:\n\tno table"), {}};
  r.tables = {ok, failed};
  EXPECT_EQ(
      FormatRunReport(r),
      "{\"version\":\"1.0.0\",\"start\":\"2026-12-14T22:23:01.004Z\",\"end\":\"2026-12-14T22:25:01.004Z\","
      "\"dryRun\":false,\"shard\":{\"index\":1,\"count\":3},\"status\":\"failed\",\"error\":null,\"tables\":["
      "{\"table\":\"Sales.A\",\"status\":\"ok\",\"rows\":512,\"bytes\":4096,\"stagedBytes\":null,"
      "\"stagingUris\":[\"gs://b/staging/Sales.A/data.json.gz\"],\"jobId\":null,\"outputRows\":null,"
      "\"durationSeconds\":1.5,\"error\":null,\"destination\":\"p.d.A\",\"location\":\"EU\"},"
      "{\"table\":\"bad\xEF\xBF\xBD\\\"name\",\"status\":\"failed\",\"rows\":null,\"bytes\":null,"
      "\"stagedBytes\":null,\"stagingUris\":[],\"jobId\":null,\"outputRows\":null,\"durationSeconds\":0.25,"
      "\"error\":\"query failed:\\n\\tno table\",\"destination\":null,\"location\":null}],"
      "\"totals\":{\"totalTables\":2,\"successfulTables\":1,\"failedTables\":1,\"totalRowsSynced\":512,"
      "\"totalDurationSeconds\":120}}\n");

  RunReport empty;
  empty.version = "1.0.0";
  empty.dry_run = true;
  empty.error = Error::New("failed to initialize GCS client: no credentials");
  const std::string doc = FormatRunReport(empty);
  EXPECT_NE(
      doc.find("\"dryRun\":true,\"shard\":null,\"status\":\"failed\",\"error\":\"failed to initialize GCS "
               "client: no credentials\",\"tables\":[],\"totals\":{\"totalTables\":0,\"successfulTables\":0,"
               "\"failedTables\":0,\"totalRowsSynced\":0,\"totalDurationSeconds\":0}}"),
      std::string::npos)
      << doc;
}

TEST(RunReportTest, AMappingEntryCarriesItsDestinationAndLayout) {
  RunReport r;
  r.version = "1.0.0";
  sync::SyncResult mapped{"SQLUser.Orders", 3, 1s, {}, {}};
  mapped.facts.destination = "p.d.orders";
  mapped.facts.layout.time = core::TimePartitioning{.type = core::TimeUnit::kMonth, .field = "Created", .expiration_days = {}};
  mapped.facts.layout.clustering = {"Region", "ID"};
  r.tables = {mapped};
  const std::string doc = FormatRunReport(r);
  EXPECT_NE(doc.find("\"error\":null,\"destination\":\"p.d.orders\",\"location\":null,\"partitioning\":"
                     "\"MONTH(Created)\",\"clustering\":[\"Region\",\"ID\"]}"),
            std::string::npos)
      << doc;
}

TEST(RunReportTest, AnIncrementalTableCarriesItsWatermarkAndWhatItChanged) {
  RunReport r;
  r.version = "1.0.0";
  sync::SyncResult merged{"SQLUser.Orders", 4, 1s, {}, {}};
  merged.facts.destination = "p.d.Orders";
  merged.facts.incremental = true;
  merged.facts.watermark = "2024-03-05 07:08:09.123456";
  merged.facts.inserted_rows = 3;
  merged.facts.updated_rows = 1;
  sync::SyncResult first{"SQLUser.Events", 2, 1s, {}, {}};
  first.facts.incremental = true;  // no watermark: copied whole, failed before loading
  r.tables = {merged, first};
  const std::string doc = FormatRunReport(r);
  EXPECT_NE(doc.find("\"destination\":\"p.d.Orders\",\"location\":null,\"watermark\":\"2024-03-05 "
                     "07:08:09.123456\",\"insertedRows\":3,\"updatedRows\":1}"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("\"location\":null,\"watermark\":null,\"insertedRows\":null,\"updatedRows\":null}"),
            std::string::npos)
      << doc;
}

TEST(RunReportTest, ASplitTableShowsItsRangesAndTheSlowest) {
  RunReport r;
  r.version = "1.0.0";
  sync::SyncResult split{"SQLUser.Orders", 6, 3s, {}, {}};
  split.facts.ranges = {{.range = "[1, 6)", .rows = 5, .duration = 500ms},
                        {.range = "[6, 10]", .rows = std::nullopt, .duration = 2s},
                        {.range = "NULL", .rows = 1, .duration = 250ms}};
  sync::SyncResult whole{"SQLUser.People", 2, 1s, {}, {}};
  r.tables = {split, whole};
  const std::string doc = FormatRunReport(r);
  EXPECT_NE(
      doc.find("\"location\":null,\"ranges\":[{\"range\":\"[1, 6)\",\"rows\":5,\"durationSeconds\":0.5},"
               "{\"range\":\"[6, 10]\",\"rows\":null,\"durationSeconds\":2},"
               "{\"range\":\"NULL\",\"rows\":1,\"durationSeconds\":0.25}],\"slowestRange\":\"[6, 10]\"}"),
      std::string::npos)
      << doc;
  // A table read whole keeps its entry as it was.
  EXPECT_EQ(doc.find("\"ranges\"", doc.find("SQLUser.People")), std::string::npos) << doc;
}

TEST(RunReportTest, AtomicWriteReplacesTheFileAndLeavesNothingBehindOnFailure) {
  char tmpl[] = "/tmp/lorvane-report-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path path = dir / "report.json";
  std::ofstream(path) << "old";
  ASSERT_FALSE(WriteFileAtomically(path.string(), "new document\n"));
  EXPECT_EQ(Slurp(path), "new document\n");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0666 & ~mask));

  // A directory in the way of the rename: the old state stays, no temporary file is left.
  fs::create_directory(dir / "taken");
  std::ofstream(dir / "taken" / "x") << "x";
  Error e = WriteFileAtomically((dir / "taken").string(), "doc");
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("rename "), std::string::npos) << e.message();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  e = WriteFileAtomically((dir / "missing" / "report.json").string(), "doc");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "create temporary file for " + (dir / "missing" / "report.json").string() +
                             ": no such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lorvane::cli
