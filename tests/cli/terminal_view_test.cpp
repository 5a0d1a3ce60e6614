// The terminal view's bytes: live lines drawn, moved out of the way of a
// log line and drawn again, cut to the terminal's width, and replaced by
// the closing table.
#include "cli/terminal_view.h"

#include <gtest/gtest.h>

#include <string>

namespace lorvane::cli {
namespace {

// Never redraws by itself, so every byte below comes from an event.
constexpr std::chrono::hours kNoTicks{24};

TEST(TerminalViewTest, LogLinesGoAboveTheLiveLinesWhichAreCutToTheWidth) {
  std::string tty, out;
  auto view = std::make_shared<TerminalView>([&](std::string_view s) { tty += s; }, 41, kNoTicks);
  const log::Logger::Writer log = TerminalView::Around(view, [&](std::string_view s) {
    out += s;
    tty += s;  // the same terminal
  });

  log("before\n");
  TableProgress orders;
  orders.rows = 12;
  view->Started("SQLUser.Orders", orders);
  log("between\n");
  orders.phase = Phase::kLoading;
  view->PhaseChanged(orders);
  view->Finished(orders);
  log("after\n");

  EXPECT_EQ(out, "before\nbetween\nafter\n");
  // 40 columns: the last one stays empty.
  EXPECT_EQ(tty,
            "before\n"
            "  SQLUser.Orders  reading            12\n"
            "\r\x1b[1A\x1b[J"
            "between\n"
            "  SQLUser.Orders  reading            12\n"
            "\r\x1b[1A\x1b[J"
            "  SQLUser.Orders  loading            12\n"
            "\r\x1b[1A\x1b[J"
            "after\n");
}

TEST(TerminalViewTest, EndReplacesTheLiveLinesWithATableOfEveryTable) {
  std::string tty;
  TerminalView view([&](std::string_view s) { tty += s; }, 120, kNoTicks);
  TableProgress running;
  view.Started("B", running);
  tty.clear();

  std::vector<sync::SyncResult> results(2);
  results[0].TableName = "Sample.Person";
  results[0].RowCount = 1234;
  results[0].Duration = std::chrono::milliseconds(83'400);
  results[0].facts.bytes = 45'678'901;
  results[0].facts.destination = "p.d.Person";
  results[1].TableName = "B";
  results[1].Duration = std::chrono::milliseconds(400);
  // A server's text with a line feed and an escape sequence in it.
  results[1].Error = Error::New("dry-run extraction failed for B: line one\nline \x1b[2Jtwo");
  view.End(results);

  EXPECT_EQ(tty,
            "\r\x1b[1A\x1b[J\n"
            "TABLE          STATUS  ROWS  SIZE     TIME   BIGQUERY TABLE  ERROR\n"
            "Sample.Person  ok      1234  45.7 MB  1m23s  p.d.Person\n"
            "B              failed  -     -        0.4s   -               dry-run extraction failed for B: line "
            "one line  [2Jtwo\n");
  // Nothing is drawn after the end, whatever still reports.
  tty.clear();
  view.Finished(running);
  EXPECT_EQ(tty, "");
}

}  // namespace
}  // namespace lorvane::cli
