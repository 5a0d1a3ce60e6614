#include "connection/odbc_time.h"

#include <cstdio>

namespace quorvex {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `p`.
bool digits(std::string_view s, size_t& p, size_t n, int& out) {
  if (p + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[p + i];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  p += n;
  return true;
}

bool expect(std::string_view s, size_t& p, char c) {
  if (p >= s.size() || s[p] != c) return false;
  ++p;
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Howard Hinnant's days_from_civil.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

std::optional<Timestamp> parseTimestamp(std::string_view s, bool exactNineFraction) {
  size_t p = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, p, 4, year) || !expect(s, p, '-') || !digits(s, p, 2, month) || !expect(s, p, '-') ||
      !digits(s, p, 2, day) || !expect(s, p, ' '))
    return std::nullopt;
  // The hour has one or two digits.
  if (p >= s.size() || !isDigit(s[p])) return std::nullopt;
  hour = s[p++] - '0';
  if (p < s.size() && isDigit(s[p])) hour = hour * 10 + (s[p++] - '0');
  if (!expect(s, p, ':') || !digits(s, p, 2, minute) || !expect(s, p, ':') || !digits(s, p, 2, second))
    return std::nullopt;

  int32_t nanos = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    size_t start = p;
    int32_t scale = 100000000;
    while (p < s.size() && isDigit(s[p])) {
      if (scale > 0) {
        nanos += (s[p] - '0') * scale;
        scale /= 10;
      }
      ++p;
    }
    size_t n = p - start;
    if (n == 0 || (exactNineFraction && n != 9)) return std::nullopt;
  } else if (exactNineFraction) {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;

  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Timestamp{days * 86400 + hour * 3600 + minute * 60 + second, nanos};
}

Timestamp fromPackedMicros(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v > 0)
    u ^= uint64_t{1} << 60;
  else
    u |= (uint64_t{1} << 61) | (uint64_t{1} << 62);
  int64_t micros = static_cast<int64_t>(u);
  int64_t seconds = micros / 1000000;
  int64_t rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  return Timestamp{seconds, static_cast<int32_t>(rest * 1000)};
}

std::string formatTimestamp(Timestamp t) {
  int64_t days = t.seconds / 86400;
  int64_t secs = t.seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%09d", static_cast<long long>(y),
                    m, d, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                    static_cast<long long>(secs % 60), static_cast<int>(t.nanos));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace quorvex
