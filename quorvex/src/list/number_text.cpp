/*
 * Converts between numbers and text for list items. AppendPlainDecimal writes every plain decimal.
 * AppendDecimalLiteral splits a literal into digits and an exponent for it, and AppendPlainFloat64
 * feeds it the scientific text of a double. AppendFloat64 lays out the shortest scientific digits
 * from to_chars in either plain or exponent form. ParseInt64 and ParseFloat64 wrap from_chars,
 * accept one leading '+', and turn its error codes into syntax or range errors.
 */
#include "list/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace quorvex::list {
namespace {

lorvane::Error SyntaxError(std::string_view text) {
  return lorvane::Errorf("parsing %q: invalid syntax", {text});
}
lorvane::Error RangeError(std::string_view text) {
  return lorvane::Errorf("parsing %q: value out of range", {text});
}

// from_chars takes no leading '+'; drop one, but never a second sign.
bool StripPlus(std::string_view& digits) {
  // "+5" becomes "5", while "++5" and "+-5" are refused. A lone "+" leaves an empty string, which
  // the callers reject.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return false;
  }
  return true;
}

}  // namespace

void AppendInt64(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendFloat64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form
  // ("-d.ddde+XX"); the layout is then chosen from the decimal exponent.
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  // The sign is written first, so the code below sees only "d.ddde±XX".
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const size_t e_at = s.find('e');
  const std::string_view mantissa = s.substr(0, e_at);
  int exp = 0;
  std::string_view exp_text = s.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  char digits[24];
  size_t nd = 0;
  // The mantissa's digits without the point: 1.2345e+02 gives 12345 with exp 2.
  for (char c : mantissa)
    if (c != '.') digits[nd++] = c;

  // The exponent form uses one leading digit, a point only when more digits follow, and at least
  // two exponent digits, as in 1e-05 and 1e+100.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    AppendInt64(out, a);
    return;
  }
  // 0.00012 arrives as 1.2e-04 and is written as "0.", then three zeros, then 12.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  // 123.45 has exp 2, so three digits go before the point. 120000 (1.2e+05) has two digits and is
  // padded with four zeros.
  const size_t int_digits = static_cast<size_t>(exp) + 1;
  if (nd <= int_digits) {
    out.append(digits, nd);
    out.append(int_digits - nd, '0');
  } else {
    out.append(digits, int_digits);
    out.push_back('.');
    out.append(digits + int_digits, nd - int_digits);
  }
}

bool AppendPlainDecimal(std::string& out, bool negative, std::string_view digits, int64_t exponent) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  if (digits.empty()) {
    out.push_back('0');
    return true;
  }
  // Trailing zeros are dropped only while the exponent is negative, so fraction zeros go and
  // whole-number zeros stay: ("120", -4) becomes ("12", -3), written as 0.012.
  while (exponent < 0 && digits.back() == '0') {
    digits.remove_suffix(1);
    ++exponent;
  }
  const auto n = static_cast<int64_t>(digits.size());
  // Bounds the text a hostile "1e999999999" could make; no exact numeric
  // type holds anywhere near this many digits.
  if (exponent > kMaxPlainDecimalDigits || exponent < -kMaxPlainDecimalDigits ||
      n + (exponent > 0 ? exponent : -exponent) > kMaxPlainDecimalDigits)
    return false;
  // The sign is appended only after the length check, so a refusal appends nothing.
  if (negative) out.push_back('-');
  if (exponent >= 0) {
    out.append(digits);
    out.append(static_cast<size_t>(exponent), '0');
  } else if (n + exponent <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-(n + exponent)), '0');
    out.append(digits);
  } else {
    const auto whole = static_cast<size_t>(n + exponent);
    out.append(digits.substr(0, whole));
    out.push_back('.');
    out.append(digits.substr(whole));
  }
  return true;
}

bool AppendDecimalLiteral(std::string& out, std::string_view text) {
  // The integer and fraction digits, joined. Longer literals than this
  // cannot be plain decimals of at most kMaxPlainDecimalDigits digits
  // unless they are mostly zeros, which no database sends.
  char digits[2 * kMaxPlainDecimalDigits];
  size_t nd = 0;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t exponent = 0;
  size_t seen = 0;
  auto take = [&](char c) {
    if (nd == sizeof digits) return false;
    digits[nd++] = c;
    ++seen;
    return true;
  };
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    if (!take(text[i])) return false;
  if (i < text.size() && text[i] == '.') {
    // Each fraction digit lowers the exponent by one: 1.50e2 gives the digits 150 and the exponent
    // -2 + 2 = 0.
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, --exponent)
      if (!take(text[i])) return false;
  }
  // A literal needs a digit before or after the point, so ".", "-" and "e5" are refused.
  if (seen == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    int64_t e = 0;
    size_t exp_digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++exp_digits)
      if (e <= kMaxPlainDecimalDigits * 10) e = e * 10 + (text[i] - '0');
    if (exp_digits == 0) return false;
    exponent += exp_negative ? -e : e;
  }
  if (i != text.size()) return false;
  return AppendPlainDecimal(out, negative, std::string_view(digits, nd), exponent);
}

void AppendPlainFloat64(std::string& out, double v) {
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  // "-d.ddde+XX" is itself a decimal literal, so this cannot fail.
  AppendDecimalLiteral(out, s);
}

lorvane::Error ParseInt64(std::string_view text, int64_t& out) {
  out = 0;
  std::string_view digits = text;
  if (!StripPlus(digits) || digits.empty()) return SyntaxError(text);
  int64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // Out of range counts only when every character was consumed, and then the value clamps to the
  // limit of its sign. "99999999999999999999x" stays a syntax error.
  if (res.ec == std::errc::result_out_of_range && res.ptr == digits.data() + digits.size()) {
    out = digits.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return RangeError(text);
  }
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return SyntaxError(text);
  out = v;
  return {};
}

lorvane::Error ParseFloat64(std::string_view text, double& out) {
  out = 0;
  std::string_view digits = text;
  if (!StripPlus(digits) || digits.empty()) return SyntaxError(text);
  double v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  // A partial parse is a syntax error whether or not its prefix was out of range, so both "1.5x"
  // and "1e999x" fail.
  if (res.ptr != digits.data() + digits.size() && res.ec != std::errc::result_out_of_range)
    return SyntaxError(text);
  if (res.ec == std::errc::result_out_of_range) {
    if (res.ptr != digits.data() + digits.size()) return SyntaxError(text);
    // Overflow or underflow? strtod tells them apart (rare path, so the
    // copy for its terminating NUL does not matter).
    const std::string copy(digits);
    const double approx = std::strtod(copy.c_str(), nullptr);
    // strtod gives an infinity on overflow, which is kept in out along with a range error. An
    // underflow gives a tiny or zero value, which is returned without error.
    if (std::isinf(approx)) {
      out = approx;
      return RangeError(text);
    }
    out = approx;
    return {};
  }
  if (res.ec != std::errc()) return SyntaxError(text);
  out = v;
  return {};
}

}  // namespace quorvex::list
