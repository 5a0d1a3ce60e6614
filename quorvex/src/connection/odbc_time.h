// Date-time forms of the native protocol: TIMESTAMP texts, the packed
// microsecond integers of column type 1093, and the text form of time
// arguments. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorvex/value.h"

namespace quorvex {

// "YYYY-MM-DD H:MM:SS" or "YYYY-MM-DD HH:MM:SS", optionally followed by "."
// or "," and one or more fraction digits (digits past the ninth are dropped).
// With `exact_nine_fraction`, the fraction must be present with exactly nine
// digits. Fields must be in range (day within its month). UTC.
std::optional<Timestamp> ParseTimestamp(std::string_view text, bool exact_nine_fraction = false);

// The instant of a type-1093 integer: bit 60 inverted when v > 0, else
// bits 61 and 62 set; the result counts microseconds since the epoch.
Timestamp FromPackedMicros(int64_t v);

// "YYYY-MM-DD HH:MM:SS.nnnnnnnnn" in UTC (the form time arguments are sent in).
std::string FormatTimestamp(Timestamp t);

}  // namespace quorvex
