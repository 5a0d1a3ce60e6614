/*
 * Periodically logs each tracked table's progress counters from one background thread. Track
 * appends an entry to a mutex-guarded list and wakes that thread; the returned handle erases its
 * entry when destroyed. The thread sleeps until the earliest due time, logs every entry that is
 * due and moves each one's due time forward by one interval.
 */
#include "sync/progress_reporter.h"

#include <algorithm>

#include "core/log.h"

namespace lorvane::sync {

namespace {
// Longer intervals than this never come due; capping them keeps the due
// times within the clock's range.
constexpr std::chrono::seconds kLongestInterval{std::chrono::hours(24 * 365 * 10)};
}  // namespace

ProgressReporter::ProgressReporter(std::chrono::seconds interval)
    : interval_(std::min(interval, kLongestInterval)) {
  // With a zero or negative interval no thread is started, so tracked entries are kept but never
  // logged.
  if (interval_.count() > 0) thread_ = std::thread([this] { Run(); });
}

ProgressReporter::~ProgressReporter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ProgressReporter::Tracked> ProgressReporter::Track(std::string_view table,
                                                                   const TableProgress& progress) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  // std::list keeps this iterator valid while other entries are inserted or erased, which is why
  // the handle can hold it.
  auto it = entries_.insert(entries_.end(), Entry{std::string(table), &progress, now, now + interval_});
  cv_.notify_all();
  return std::make_unique<Tracked>(this, it);
}

ProgressReporter::Tracked::~Tracked() {
  std::lock_guard lock(reporter_->mu_);
  // Erasing under the same mutex as the reporting loop means that the entry's progress pointer is
  // never read after the handle is gone.
  reporter_->entries_.erase(it_);
}

void ProgressReporter::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const Clock::time_point due =
        std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
          return a.due < b.due;
        })->due;
    // A notify (new entry, removed entry, or stop) means the earliest due time may have changed,
    // so it is recomputed; spurious wakeups land here too.
    if (cv_.wait_until(lock, due) == std::cv_status::no_timeout) continue;  // a table came or went
    const Clock::time_point now = Clock::now();
    for (Entry& e : entries_) {
      if (e.due > now) continue;
      e.due += interval_;
      const int64_t rows = e.progress->rows.load(std::memory_order_relaxed);
      // Rates run from the moment the entry was tracked: 3000 rows after 30 s logs rowsPerSecond
      // 100, and zero elapsed seconds logs 0.
      const double seconds = std::chrono::duration<double>(now - e.start).count();
      log::Info(
          "Table sync progress",
          {{"table", e.table},
           {"rows", rows},
           {"bytes", e.progress->bytes.load(std::memory_order_relaxed)},
           {"stagedBytes", e.progress->staged_bytes.load(std::memory_order_relaxed)},
           {"rowsPerSecond", static_cast<int64_t>(seconds > 0 ? static_cast<double>(rows) / seconds : 0)},
           {"phase", PhaseName(e.progress->phase.load(std::memory_order_relaxed))}});
    }
  }
}

}  // namespace lorvane::sync
