/*
 * For a LogCapture's lifetime, installs a default logger whose clock is fixed at the epoch and
 * whose writer strips each line with WithoutTime, then stores it in a mutex-guarded store the
 * writer co-owns.
 */
#include "support/log_capture.h"

#include <chrono>

namespace lorvane::testing {

LogCapture::LogCapture(log::Level level) {
  log::SetDefault(std::make_shared<log::Logger>(
      level,
      [store = store_](std::string_view line) {
        std::lock_guard lock(store->mu);
        store->lines.emplace_back(WithoutTime(line));
      },
      [] { return std::chrono::system_clock::time_point(); }));
}

LogCapture::~LogCapture() { RestoreDefaultLogger(); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(store_->mu);
  return store_->lines;
}

std::string_view WithoutTime(std::string_view line) {
  // With no space, find gives npos, and npos + 1 is 0, so nothing is removed.
  line.remove_prefix(line.find(' ') + 1);  // the time field holds no space
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

void RestoreDefaultLogger() { log::SetDefault(std::make_shared<log::Logger>(log::Level::kInfo)); }

}  // namespace lorvane::testing
