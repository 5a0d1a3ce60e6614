/*
 * Reads JSON rows against a BigQuery-style schema. ParseSchemaFields turns a JSON array of name,
 * type and mode entries into BQField values with canonical type names. ReadRow then reads one JSON
 * object line against those fields into one optional text per field, with NULL as nullopt.
 * ReadValue checks and normalizes each value by type: numbers to shortest or plain decimal text
 * within digit limits, BYTES from strict base64, and dates and times to fixed forms, with
 * timestamps moved to UTC. Both public functions return an empty string on success and an error
 * text otherwise.
 */
#include "bq_schema.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "base64.h"

namespace lorvane::testing {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Case-insensitive equality, used both to reject duplicate field names and to match row members to
// fields.
bool EqualFold(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// The API takes the legacy names and the standard SQL ones.
std::string CanonicalType(std::string_view type) {
  // Legacy and standard names fold to one spelling, so INTEGER and int64 both give INT64. A type
  // outside the list gives "", which the caller rejects.
  std::string t = Upper(type);
  if (t == "INTEGER" || t == "INT64") return "INT64";
  if (t == "FLOAT" || t == "FLOAT64") return "FLOAT64";
  if (t == "BOOLEAN" || t == "BOOL") return "BOOL";
  for (const char* known : {"NUMERIC", "BIGNUMERIC", "STRING", "BYTES", "TIMESTAMP", "DATE", "TIME"})
    if (t == known) return t;
  return "";
}

bool ValidFieldName(std::string_view name) {
  // A name is 1 to 300 letters, digits and underscores, and must not start with a digit.
  if (name.empty() || name.size() > 300) return false;
  if (std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// ---- exact decimals ----

// A decimal literal as sign, digits (no leading zeros) and a power of ten.
struct Decimal {
  bool negative = false;
  // Empty digits means zero, and then negative is false and exponent is 0.
  std::string digits;
  int exponent = 0;
};

bool ParseDecimalText(std::string_view s, Decimal& d) {
  size_t i = 0;
  // digits collects the integer and fraction digits together, and each fraction digit lowers
  // exponent by one. So "-012.50" gives digits 01250 with exponent -2.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.negative = s[i++] == '-';
  size_t seen = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++seen)
    d.digits.push_back(s[i]);
  if (i < s.size() && s[i] == '.')
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++seen, --d.exponent)
      d.digits.push_back(s[i]);
  // At least one digit is needed on either side of the point, so "." and "-" fail while "5." and
  // ".5" pass.
  if (seen == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    int e = 0;
    const char* end = s.data() + s.size();
    const char* from = s.data() + i + 1;
    // std::from_chars takes no leading "+", so it is skipped here. The exponent must also run to
    // the end of the text.
    if (from < end && *from == '+') ++from;
    auto r = std::from_chars(from, end, e);
    if (r.ec != std::errc() || r.ptr != end) return false;
    d.exponent += e;
    i = s.size();
  }
  if (i != s.size()) return false;
  // Leading zeros go first, then trailing fraction zeros while the exponent is negative. So 01250
  // with -2 becomes 125 with -1, which is 12.5.
  d.digits.erase(0, std::min(d.digits.find_first_not_of('0'), d.digits.size()));
  while (!d.digits.empty() && d.exponent < 0 && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  if (d.digits.empty()) d.negative = false, d.exponent = 0;
  return true;
}

std::string PlainText(const Decimal& d) {
  if (d.digits.empty()) return "0";
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // A non-negative exponent appends zeros: digits 1 with exponent 3 print as 1000.
  if (d.exponent >= 0) return out + d.digits + std::string(static_cast<size_t>(d.exponent), '0');
  const int point = n + d.exponent;  // digits before the decimal point
  // When the point lies before every digit, zeros fill the gap: digits 5 with exponent -3 give
  // 0.005.
  if (point <= 0) return out + "0." + std::string(static_cast<size_t>(-point), '0') + d.digits;
  return out + d.digits.substr(0, static_cast<size_t>(point)) + "." + d.digits.substr(static_cast<size_t>(point));
}

// ---- dates and times ----

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  // Reads exactly n digits at `at` into out. It fails if the text is shorter or any character is
  // not a digit.
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t k = at; k < at + n; ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

bool ValidDate(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  // Uses Gregorian leap years: February gets 29 days in years divisible by 4, except those
  // divisible by 100 but not by 400.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Counts days from the Unix epoch, negative before it. Counting from March puts the leap day at
// the end of each year, and 400-year eras of 146097 days keep the arithmetic unsigned; the epoch
// day itself gives 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. It splits a day count into era, year of era and day of year, again
// with months counted from March.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// HH:MM:SS[.f{1,6}] at `at`; moves `at` past it.
bool ParseTimeOfDay(std::string_view s, size_t& at, int64_t& micros) {
  int h, mi, sec;
  if (!Digits(s, at, 2, h) || s.size() <= at + 2 || s[at + 2] != ':' || !Digits(s, at + 3, 2, mi) ||
      s.size() <= at + 5 || s[at + 5] != ':' || !Digits(s, at + 6, 2, sec))
    return false;
  // Seconds above 59 are rejected, so a leap second fails.
  if (h > 23 || mi > 59 || sec > 59) return false;
  at += 8;
  int64_t frac = 0;
  if (at < s.size() && s[at] == '.') {
    size_t n = 0;
    for (++at; at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])); ++at, ++n) {
      if (n == 6) return false;  // finer than BigQuery keeps
      frac = frac * 10 + (s[at] - '0');
    }
    if (n == 0) return false;
    // The fraction is scaled to microseconds, so ".5" reads as 500000, while a seventh digit fails
    // above.
    for (; n < 6; ++n) frac *= 10;
  }
  micros = ((int64_t{h} * 60 + mi) * 60 + sec) * 1000000 + frac;
  return true;
}

// Always prints six fraction digits, so 12:00:00 comes back as 12:00:00.000000.
std::string FormatTimeOfDay(int64_t micros) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d", static_cast<int>(micros / 3600000000),
                static_cast<int>(micros / 60000000 % 60), static_cast<int>(micros / 1000000 % 60),
                static_cast<int>(micros % 1000000));
  return buf;
}

