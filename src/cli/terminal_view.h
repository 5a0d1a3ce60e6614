// What a person at a terminal sees on standard error while lorvane runs:
// one live status line per running table (phase, rows, MB, MB/s), redrawn
// in place, and at the end, in their place, a short table of every table's
// outcome. Log lines are not touched: they go to standard output as ever,
// and when that is the same terminal they are written above the live lines.
//
//   auto view = TerminalView::ForStandardError(format, stderr_writer);  // null: no view
//   auto log_writer = TerminalView::Around(view, stdout_writer);  // when stdout is a terminal too
//   engine->Watch(view.get());
//   ... engine->Run(ctx) ...
//   view->End(results);
//
// Thread-safety: any thread (the tables' tasks, the logger's callers);
// every write to the terminal happens under one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/progress.h"
#include "sync/engine.h"

namespace lorvane::cli {

class TerminalView final : public TableWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;

  // The view through `stderr_writer` when standard error is a terminal and
  // log lines are text; null otherwise (JSON logs, a pipe, a file), so
  // nothing changes.
  static std::shared_ptr<TerminalView> ForStandardError(log::Format format, Writer stderr_writer);

  // Draws through `terminal`, lines cut to `width` columns, redrawn every
  // `redraw` while tables run.
  TerminalView(Writer terminal, int width, std::chrono::milliseconds redraw);
  ~TerminalView() override;
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  // A log writer for lines bound for the same terminal: each goes through
  // `inner` with the live lines taken away first and drawn again after.
  static log::Logger::Writer Around(std::shared_ptr<TerminalView> view, log::Logger::Writer inner);

  void Started(std::string_view table, const TableProgress& progress) override;
  void PhaseChanged(const TableProgress& progress) override;
  void Finished(const TableProgress& progress) override;

  // Takes the live lines away for good and writes the table of every
  // table: status, rows, size, time, BigQuery table (its destination; none
  // in a dry run) and error.
  void End(const std::vector<sync::SyncResult>& results);

 private:
  struct Running {
    std::string table;
    const TableProgress* progress;
    Clock::time_point start;
  };
  // The live lines as they stand now; mu_ held.
  std::string LiveLines(Clock::time_point now) const;
  // Replaces what is drawn with `lines` (each ending in a line feed); mu_ held.
  void Draw(const std::string& lines);
  void Redraw();  // mu_ held
  void Tick();

  const Writer terminal_;
  const size_t width_;
  const std::chrono::milliseconds redraw_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Running> running_;
  size_t drawn_lines_ = 0;
  std::string shown_;  // what those lines say
  bool ended_ = false;
  std::thread ticker_;
};

}  // namespace lorvane::cli
