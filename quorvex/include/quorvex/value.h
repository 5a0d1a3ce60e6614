// Value: one row value or query argument of the native client.
//
// A Value is one of: null, bool, signed 64-bit integer, single, double,
// text, byte string, or a point in time (with the zone it is shown in).
// Its text storage is kept across Set* calls, so a row buffer of Values that
// is refilled for every row allocates only when a text outgrows the largest
// one seen so far in that slot.
//
// A Value is a plain value type: copy it freely; not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace quorvex {

// An instant as whole seconds since 1970-01-01T00:00:00Z plus nanoseconds
// (0..999,999,999). Covers years 0001-9999 and beyond, which a 64-bit count
// of nanoseconds does not (it ends in 2262).
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt64, kFloat, kDouble, kText, kBytes, kTime };
  // The zone a time is expressed in; the instant itself is zone-free.
  enum class Zone : uint8_t { kUTC, kLocal };

  Value() = default;  // null

  static Value Null() { return Value(); }
  static Value Bool(bool v) {
    Value x;
    x.SetBool(v);
    return x;
  }
  static Value Int64(int64_t v) {
    Value x;
    x.SetInt64(v);
    return x;
  }
  static Value Float(float v) {
    Value x;
    x.SetFloat(v);
    return x;
  }
  static Value Double(double v) {
    Value x;
    x.SetDouble(v);
    return x;
  }
  static Value Text(std::string_view v) {
    Value x;
    x.SetText(v);
    return x;
  }
  static Value Bytes(std::string_view v) {
    Value x;
    x.SetBytes(v);
    return x;
  }
  static Value Time(Timestamp t, Zone z = Zone::kUTC) {
    Value x;
    x.SetTime(t, z);
    return x;
  }
  // A time from a system-clock point (any precision finer than seconds is kept to ns).
  template <class Duration>
  static Value Time(std::chrono::sys_time<Duration> tp, Zone z = Zone::kUTC) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    int64_t s = ns / 1000000000, r = ns % 1000000000;
    if (r < 0) {
      r += 1000000000;
      --s;
    }
    return Time(Timestamp{s, static_cast<int32_t>(r)}, z);
  }

  void SetNull() { kind_ = Kind::kNull; }
  void SetBool(bool v) {
    kind_ = Kind::kBool;
    i_ = v ? 1 : 0;
  }
  void SetInt64(int64_t v) {
    kind_ = Kind::kInt64;
    i_ = v;
  }
  void SetFloat(float v) {
    kind_ = Kind::kFloat;
    f_ = v;
  }
  void SetDouble(double v) {
    kind_ = Kind::kDouble;
    d_ = v;
  }
  void SetText(std::string_view v) {
    kind_ = Kind::kText;
    text_.assign(v.data(), v.size());
  }
  void SetBytes(std::string_view v) {
    kind_ = Kind::kBytes;
    text_.assign(v.data(), v.size());
  }
  void SetTime(Timestamp t, Zone z) {
    kind_ = Kind::kTime;
    t_ = t;
    zone_ = z;
  }
  // For producers that build a text in place: the kind becomes text and the
  // returned buffer (cleared, capacity kept) is the value.
  std::string& ResetText() {
    kind_ = Kind::kText;
    text_.clear();
    return text_;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // Accessors read the field of the value's own kind; asking for another
  // kind returns that field's leftover content, so check kind() first.
  bool as_bool() const { return i_ != 0; }
  int64_t as_int64() const { return i_; }
  float as_float() const { return f_; }
  double as_double() const { return d_; }
  std::string_view text() const { return text_; }  // text and byte strings
  Timestamp time() const { return t_; }
  Zone zone() const { return zone_; }

  // Same kind and same content (NaN is not equal to itself; zone counts).
  friend bool operator==(const Value& a, const Value& b);
  // A short rendering for diagnostics and test failures, e.g. int64(42), text("a").
  std::string DebugString() const;

 private:
  Kind kind_ = Kind::kNull;
  Zone zone_ = Zone::kUTC;
  int64_t i_ = 0;
  float f_ = 0;
  double d_ = 0;
  Timestamp t_{};
  std::string text_;
};

// gtest and friends print through this.
void PrintTo(const Value& v, std::ostream* os);

}  // namespace quorvex
