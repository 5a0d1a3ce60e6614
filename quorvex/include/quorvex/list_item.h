// List items: the self-delimiting values of the native wire protocol.
//
// Every value exchanged with the server (SQL text, parameters, column
// descriptions, row values, error texts) is one list item: a length, a
// one-byte type code and a payload. Decode with GetListItem, encode a host
// value with NewListItem(value).Dump(out), convert with asString / asInt /
// asFloat64 / Get.
//
//   size_t pos = 0;
//   quorvex::ListItem item = quorvex::GetListItem(body, pos);  // pos moves past it
//   int64_t n = 0;
//   if (lorvane::Error err = item.asInt(n)) { ... }
//
// Lifetimes: a decoded item refers into the buffer it was read from (no
// copy), so it is valid only while that buffer is. An item made by
// NewListItem owns its payload, except for a `Bytes` value, whose bytes are
// placed without copying and must outlive the item.
//
// Thread-safety: a ListItem is an immutable value; copies may be read from
// any number of threads. All functions here are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "quorvex/type_name.h"

namespace quorvex {

// Type codes of an item. Codes read from the wire that are not listed here
// are carried unchanged (every conversion of them reports "not implemented").
enum class ListItemType : uint8_t {
  kNone = 0,          // null items only
  kString8 = 1,       // one byte per character (U+0000..U+00FF); raw byte strings
  kString16 = 2,      // UTF-16 code units, little-endian
  kPosInt = 4,        // non-negative integer, high zero bytes dropped
  kNegInt = 5,        // negative integer, high 0xFF bytes dropped
  kPosFloat = 6,      // scaled decimal: scale byte, then a type-4 mantissa
  kNegFloat = 7,      // scaled decimal: scale byte, then a type-5 mantissa
  kCompactFloat = 8,  // IEEE single (4 bytes), its high half (2), or a double (8)
  kDouble = 9,        // IEEE double (8 bytes), or the 2-byte NaN forms
  kOref = 25,         // object-reference text, one byte per character
};

// The longest payload one item can frame (the long form's 16-bit length
// counts the type byte too).
inline constexpr size_t kMaxListItemPayload = 65534;

// Conversion failures, with their exact texts.
extern const lorvane::Error kNotImplemented;             // "not implemented"
extern const lorvane::Error kInvalidDoubleLength;        // "invalid IEEE double data length"
extern const lorvane::Error kInvalidCompactFloatLength;  // "invalid compact float data length"

// A byte string: sent as a type-1 item holding the bytes as they are, without
// copying them. As a Get destination it receives the item's payload (shared).
struct Bytes {
  std::string_view bytes;

  Bytes() = default;
  explicit Bytes(std::string_view b) : bytes(b) {}
  explicit Bytes(std::span<const uint8_t> b) : bytes(reinterpret_cast<const char*>(b.data()), b.size()) {}
  std::span<const uint8_t> span() const {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  }
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.bytes == b.bytes; }
};

// An object reference: a text that names a server object.
struct Oref {
  std::string value;
  friend bool operator==(const Oref& a, const Oref& b) { return a.value == b.value; }
};

// A reference to a text variable: encoded like the text, with byRef set.
// A null pointer encodes as a null item.
struct TextRef {
  const std::string* text = nullptr;
};

// A host value of a kind the protocol has no form for. It is sent as its
// text rendering after a diagnostic line "unknown: <detailed> <type>\n" on
// standard output. Any type that can be written to a std::ostream converts
// into this automatically (see HostValue); `detailed` is then "Type{text}".
struct OtherValue {
  std::string detailed;   // source-like rendering, for the diagnostic line
  std::string type_name;  // the value's type name
  std::string text;       // default text rendering: what goes on the wire

  template <class T>
  static OtherValue From(const T& value) {
    std::ostringstream os;
    os << value;
    OtherValue v;
    v.type_name = TypeName<T>();
    v.text = os.str();
    v.detailed = v.type_name + "{" + v.text + "}";
    return v;
  }
};

