/*
 * Gives Value an equality and a readable debug form, both switching on its kind tag; PrintTo lets
 * googletest print values through DebugString.
 */
#include "quorvex/value.h"

#include <ostream>

#include "base/error.h"

namespace quorvex {

bool operator==(const Value& a, const Value& b) {
  // Different kinds are never equal, even a bool and an int64 that hold the same i_.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
    case Value::Kind::kInt64:
      return a.i_ == b.i_;
    case Value::Kind::kFloat:
      // Plain == on floats: NaN never equals itself, and 0.0 equals -0.0.
      return a.f_ == b.f_;
    case Value::Kind::kDouble:
      return a.d_ == b.d_;
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      return a.text_ == b.text_;
    case Value::Kind::kTime:
      // The same instant in different zones compares unequal.
      return a.t_ == b.t_ && a.zone_ == b.zone_;
  }
  return false;
}

std::string Value::DebugString() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return i_ ? "bool(true)" : "bool(false)";
    case Kind::kInt64:
      return "int64(" + std::to_string(i_) + ")";
    case Kind::kFloat:
      return "float(" + lorvane::Sprintf("%v", {static_cast<double>(f_)}) + ")";
    case Kind::kDouble:
      return "double(" + lorvane::Sprintf("%v", {d_}) + ")";
    case Kind::kText:
      return "text(" + lorvane::Quote(text_) + ")";
    case Kind::kBytes:
      return "bytes(" + lorvane::Quote(text_) + ")";
    case Kind::kTime:
      // Seconds and nanoseconds are printed raw, e.g. "time(5s+250ns UTC)", not as a calendar
      // date.
      return "time(" + std::to_string(t_.seconds) + "s+" + std::to_string(t_.nanos) + "ns " +
             (zone_ == Zone::kUTC ? "UTC" : "Local") + ")";
  }
  return "?";
}

void PrintTo(const Value& v, std::ostream* os) { *os << v.DebugString(); }

}  // namespace quorvex
