// Loads of up to eight bytes as one 64-bit word, for scans of text that
// test eight bytes at a time (ASCII checks, JSON escaping). Byte k of the
// text is byte k of the word (bits 8k..8k+7), on little-endian hosts only.
//
// Pure functions; safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lorvane::word {

static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at `p`.
inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The `n` bytes at `p` (n < 8) with zeros above them, read without a byte
// loop and without touching memory past p[n - 1]: two overlapping 4-byte
// loads, or for 1 to 3 bytes the first, middle and last byte (which cover
// every position).
inline uint64_t LoadShort(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (uint64_t{hi} << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  const auto byte = [p](size_t k) { return uint64_t{static_cast<unsigned char>(p[k])} << (8 * k); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

}  // namespace lorvane::word