namespace internal {
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};
}  // namespace internal

// One host value handed to NewListItem / Message::Set: absent, bool, any
// integer of 8 to 64 bits, double, float, text, TextRef, Bytes, Oref or
// OtherValue. Integers keep their width and signedness; `const char*` and
// string_view are text (copied). Streamable types of no other kind become
// OtherValue.
class HostValue {
 public:
  using Variant =
      std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                   uint64_t, double, float, std::string, TextRef, Bytes, Oref, OtherValue>;

  HostValue() = default;  // absent
  HostValue(std::nullptr_t) {}
  HostValue(std::monostate) {}
  HostValue(bool v) : v_(v) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) HostValue(T v) : v_(FromIntegral(v)) {}
  HostValue(double v) : v_(v) {}
  HostValue(float v) : v_(v) {}
  HostValue(std::string v) : v_(std::move(v)) {}
  HostValue(std::string_view v) : v_(std::string(v)) {}
  HostValue(const char* v) : v_(v ? std::string(v) : std::string()) {}
  HostValue(TextRef v) : v_(v) {}
  HostValue(Bytes v) : v_(v) {}
  HostValue(Oref v) : v_(std::move(v)) {}
  HostValue(OtherValue v) : v_(std::move(v)) {}
  template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_constructible_v<std::string_view, const T&> &&
           internal::Streamable<T>) HostValue(const T& v)
      : v_(OtherValue::From(v)) {}

  const Variant& variant() const noexcept { return v_; }

 private:
  template <class T>
  static Variant FromIntegral(T v) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1)
        return static_cast<int8_t>(v);
      else if constexpr (sizeof(T) == 2)
        return static_cast<int16_t>(v);
      else if constexpr (sizeof(T) == 4)
        return static_cast<int32_t>(v);
      else
        return static_cast<int64_t>(v);
    } else {
      if constexpr (sizeof(T) == 1)
        return static_cast<uint8_t>(v);
      else if constexpr (sizeof(T) == 2)
        return static_cast<uint16_t>(v);
      else if constexpr (sizeof(T) == 4)
        return static_cast<uint32_t>(v);
      else
        return static_cast<uint64_t>(v);
    }
  }

  Variant v_;
};

class ListItem;
ListItem GetListItem(std::string_view buffer, size_t& pos) noexcept;
ListItem NewListItem(const HostValue& value);

class ListItem {
 public:
  // A null item (isNull set, type 0, size 0).
  ListItem() noexcept = default;

  // Payload length in bytes (cut to 16 bits for encoded items).
  uint16_t size() const noexcept { return size_; }
  ListItemType itemType() const noexcept { return type_; }
  // The payload: a view into the decoded buffer, or into this item's storage.
  std::string_view data() const noexcept { return data_; }
  bool IsNull() const noexcept { return is_null_; }
  // The server's form of SQL NULL: an 8-bit text with no payload.
  bool IsEmpty() const noexcept { return type_ == ListItemType::kString8 && data_.empty(); }
  // In-memory mark only: never written by Dump, acted on by nothing.
  bool byRef() const noexcept { return by_ref_; }

  // The item's wire bytes, appended to `out` (no allocation beyond out's own).
  // Payloads over kMaxListItemPayload cannot be framed: Dump writes only
  // the first kMaxListItemPayload bytes so that the stream stays in step
  // (Message::Set reports such an item through Message::Err).
  void Dump(std::string& out) const;
  std::string Dump() const;

  // Text of the item: UTF-16LE for type 2 with an even length, otherwise
  // one byte per character (Latin-1). The result is UTF-8. Replaces `out`.
  void getString(std::string& out) const;
  std::string getString() const;

