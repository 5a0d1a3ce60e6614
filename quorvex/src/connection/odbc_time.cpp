#include "connection/odbc_time.h"

#include <cstdio>

#include "base/civil_date.h"

namespace quorvex {
namespace {

// The value of the `n` digits at `p`, or -1 when one of them is not a
// digit. The caller has checked that they lie within the text.
int DigitsAt(const char* p, int n) {
  int v = 0;
  for (int k = 0; k < n; ++k) {
    const unsigned d = static_cast<unsigned char>(p[k]) - unsigned{'0'};
    if (d > 9) return -1;
    v = v * 10 + static_cast<int>(d);
  }
  return v;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<Timestamp> ParseTimestamp(std::string_view s, bool exact_nine_fraction) {
  // Fixed positions up to the hour, which has one or two digits; a field
  // that is not all digits reads as -1 and fails the range checks below.
  const char* p = s.data();
  const size_t n = s.size();
  constexpr size_t kShortest = 18;  // "YYYY-MM-DD H:MM:SS"
  if (n < kShortest || p[4] != '-' || p[7] != '-' || p[10] != ' ') return std::nullopt;
  const int year = DigitsAt(p, 4), month = DigitsAt(p + 5, 2), day = DigitsAt(p + 8, 2);
  const size_t hour_digits = p[12] == ':' ? 1 : 2;
  const size_t m = 11 + hour_digits;  // the ':' before the minutes
  if (m + 6 > n || p[m] != ':' || p[m + 3] != ':') return std::nullopt;
  const int hour = DigitsAt(p + 11, static_cast<int>(hour_digits));
  const int minute = DigitsAt(p + m + 1, 2), second = DigitsAt(p + m + 4, 2);

  size_t q = m + 6;
  int32_t nanos = 0;
  if (q < n && (p[q] == '.' || p[q] == ',')) {
    const size_t start = ++q;
    for (; q < n && p[q] >= '0' && p[q] <= '9'; ++q)
      if (q - start < 9) nanos = nanos * 10 + (p[q] - '0');  // digits past the ninth are dropped
    const size_t digits = q - start;
    if (digits == 0 || (exact_nine_fraction && digits != 9)) return std::nullopt;
    for (size_t k = digits; k < 9; ++k) nanos *= 10;
  } else if (exact_nine_fraction) {
    return std::nullopt;
  }
  if (q != n) return std::nullopt;

  if (year < 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  const int64_t days = lorvane::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Timestamp{days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second, nanos};
}

Timestamp FromPackedMicros(int64_t v) {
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

std::string FormatTimestamp(Timestamp t) {
  int64_t days = t.seconds / 86400;
  int64_t secs = t.seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const auto [y, m, d] = lorvane::CivilFromDays(days);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%09d", static_cast<long long>(y),
                    m, d, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                    static_cast<long long>(secs % 60), static_cast<int>(t.nanos));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace quorvex
