// The staging-stream line writer: encodes one row at a time as a compact JSON
// object into a reused buffer and hands the finished line, line feed
// included, to a ByteSink in a single Write.
//
// Two ways to write a row:
//  - SQL rows: build a RowLayout once per table from the column names (keys
//    cleaned, sorted and de-duplicated once), then call WriteRow for each row
//    with one FieldValue per source column. No allocation per row or value
//    once the buffer has grown to the widest row.
//  - Dynamic values (REST rows): Clear(), then the primitives below in JSON
//    order (the caller sorts keys), then Finish(sink).
//
// A row that fails to encode (NaN or an infinity) leaves no bytes in the
// sink: nothing is written before the whole line is ready.
//
// Thread-safety: a writer belongs to one extraction (one task). A RowLayout
// is immutable after construction and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/sink.h"

namespace lorvane::db {

// One column value of a SQL row, as the SQL path converts it. Text and byte
// values are views: they must stay valid until WriteRow returns.
struct FieldValue {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kDouble, kText, kBytes, kTime };

  Kind kind = Kind::kNull;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    float f;
    double d;
    int64_t unix_seconds;  // kTime: seconds since 1970-01-01T00:00:00Z
  };
  uint32_t nanos = 0;     // kTime: fraction of the second, 0..999'999'999
  std::string_view text;  // kText (written as a string), kBytes (written as base64)

  FieldValue() : i(0) {}
  static FieldValue Null() { return {}; }
  static FieldValue Bool(bool v) {
    FieldValue x;
    x.kind = Kind::kBool;
    x.b = v;
    return x;
  }
  static FieldValue Int(int64_t v) {
    FieldValue x;
    x.kind = Kind::kInt;
    x.i = v;
    return x;
  }
  static FieldValue Uint(uint64_t v) {
    FieldValue x;
    x.kind = Kind::kUint;
    x.u = v;
    return x;
  }
  static FieldValue Float(float v) {
    FieldValue x;
    x.kind = Kind::kFloat;
    x.f = v;
    return x;
  }
  static FieldValue Double(double v) {
    FieldValue x;
    x.kind = Kind::kDouble;
    x.d = v;
    return x;
  }
  static FieldValue Text(std::string_view v) {
    FieldValue x;
    x.kind = Kind::kText;
    x.text = v;
    return x;
  }
  static FieldValue Bytes(std::string_view v) {
    FieldValue x;
    x.kind = Kind::kBytes;
    x.text = v;
    return x;
  }
  // A point in time, written as an RFC 3339 UTC date-time.
  static FieldValue Time(int64_t unix_seconds, uint32_t nanos) {
    FieldValue x;
    x.kind = Kind::kTime;
    x.unix_seconds = unix_seconds;
    x.nanos = nanos;
    return x;
  }
};

// The keys of one table's lines, computed once from the column names:
// each name cleaned with cleanColumnName, keys sorted by unsigned bytes, and
// for names that clean to the same key the rightmost column wins.
class RowLayout {
 public:
  explicit RowLayout(std::span<const std::string> column_names);
  explicit RowLayout(std::span<const std::string_view> column_names);

  // Number of source columns a row must supply.
  size_t column_count() const { return column_count_; }
  // Number of distinct keys written per line.
  size_t key_count() const { return slots_.size(); }
  // The i-th key in output order (for tests and diagnostics).
  std::string_view key(size_t i) const;
  // The source column whose value the i-th key takes.
  size_t column(size_t i) const { return slots_[i].column; }

 private:
  friend class StagingLineWriter;
  template <class S>
  void Build(std::span<const S> names);

  struct Slot {
    uint32_t prefix_offset;  // into prefixes_: `{"key":` or `,"key":`
    uint32_t prefix_size;
    uint32_t column;
  };
  std::string prefixes_;
  std::vector<Slot> slots_;
  size_t column_count_ = 0;
};

class StagingLineWriter {
 public:
  StagingLineWriter();
  StagingLineWriter(const StagingLineWriter&) = delete;
  StagingLineWriter& operator=(const StagingLineWriter&) = delete;

  // Encodes one SQL row (values.size() must equal layout.column_count())
  // and writes it to the sink. Fails without writing on NaN/Inf; otherwise
  // returns the sink's error, if any.
  [[nodiscard]] Error WriteRow(const RowLayout& layout, std::span<const FieldValue> values, ByteSink& sink);

  // --- Primitives for dynamic values. Structural characters ('{', ':',
  // ',' ...) are written with Raw. ---
  void Clear() { size_ = 0; }
  void Raw(char c) {
    *Room(1) = c;
    ++size_;
  }
  void Raw(std::string_view s);
  void Null() { Raw("null"); }
  void Bool(bool v) { Raw(v ? std::string_view("true") : std::string_view("false")); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest round-trip form at the value's own precision; NaN and the
  // infinities fail ("unsupported value: NaN") and append nothing.
  [[nodiscard]] Error Double(double v);
  [[nodiscard]] Error Float(float v);
  void String(std::string_view s);
  void Base64(std::string_view bytes);
  void Time(int64_t unix_seconds, uint32_t nanos);
  // Appends the line feed and writes the line to the sink in one Write.
  [[nodiscard]] Error Finish(ByteSink& sink);

  // The bytes encoded since the last Clear (without the line feed until
  // Finish).
  std::string_view line() const { return {buf_.get(), size_}; }

 private:
  // A pointer to at least `n` writable bytes at the end of the line.
  char* Room(size_t n) {
    if (cap_ - size_ < n) Grow(n);
    return buf_.get() + size_;
  }
  void Grow(size_t n);
  // False, appending nothing, for NaN and the infinities: the success path
  // builds no Error, as it runs for every value.
  template <class F>
  [[nodiscard]] bool Finite(F v);
  [[nodiscard]] bool Value(const FieldValue& v);

  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace lorvane::db
