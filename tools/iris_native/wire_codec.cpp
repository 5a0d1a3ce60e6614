/*
 * Encodes and decodes the native protocol's list items and message header on the server side. The
 * Put functions append items made of a length prefix, a type byte and a payload. ReadItem parses
 * one item as a view into the caller's buffer, and ItemInt and ItemText turn those views back into
 * values. Integers are little-endian with their redundant high bytes dropped. Texts are Latin-1
 * when every code point fits a byte and UTF-16LE otherwise, converted from and to UTF-8. Parsed
 * payloads point into the buffer given to ReadItem, so that buffer must outlive them.
 */
#include "wire_codec.h"

#include <cstring>

namespace iris_native {
namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes UTF-8 leniently (fixture texts are valid); bad bytes become U+FFFD.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length. A continuation byte or an invalid lead gives 0. The
  // following bytes' top bits are not checked.
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    // A bad lead, or a sequence cut short by the end of the text, costs one byte and gives U+FFFD.
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

void PutIntPayload(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v >= 0) {
    // A non-negative value emits bytes until the rest is zero: 300 gives 2C 01, and 0 gives an
    // empty payload.
    while (u != 0) {
      out.push_back(static_cast<char>(u & 0xFF));
      u >>= 8;
    }
  } else {
    // A negative value drops the leading FF bytes and stops once the inverted rest is zero: -256
    // gives the single byte 00, and -1 gives an empty payload.
    uint64_t inv = ~u;
    while (inv != 0) {
      out.push_back(static_cast<char>(u & 0xFF));
      u >>= 8;
      inv >>= 8;
    }
  }
}

}  // namespace

void PutItem(std::string& out, uint8_t type, std::string_view payload) {
  if (payload.size() < 254) {
    // The short length byte counts itself and the type byte: a 3-byte payload gets a lead of 5.
    // Leads of 0 and 1 are kept for the long form and null.
    out.push_back(static_cast<char>(payload.size() + 2));
  } else {
    // The long form is a zero byte, then the payload length plus the type byte as a 16-bit
    // little-endian value, then the type.
    size_t n = payload.size() + 1;
    out.push_back('\0');
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
  }
  out.push_back(static_cast<char>(type));
  out.append(payload);
}

void PutNull(std::string& out) { out.push_back('\x01'); }

void PutInt(std::string& out, int64_t v) {
  std::string p;
  p.reserve(8);
  PutIntPayload(p, v);
  // The sign picks the type, which ItemInt needs in order to sign-extend the shortened payload.
  PutItem(out, v >= 0 ? 4 : 5, p);
}

void PutText(std::string& out, std::string_view utf8) {
  std::string latin1;
  bool wide = false;
  // The first pass only checks whether every code point fits one byte. If it does, the Latin-1
  // bytes are sent as they are.
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = NextCodePoint(utf8, i);
    if (cp > 0xFF) {
      wide = true;
      break;
    }
    latin1.push_back(static_cast<char>(cp));
  }
  if (!wide) {
    PutItem(out, 1, latin1);
    return;
  }
  std::string u16;
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = NextCodePoint(utf8, i);
    auto unit = [&](uint32_t u) {
      u16.push_back(static_cast<char>(u & 0xFF));
      u16.push_back(static_cast<char>(u >> 8));
    };
    if (cp >= 0x10000) {
      // Code points above the BMP become surrogate pairs: U+1F600 gives D83D then DE00, each
      // stored low byte first.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  PutItem(out, 2, u16);
}

void PutBytes(std::string& out, std::string_view raw) { PutItem(out, 1, raw); }

void PutDouble(std::string& out, double v) {
  char b[8];
  uint64_t u;
  std::memcpy(&u, &v, 8);
  // The bit pattern is written low byte first, whatever the host's byte order.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  PutItem(out, 9, std::string_view(b, 8));
}

void PutScaled(std::string& out, int64_t mantissa, int8_t exponent) {
  // The payload is the exponent byte followed by the mantissa in the same shortened form that
  // PutInt uses.
  std::string p(1, static_cast<char>(exponent));
  PutIntPayload(p, mantissa);
  PutItem(out, mantissa >= 0 ? 6 : 7, p);
}

