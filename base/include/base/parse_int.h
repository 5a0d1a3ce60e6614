// Strict decimal digits, for settings and flags whose grammar is a plain
// run of digits: no sign, no space, no base prefix. Callers add their own
// rules around it (an optional sign, a length limit).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvane {

// The value of `digits` when it is one or more of '0' to '9' and fits in
// 64 bits; nullopt otherwise.
constexpr std::optional<uint64_t> ParseDecimalDigits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace lorvane
