/*
 * Value is a tagged scalar whose text or bytes are read through view_, which may point into
 * outside memory or into the value's own text_. CopyFrom always gives the destination its own
 * copy, so it outlives the source's buffer; MoveFrom takes the string instead when the source owns
 * it. Equality compares kinds first, then only the field that kind uses.
 */
#include "sqldb/value.h"

#include <ostream>

#include "base/error.h"

namespace lorvane::sqldb {

void Value::CopyScalars(const Value& o) {
  kind_ = o.kind_;
  zone_ = o.zone_;
  i_ = o.i_;
  u_ = o.u_;
  f_ = o.f_;
  d_ = o.d_;
  t_ = o.t_;
}

void Value::CopyFrom(const Value& o) {
  CopyScalars(o);
  if (o.kind_ == Kind::kText || o.kind_ == Kind::kBytes) {
    text_.assign(o.view_.data(), o.view_.size());  // assign copes with o being this value
    view_ = text_;
  } else {
    // Non-text kinds clear view_, so no pointer to an earlier string remains.
    view_ = {};
  }
}

void Value::MoveFrom(Value& o) noexcept {
  // Owned means view_ starts at text_'s buffer; a view into any other buffer must be copied. After
  // the steal the source keeps its kind but views its own empty text_.
  const bool owned = (o.kind_ == Kind::kText || o.kind_ == Kind::kBytes) && o.view_.data() == o.text_.data();
  if (!owned) {
    CopyFrom(o);  // a view or no text: nothing worth stealing
    return;
  }
  CopyScalars(o);
  text_ = std::move(o.text_);
  view_ = text_;
  o.text_.clear();
  o.view_ = o.text_;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
    case Value::Kind::kInt64:
      return a.i_ == b.i_;
    case Value::Kind::kUint64:
      return a.u_ == b.u_;
    case Value::Kind::kFloat:
      return a.f_ == b.f_;
    case Value::Kind::kDouble:
      return a.d_ == b.d_;
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      return a.view_ == b.view_;
    case Value::Kind::kTime:
      return a.t_ == b.t_ && a.zone_ == b.zone_;
  }
  return false;
}

std::string Value::DebugString() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      // Booleans are kept in i_, which is also what operator== compares for them.
      return i_ ? "bool(true)" : "bool(false)";
    case Kind::kInt64:
      return Sprintf("int64(%d)", {i_});
    case Kind::kUint64:
      return Sprintf("uint64(%d)", {u_});
    case Kind::kFloat:
      return Sprintf("float(%v)", {static_cast<double>(f_)});
    case Kind::kDouble:
      return Sprintf("double(%v)", {d_});
    case Kind::kText:
      return "text(" + Quote(view_) + ")";
    case Kind::kBytes:
      return "bytes(" + Quote(view_) + ")";
    case Kind::kTime:
      // Seconds and nanoseconds print as two integers joined by a dot, followed by the zone.
      return Sprintf("time(%d.%d%s)",
                     {t_.seconds, static_cast<int64_t>(t_.nanos), zone_ == Zone::kUTC ? " UTC" : " local"});
  }
  return "?";
}

void PrintTo(const Value& v, std::ostream* os) { *os << v.DebugString(); }

}  // namespace lorvane::sqldb
