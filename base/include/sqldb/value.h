// Value: one column value or statement argument of the SQL access layer,
// independent of any driver.
//
// A Value is one of: null, bool, signed or unsigned 64-bit integer, single
// or double precision floating point, text, byte sequence, or a point in
// time with the zone it is shown in. Its text storage is kept across Set*
// calls and copies, so holders refilled for every row allocate only when a
// value outgrows the largest one seen so far in that holder.
//
// A driver may also set a text or byte sequence as a view of its own buffer
// (SetTextView, SetBytesView), which saves copying every value of every row;
// such a value is valid only while that buffer is. Copying a value, by any
// means, always gives one that owns its text.
//
// A plain value type: copy freely; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane::sqldb {

// An instant: whole seconds since 1970-01-01T00:00:00Z and nanoseconds
// (0..999,999,999). Wider than a 64-bit nanosecond count (years 1-9999 fit).
struct TimePoint {
  int64_t seconds = 0;
  int32_t nanos = 0;

  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt64, kUint64, kFloat, kDouble, kText, kBytes, kTime };
  // The zone a time is shown in; the instant itself does not depend on it.
  enum class Zone : uint8_t { kUTC, kLocal };

  Value() = default;  // null
  Value(const Value& o) { CopyFrom(o); }
  Value(Value&& o) noexcept { MoveFrom(o); }
  Value& operator=(const Value& o) {
    CopyFrom(o);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) MoveFrom(o);
    return *this;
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
  void SetUint64(uint64_t v) {
    kind_ = Kind::kUint64;
    u_ = v;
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
    view_ = text_;
  }
  void SetBytes(std::string_view v) {
    kind_ = Kind::kBytes;
    text_.assign(v.data(), v.size());
    view_ = text_;
  }
  // The same without copying: `v` must stay valid as long as this value is
  // read (see the class comment).
  void SetTextView(std::string_view v) {
    kind_ = Kind::kText;
    view_ = v;
  }
  void SetBytesView(std::string_view v) {
    kind_ = Kind::kBytes;
    view_ = v;
  }
  void SetTime(TimePoint t, Zone z = Zone::kUTC) {
    kind_ = Kind::kTime;
    t_ = t;
    zone_ = z;
  }
  // Copies `o` into this value, reusing this value's text storage. The
  // copy owns its text even where `o` is a view.
  void CopyFrom(const Value& o);

  static Value Null() { return Value(); }
  static Value Bool(bool v) {
    return Make([&](Value& x) { x.SetBool(v); });
  }
  static Value Int64(int64_t v) {
    return Make([&](Value& x) { x.SetInt64(v); });
  }
  static Value Uint64(uint64_t v) {
    return Make([&](Value& x) { x.SetUint64(v); });
  }
  static Value Float(float v) {
    return Make([&](Value& x) { x.SetFloat(v); });
  }
  static Value Double(double v) {
    return Make([&](Value& x) { x.SetDouble(v); });
  }
  static Value Text(std::string_view v) {
    return Make([&](Value& x) { x.SetText(v); });
  }
  static Value Bytes(std::string_view v) {
    return Make([&](Value& x) { x.SetBytes(v); });
  }
  static Value Time(TimePoint t, Zone z = Zone::kUTC) {
    return Make([&](Value& x) { x.SetTime(t, z); });
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // Each accessor reads the field of its own kind: check kind() first.
  bool as_bool() const { return i_ != 0; }
  int64_t as_int64() const { return i_; }
  uint64_t as_uint64() const { return u_; }
  float as_float() const { return f_; }
  double as_double() const { return d_; }
  std::string_view text() const { return view_; }  // text and byte sequences
  TimePoint time() const { return t_; }
  Zone zone() const { return zone_; }

  // Same kind and same content (NaN is not equal to itself).
  friend bool operator==(const Value& a, const Value& b);
  // A short rendering for diagnostics and test failures: int64(42), text("a").
  std::string DebugString() const;

 private:
  void CopyScalars(const Value& o);
  void MoveFrom(Value& o) noexcept;

  template <class F>
  static Value Make(F&& set) {
    Value x;
    set(x);
    return x;
  }

  Kind kind_ = Kind::kNull;
  Zone zone_ = Zone::kUTC;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  float f_ = 0;
  double d_ = 0;
  TimePoint t_{};
  std::string text_;      // owned text storage, reused across values
  std::string_view view_;  // the text: into text_, or a driver's buffer
};

// gtest prints values through this.
void PrintTo(const Value& v, std::ostream* os);

}  // namespace lorvane::sqldb
