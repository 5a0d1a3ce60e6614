// The byte forms the server side of the native protocol needs: list items,
// the 14-byte message header, and the credential scrambling it checks.
// Written independently of the client library, so the client's encoder and
// decoder are checked against a second implementation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace iris_native {

inline constexpr size_t kHeaderSize = 14;

// Appends one item: short form below 254 payload bytes, long form above.
void PutItem(std::string& out, uint8_t type, std::string_view payload);
void PutNull(std::string& out);                         // 0x01
void PutInt(std::string& out, int64_t v);               // type 4 or 5
void PutText(std::string& out, std::string_view utf8);  // type 1 when all <= U+00FF, else type 2
void PutBytes(std::string& out, std::string_view raw);  // type 1, as is
void PutDouble(std::string& out, double v);             // type 9
void PutScaled(std::string& out, int64_t mantissa, int8_t exponent);  // type 6 or 7

// The header of a reply (or request) with `length` body bytes.
void PutHeader(std::string& out, uint32_t length, uint32_t count, uint32_t statement_id, uint8_t code0,
               uint8_t code1);

struct Item {
  bool null = true;
  uint8_t type = 0;
  std::string_view payload;
};
// Reads the item at pos; false (pos unchanged) when it runs past the buffer.
bool ReadItem(std::string_view buf, size_t& pos, Item& out);
// Integer of a type 4/5 item (0 otherwise).
int64_t ItemInt(const Item& item);
// Text of a type 1 (Latin-1) or 2 (UTF-16LE) item, as UTF-8.
std::string ItemText(const Item& item);

// Credential scrambling as the server expects it from the client.
std::string Scramble(std::string_view plain);

uint32_t GetU32(std::string_view b, size_t at);

}  // namespace iris_native
