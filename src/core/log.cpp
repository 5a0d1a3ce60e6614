/*
 * Formats log records either as text lines of key=value pairs or as one JSON object per line, and
 * hands each whole line to a writer. Logger::Log filters by level, formats with the time from
 * now_, then calls the writer under mu_, so concurrent callers format in parallel and only the
 * writes are serialized. A process-wide default logger sits in a function-local shared_ptr guarded
 * by g_default_mu, which Default and SetDefault both take.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "core/json.h"
#include "base/utf8.h"

namespace lorvane::log {

namespace {

void WriteAllToStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    // An interrupted write is retried; a partial write continues with the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing log
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted, so it stays visible after the "=".
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // Backslash passes unquoted; spaces, controls, = and " force quoting, since they would break
      // the key=value split.
      if (b != '\\' && (b <= ' ' || b == '=' || b == '"')) return true;
      s.remove_prefix(1);
      continue;
    }
    const auto d = utf8::DecodeRune(s);
    // Non-ASCII text stays bare only when it is valid UTF-8, printable and not a space.
    if (d.rune == utf8::kRuneError || utf8::IsSpace(d.rune) || !utf8::IsPrint(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

template <class T>
void AppendInt(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Writes v / 10^digits with up to `digits` fraction digits, trailing zeros dropped.
void AppendFraction(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  AppendInt(out, v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  char buf[20];
  // Fraction digits are written right to left with leading zeros: v=1500000, digits=6 gives 1,
  // then "500000", trimmed to "1.5".
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = digits;
  while (len > 0 && buf[len - 1] == '0') --len;
  out.push_back('.');
  out.append(buf, static_cast<size_t>(len));
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::string out;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  // The magnitude is taken in unsigned arithmetic, so the most negative duration negates without
  // overflow.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out.push_back('-');
  // Below 1000 ns the count is printed whole; below a million, as microseconds with up to three
  // fraction digits (1500 ns is 1.5); below a billion, as milliseconds.
  if (u < 1000) {
    AppendInt(out, u);
    out += "ns";
  } else if (u < 1000000) {
    AppendFraction(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < 1000000000) {
    AppendFraction(out, u, 6);
    out += "ms";
  } else {
    // From one second up, hours and minutes are split off: 3723500000000 ns gives 1h2m3.5s;
    // minutes print whenever hours do, so one hour is 1h0m0s.
    const uint64_t hours = u / 3600000000000ULL;
    u -= hours * 3600000000000ULL;
    const uint64_t minutes = u / 60000000000ULL;
    u -= minutes * 60000000000ULL;
    if (hours > 0) {
      AppendInt(out, hours);
      out.push_back('h');
    }
    if (hours > 0 || minutes > 0) {
      AppendInt(out, minutes);
      out.push_back('m');
    }
    AppendFraction(out, u, 9);
    out.push_back('s');
  }
  return out;
}

namespace {

std::string FormatTimeIn(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast truncates toward zero: for -1.5 s it gives -1 s, above the true value, so one
  // second is taken off to reach -2 s and 500 ms.
  if (secs > since) secs -= seconds(1);  // floor for times before 1970
  const auto millis = duration_cast<milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (utc)
    gmtime_r(&tt, &tm);
  else
    localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
  out += frac;
  // tm_gmtoff is seconds east of UTC: 19800 prints as +05:30; a zero offset, and every UTC time,
  // print Z.
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += zone;
  }
  return out;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) { return FormatTimeIn(t, false); }
std::string FormatTimeUTC(std::chrono::system_clock::time_point t) { return FormatTimeIn(t, true); }

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s))
    out += Quote(s);
  else
    out.append(s);
}

std::string Logger::FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                               std::span<const Attr> attrs) {
  std::string line;
  line.reserve(128);
  line += "time=";
  // Text lines carry local time with its offset; JSON lines use UTC.
  line += FormatTime(t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    AppendText(line, a.key());
    line.push_back('=');
    const auto& v = a.value();
    if (auto* s = std::get_if<std::string_view>(&v)) {
      AppendText(line, *s);
    } else if (auto* i = std::get_if<int64_t>(&v)) {
      AppendInt(line, *i);
    } else if (auto* b = std::get_if<bool>(&v)) {
      line += *b ? "true" : "false";
    } else if (auto* d = std::get_if<Duration>(&v)) {
      line += FormatDuration(*d);  // never needs quoting
    } else if (auto* e = std::get_if<Error>(&v)) {
      AppendText(line, *e ? std::string_view(e->message()) : std::string_view("<nil>"));
    } else if (auto* list = std::get_if<const std::vector<std::string>*>(&v)) {
      // A list becomes one value, its items in brackets joined by spaces, quoted as a whole when
      // the result needs it.
      std::string joined = "[";
      for (size_t k = 0; k < (*list)->size(); ++k) {
        if (k) joined.push_back(' ');
        joined += (**list)[k];
      }
      joined.push_back(']');
      AppendText(line, joined);
    }
  }
  line.push_back('\n');
  return line;
}

std::string Logger::FormatJSONLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                                   std::span<const Attr> attrs) {
  std::string line;
  line.reserve(160);
  line += "{\"time\":\"";
  line += FormatTimeUTC(t);
  line += "\",\"severity\":\"";
  // Only the warning level is renamed in JSON, to WARNING; the others keep their text-format
  // names.
  line += level == Level::kWarn ? std::string_view("WARNING") : LevelName(level);
  line += "\",\"message\":";
  json::AppendString(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(',');
    json::AppendString(line, a.key());
    line.push_back(':');
    const auto& v = a.value();
    if (auto* s = std::get_if<std::string_view>(&v)) {
      json::AppendString(line, *s);
    } else if (auto* i = std::get_if<int64_t>(&v)) {
      json::AppendInt(line, *i);
    } else if (auto* b = std::get_if<bool>(&v)) {
      line += *b ? "true" : "false";
    } else if (auto* d = std::get_if<Duration>(&v)) {
      // Durations go out as JSON strings in the text form, such as "1.5ms".
      json::AppendString(line, FormatDuration(*d));
    } else if (auto* e = std::get_if<Error>(&v)) {
      // An empty Error is written as JSON null rather than a string.
      if (*e)
        json::AppendString(line, e->message());
      else
        line += "null";
    } else if (auto* list = std::get_if<const std::vector<std::string>*>(&v)) {
      line.push_back('[');
      for (size_t k = 0; k < (*list)->size(); ++k) {
        if (k) line.push_back(',');
        json::AppendString(line, (**list)[k]);
      }
      line.push_back(']');
    }
  }
  line += "}\n";
  return line;
}

Logger::Logger(Level min_level, Format format)
    : Logger(
          min_level, WriteAllToStdout, [] { return std::chrono::system_clock::now(); }, format) {}

Logger::Logger(Level min_level, Writer writer, Now now, Format format)
    : min_level_(min_level), format_(format), writer_(std::move(writer)), now_(std::move(now)) {}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  // The line is formatted before the lock is taken, and now_ is called without it.
  const std::string line = format_ == Format::kJSON ? FormatJSONLine(now_(), level, msg, attrs)
                                                    : FormatLine(now_(), level, msg, attrs);
  // Holding mu_ across the writer call keeps lines from different threads from interleaving.
  std::lock_guard lock(mu_);
  writer_(line);
}

namespace {
std::mutex g_default_mu;
std::shared_ptr<Logger>& DefaultSlot() {
  // Created on first use at Info level; replaced only through SetDefault.
  static std::shared_ptr<Logger> logger = std::make_shared<Logger>(Level::kInfo);
  return logger;
}
}  // namespace

Logger& Default() {
  std::lock_guard lock(g_default_mu);
  return *DefaultSlot();
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_default_mu);
  DefaultSlot() = std::move(logger);
}

}  // namespace lorvane::log
