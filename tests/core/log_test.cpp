#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace lorvane::log {
namespace {

using namespace std::chrono;

TEST(LogTest, DurationsInGoUnits) {
  struct Case {
    Duration d;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1234567ns, "1.234567ms"},
      {3500ms, "3.5s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3004ms, "1h2m3.004s"},
      {93880914113ns, "1m33.880914113s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(LogTest, TextQuotingRules) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"Sales.A", "Sales.A"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},
      {"tab\there", R"("tab\there")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"nb\xC2\xA0sp", R"("nb\u00a0sp")"},
      // DEL is neither below 0x20 nor non-ASCII: it stays bare.
      {"del\x7F", "del\x7F"},
      {"del\x7F x", R"("del\x7f x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendText(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(LogLineTest, TimeIsLocalTruncatedToMillis) {
  const auto t = system_clock::time_point(seconds(1797286981)) + nanoseconds(4999999);  // 2026-12-14T22:23:01.004999999Z
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTime(t), "2026-12-14T22:23:01.004Z");
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(FormatTime(t), "2026-12-14T23:23:01.004+01:00");
  setenv("TZ", "XYZ+3:30", 1);
  tzset();
  EXPECT_EQ(FormatTime(t), "2026-12-14T18:53:01.004-03:30");
}

TEST_F(LogLineTest, WholeLineWithAttributesInOrder) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = system_clock::time_point(seconds(1797286981));
  std::vector<std::string> failed = {"Sales.A", "Sales.B"};
  std::string line = Logger::FormatLine(
      t, Level::kInfo, "Table sync completed successfully",
      {{"table", "SQLUser.Orders"}, {"rowCount", int64_t{512}}, {"duration", 93880914113ns},
       {"dryRun", false}, {"error", Error::New("boom here")}, {"tables", failed}});
  EXPECT_EQ(line,
            "time=2026-12-14T22:23:01.000Z level=INFO msg=\"Table sync completed successfully\" "
            "table=SQLUser.Orders rowCount=512 duration=1m33.880914113s dryRun=false "
            "error=\"boom here\" tables=\"[Sales.A Sales.B]\"\n");
  std::vector<std::string> one = {"Sales.A"};
  EXPECT_NE(Logger::FormatLine(t, Level::kError, "Failed table list", {{"tables", one}})
                .find("level=ERROR msg=\"Failed table list\" tables=[Sales.A]\n"),
            std::string::npos);
}

TEST_F(LogLineTest, JSONLineHasTheTextLinesFieldsAsJSONValues) {
  setenv("TZ", "CET-1", 1);  // JSON lines are in UTC whatever the zone
  tzset();
  const auto t = system_clock::time_point(seconds(1797286981)) + nanoseconds(4999999);
  std::vector<std::string> failed = {"Sales.A", "odd \"name\""};
  const std::initializer_list<Attr> attrs = {{"table", "SQLUser.Orders"},         {"rowCount", int64_t{512}},
                                             {"duration", 93880914113ns},         {"dryRun", false},
                                             {"error", Error::New("boom\there")}, {"tables", failed}};
  EXPECT_EQ(Logger::FormatJSONLine(t, Level::kInfo, "Table sync completed successfully", attrs),
            "{\"time\":\"2026-12-14T22:23:01.004Z\",\"severity\":\"INFO\","
            "\"message\":\"Table sync completed successfully\",\"table\":\"SQLUser.Orders\","
            "\"rowCount\":512,\"duration\":\"1m33.880914113s\",\"dryRun\":false,"
            "\"error\":\"boom\\there\",\"tables\":[\"Sales.A\",\"odd \\\"name\\\"\"]}\n");

  struct Case {
    Level level;
    std::string_view severity;
  } cases[] = {
      {Level::kDebug, "DEBUG"}, {Level::kInfo, "INFO"}, {Level::kWarn, "WARNING"}, {Level::kError, "ERROR"}};
  for (const auto& c : cases) {
    const std::string line = Logger::FormatJSONLine(t, c.level, "m", {});
    EXPECT_NE(line.find("\"severity\":\"" + std::string(c.severity) + "\""), std::string::npos) << line;
  }
}

TEST(LoggerTest, FormatChoosesTheLineShape) {
  std::vector<std::string> lines;
  Logger logger(
      Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); },
      [] { return system_clock::time_point(); }, Format::kJSON);
  logger.Log(Level::kWarn, "shown", {{"k", "v"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "{\"time\":\"1970-01-01T00:00:00.000Z\",\"severity\":\"WARNING\",\"message\":\"shown\",\"k\":\"v\"}\n");
}

TEST(LoggerTest, DropsBelowMinimumAndWritesWholeLines) {
  std::vector<std::string> lines;
  Logger logger(Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); },
                [] { return system_clock::time_point(); });
  logger.Log(Level::kDebug, "hidden");
  logger.Log(Level::kWarn, "shown", {{"k", "v"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=shown k=v\n"), std::string::npos);
}

}  // namespace
}  // namespace lorvane::log
