// The fixed 14-byte header in front of every message. All fields are
// little-endian: length (u32, body bytes), count (u32, the connection's
// message number), statement id (u32), and the code (request, two bytes)
// or status (reply, signed 16 bits) at offset 12.
//
// Thread-safety: a plain value; no sharing concerns.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "connection/codes.h"

namespace quorvex {

class MessageHeader {
 public:
  static constexpr size_t kSize = 14;

  MessageHeader() noexcept { bytes_.fill(0); }
  explicit MessageHeader(const std::array<uint8_t, kSize>& bytes) noexcept : bytes_(bytes) {}

  void SetLength(uint32_t length) noexcept { PutU32(0, length); }
  void SetCount(uint32_t count) noexcept { PutU32(4, count); }
  void SetStatementId(uint32_t id) noexcept { PutU32(8, id); }
  void SetCode(MessageCode code) noexcept {
    bytes_[12] = code.first;
    bytes_[13] = code.second;
  }

  uint32_t GetLength() const noexcept { return GetU32(0); }
  uint32_t GetCount() const noexcept { return GetU32(4); }
  uint32_t GetStatementId() const noexcept { return GetU32(8); }
  MessageCode GetCode() const noexcept { return {bytes_[12], bytes_[13]}; }
  // A reply's status: bytes 12 and 13 as a signed 16-bit value.
  int16_t GetStatus() const noexcept {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes_[12] | (bytes_[13] << 8)));
  }

  const std::array<uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  std::array<uint8_t, kSize>& bytes() noexcept { return bytes_; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(bytes_.data()), kSize}; }

 private:
  void PutU32(size_t at, uint32_t v) noexcept {
    for (size_t i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint32_t GetU32(size_t at) const noexcept {
    return uint32_t{bytes_[at]} | uint32_t{bytes_[at + 1]} << 8 | uint32_t{bytes_[at + 2]} << 16 |
           uint32_t{bytes_[at + 3]} << 24;
  }

  std::array<uint8_t, kSize> bytes_;
};

}  // namespace quorvex
