/*
 * Encodes host values into a one-byte type code plus a payload, writes them out as length-prefixed
 * records, and reads them back as text, integers, doubles or plain decimal strings. NewListItem
 * visits the HostValue variant, picks a ListItemType and fills a payload. That payload goes into a
 * shared string kept in owned_, while a Bytes value goes to the ListItem constructor without an
 * owned payload. Integers are stored in their fewest little-endian bytes, with the type byte
 * carrying the sign. Text is stored as one byte per character or as UTF-16LE, and getString turns
 * either back into UTF-8. The as* accessors switch on type_ and share the decoding helpers.
 */
#include "quorvex/list_item.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.h"
#include "base/word_load.h"
#include "list/number_text.h"
#include "list/pow10_table.h"
#include "quorvex/diagnostics.h"

namespace quorvex {

// Payload words are copied straight into integers.
static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

// Errors returned by the accessors: kNotImplemented for a type an accessor does not read, and the
// other two for float payloads whose length their type does not allow.
const lorvane::Error kNotImplemented = lorvane::Error::New("not implemented");
const lorvane::Error kInvalidDoubleLength = lorvane::Error::New("invalid IEEE double data length");
const lorvane::Error kInvalidCompactFloatLength = lorvane::Error::New("invalid compact float data length");

namespace {

const uint8_t* Bytes8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---- encoding ----

void AppendUnsigned(std::string& payload, uint64_t v) {
  // Least significant byte first, with no high zero bytes: 300 gives 2C 01, and 0 gives an empty
  // payload, which LowBytes reads back as 0.
  while (v != 0) {
    payload.push_back(static_cast<char>(v & 0xFF));
    v >>= 8;
  }
}

// Two's complement, least significant first, high 0xFF bytes dropped.
void AppendNegative(std::string& payload, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  uint64_t inverted = ~u;
  // The loop stops once only sign bytes remain. For -123, u is ...FF85 and inverted is 0x7A, so
  // the single byte 85 is written. For -129 only 7F is written, because NegativeInt refills the
  // missing bytes with FF. -1 writes nothing and reads back as -1.
  while (inverted != 0) {
    payload.push_back(static_cast<char>(u & 0xFF));
    u >>= 8;
    inverted >>= 8;
  }
}

ListItemType EncodeSigned(std::string& payload, int64_t v) {
  // Zero and up go as kPosInt, so the type byte, not a bit in the payload, says whether the value
  // is negative.
  if (v >= 0) {
    AppendUnsigned(payload, static_cast<uint64_t>(v));
    return ListItemType::kPosInt;
  }
  AppendNegative(payload, v);
  return ListItemType::kNegInt;
}

void AppendLittleEndian(std::string& payload, uint64_t bits, size_t n) {
  for (size_t i = 0; i < n; ++i) payload.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

ListItemType EncodeDouble(std::string& payload, double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  // A NaN keeps only its sign, as the two bytes F8 and then 7F or FF. asFloat64 turns these back
  // into the quiet NaN 0x7FF8... or 0xFFF8... of that sign, so any other NaN payload bits are
  // lost.
  if (std::isnan(v)) {
    payload.push_back(static_cast<char>(0xF8));
    payload.push_back(static_cast<char>((bits >> 63) ? 0xFF : 0x7F));
    return ListItemType::kDouble;
  }
  if (std::isinf(v)) {  // the high half of a single infinity
    // asFloat64 reads two compact-float bytes as the top half of a single, so 80 7F becomes
    // 0x7F800000, positive infinity.
    payload.push_back(static_cast<char>(0x80));
    payload.push_back(static_cast<char>(v > 0 ? 0x7F : 0xFF));
    return ListItemType::kCompactFloat;
  }
  // Every finite double, zero included, takes all eight bytes; apart from the NaN form, eight is
  // the only length kDouble decoding accepts.
  AppendLittleEndian(payload, bits, 8);
  return ListItemType::kDouble;
}

// Characters all within U+0000..U+00FF go one byte each (type 1); anything
// else, including invalid UTF-8 (read as U+FFFD), goes as UTF-16LE (type 2).
ListItemType EncodeText(std::string& payload, std::string_view text) {
  bool narrow = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      narrow = false;
      break;
    }
  }
  // Pure ASCII is copied unchanged without being decoded.
  if (narrow) {
    payload.append(text);
    return ListItemType::kString8;
  }
  // A second pass checks whether every decoded character fits in one byte. The payload is still
  // untouched here, so a miss leaves nothing to undo.
  std::string_view rest = text;
  narrow = true;
  while (!rest.empty()) {
    auto d = lorvane::utf8::DecodeRune(rest);
    if (d.rune > 0xFF) {
      narrow = false;
      break;
    }
    rest.remove_prefix(d.size);
  }
  if (narrow) {
    rest = text;
    // Each character is written as its code point byte: é, C3 A9 in UTF-8, becomes E9.
    while (!rest.empty()) {
      auto d = lorvane::utf8::DecodeRune(rest);
      payload.push_back(static_cast<char>(d.rune));
      rest.remove_prefix(d.size);
    }
    return ListItemType::kString8;
  }
  rest = text;
  while (!rest.empty()) {
    auto d = lorvane::utf8::DecodeRune(rest);
    rest.remove_prefix(d.size);
    char32_t r = d.rune;
    // Characters above U+FFFF become a surrogate pair. For U+1F600, r is 0xF600, which gives the
    // high unit D83D and the low unit DE00, each written low byte first.
    if (r >= 0x10000) {
      r -= 0x10000;
      AppendLittleEndian(payload, 0xD800 + (r >> 10), 2);
      AppendLittleEndian(payload, 0xDC00 + (r & 0x3FF), 2);
    } else {
      AppendLittleEndian(payload, r, 2);
    }
  }
  return ListItemType::kString16;
}

void WriteDiagnostic(const OtherValue& v) {
  WriteDiagnosticLine("unknown: " + v.detailed + " " + v.type_name);
}

// ---- decoding ----

uint64_t LowBytes(std::string_view payload) noexcept {
  // Only the first eight bytes are read, and the static_assert above makes the memcpy put them
  // least significant first; missing high bytes stay zero.
  uint64_t word = 0;
  const size_t n = payload.size() < 8 ? payload.size() : 8;
  if (n > 0) std::memcpy(&word, payload.data(), n);
  return word;
}

int64_t PositiveInt(std::string_view payload) noexcept { return static_cast<int64_t>(LowBytes(payload)); }

// The payload's bytes over a word of 0xFF: sign extension of a two's
// complement number whose high 0xFF bytes were dropped.
int64_t NegativeInt(std::string_view payload) noexcept {
  const size_t n = payload.size() < 8 ? payload.size() : 8;
  uint64_t word = ~uint64_t{0};
  // With eight bytes there is nothing to fill, and a shift by 64 would be undefined, hence the
  // zero. For payload 85, ~0 << 8 is ...FF00, and OR-ing in 85 gives ...FF85, which is -123.
  if (n > 0) word = (n == 8 ? 0 : word << (8 * n)) | LowBytes(payload.substr(0, n));
  return static_cast<int64_t>(word);
}

bool ScaledDouble(ListItemType type, std::string_view payload, double& out) noexcept {
  // An empty payload has no scale byte and is refused. The type picks the mantissa's sign.
  if (payload.empty()) return false;
  const uint8_t scale = Bytes8(payload)[0];
  const std::string_view mantissa = payload.substr(1);
  const int64_t m = type == ListItemType::kPosFloat ? PositiveInt(mantissa) : NegativeInt(mantissa);
  // The scale byte indexes kPow10 unsigned, and the table is laid out so that 0xFE holds 1e-2. A
  // mantissa of 12345 with scale 0xFE gives 12345 × 0.01, about 123.45.
  out = static_cast<double>(m) * list::kPow10[scale];
  return true;
}

int64_t TruncateToInt64(double v) noexcept {
  if (std::isnan(v)) return 0;
  // 2^63 is the first double above the int64 range. The lower bound -2^63 converts exactly, so
  // only values below it are clamped. Any other value is truncated toward zero, so -2.7 gives -2.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Returned when a scaled-decimal payload is empty and so has no scale byte.
const lorvane::Error kInvalidScaledDecimal = lorvane::Error::New("invalid scaled decimal data length");

// Eight bytes at a time, the last word overlapping the one before it: text
// columns are mostly ASCII, and this runs once per value.
bool IsAscii(std::string_view s) noexcept {
  const char* p = s.data();
  const size_t n = s.size();
  if (n < 8) return (lorvane::word::LoadShort(p, n) & lorvane::word::kHighBits) == 0;
  // The last eight bytes are loaded first, and the loop ORs in the words from the start, so every
  // byte is tested at least once. An 11-byte string reads bytes 3..10, then 0..7.
  uint64_t any = lorvane::word::Load8(p + n - 8);
  for (size_t i = 0; i + 8 <= n; i += 8) any |= lorvane::word::Load8(p + i);
  return (any & lorvane::word::kHighBits) == 0;
}

// Appends the text of one byte per character (U+0000..U+00FF) as UTF-8.
// Written through a pointer into room sized for the worst case (two bytes
// per character), not character by character through the string.
void AppendLatin1(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + 2 * bytes.size());
  char* p = out.data() + start;
  const char* in = bytes.data();
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    // Words of ASCII between the accented letters go whole.
    if (i + 8 <= n) {
      const uint64_t w = lorvane::word::Load8(in + i);
      if ((w & lorvane::word::kHighBits) == 0) {
        std::memcpy(p, &w, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(in[i++]);
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Shrinks the string from the worst-case size back to what was written.
  out.resize(static_cast<size_t>(p - out.data()));
}

// Appends UTF-16LE code units as UTF-8; an unpaired surrogate becomes
// U+FFFD. Room for the worst case (three bytes per unit; a pair takes four
// for two units) is made first, as in AppendLatin1.
void AppendUTF16(std::string& out, std::string_view payload) {
  const uint8_t* in = Bytes8(payload);
  // An odd trailing byte is left out of the unit count and never read.
  const size_t units = payload.size() / 2;
  const size_t start = out.size();
  out.resize(start + 3 * units);
  char* p = out.data() + start;
  for (size_t i = 0; i < units; ++i) {
    char32_t u = in[2 * i] | (char32_t{in[2 * i + 1]} << 8);
    if (u < 0x80) {
      *p++ = static_cast<char>(u);
      continue;
    }
    // A high surrogate joins the next unit only when that unit is a low surrogate. The i + 1 check
    // keeps the read of the low unit inside the payload. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200, which is U+1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const char32_t low = in[2 * i + 2] | (char32_t{in[2 * i + 3]} << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        p = lorvane::utf8::EncodeRune(p, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // EncodeRune writes U+FFFD for an unpaired surrogate.
    p = lorvane::utf8::EncodeRune(p, u);
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace

ListItem NewListItem(const HostValue& value) {
  std::string payload;
  ListItemType type = ListItemType::kNone;
  bool by_ref = false;
  std::string_view borrowed;
  // A Bytes value sets borrowed and leaves payload empty; every other non-null value fills payload
  // instead.
  bool is_borrowed = false;

  // The visitor returns true for a null item, which is either the empty variant or a TextRef with
  // no text.
  const bool is_null = std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool must be tested before the integral branches because it is itself an unsigned
          // integral type. false goes as the single byte 0, and both that byte and an empty
          // payload read back as 0.
          payload.push_back(v ? 1 : 0);
          type = ListItemType::kPosInt;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          type = EncodeSigned(payload, v);
        } else if constexpr (std::is_integral_v<T>) {
          AppendUnsigned(payload, v);
          type = ListItemType::kPosInt;
        } else if constexpr (std::is_same_v<T, double>) {
          type = EncodeDouble(payload, v);
        } else if constexpr (std::is_same_v<T, float>) {
          // Always all four bytes: dropping high zero bytes (as for +0.0)
          // would give lengths the decoder rejects.
          AppendLittleEndian(payload, std::bit_cast<uint32_t>(v), 4);
          type = ListItemType::kCompactFloat;
        } else if constexpr (std::is_same_v<T, std::string>) {
          type = EncodeText(payload, v);
        } else if constexpr (std::is_same_v<T, TextRef>) {
          if (v.text == nullptr) return true;
          type = EncodeText(payload, *v.text);
          by_ref = true;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          borrowed = v.bytes;
          is_borrowed = true;
          type = ListItemType::kString8;
        } else if constexpr (std::is_same_v<T, Oref>) {
          payload.append(v.value);
          type = ListItemType::kOref;
          by_ref = true;
        } else if constexpr (std::is_same_v<T, OtherValue>) {
          // The value is logged with its detail and type name, then stored as its text.
          WriteDiagnostic(v);
          type = EncodeText(payload, v.text);
        }
        return false;
      },
      value.variant());

  if (is_null) return ListItem();
  if (is_borrowed) return ListItem(borrowed, type, by_ref);
  // The string stays where make_shared put it, so moving the pointer into owned_ after building
  // the item over *owned leaves those bytes in place for as long as owned_ holds them.
  auto owned = std::make_shared<const std::string>(std::move(payload));
  ListItem item(*owned, type, by_ref);
  item.owned_ = std::move(owned);
  return item;
}

void ListItem::Dump(std::string& out) const {
  // A null item is written as the single byte 1.
  if (is_null_) {
    out.push_back(1);
    return;
  }
  const size_t n = data_.size() < kMaxListItemPayload ? data_.size() : kMaxListItemPayload;
  // Payloads are cut to kMaxListItemPayload bytes. A 3-byte payload gives the length byte 05, then
  // the type and the payload. From 254 bytes on, a 0 byte is followed by n + 1 in two bytes, low
  // byte first, so 300 bytes give 00 2D 01.
  if (n < 254) {
    out.push_back(static_cast<char>(n + 2));
  } else {
    out.push_back(0);
    out.push_back(static_cast<char>((n + 1) & 0xFF));
    out.push_back(static_cast<char>((n + 1) >> 8));
  }
  out.push_back(static_cast<char>(type_));
  out.append(data_.data(), n);
}

std::string ListItem::Dump() const {
  std::string out;
  Dump(out);
  return out;
}

void ListItem::getString(std::string& out) const {
  // Only an even-length kString16 is read as UTF-16. An odd-length one, and every other type
  // including kOref, takes the one-byte-per-character path.
  if (type_ == ListItemType::kString16 && data_.size() % 2 == 0) {
    out.clear();
    AppendUTF16(out, data_);
    return;
  }
  // ASCII, the common case, reads the same in Latin-1 and UTF-8.
  if (IsAscii(data_)) {
    out.assign(data_.data(), data_.size());
    return;
  }
  out.clear();
  AppendLatin1(out, data_);
}

std::string ListItem::getString() const {
  std::string out;
  getString(out);
  return out;
}

lorvane::Error ListItem::asString(std::string& out) const {
  out.clear();
  // A null item yields empty text and no error, just as asInt and asFloat64 yield 0.
  if (is_null_) return {};
  switch (type_) {
    case ListItemType::kString8:
    case ListItemType::kString16:
    case ListItemType::kOref:
      getString(out);
      return {};
    case ListItemType::kPosInt:
      list::AppendInt64(out, PositiveInt(data_));
      return {};
    case ListItemType::kNegInt:
      list::AppendInt64(out, NegativeInt(data_));
      return {};
    case ListItemType::kPosFloat:
    case ListItemType::kNegFloat:
    case ListItemType::kCompactFloat:
    case ListItemType::kDouble: {
      double v = 0;
      // All four float types are read through asFloat64, so its length errors come back unchanged.
      // AppendFloat64 then formats the double, giving 0.1 for 0.1 and 1e+06 for 1e6.
      if (lorvane::Error err = asFloat64(v)) return err;
      list::AppendFloat64(out, v);
      return {};
    }
    default:
      return kNotImplemented;
  }
}

lorvane::Error ListItem::asInt(int64_t& out) const {
  out = 0;
  if (is_null_) return {};
  switch (type_) {
    case ListItemType::kString8:
      // ASCII text is parsed in place. Other one-byte text is first turned into UTF-8, so the
      // parser sees the same characters.
      if (IsAscii(data_)) return list::ParseInt64(data_, out);
      return list::ParseInt64(getString(), out);
    case ListItemType::kString16:
      return list::ParseInt64(getString(), out);
    case ListItemType::kPosInt:
      out = PositiveInt(data_);
      return {};
    case ListItemType::kNegInt:
      out = NegativeInt(data_);
      return {};
    case ListItemType::kPosFloat:
    case ListItemType::kNegFloat: {
      double v = 0;
      if (!ScaledDouble(type_, data_, v)) return kInvalidScaledDecimal;
      // Scaled decimals are truncated toward zero and clamped, so 123.45 gives 123. Compact floats
      // and doubles fall to the default case.
      out = TruncateToInt64(v);
      return {};
    }
    default:
      return kNotImplemented;
  }
}

lorvane::Error ListItem::asFloat64(double& out) const {
  out = 0;
  if (is_null_) return {};
  const uint8_t* p = Bytes8(data_);
  switch (type_) {
    case ListItemType::kString8:
      if (IsAscii(data_)) return list::ParseFloat64(data_, out);
      return list::ParseFloat64(getString(), out);
    case ListItemType::kString16:
      return list::ParseFloat64(getString(), out);
    case ListItemType::kPosInt:
      out = static_cast<double>(PositiveInt(data_));
      return {};
    case ListItemType::kNegInt:
      out = static_cast<double>(NegativeInt(data_));
      return {};
    case ListItemType::kPosFloat:
    case ListItemType::kNegFloat:
      if (!ScaledDouble(type_, data_, out)) return kInvalidScaledDecimal;
      return {};
    case ListItemType::kCompactFloat:
      switch (data_.size()) {
        case 2:
          // Two bytes are the top half of a single, the form EncodeDouble writes for infinities.
          // Four bytes are a whole single, and eight are a double.
          out = std::bit_cast<float>(static_cast<uint32_t>(LowBytes(data_)) << 16);
          return {};
        case 4:
          out = std::bit_cast<float>(static_cast<uint32_t>(LowBytes(data_)));
          return {};
        case 8:
          out = std::bit_cast<double>(LowBytes(data_));
          return {};
        default:
          return kInvalidCompactFloatLength;
      }
    case ListItemType::kDouble:
      if (data_.size() == 8) {
        out = std::bit_cast<double>(LowBytes(data_));
        return {};
      }
      // This is the two-byte NaN form from EncodeDouble; its second byte gives the sign.
      if (data_.size() == 2 && p[0] == 0xF8 && (p[1] == 0x7F || p[1] == 0xFF)) {
        out = std::bit_cast<double>(p[1] == 0xFF ? 0xFFF8000000000000ull : 0x7FF8000000000000ull);
        return {};
      }
      return kInvalidDoubleLength;
    default:
      return kNotImplemented;
  }
}

lorvane::Error ListItem::AsDecimal(std::string& out) const {
  out.clear();
  // Clears out so that an error never leaves partial text behind, and quotes the rejected text.
  auto not_decimal = [&](std::string_view what) {
    out.clear();
    return lorvane::Errorf("parsing %q: not a decimal number", {what});
  };
  switch (type_) {
    case ListItemType::kString8:
      if (IsAscii(data_)) {
        if (!list::AppendDecimalLiteral(out, data_)) return not_decimal(data_);
        return {};
      }
      [[fallthrough]];
    case ListItemType::kString16: {
      const std::string text = getString();
      if (!list::AppendDecimalLiteral(out, text)) return not_decimal(text);
      return {};
    }
    case ListItemType::kPosInt:
      list::AppendInt64(out, PositiveInt(data_));
      return {};
    case ListItemType::kNegInt:
      list::AppendInt64(out, NegativeInt(data_));
      return {};
    case ListItemType::kPosFloat:
    case ListItemType::kNegFloat: {
      if (data_.empty()) return kInvalidScaledDecimal;
      // The scale byte is a signed power of ten; the mantissa is exact.
      const auto scale = static_cast<int8_t>(Bytes8(data_)[0]);
      const int64_t m =
          type_ == ListItemType::kPosFloat ? PositiveInt(data_.substr(1)) : NegativeInt(data_.substr(1));
      // The negation is done in unsigned arithmetic, so the most negative int64 still yields its
      // 19-digit magnitude.
      const uint64_t magnitude = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
      char digits[24];
      const auto res = std::to_chars(digits, digits + sizeof digits, magnitude);
      // An int64's digits with a one-byte scale stay far below the length limit.
      list::AppendPlainDecimal(out, m < 0, std::string_view(digits, static_cast<size_t>(res.ptr - digits)),
                               scale);
      return {};
    }
    case ListItemType::kCompactFloat:
    case ListItemType::kDouble: {
      double v = 0;
      if (lorvane::Error err = asFloat64(v)) return err;
      // NaN and the infinities have no decimal form, so the error quotes NaN, +Inf or -Inf.
      if (!std::isfinite(v)) {
        std::string text;
        list::AppendFloat64(text, v);
        return not_decimal(text);
      }
      // A finite double is written from its shortest round-trip digits, so 0.1 gives 0.1 rather
      // than the long expansion of its binary value.
      list::AppendPlainFloat64(out, v);
      return {};
    }
    default:
      return kNotImplemented;
  }
}

}  // namespace quorvex
