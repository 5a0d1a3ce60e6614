#include "quorvex/driver/url.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <vector>

#include "base/utf8.h"

namespace quorvex::driver {

using lorvane::Error;
using lorvane::Errorf;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query a plus sign stands for a space. False on a
// malformed escape.
bool Unescape(std::string_view s, bool plus_is_space, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// The start of a malformed escape, for error texts that may show it.
std::string BadEscape(std::string_view s) {
  size_t p = s.find('%');
  while (p != std::string_view::npos) {
    if (p + 2 >= s.size() || HexValue(s[p + 1]) < 0 || HexValue(s[p + 2]) < 0)
      return std::string(s.substr(p, std::min<size_t>(3, s.size() - p)));
    p = s.find('%', p + 3);
  }
  return "%";
}

// A value of connection-info text: backslashes doubled, single quotes
// escaped, so parseOpts gives back exactly `v`.
void AppendQuoted(std::string& out, std::string_view v) {
  out.push_back('\'');
  for (char c : v) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct HostPort {
  std::string host, port;
};

// Splits the URL's host part. A bracketed IPv6 literal loses its brackets;
// host:port with one colon splits; anything else (no port, a bare IPv6
// literal) is all host.
HostPort SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    std::string_view inside = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (rest.empty()) return {std::string(inside), ""};
    return {std::string(inside), std::string(rest.substr(1))};
  }
  size_t first = hp.find(':');
  if (first != std::string_view::npos && hp.find(':', first + 1) == std::string_view::npos)
    return {std::string(hp.substr(0, first)), std::string(hp.substr(first + 1))};
  return {std::string(hp), ""};
}

locale_t Utf8Locale() {
  static const locale_t kLoc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", nullptr);
    return l;
  }();
  return kLoc;
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  if (locale_t loc = Utf8Locale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
  // Latin-1 without the C library's tables: à..þ map to À..Þ except ÷;
  // ÿ maps to Ÿ.
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 0x20;
  if (r == 0xFF) return 0x178;
  return r;
}

}  // namespace

std::string UpperUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    lorvane::utf8::Decoded d = lorvane::utf8::DecodeRune(s);
    lorvane::utf8::AppendRune(out, UpperRune(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

lorvane::Result<std::string> ParseURL(std::string_view url) {
  // scheme ":" ["//" authority] path ["?" query] ["#" fragment]
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos)
    return Error::New("invalid connection URL: missing protocol scheme");
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return Error::New("invalid connection URL: first path segment in URL cannot contain colon");
    scheme.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = url.substr(colon + 1);
  std::string_view authority;
  const bool has_authority = rest.substr(0, 2) == "//";
  if (has_authority) {
    rest.remove_prefix(2);
    size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The "@" that ends the user information always follows the password,
    // so one after the authority means a "/", "?" or "#" in the user
    // information cut it short: the password's pieces would be read as
    // host, port or path, and any error about them would echo them.
    if (rest.find('@') != std::string_view::npos)
      return Error::New(
          "invalid connection URL: \"@\" after the host; a \"/\", \"?\" or \"#\" in the user name or "
          "password must be percent-encoded");
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view raw_query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view raw_path = rest;

  // The user information ends at the last "@" (a password may hold "@"
  // only escaped, but a lenient reading costs nothing).
  std::string user, password;
  bool has_user = false, has_password = false;
  std::string_view host_part = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host_part = authority.substr(at + 1);
    std::string_view raw_user = info, raw_password;
    if (size_t c = info.find(':'); c != std::string_view::npos) {
      raw_user = info.substr(0, c);
      raw_password = info.substr(c + 1);
      has_password = true;
    }
    has_user = true;
    for (char c : info)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        return Error::New("invalid connection URL: invalid control character in user information");
    // No byte of the user information ever goes into an error text.
    if (!Unescape(raw_user, false, user))
      return Error::New("invalid connection URL: invalid URL escape in user name");
    if (has_password && !Unescape(raw_password, false, password))
      return Error::New("invalid connection URL: invalid URL escape in password");
  }

  // Host: a bracketed literal must close, and what follows the host must be
  // a numeric port.
  if (!host_part.empty() && host_part.front() == '[') {
    size_t close = host_part.find(']');
    if (close == std::string_view::npos) return Error::New("invalid connection URL: missing ']' in host");
    std::string_view after = host_part.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !AllDigits(after.substr(1))))
      return Errorf("invalid connection URL: invalid port %q after host", {after});
  } else if (size_t c = host_part.rfind(':'); c != std::string_view::npos) {
    if (!AllDigits(host_part.substr(c + 1)))
      return Errorf("invalid connection URL: invalid port %q after host", {host_part.substr(c)});
  }
  for (char c : host_part)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ')
      return Error::New("invalid connection URL: invalid character in host name");

  std::string path;
  if (!Unescape(raw_path, false, path)) {
    // Without "//" there is no authority, and user information written
    // after "iris:" lands in the path: then the escape is not shown.
    if (raw_path.find('@') != std::string_view::npos)
      return Error::New("invalid connection URL: invalid URL escape in path");
    return Errorf("invalid connection URL: invalid URL escape %q in path", {BadEscape(raw_path)});
  }

  // Without "//" what reads as a scheme may be a user name ("u:pw@host").
  if (scheme != "iris")
    return has_authority ? Errorf("invalid connection protocol: %s", {scheme})
                         : Error::New("invalid connection protocol");

  std::vector<std::pair<std::string, std::string>> pairs;
  auto add = [&](std::string key, std::string value) {
    if (!value.empty()) pairs.emplace_back(std::move(key), std::move(value));
  };
  if (has_user) add("user", user);
  if (has_password) add("password", password);
  HostPort hp = SplitHostPort(host_part);
  add("host", hp.host);
  add("port", hp.port);
  if (!path.empty()) add("namespace", UpperUnicode(std::string_view(path).substr(1)));

  // Query parameters: the first value of each name. Malformed pairs are
  // skipped, as a lenient query reader does.
  std::vector<std::string> seen;
  std::string key, value;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view seg = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (seg.empty() || seg.find(';') != std::string_view::npos) continue;
    size_t eq = seg.find('=');
    std::string_view rk = seg.substr(0, eq),
                     rv = eq == std::string_view::npos ? std::string_view() : seg.substr(eq + 1);
    if (!Unescape(rk, true, key) || !Unescape(rv, true, value)) continue;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    add(key, value);
  }

  std::vector<std::string> texts;
  texts.reserve(pairs.size());
  for (auto& [k, v] : pairs) {
    std::string t = k + "=";
    AppendQuoted(t, v);
    texts.push_back(std::move(t));
  }
  std::sort(texts.begin(), texts.end());  // std::string compares bytes as unsigned char
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out.push_back(' ');
    out += t;
  }
  return out;
}

}  // namespace quorvex::driver