std::optional<std::string> ReadDate(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || !ValidDate(y, m, d))
    return std::nullopt;
  // A valid date is returned as written, since the check already pins its exact form.
  return std::string(s);
}

std::optional<std::string> ReadTime(std::string_view s) {
  size_t at = 0;
  int64_t micros;
  if (!ParseTimeOfDay(s, at, micros) || at != s.size()) return std::nullopt;
  return FormatTimeOfDay(micros);
}

// YYYY-MM-DD[( |T)HH:MM:SS[.ffffff]][Z| UTC|(+|-)HH:MM], as UTC.
std::optional<std::string> ReadTimestamp(std::string_view s) {
  int y, m, d;
  if (s.size() < 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || !ValidDate(y, m, d))
    return std::nullopt;
  size_t at = 10;
  int64_t micros = 0;
  if (at < s.size() && (s[at] == 'T' || s[at] == 't' || s[at] == ' ')) {
    ++at;
    if (!ParseTimeOfDay(s, at, micros)) return std::nullopt;
  }
  int64_t offset_minutes = 0;
  std::string_view zone = s.substr(at);
  // Empty, Z, UTC or " UTC" mean no offset; otherwise only a sign followed by HH:MM is taken.
  if (zone == "Z" || zone == "z" || zone == " UTC" || zone == "UTC" || zone.empty()) {
  } else if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 6 && zone[3] == ':') {
    int oh, om;
    if (!Digits(zone, 1, 2, oh) || !Digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (zone[0] == '-' ? -1 : 1) * (int64_t{oh} * 60 + om);
  } else {
    return std::nullopt;
  }
  // Local microseconds minus the offset give UTC, so 00:30 at +01:00 becomes 23:30 of the previous
  // day.
  int64_t total = (DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400) * 1000000 +
                  micros - offset_minutes * 60 * 1000000;
  int64_t days = total / 86400000000;
  int64_t rest = total % 86400000000;
  // Division truncates toward zero, so a negative remainder is moved into the previous day to keep
  // rest within one day.
  if (rest < 0) rest += 86400000000, --days;
  int cy, cm, cd;
  CivilFromDays(days, cy, cm, cd);
  // The offset can push the result outside years 1 to 9999, as with the first moment of year 1 at
  // a positive offset; that fails.
  if (cy < 1 || cy > 9999) return std::nullopt;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d ", cy, cm, cd);
  return std::string(buf) + FormatTimeOfDay(rest) + " UTC";
}

