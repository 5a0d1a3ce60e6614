/*
 * Scrambles a string into one of equal length, with the byte order reversed.
 */
#include "connection/mod.h"

namespace quorvex {

std::string encode(std::string_view plain) {
  const size_t n = plain.size();
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(plain[i]);
    uint8_t v = static_cast<uint8_t>(n - i - 2 - (b ^ 0x58));
    // Rotates each byte right by three bits.
    out[n - 1 - i] = static_cast<char>(static_cast<uint8_t>((v >> 3) | (v << 5)));
  }
  return out;
}

}  // namespace quorvex
