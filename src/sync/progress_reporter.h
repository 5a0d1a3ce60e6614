// Logs "Table sync progress" for every table still running after each
// interval: its rows and stream bytes so far, the bytes Cloud Storage has
// stored, the rows per second since the table began and its phase.
//
//   ProgressReporter reporter(std::chrono::seconds(30));  // 0: reports nothing
//   TableProgress progress;
//   { auto tracked = reporter.Track("SQLUser.Orders", progress); ... }
//
// Thread-safety: any task may Track at any time; the reporter's own thread
// reads the counters. A tracked table must outlive its handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/progress.h"

namespace lorvane::sync {

class ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressReporter(std::chrono::seconds interval);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  class Tracked;
  // Reports `progress` under `table` until the handle goes away.
  [[nodiscard]] std::unique_ptr<Tracked> Track(std::string_view table, const TableProgress& progress);

 private:
  struct Entry {
    std::string table;
    const TableProgress* progress;
    Clock::time_point start;
    Clock::time_point due;
  };
  void Run();

  const std::chrono::seconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> entries_;
  bool stop_ = false;
  std::thread thread_;

 public:
  class Tracked {
   public:
    Tracked(ProgressReporter* reporter, std::list<Entry>::iterator it) : reporter_(reporter), it_(it) {}
    ~Tracked();
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

   private:
    ProgressReporter* reporter_;
    std::list<Entry>::iterator it_;
  };
};

}  // namespace lorvane::sync