std::string Shortest(double v) {
  char buf[64];
  // std::to_chars without a format gives the shortest text that reads back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The value of one member under its field's type, or an error text.
std::optional<std::string> ReadValue(const BQField& f, element v, std::string& error) {
  const element_type kind = v.type();
  std::string_view text;
  // get returns an error code, so is_string is true only for JSON strings. text then holds their
  // content, used both for parsing and in error messages.
  const bool is_string = !v.get_string().get(text);
  auto fail = [&](std::string_view what) -> std::optional<std::string> {
    // Errors name the field and the value: strings raw, other JSON minified.
    error = std::string(what) + " Field: " + f.name +
            "; Value: " + (is_string ? std::string(text) : simdjson::minify(v));
    return std::nullopt;
  };
  const std::string& t = f.type;
  if (t == "STRING") {
    if (!is_string) return fail("Could not convert non-string JSON value to STRING type.");
    return std::string(text);
  }
  if (t == "BOOL") {
    if (kind != element_type::BOOL) return fail("Could not convert value to boolean.");
    return std::string(v.get_bool().value_unsafe() ? "true" : "false");
  }
  if (t == "INT64") {
    if (kind == element_type::INT64) return std::to_string(v.get_int64().value_unsafe());
    // simdjson types integers above the int64 range as UINT64, so those fail as out of range.
    if (kind == element_type::UINT64) return fail("Could not convert value to integer (out of range).");
    // Integer strings are accepted too, but must parse whole; std::from_chars rejects spaces and a
    // leading "+".
    if (is_string) {
      int64_t n;
      auto r = std::from_chars(text.data(), text.data() + text.size(), n);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return std::to_string(n);
    }
    return fail("Could not convert value to integer.");
  }
  if (t == "FLOAT64") {
    if (kind == element_type::DOUBLE) return Shortest(v.get_double().value_unsafe());
    if (kind == element_type::INT64) return Shortest(static_cast<double>(v.get_int64().value_unsafe()));
    if (is_string && (text == "NaN" || text == "Infinity" || text == "-Infinity")) return std::string(text);
    return fail("Could not convert value to double.");
  }
  if (t == "NUMERIC" || t == "BIGNUMERIC") {
    Decimal d;
    bool ok;
    if (is_string) {
      ok = ParseDecimalText(text, d);
    } else if (kind == element_type::INT64 || kind == element_type::UINT64) {
      // Integers are re-read from their JSON text, so large values keep every digit.
      ok = ParseDecimalText(simdjson::minify(v), d);
    } else if (kind == element_type::DOUBLE) {
      // A JSON number has already been read as a double on the way here.
      ok = ParseDecimalText(Shortest(v.get_double().value_unsafe()), d);
    } else {
      ok = false;
    }
    const bool numeric = t == "NUMERIC";
    const char* invalid = numeric ? "Invalid NUMERIC value." : "Invalid BIGNUMERIC value.";
    if (!ok) return fail(invalid);
    const int fraction = d.exponent < 0 ? -d.exponent : 0;
    const int integer = static_cast<int>(d.digits.size()) + d.exponent;
    // NUMERIC allows 9 fraction and 29 integer digits, BIGNUMERIC 38 of each. So "1e30", with 31
    // integer digits, fails as NUMERIC.
    if (fraction > (numeric ? 9 : 38) || integer > (numeric ? 29 : 38)) return fail(invalid);
    return PlainText(d);
  }
  if (t == "BYTES") {
    if (!is_string) return fail("Could not convert value to bytes.");
    auto bytes = DecodeBase64(text, Base64Decoding::kStrict);
    if (!bytes) return fail("Could not decode base64 string to bytes.");
    // The decoded raw bytes, not the base64 text, become the value.
    return bytes;
  }
  if (t == "TIMESTAMP" || t == "DATE" || t == "TIME") {
    if (!is_string) return fail(("Could not convert value to " + t + ".").c_str());
    auto read = t == "TIMESTAMP" ? ReadTimestamp(text) : t == "DATE" ? ReadDate(text) : ReadTime(text);
    if (!read) return fail(("Invalid " + t + " string \"" + std::string(text) + "\".").c_str());
    return read;
  }
  return fail("Unsupported type.");
}

}  // namespace

