// Helpers for tests that assert exact wire bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvex::testing {

// Each int becomes one byte, so B({0x41, 0xFF}) is "A" followed by the byte 0xFF.
inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Uppercase digit pairs joined by single spaces: "\x01\xAB" gives "01 AB", and an empty input
// gives an empty string.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace quorvex::testing