  // Conversions. Each stores a value (the zero value for null items, and the
  // documented fallback on failure) and returns the error, if any. The
  // string form replaces `out`, so a reused string does not reallocate.
  lorvane::Error asString(std::string& out) const;
  lorvane::Error asInt(int64_t& out) const;
  lorvane::Error asFloat64(double& out) const;
  // The exact decimal text of a numeric item, never through a double where
  // the item is not one: integers and scaled decimals digit for digit, IEEE
  // values by their shortest round-trip digits, texts that are decimal
  // literals rewritten. Plain form, no exponent, no trailing fractional
  // zeros (123.45, -0.005, 5000). NaN, infinities, other texts and other
  // types fail and leave `out` empty.
  lorvane::Error AsDecimal(std::string& out) const;

  // Converts into a typed destination: std::string, Oref, any integer
  // (cut to its width), bool (non-zero), double, float, Bytes (the payload
  // itself, shared). Any other destination: nothing stored, "not implemented".
  template <class T>
  lorvane::Error Get(T& dest) const {
    if constexpr (std::is_same_v<T, std::string>) {
      return asString(dest);
    } else if constexpr (std::is_same_v<T, Oref>) {
      return asString(dest.value);
    } else if constexpr (std::is_same_v<T, bool>) {
      int64_t v = 0;
      lorvane::Error err = asInt(v);
      dest = v != 0;
      return err;
    } else if constexpr (std::is_integral_v<T>) {
      int64_t v = 0;
      lorvane::Error err = asInt(v);
      dest = static_cast<T>(v);
      return err;
    } else if constexpr (std::is_same_v<T, double>) {
      return asFloat64(dest);
    } else if constexpr (std::is_same_v<T, float>) {
      double v = 0;
      lorvane::Error err = asFloat64(v);
      dest = static_cast<float>(v);
      return err;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      dest = Bytes(data_);
      return {};
    } else {
      return kNotImplemented;
    }
  }

 private:
  friend ListItem GetListItem(std::string_view buffer, size_t& pos) noexcept;
  friend ListItem NewListItem(const HostValue& value);

  ListItem(std::string_view data, ListItemType type, bool by_ref) noexcept
      : data_(data),
        size_(static_cast<uint16_t>(data.size())),
        type_(type),
        is_null_(false),
        by_ref_(by_ref) {}

  std::string_view data_;
  std::shared_ptr<const std::string> owned_;  // payload storage of encoded items
  uint16_t size_ = 0;
  ListItemType type_ = ListItemType::kNone;
  bool is_null_ = true;
  bool by_ref_ = false;
};

// Reads the item at `pos` and moves `pos` past it. Never reads past the
// buffer and never fails: at or past the end, and for a truncated or
// malformed item, it returns a null item and leaves `pos` unchanged.
inline ListItem GetListItem(std::string_view buffer, size_t& pos) noexcept {
  const size_t n = buffer.size();
  if (pos >= n) return ListItem();
  const auto* p = reinterpret_cast<const uint8_t*>(buffer.data());
  const uint8_t lead = p[pos];
  size_t start;
  size_t length;
  uint8_t type;
  bool by_ref = false;
  if (lead >= 2) {  // short form
    if (pos + 1 >= n) return ListItem();
    type = p[pos + 1];
    if (type >= 32 && type <= 63) {
      by_ref = true;
      type = static_cast<uint8_t>(type - 32);
    }
    start = pos + 2;
    length = lead - 2u;
  } else if (lead == 1) {
    ++pos;
    return ListItem();
  } else {  // long form: 0x00, 16-bit length + 1, type, payload
    if (pos + 3 >= n) return ListItem();
    const unsigned announced = p[pos + 1] | (unsigned{p[pos + 2]} << 8);
    if (announced == 0) return ListItem();  // no room even for the type byte
    type = p[pos + 3];
    start = pos + 4;
    length = announced - 1u;
  }
  if (length > n - start) return ListItem();
  pos = start + length;
  return ListItem(buffer.substr(start, length), static_cast<ListItemType>(type), by_ref);
}

// Encodes a host value as an item. Never fails; see HostValue for the kinds.
ListItem NewListItem(const HostValue& value);

}  // namespace quorvex
