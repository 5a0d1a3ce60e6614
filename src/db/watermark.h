// A watermark: the greatest cursor value a destination holds, typed as the
// cursor is, so that it can be bound to a statement parameter, written as a
// literal, moved back by a lookback and shown. A plain value; copy freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvane::db {

struct Watermark {
  enum class Kind : uint8_t {
    kInteger,    // `value` is the integer
    kTimestamp,  // `value` is microseconds since 1970-01-01 00:00:00 UTC
    kDate,       // `value` is days since 1970-01-01
  };

  Watermark() = default;
  Watermark(int64_t integer) : value(integer) {}  // NOLINT(google-explicit-constructor): an integer is one
  static Watermark Timestamp(int64_t micros) { return Watermark(Kind::kTimestamp, micros); }
  static Watermark Date(int64_t days) { return Watermark(Kind::kDate, days); }

  Kind kind = Kind::kInteger;
  int64_t value = 0;

  bool time() const { return kind != Kind::kInteger; }
  // Moved back by `seconds` (a date by whole days, rounded up, so the
  // lookback is never shorter than asked). Integers do not move.
  Watermark Less(int64_t seconds) const;
  // "42", "2024-03-05 07:08:09.123456" (six fractional digits, only when
  // not zero), "2024-03-05": the ODBC text the database compares with.
  std::string Text() const;
  // The literal in a statement's text: the integer's digits, or the text
  // quoted with single quotes (any quote doubled).
  std::string Literal() const;

  bool operator==(const Watermark&) const = default;

 private:
  Watermark(Kind k, int64_t v) : kind(k), value(v) {}
};

// A time stamp text "YYYY-MM-DD[ T]HH:MM:SS[.f{1,9}]" with an optional "Z",
// " UTC" or "+00:00" as microseconds (finer digits cut); nullopt when the
// text is anything else.
std::optional<int64_t> ParseTimestampMicros(std::string_view text);
// "YYYY-MM-DD" as days since 1970-01-01; nullopt when anything else.
std::optional<int64_t> ParseDateDays(std::string_view text);

}  // namespace lorvane::db
