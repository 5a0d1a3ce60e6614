/*
 * Converts watermarks (cursor values held as an integer, microseconds since 1970 or days since
 * 1970) to and from the text a database compares with. Less moves a time watermark back by a
 * lookback and clamps it at 0001-01-01. Text builds the date and time through CivilFromDays, and
 * Literal quotes that text for a statement. ParseDateDays and ParseTimestampMicros turn
 * fixed-layout text back into days and microseconds. Floor division keeps instants before 1970 on
 * the right day.
 */
#include "db/watermark.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/civil_date.h"

namespace lorvane::db {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// 0001-01-01 00:00:00 UTC.
constexpr int64_t kFirstMicros = -62'135'596'800 * kMicrosPerSecond;

// Floor division: times before 1970 fall on the day they belong to.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Exactly `n` digits at `text[at]`, as a number.
std::optional<int64_t> Digits(std::string_view text, size_t at, size_t n) {
  // Fails when fewer than n characters remain, so a short text is never read past its end.
  if (at + n > text.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    // Signs and spaces fail here too, so only plain digits in the exact layout pass.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

std::string DateText(int64_t days) {
  const CivilDate d = CivilFromDays(days);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month, d.day);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Watermark Watermark::Less(int64_t seconds) const {
  switch (kind) {
    case Kind::kInteger:
      return *this;
    case Kind::kTimestamp: {
      // A lookback past 0001-01-01, BigQuery's first instant, reads every row.
      int64_t micros = 0, moved = 0;
      // Overflow in either step means the lookback reaches before year 1, so it clamps just like a
      // result below kFirstMicros.
      if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros) || __builtin_sub_overflow(value, micros, &moved) ||
          moved < kFirstMicros)
        return Timestamp(kFirstMicros);
      return Timestamp(moved);
    }
    case Kind::kDate:
      // Rounds the lookback up to whole days: 90000 seconds is one day with 3600 left over, so the
      // date moves back two days. The floor is the day of 0001-01-01.
      return Date(std::max(kFirstMicros / kMicrosPerSecond / kSecondsPerDay,
                           value - seconds / kSecondsPerDay - (seconds % kSecondsPerDay != 0)));
  }
  return *this;
}

std::string Watermark::Text() const {
  switch (kind) {
    case Kind::kInteger:
      return std::to_string(value);
    case Kind::kDate:
      return DateText(value);
    case Kind::kTimestamp: {
      // Floor division keeps every remainder non-negative. For example, value -1 gives seconds -1,
      // micros 999999, days -1 and in_day 86399, which prints as 1969-12-31 23:59:59.999999.
      const int64_t seconds = FloorDiv(value, kMicrosPerSecond);
      const int64_t micros = value - seconds * kMicrosPerSecond;
      const int64_t days = FloorDiv(seconds, kSecondsPerDay);
      const int64_t in_day = seconds - days * kSecondsPerDay;
      char buf[32];
      int n = std::snprintf(buf, sizeof buf, " %02lld:%02lld:%02lld", static_cast<long long>(in_day / 3600),
                            static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
      std::string out = DateText(days) + std::string(buf, static_cast<size_t>(n));
      if (micros != 0) {
        n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
        out.append(buf, static_cast<size_t>(n));
      }
      return out;
    }
  }
  return {};
}

std::string Watermark::Literal() const {
  if (kind == Kind::kInteger) return std::to_string(value);
  std::string out = "'";
  for (char c : Text()) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::optional<int64_t> ParseDateDays(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = Digits(text, 0, 4), m = Digits(text, 5, 2), d = Digits(text, 8, 2);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  return DaysFromCivil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
}

std::optional<int64_t> ParseTimestampMicros(std::string_view text) {
  if (text.size() < 19 || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const std::optional<int64_t> days = ParseDateDays(text.substr(0, 10));
  const auto h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  // A seconds field of 60 passes and the sum below carries it into the next minute.
  if (!days || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  size_t at = 19;
  int64_t micros = 0;
  if (at < text.size() && text[at] == '.') {
    size_t digits = 0;
    // Only the first six fraction digits count and the rest are read and dropped, so ".1234567"
    // gives 123456, while ".5" is scaled below to 500000.
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
      if (digits < 6) micros = micros * 10 + (text[at] - '0');
    if (digits == 0 || digits > 9) return std::nullopt;
    for (; digits < 6; ++digits) micros *= 10;
  }
  const std::string_view zone = text.substr(at);
  // Any other suffix, including another offset, is rejected because no offset is applied to the
  // result.
  if (!zone.empty() && zone != "Z" && zone != " UTC" && zone != "UTC" && zone != "+00:00" && zone != "+00")
    return std::nullopt;
  return ((*days * kSecondsPerDay) + *h * 3600 + *mi * 60 + *s) * kMicrosPerSecond + micros;
}

}  // namespace lorvane::db
