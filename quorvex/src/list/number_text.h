// Number <-> text conversions of list items: the double-to-text form of
// asString and the text-to-number parsing of asInt / asFloat64.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvex::list {

// Appends the shortest decimal text that reads back as `v`: plain notation
// for decimal exponents -4..5 (100000, 0.0001, 0.30000000000000004),
// otherwise d.ddde±XX (1e+06, 1.234567e+06, 1e-05); "NaN", "+Inf", "-Inf".
void AppendFloat64(std::string& out, double v);

// Appends the decimal digits of `v`, "-" first when negative.
void AppendInt64(std::string& out, int64_t v);

// Base-10 signed 64-bit integer with an optional sign. On failure `out` is
// 0 (not a number) or the nearest limit (out of range) and the error reads
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
lorvane::Error ParseInt64(std::string_view text, int64_t& out);

// Decimal floating-point literal with an optional sign ("inf", "nan" too).
// On failure `out` is 0 (not a number) or an infinity of the right sign
// (out of range); values too small for a double read as 0 without error.
lorvane::Error ParseFloat64(std::string_view text, double& out);

}  // namespace quorvex::list
