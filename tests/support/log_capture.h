// The process-wide log, captured for a test: every line written while a
// LogCapture lives is kept without its time field and line feed, for exact
// comparison; the default logger comes back when it is destroyed.
//
//   LogCapture logs;                       // DEBUG and up
//   RunSomething();
//   EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"level=INFO msg=..."}));
//
// Lines may be written from any thread; one capture at a time per process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace lorvane::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, without "time=... " and the line feed.
  std::vector<std::string> Lines() const;

 private:
  // Shared with the logger's writer, which may outlive this capture in a
  // thread still logging.
  struct Store {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

// A log line without its leading time field and its line feed.
std::string_view WithoutTime(std::string_view line);

// Puts back the process's own default logger (INFO, text, standard output),
// for tests that replaced it or ran something that did.
void RestoreDefaultLogger();

}  // namespace lorvane::testing