void PutHeader(std::string& out, uint32_t length, uint32_t count, uint32_t statement_id, uint8_t code0,
               uint8_t code1) {
  // The header is 14 bytes: length, count and statement id as little-endian 32-bit values, then
  // the two code bytes.
  for (uint32_t v : {length, count, statement_id})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  out.push_back(static_cast<char>(code0));
  out.push_back(static_cast<char>(code1));
}

bool ReadItem(std::string_view buf, size_t& pos, Item& out) {
  if (pos >= buf.size()) return false;
  auto at = [&](size_t i) { return static_cast<unsigned char>(buf[i]); };
  unsigned lead = at(pos);
  if (lead == 1) {
    out = Item{};
    ++pos;
    return true;
  }
  size_t start, len;
  uint8_t type;
  // In the short form the lead byte is the whole item length. Types 32 to 63 are read as that type
  // minus 32.
  if (lead >= 2) {
    if (pos + 1 >= buf.size()) return false;
    type = at(pos + 1);
    if (type >= 32 && type <= 63) type -= 32;
    start = pos + 2;
    len = lead - 2;
  } else {
    if (pos + 3 >= buf.size()) return false;
    unsigned n = at(pos + 1) | (at(pos + 2) << 8);
    // A long-form length of 0 leaves no room for the type byte, so that item is refused.
    if (n == 0) return false;
    type = at(pos + 3);
    start = pos + 4;
    len = n - 1;
  }
  // Every failing path returns before pos is written, so a failed read leaves the cursor where it
  // was.
  if (start + len > buf.size()) return false;
  out.null = false;
  out.type = type;
  out.payload = buf.substr(start, len);
  pos = start + len;
  return true;
}

int64_t ItemInt(const Item& item) {
  if (item.null || (item.type != 4 && item.type != 5)) return 0;
  // Type 5 starts from all ones, so bytes missing from a shortened payload sign-extend: an empty
  // type 5 payload reads as -1 and "00" as -256. At most 8 bytes are used.
  uint64_t u = item.type == 5 ? ~uint64_t{0} : 0;
  for (size_t i = 0; i < item.payload.size() && i < 8; ++i) {
    u &= ~(uint64_t{0xFF} << (8 * i));
    u |= uint64_t{static_cast<unsigned char>(item.payload[i])} << (8 * i);
  }
  return static_cast<int64_t>(u);
}

std::string ItemText(const Item& item) {
  std::string out;
  if (item.null) return out;
  // Only even-length type 2 payloads are read as UTF-16LE. Any other item, including an odd-length
  // type 2, is read byte by byte as Latin-1.
  if (item.type == 2 && item.payload.size() % 2 == 0) {
    for (size_t i = 0; i + 1 < item.payload.size(); i += 2) {
      uint32_t u = static_cast<unsigned char>(item.payload[i]) |
                   (static_cast<unsigned char>(item.payload[i + 1]) << 8);
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < item.payload.size()) {
        uint32_t lo = static_cast<unsigned char>(item.payload[i + 2]) |
                      (static_cast<unsigned char>(item.payload[i + 3]) << 8);
        if (lo >= 0xDC00 && lo < 0xE000) {
          AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          i += 2;
          continue;
        }
      }
      // A surrogate with no valid partner becomes U+FFFD.
      AppendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
    return out;
  }
  for (unsigned char c : item.payload) AppendUtf8(out, c);
  return out;
}

std::string Scramble(std::string_view plain) {
  const size_t n = plain.size();
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Each byte is XORed with a fixed mask and offset by its distance from the end. It is then
    // rotated right by three bits and stored at the mirrored position, so the output is in reverse
    // order.
    unsigned v = (n - i - 1 + (static_cast<unsigned char>(plain[i]) ^ 0xA7u)) & 0xFF;
    out[n - 1 - i] = static_cast<char>(((v >> 3) | (v << 5)) & 0xFF);
  }
  return out;
}

uint32_t GetU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // The four bytes from at are read little-endian; the caller must make sure they are all there.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace iris_native
