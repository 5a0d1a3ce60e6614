// Number <-> text conversions of list items: the double-to-text form of
// asString and the text-to-number parsing of asInt / asFloat64.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvex::list {

// Appends the shortest decimal text that reads back as `v`: plain notation
// for decimal exponents -4..5 (100000, 0.0001, 0.30000000000000004),
// otherwise d.ddde±XX (1e+06, 1.234567e+06, 1e-05); "NaN", "+Inf", "-Inf".
void AppendFloat64(std::string& out, double v);

// Appends the decimal digits of `v`, "-" first when negative.
void AppendInt64(std::string& out, int64_t v);

// Appends the plain decimal text (no exponent, no trailing fractional
// zeros) of `digits` x 10^exponent, "-" first when negative and not zero:
// ("1234500", -4) gives 123.45, ("5", 3) 5000, ("5", -3) 0.005, ("000", 0) 0.
// `digits` holds decimal digits only. False, appending nothing, when the
// text would be longer than kMaxPlainDecimalDigits digits.
inline constexpr int64_t kMaxPlainDecimalDigits = 1000;
bool AppendPlainDecimal(std::string& out, bool negative, std::string_view digits, int64_t exponent);

// Rewrites a decimal literal ([sign] digits [. [digits]] [e [sign] digits],
// or [sign] . digits ...) in plain form by AppendPlainDecimal. False,
// appending nothing, for any other text (blanks, "inf", "nan", "1e").
bool AppendDecimalLiteral(std::string& out, std::string_view text);

// Appends the shortest round-trip digits of a finite double in plain
// form: 0.1 gives 0.1, 1e21 gives 1000000000000000000000.
void AppendPlainFloat64(std::string& out, double v);

// Base-10 signed 64-bit integer with an optional sign. On failure `out` is
// 0 (not a number) or the nearest limit (out of range) and the error reads
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
lorvane::Error ParseInt64(std::string_view text, int64_t& out);

// Decimal floating-point literal with an optional sign ("inf", "nan" too).
// On failure `out` is 0 (not a number) or an infinity of the right sign
// (out of range); values too small for a double read as 0 without error.
lorvane::Error ParseFloat64(std::string_view text, double& out);

}  // namespace quorvex::list
