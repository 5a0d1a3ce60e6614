// Seconds since 1970-01-01T00:00:00Z of a UTC calendar time, for expected
// time values in tests.
#pragma once

#include <cstdint>
#include <ctime>

namespace quorvex::testing {

inline int64_t UTCSeconds(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace quorvex::testing
