// Structured logging: one line per record on standard output, either
// key=value text (the default) or one JSON object for log collectors:
//
//   time=2026-12-14T23:56:27.123+01:00 level=INFO msg="Syncing table..." table=SQLUser.Orders
//   {"time":"2026-12-14T22:56:27.123Z","severity":"INFO","message":"Syncing
//   table...","table":"SQLUser.Orders"}
//
// Usage: log::Info("Syncing table...", {{"table", name}});
// The process-wide logger is shared by every thread; each record is
// formatted whole and written with a single write under the logger's lock,
// so lines from different tasks never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace lorvane::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// kJSON: `time` in UTC, `severity` as log collectors name levels (DEBUG,
// INFO, WARNING, ERROR), `message`, then each attribute as a field of its
// own: integers and booleans as JSON values, durations as their text.
enum class Format { kText, kJSON };

using Duration = std::chrono::nanoseconds;

class Attr {
 public:
  using Value =
      std::variant<std::string_view, int64_t, bool, Duration, Error, const std::vector<std::string>*>;

  Attr(std::string_view key, std::string_view v) : key_(key), value_(v) {}
  Attr(std::string_view key, const std::string& v) : key_(key), value_(std::string_view(v)) {}
  Attr(std::string_view key, const char* v) : key_(key), value_(std::string_view(v)) {}
  Attr(std::string_view key, bool v) : key_(key), value_(v) {}
  Attr(std::string_view key, int v) : key_(key), value_(static_cast<int64_t>(v)) {}
  Attr(std::string_view key, long v) : key_(key), value_(static_cast<int64_t>(v)) {}
  Attr(std::string_view key, long long v) : key_(key), value_(static_cast<int64_t>(v)) {}
  Attr(std::string_view key, Duration v) : key_(key), value_(v) {}
  template <class Rep, class Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> v)
      : key_(key), value_(std::chrono::duration_cast<Duration>(v)) {}
  Attr(std::string_view key, const Error& v) : key_(key), value_(v) {}
  // A list of texts, written as [a b c]; the vector must outlive the call.
  Attr(std::string_view key, const std::vector<std::string>& v) : key_(key), value_(&v) {}

  std::string_view key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string_view key_;
  Value value_;
};

class Logger {
 public:
  using Writer = std::function<void(std::string_view line)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard output with the system clock.
  explicit Logger(Level min_level, Format format = Format::kText);
  // For tests: a custom line writer and clock.
  Logger(Level min_level, Writer writer, Now now, Format format = Format::kText);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  // For lines whose attributes are assembled at run time.
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs);
  bool Enabled(Level level) const { return level >= min_level_; }

  // Formats one record (exposed for tests and benchmarks).
  static std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                                std::span<const Attr> attrs);
  static std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                                std::initializer_list<Attr> attrs) {
    return FormatLine(t, level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  static std::string FormatJSONLine(std::chrono::system_clock::time_point t, Level level,
                                    std::string_view msg, std::span<const Attr> attrs);

 private:
  Level min_level_;
  Format format_;
  Writer writer_;
  Now now_;
  std::mutex mu_;
};

// The process-wide logger (INFO to standard output until replaced).
// Replace it only at start, before other threads log.
Logger& Default();
void SetDefault(std::shared_ptr<Logger> logger);

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log(Level::kWarn, msg, attrs);
}
// Not called Error, which would hide the lorvane::Error type in this
// namespace.
inline void LogError(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log(Level::kError, msg, attrs);
}

// Go-style duration text: 1m33.880914113s, 1.5µs, 2m0s, 0s.
std::string FormatDuration(Duration d);
// The local time as RFC 3339 with milliseconds (truncated) and the zone.
std::string FormatTime(std::chrono::system_clock::time_point t);
// The same in UTC, always ending in Z.
std::string FormatTimeUTC(std::chrono::system_clock::time_point t);
// Appends `s` bare, or quoted when it holds anything a reader would trip on.
void AppendText(std::string& out, std::string_view s);

}  // namespace lorvane::log
