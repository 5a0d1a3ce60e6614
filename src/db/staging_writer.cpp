#include "db/staging_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <type_traits>

#include "base/civil_date.h"
#include "core/json_escape.h"
#include "db/names.h"

namespace lorvane::db {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// "00" to "99", so that a two-digit field is one copy.
struct DigitPairs {
  char v[200];
  constexpr DigitPairs() : v() {
    for (size_t i = 0; i < 100; ++i) {
      v[2 * i] = static_cast<char>('0' + i / 10);
      v[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

// v < 100.
inline char* Put2(char* p, unsigned v) {
  std::memcpy(p, kDigitPairs.v + size_t{2} * v, 2);
  return p + 2;
}

// ".ddd": the nine digits of a fraction of a second (< 10^9) without their
// trailing zeros, one digit at least. Whole groups of three go first: most
// times carry milli- or microseconds.
char* PutFraction(char* p, uint32_t nanos) {
  int len = 9;
  if (nanos % 1000000 == 0) {
    nanos /= 1000000, len = 3;
  } else if (nanos % 1000 == 0) {
    nanos /= 1000, len = 6;
  }
  while (len > 1 && nanos % 10 == 0) nanos /= 10, --len;
  *p = '.';
  for (int k = len; k > 0; --k, nanos /= 10) p[k] = static_cast<char>('0' + nanos % 10);
  return p + 1 + len;
}

Error UnsupportedFloat(double v) {
  const char* what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Error::New(Sprintf("unsupported value: %s", {what}));
}

// Decimal values with few fractional digits (prices, quantities, rates)
// are the common case in database rows. For 1e-6 <= |v| < 1e9 and up to six
// decimals, the decimal spacing 10^-k exceeds the double spacing, so at most
// one k-decimal number rounds to v; the smallest k for which one does is
// exactly the shortest round-trip form, found with integer arithmetic
// instead of the general algorithm. Whenever some k <= 6 works, k = 6 works
// too, with the same digits followed by zeros (v * 10^6 lies within 0.2 of
// that integer, so rounding finds it): one test at six decimals, then the
// trailing zeros dropped, finds the smallest k. Returns 0 when no such
// form exists.
size_t FormatShortDecimal(char* p, double v) {
  const double a = std::fabs(v);
  if (!(a >= 1e-6 && a < 1e9)) return 0;
  // a * 10^6 < 1e15 fits an int64; the candidate is verified below.
  const auto scaled = static_cast<double>(std::llround(a * 1e6));
  if (scaled / 1e6 != a) return 0;
  auto m = static_cast<uint64_t>(scaled);
  int k = 6;
  while (k > 0 && m % 10 == 0) m /= 10, --k;
  static constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  char* q = p;
  if (v < 0) *q++ = '-';
  q = std::to_chars(q, q + 24, m / kPow10[k]).ptr;
  if (k > 0) {
    *q++ = '.';
    uint64_t frac = m % kPow10[k];
    for (int d = k - 1; d >= 0; --d, frac /= 10) q[d] = static_cast<char>('0' + frac % 10);
    q += k;
  }
  return static_cast<size_t>(q - p);
}

// Plain notation for integral values too large to be exact integers at
// their precision (>= 2^53 for doubles, 2^24 for floats): the shortest
// digits followed by zeros, 1152921504606847000 rather than the exact
// 1152921504606846976 that a fixed-notation conversion would print.
template <class F>
size_t FormatLargeIntegral(char* p, F v) {
  char sci[64];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  const size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  char* q = p;
  int digits = 0;
  for (size_t k = 0; k < e; ++k) {
    if (text[k] == '-' || (text[k] >= '0' && text[k] <= '9')) {
      *q++ = text[k];
      digits += text[k] != '-';
    }
  }
  for (int z = digits; z <= exponent; ++z) *q++ = '0';
  return static_cast<size_t>(q - p);
}

template <class F>
size_t FormatFloat(char* p, F v) {
  if constexpr (std::is_same_v<F, double>) {
    if (const size_t n = FormatShortDecimal(p, v)) return n;
  }
  constexpr F kExactIntegerLimit = std::is_same_v<F, double> ? F(9007199254740992.0) : F(16777216.0f);
  if (std::fabs(v) >= kExactIntegerLimit && std::fabs(v) < F(1e21)) return FormatLargeIntegral(p, v);
  const F a = std::fabs(v);
  // Bounds compared at the value's own precision (1e21f for a float).
  const bool exponent = a != 0 && (a < F(1e-6) || a >= F(1e21));
  const auto r =
      std::to_chars(p, p + 64, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - p);
  if (exponent && n >= 4 && p[n - 4] == 'e' && p[n - 3] == '-' && p[n - 2] == '0') {
    // to_chars pads the exponent to two digits: 1e-07 becomes 1e-7.
    p[n - 2] = p[n - 1];
    --n;
  }
  return n;
}

}  // namespace

// ---- RowLayout ----

template <class S>
void RowLayout::Build(std::span<const S> names) {
  column_count_ = names.size();
  std::string keys;
  std::vector<std::pair<size_t, size_t>> spans;  // offset, size in `keys`
  spans.reserve(names.size());
  for (const auto& name : names) {
    const size_t off = keys.size();
    AppendCleanColumnName(keys, name);
    spans.emplace_back(off, keys.size() - off);
  }
  auto key_of = [&](size_t col) { return std::string_view(keys).substr(spans[col].first, spans[col].second); };
  std::vector<uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  // Stable, so equal keys stay in column order and the last one is the
  // rightmost column.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key_of(a) < key_of(b); });
  std::string json_key;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && key_of(order[k]) == key_of(order[k + 1])) continue;
    json_key.clear();
    json_key.push_back(slots_.empty() ? '{' : ',');
    json::AppendString(json_key, key_of(order[k]), json::Escaping::kHtmlSafe);
    json_key.push_back(':');
    slots_.push_back(
        {static_cast<uint32_t>(prefixes_.size()), static_cast<uint32_t>(json_key.size()), order[k]});
    prefixes_ += json_key;
  }
  // Slack so that WriteRow may copy prefixes in whole 16-byte blocks.
  prefixes_.append(16, '\0');
}

RowLayout::RowLayout(std::span<const std::string> column_names) { Build(column_names); }
RowLayout::RowLayout(std::span<const std::string_view> column_names) { Build(column_names); }

std::string_view RowLayout::key(size_t i) const {
  // The prefix is `{"key":` or `,"key":`; strip the punctuation (keys are
  // shown as encoded, which is the same text for ordinary names).
  std::string_view p = std::string_view(prefixes_).substr(slots_[i].prefix_offset, slots_[i].prefix_size);
  return p.substr(2, p.size() - 4);
}

// ---- StagingLineWriter ----

StagingLineWriter::StagingLineWriter() : buf_(new char[4096]), cap_(4096) {}

void StagingLineWriter::Grow(size_t n) {
  size_t cap = cap_ * 2;
  while (cap - size_ < n) cap *= 2;
  std::unique_ptr<char[]> bigger(new char[cap]);
  std::memcpy(bigger.get(), buf_.get(), size_);
  buf_ = std::move(bigger);
  cap_ = cap;
}

void StagingLineWriter::Raw(std::string_view s) {
  std::memcpy(Room(s.size()), s.data(), s.size());
  size_ += s.size();
}

void StagingLineWriter::Int(int64_t v) {
  char* p = Room(24);
  size_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

void StagingLineWriter::Uint(uint64_t v) {
  char* p = Room(24);
  size_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

template <class F>
bool StagingLineWriter::Finite(F v) {
  if (!std::isfinite(v)) return false;
  size_ += FormatFloat(Room(64), v);
  return true;
}

Error StagingLineWriter::Double(double v) { return Finite(v) ? Error{} : UnsupportedFloat(v); }

Error StagingLineWriter::Float(float v) { return Finite(v) ? Error{} : UnsupportedFloat(v); }

void StagingLineWriter::String(std::string_view s) {
  // Room for both quotes and the first chunk at once: for nearly every
  // text, the only reservation.
  constexpr auto kRules = json::Escaping::kHtmlSafe;
  size_t i = 0;
  char* p = Room(2 + json::EscapedRoom(std::min(s.size(), json::kEscapeChunkBytes)));
  *p++ = '"';
  for (;;) {
    p = json::EscapeChunk<kRules>(s, i, std::min(s.size(), i + json::kEscapeChunkBytes), p);
    if (i >= s.size()) break;
    size_ = static_cast<size_t>(p - buf_.get());
    p = Room(1 + json::EscapedRoom(std::min(s.size() - i, json::kEscapeChunkBytes)));
  }
  *p++ = '"';
  size_ = static_cast<size_t>(p - buf_.get());
}

void StagingLineWriter::Base64(std::string_view bytes) {
  const size_t n = bytes.size();
  char* p = Room(2 + (n + 2) / 3 * 4);
  char* const start = p;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  *p++ = '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    p[0] = kBase64[v >> 18];
    p[1] = kBase64[(v >> 12) & 63];
    p[2] = kBase64[(v >> 6) & 63];
    p[3] = kBase64[v & 63];
    p += 4;
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{s[i]} << 16;
    p[0] = kBase64[v >> 18];
    p[1] = kBase64[(v >> 12) & 63];
    p[2] = '=';
    p[3] = '=';
    p += 4;
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    p[0] = kBase64[v >> 18];
    p[1] = kBase64[(v >> 12) & 63];
    p[2] = kBase64[(v >> 6) & 63];
    p[3] = '=';
    p += 4;
  }
  *p++ = '"';
  size_ += static_cast<size_t>(p - start);
}

void StagingLineWriter::Time(int64_t unix_seconds, uint32_t nanos) {
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  if (secs < 0) secs += 86400, --days;
  const auto [year, month, day] = CivilFromDays(days);
  char* const start = Room(48);
  char* p = start;
  *p++ = '"';
  if (year < 0) *p++ = '-';
  const uint64_t abs_year = year < 0 ? static_cast<uint64_t>(-year) : static_cast<uint64_t>(year);
  if (abs_year < 10000) {  // four digits, zero-padded
    p = Put2(p, static_cast<unsigned>(abs_year / 100));
    p = Put2(p, static_cast<unsigned>(abs_year % 100));
  } else {
    p = std::to_chars(p, p + 24, abs_year).ptr;
  }
  *p++ = '-';
  p = Put2(p, month);
  *p++ = '-';
  p = Put2(p, day);
  *p++ = 'T';
  p = Put2(p, static_cast<unsigned>(secs / 3600));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(secs / 60 % 60));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(secs % 60));
  if (nanos != 0) p = PutFraction(p, nanos % 1000000000u);
  *p++ = 'Z';
  *p++ = '"';
  size_ += static_cast<size_t>(p - start);
}

Error StagingLineWriter::Finish(ByteSink& sink) {
  Raw('\n');
  return sink.Write(line());
}

// Inlined into the row loop, so that its register saves happen once per row
// rather than once per value.
[[gnu::always_inline]] inline bool StagingLineWriter::Value(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::kNull:
      Null();
      return true;
    case FieldValue::Kind::kBool:
      Bool(v.b);
      return true;
    case FieldValue::Kind::kInt:
      Int(v.i);
      return true;
    case FieldValue::Kind::kUint:
      Uint(v.u);
      return true;
    case FieldValue::Kind::kFloat:
      return Finite(v.f);
    case FieldValue::Kind::kDouble:
      return Finite(v.d);
    case FieldValue::Kind::kText:
      String(v.text);
      return true;
    case FieldValue::Kind::kBytes:
      Base64(v.text);
      return true;
    case FieldValue::Kind::kTime:
      Time(v.unix_seconds, v.nanos);
      return true;
  }
  Null();
  return true;
}

Error StagingLineWriter::WriteRow(const RowLayout& layout, std::span<const FieldValue> values,
                                  ByteSink& sink) {
  if (values.size() != layout.column_count_) {
    return Error::New(
        Sprintf("row has %d values for %d columns",
                {static_cast<uint64_t>(values.size()), static_cast<uint64_t>(layout.column_count_)}));
  }
  size_ = 0;
  if (layout.slots_.empty()) {
    Raw("{}");
  } else {
    const char* prefixes = layout.prefixes_.data();
    for (const RowLayout::Slot& slot : layout.slots_) {
      // Fixed-size block copies compile to a few moves instead of a call.
      char* dst = Room(slot.prefix_size + 16);
      const char* src = prefixes + slot.prefix_offset;
      for (uint32_t k = 0; k < slot.prefix_size; k += 16) std::memcpy(dst + k, src + k, 16);
      size_ += slot.prefix_size;
      const FieldValue& v = values[slot.column];
      if (!Value(v)) return UnsupportedFloat(v.kind == FieldValue::Kind::kFloat ? double{v.f} : v.d);
    }
    Raw('}');
  }
  return Finish(sink);
}

}  // namespace lorvane::db
