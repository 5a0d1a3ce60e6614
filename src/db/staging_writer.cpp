#include "db/staging_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "base/utf8.h"
#include "db/names.h"

namespace lorvane::db {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Bytes that cannot be copied straight into a JSON string: controls, the
// quote and backslash, the HTML-sensitive <, > and &, and every non-ASCII
// byte (which must be checked for valid UTF-8 and for U+2028/U+2029).
constexpr bool needsCare(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}
struct CareTable {
  bool v[256];
  constexpr CareTable() : v() {
    for (int c = 0; c < 256; ++c) v[c] = needsCare(static_cast<unsigned char>(c));
  }
};
constexpr CareTable kCare;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when some byte of `w` is zero (may flag bytes above a true zero,
// which only sends us to the exact byte loop).
constexpr uint64_t hasZeroByte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Non-zero when some byte of the 8-byte word needs care. Checked with SWAR
// so that plain ASCII text is copied 8 bytes at a time.
inline uint64_t wordNeedsCare(uint64_t w) {
  const uint64_t high = w & kHighs;                        // >= 0x80
  const uint64_t ctrl = (w - kOnes * 0x20) & ~w & kHighs;  // < 0x20 (for bytes < 0x80)
  return high | ctrl | hasZeroByte(w ^ (kOnes * '"')) | hasZeroByte(w ^ (kOnes * '\\')) |
         hasZeroByte(w ^ (kOnes * '<')) | hasZeroByte(w ^ (kOnes * '>')) | hasZeroByte(w ^ (kOnes * '&'));
}

inline char* putUnicodeEscape(char* p, unsigned code) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kLowerHex[(code >> 12) & 0xF];
  p[3] = kLowerHex[(code >> 8) & 0xF];
  p[4] = kLowerHex[(code >> 4) & 0xF];
  p[5] = kLowerHex[code & 0xF];
  return p + 6;
}

// Escapes s[i..end) (and at most 3 bytes past `end` to finish a UTF-8
// sequence) into `p`, which has room for 6 bytes per input byte. Returns the
// new write position; `i` is advanced past what was consumed.
char* escapeChunk(std::string_view s, size_t& i, size_t end, char* p) {
  const char* src = s.data();
  while (i < end) {
    if (i + 8 <= end) {
      uint64_t w;
      std::memcpy(&w, src + i, 8);
      std::memcpy(p, &w, 8);
      const uint64_t mask = wordNeedsCare(w);
      if (mask == 0) {
        p += 8;
        i += 8;
        continue;
      }
      // The lowest flagged byte is always a true hit (false positives only
      // come from borrows into higher bytes); keep the bytes before it.
      const auto skip = static_cast<size_t>(std::countr_zero(mask) >> 3);
      p += skip;
      i += skip;
    } else if (end >= 8) {
      // Fewer than 8 bytes left: load the word that ends at `end` and shift
      // the bytes still to do down, so short texts avoid a byte loop.
      const size_t rem = end - i;
      uint64_t w;
      std::memcpy(&w, src + end - 8, 8);
      w >>= 8 * (8 - rem);
      std::memcpy(p, &w, 8);
      // The zero bytes shifted in look like controls: ignore them.
      const uint64_t mask = wordNeedsCare(w) & ((uint64_t{1} << (8 * rem)) - 1);
      if (mask == 0) {
        p += rem;
        i = end;
        continue;
      }
      const auto skip = static_cast<size_t>(std::countr_zero(mask) >> 3);
      p += skip;
      i += skip;
    } else if (!kCare.v[static_cast<unsigned char>(src[i])]) {
      *p++ = src[i++];
      continue;
    }
    const auto c = static_cast<unsigned char>(src[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          p[0] = '\\', p[1] = '"', p += 2;
          break;
        case '\\':
          p[0] = '\\', p[1] = '\\', p += 2;
          break;
        case '\n':
          p[0] = '\\', p[1] = 'n', p += 2;
          break;
        case '\r':
          p[0] = '\\', p[1] = 'r', p += 2;
          break;
        case '\t':
          p[0] = '\\', p[1] = 't', p += 2;
          break;
        case '\b':
          p[0] = '\\', p[1] = 'b', p += 2;
          break;
        case '\f':
          p[0] = '\\', p[1] = 'f', p += 2;
          break;
        default:
          p = putUnicodeEscape(p, c);
          break;  // other controls, <, >, &
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kRuneError && d.size == 1) {
      p = putUnicodeEscape(p, 0xFFFD);
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON, but they end lines in JavaScript.
      p = putUnicodeEscape(p, static_cast<unsigned>(d.rune));
    } else {
      std::memcpy(p, src + i, d.size);
      p += d.size;
    }
    i += d.size;
  }
  return p;
}

// Input bytes escaped per Room() call: bounds the worst-case reservation
// (6 output bytes per input byte) for very long texts.
constexpr size_t kEscapeChunk = 4096;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

inline char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

Error unsupportedFloat(double v) {
  const char* what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Error::New(Sprintf("unsupported value: %s", {what}));
}

// Decimal values with few fractional digits (prices, quantities, rates)
// are the common case in database rows. For 1e-6 <= |v| < 1e9 and up to six
// decimals, the decimal spacing 10^-k exceeds the double spacing, so at most
// one k-decimal number rounds to v; the smallest k for which one does is
// exactly the shortest round-trip form, found with integer arithmetic
// instead of the general algorithm. Returns 0 when no such form exists.
size_t formatShortDecimal(char* p, double v) {
  static constexpr double kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  static constexpr uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  const double a = std::fabs(v);
  if (!(a >= 1e-6 && a < 1e9)) return 0;
  for (int k = 0; k <= 6; ++k) {
    // a * 10^k < 1e15 fits an int64; rounding half up is enough, since
    // the candidate is verified below.
    const auto scaled = static_cast<double>(static_cast<int64_t>(a * kPow10[k] + 0.5));
    if (scaled / kPow10[k] != a) continue;
    const auto m = static_cast<uint64_t>(scaled);
    char* q = p;
    if (v < 0) *q++ = '-';
    q = std::to_chars(q, q + 24, m / kPow10Int[k]).ptr;
    if (k > 0) {
      *q++ = '.';
      uint64_t frac = m % kPow10Int[k];
      for (int d = k - 1; d >= 0; --d, frac /= 10) q[d] = static_cast<char>('0' + frac % 10);
      q += k;
    }
    return static_cast<size_t>(q - p);
  }
  return 0;
}

// Plain notation for integral values too large to be exact integers at
// their precision (>= 2^53 for doubles, 2^24 for floats): the shortest
// digits followed by zeros, 1152921504606847000 rather than the exact
// 1152921504606846976 that a fixed-notation conversion would print.
template <class F>
size_t formatLargeIntegral(char* p, F v) {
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
size_t formatFloat(char* p, F v) {
  if constexpr (std::is_same_v<F, double>) {
    if (const size_t n = formatShortDecimal(p, v)) return n;
  }
  constexpr F kExactIntegerLimit = std::is_same_v<F, double> ? F(9007199254740992.0) : F(16777216.0f);
  if (std::fabs(v) >= kExactIntegerLimit && std::fabs(v) < F(1e21)) return formatLargeIntegral(p, v);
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
    appendCleanColumnName(keys, name);
    spans.emplace_back(off, keys.size() - off);
  }
  auto keyOf = [&](size_t col) { return std::string_view(keys).substr(spans[col].first, spans[col].second); };
  std::vector<uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  // Stable, so equal keys stay in column order and the last one is the
  // rightmost column.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keyOf(a) < keyOf(b); });
  std::string json_key;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && keyOf(order[k]) == keyOf(order[k + 1])) continue;
    json_key.clear();
    json_key.push_back(slots_.empty() ? '{' : ',');
    AppendJSONString(json_key, keyOf(order[k]));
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

Error StagingLineWriter::Double(double v) {
  if (!std::isfinite(v)) return unsupportedFloat(v);
  size_ += formatFloat(Room(64), v);
  return {};
}

Error StagingLineWriter::Float(float v) {
  if (!std::isfinite(v)) return unsupportedFloat(v);
  size_ += formatFloat(Room(64), v);
  return {};
}

void StagingLineWriter::String(std::string_view s) {
  size_t i = 0;
  *Room(1) = '"';
  ++size_;
  while (i < s.size()) {
    const size_t end = std::min(s.size(), i + kEscapeChunk);
    char* start = Room(6 * (end - i) + 8);
    size_ += static_cast<size_t>(escapeChunk(s, i, end, start) - start);
  }
  *Room(1) = '"';
  ++size_;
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
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  char* const start = Room(48);
  char* p = start;
  *p++ = '"';
  if (year < 0) *p++ = '-';
  const uint64_t abs_year = year < 0 ? static_cast<uint64_t>(-year) : static_cast<uint64_t>(year);
  if (abs_year < 1000) {
    p = put2(p, static_cast<unsigned>(abs_year / 100));
    p = put2(p, static_cast<unsigned>(abs_year % 100));
  } else {
    p = std::to_chars(p, p + 24, abs_year).ptr;
  }
  *p++ = '-';
  p = put2(p, month);
  *p++ = '-';
  p = put2(p, day);
  *p++ = 'T';
  p = put2(p, static_cast<unsigned>(secs / 3600));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(secs / 60 % 60));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(secs % 60));
  if (nanos != 0) {
    *p++ = '.';
    char digits[9];
    uint32_t v = nanos % 1000000000u;
    for (int k = 8; k >= 0; --k, v /= 10) digits[k] = static_cast<char>('0' + v % 10);
    int len = 9;
    while (len > 1 && digits[len - 1] == '0') --len;
    std::memcpy(p, digits, static_cast<size_t>(len));
    p += len;
  }
  *p++ = 'Z';
  *p++ = '"';
  size_ += static_cast<size_t>(p - start);
}