std::string ParseSchemaFields(std::string_view fields_json, std::vector<BQField>& fields) {
  // fields is cleared first and filled as entries pass, so after an error it holds the fields read
  // before the bad one.
  fields.clear();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(fields_json);
  element doc;
  simdjson::dom::array array;
  if (parser.parse(padded).get(doc) || doc.get_array().get(array))
    return "Invalid value for schema: a JSON array of fields is required";
  if (array.size() == 0) return "Schema has no fields.";
  for (element e : array) {
    BQField f;
    std::string_view name, type, mode = "NULLABLE";
    if (e["name"].get_string().get(name)) return "Invalid field: every field needs a name";
    if (e["type"].get_string().get(type)) return "Invalid field: " + std::string(name) + " needs a type";
    // A mode that is absent or not a string counts as NULLABLE.
    if (e["mode"].get_string().get(mode)) mode = "NULLABLE";  // absent: the default
    f.name = std::string(name);
    if (!ValidFieldName(name))
      return "Invalid field name \"" + f.name +
             "\". Fields must contain only letters, numbers, and underscores, start with a letter or "
             "underscore, and be at most 300 characters long.";
    f.type = CanonicalType(type);
    if (f.type.empty()) return "Invalid value for type: " + std::string(type) + " is not a valid value";
    const std::string m = Upper(mode);
    if (m != "NULLABLE" && m != "REQUIRED")
      return "Invalid value for mode: " + std::string(mode) + " is not supported";
    f.required = m == "REQUIRED";
    // Earlier fields are compared without case, so id and ID clash.
    for (const BQField& other : fields)
      if (EqualFold(other.name, f.name)) return "Field " + f.name + " already exists in schema";
    fields.push_back(std::move(f));
  }
  return "";
}

std::string ReadRow(const std::vector<BQField>& fields, std::string_view line,
                    std::vector<std::optional<std::string>>& values) {
  // Every field starts as nullopt, meaning NULL, so members absent from the line stay NULL.
  values.assign(fields.size(), std::nullopt);
  // One parser per thread: a load reads many rows.
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(line);
  element doc;
  simdjson::dom::object row;
  if (parser.parse(padded).get(doc) || doc.get_object().get(row))
    return "Parser terminated before end of string";
  for (auto member : row) {
    const std::string_view key = member.key;
    size_t i = 0;
    while (i < fields.size() && !EqualFold(fields[i].name, key)) ++i;
    if (i == fields.size()) return "No such field: " + std::string(key) + ".";
    // An explicit null stays nullopt, so a required field given null fails the check below just
    // like an absent one.
    if (member.value.is_null()) continue;
    std::string error;
    values[i] = ReadValue(fields[i], member.value, error);
    // Reading stops at the first bad value, leaving later fields unread.
    if (!values[i]) return error;
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !values[i]) return "Missing required field: " + fields[i].name + ".";
  return "";
}

}  // namespace lorvane::testing