Error StagingLineWriter::Finish(ByteSink& sink) {
  Raw('\n');
  return sink.Write(line());
}

Error StagingLineWriter::Value(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::kNull:
      Null();
      return {};
    case FieldValue::Kind::kBool:
      Bool(v.b);
      return {};
    case FieldValue::Kind::kInt:
      Int(v.i);
      return {};
    case FieldValue::Kind::kUint:
      Uint(v.u);
      return {};
    case FieldValue::Kind::kFloat:
      return Float(v.f);
    case FieldValue::Kind::kDouble:
      return Double(v.d);
    case FieldValue::Kind::kText:
      String(v.text);
      return {};
    case FieldValue::Kind::kBytes:
      Base64(v.text);
      return {};
    case FieldValue::Kind::kTime:
      Time(v.unix_seconds, v.nanos);
      return {};
  }
  Null();
  return {};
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
      if (Error err = Value(values[slot.column])) return err;
    }
    Raw('}');
  }
  return Finish(sink);
}

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const size_t end = std::min(s.size(), i + kEscapeChunk);
    const size_t old = out.size();
    out.resize(old + 6 * (end - i) + 8);
    char* p = escapeChunk(s, i, end, out.data() + old);
    out.resize(static_cast<size_t>(p - out.data()));
  }
  out.push_back('"');
}

}  // namespace lorvane::db
