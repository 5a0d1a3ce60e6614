#include "db/rest_response.h"

#include <algorithm>

#include "base/utf8.h"
#include "db/names.h"

namespace lorvane::db {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Replaces each byte that is not part of valid UTF-8 by U+FFFD, as a
// lenient JSON reader does inside strings (outside strings such a byte is a
// syntax error either way).
std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data(), d.size);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// The value of four hex digits at s[i..i+4), or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    const int d = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Places where the body must be adjusted before the JSON reader sees it, so
// that it reads what a lenient reader would.
struct Fixups {
  // Ends of integer tokens to read as floating point: "-0" (a negative
  // zero) and integers that may not fit 64 bits, which the reader would
  // refuse.
  std::vector<size_t> float_ends;
  // Starts of \uXXXX escapes of unpaired UTF-16 surrogates, which become
  // \ufffd instead of failing the whole document.
  std::vector<size_t> lone_surrogates;
  bool empty() const { return float_ends.empty() && lone_surrogates.empty(); }
};

// Scans the escapes of the string starting at s[i] == '"'; returns the
// index after its closing quote.
size_t ScanString(std::string_view s, size_t i, Fixups& fixups) {
  const size_t n = s.size();
  for (++i; i < n && s[i] != '"'; ++i) {
    if (s[i] != '\\') continue;
    if (i + 1 < n && s[i + 1] == 'u') {
      const int u = Hex4(s, i + 2);
      if (u >= 0xD800 && u <= 0xDFFF) {
        const bool pair = u <= 0xDBFF && i + 7 < n && s[i + 6] == '\\' && s[i + 7] == 'u' &&
                          Hex4(s, i + 8) >= 0xDC00 && Hex4(s, i + 8) <= 0xDFFF;
        if (!pair) fixups.lone_surrogates.push_back(i);
        i += pair ? 11 : 5;
        continue;
      }
    }
    ++i;
  }
  return std::min(n, i + 1);
}

// Finds the end of the first JSON value of `s` (leading white space
// included) by a structural scan, so bytes after it are never looked at,
// and notes the fixups it needs. A malformed value is left for the JSON
// reader to reject.
size_t FirstValueEnd(std::string_view s, Fixups& fixups) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && IsSpace(s[i])) ++i;
  int depth = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '"') {
      i = ScanString(s, i, fixups);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t start = i;
      bool integral = true;
      while (i < n && IsNumberByte(s[i])) {
        if (s[i] == '.' || s[i] == 'e' || s[i] == 'E') integral = false;
        ++i;
      }
      const std::string_view tok = s.substr(start, i - start);
      const size_t digits = tok.size() - (tok[0] == '-' ? 1 : 0);
      // 19 digits may already leave the signed range (-9223372036854775809);
      // read as a double, such a token rounds exactly as an integer would.
      if (integral && (tok == "-0" || digits >= 19)) fixups.float_ends.push_back(i);
    } else if (c == 't' || c == 'n') {
      i = std::min(n, i + 4);
    } else if (c == 'f') {
      i = std::min(n, i + 5);
    } else {
      ++i;
    }
    if (depth <= 0) return i;
  }
  return n;
}

bool FoldEquals(std::string_view key, std::string_view ascii_lower) {
  for (char want : ascii_lower) {
    if (key.empty()) return false;
    const utf8::Decoded d = utf8::DecodeRune(key);
    key.remove_prefix(d.size);
    char32_t r = d.rune;
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    // The two non-ASCII letters whose simple case folding is ASCII.
    if (r == 0x17F) r = 's';   // LATIN SMALL LETTER LONG S
    if (r == 0x212A) r = 'k';  // KELVIN SIGN
    if (r != static_cast<char32_t>(want)) return false;
  }
  return key.empty();
}

// The member `name` of an object, matched without regard to case; an exact
// match wins over a case-folded one, and among equals the last one counts.
bool FindMember(simdjson::dom::object obj, std::string_view name, element& out) {
  bool exact = false, found = false;
  for (auto field : obj) {
    if (field.key == name) {
      out = field.value;
      exact = found = true;
    } else if (!exact && FoldEquals(field.key, name)) {
      out = field.value;
      found = true;
    }
  }
  return found;
}

const char* TypeName(element_type t) {
  switch (t) {
    case element_type::ARRAY:
      return "an array";
    case element_type::OBJECT:
      return "an object";
    case element_type::STRING:
      return "a string";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
    default:
      return "a number";
  }
}

}  // namespace

Error RESTResponse::Parse(std::string_view body) {
  rows_.clear();
  std::string fixed;
  if (!simdjson::validate_utf8(body)) {
    fixed = ReplaceInvalidUTF8(body);
    body = fixed;
  }
  Fixups fixups;
  const size_t end = FirstValueEnd(body, fixups);
  if (fixups.empty()) {
    text_ = simdjson::padded_string(body.substr(0, end));
  } else {
    // Same-length replacements first, while positions still hold.
    std::string value(body.substr(0, end));
    for (size_t at : fixups.lone_surrogates) value.replace(at, 6, "\\ufffd");
    std::string copy;
    copy.reserve(end + 2 * fixups.float_ends.size());
    size_t from = 0;
    for (size_t at : fixups.float_ends) {
      copy.append(value, from, at - from);
      copy += ".0";
      from = at;
    }
    copy.append(value, from, std::string::npos);
    text_ = simdjson::padded_string(copy);
  }

  element root;
  if (auto err = parser_.parse(text_).get(root)) return Error::New(simdjson::error_message(err));
  if (root.is_null()) return {};
  if (!root.is_object()) return Error::New(Sprintf("response is %s, not an object", {TypeName(root.type())}));

  element result;
  if (!FindMember(root.get_object().value_unsafe(), "result", result) || result.is_null()) return {};
  if (!result.is_object())
    return Error::New(Sprintf("member \"result\" is %s, not an object", {TypeName(result.type())}));

  element content;
  if (!FindMember(result.get_object().value_unsafe(), "content", content) || content.is_null()) return {};
  if (!content.is_array())
    return Error::New(Sprintf("member \"content\" is %s, not an array", {TypeName(content.type())}));

  // Range-for over a temporary result would dangle: keep the array.
  const simdjson::dom::array content_rows = content.get_array().value_unsafe();
  for (element row : content_rows) {
    if (!row.is_object() && !row.is_null()) {
      const auto index = static_cast<uint64_t>(rows_.size());
      rows_.clear();
      return Error::New(Sprintf("row %d of \"content\" is %s, not an object", {index, TypeName(row.type())}));
    }
    rows_.push_back(row);
  }
  return {};
}

std::vector<RESTRowWriter::Member>& RESTRowWriter::Scratch(size_t depth) {
  while (scratch_.size() <= depth) scratch_.emplace_back();
  auto& v = scratch_[depth];
  v.clear();
  return v;
}

Error RESTRowWriter::WriteRow(element row, ByteSink& sink) {
  line_.Clear();
  key_arena_.clear();
  key_spans_.clear();
  std::vector<Member>& members = Scratch(0);
  if (row.is_object()) {
    const simdjson::dom::object obj = row.get_object().value_unsafe();
    for (auto field : obj) {
      const size_t off = key_arena_.size();
      AppendCleanColumnName(key_arena_, field.key);
      key_spans_.emplace_back(off, key_arena_.size() - off);
      members.emplace_back(std::string_view(), field.value);
    }
    // Views are taken only now: the arena may have moved while growing.
    for (size_t k = 0; k < members.size(); ++k)
      members[k].first = std::string_view(key_arena_).substr(key_spans_[k].first, key_spans_[k].second);
  }
  Members(members, 0);
  return line_.Finish(sink);
}

void RESTRowWriter::Members(std::vector<Member>& members, size_t depth) {
  // Stable, so that among equal keys the last in document order is kept.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  line_.Raw('{');
  bool first = true;
  for (size_t k = 0; k < members.size(); ++k) {
    if (k + 1 < members.size() && members[k].first == members[k + 1].first) continue;
    if (!first) line_.Raw(',');
    first = false;
    line_.String(members[k].first);
    line_.Raw(':');
    Value(members[k].second, depth + 1);
  }
  line_.Raw('}');
}

void RESTRowWriter::Value(element v, size_t depth) {
  switch (v.type()) {
    case element_type::NULL_VALUE:
      line_.Null();
      break;
    case element_type::BOOL:
      line_.Bool(v.get_bool().value_unsafe());
      break;
    // Every number is a double, as the response is read without an exact
    // number mode; parsed JSON numbers are always finite.
    case element_type::INT64:
      line_.Double(static_cast<double>(v.get_int64().value_unsafe())).IgnoreError();
      break;
    case element_type::UINT64:
      line_.Double(static_cast<double>(v.get_uint64().value_unsafe())).IgnoreError();
      break;
    case element_type::DOUBLE:
      line_.Double(v.get_double().value_unsafe()).IgnoreError();
      break;
    case element_type::STRING:
      line_.String(v.get_string().value_unsafe());
      break;
    case element_type::ARRAY: {
      line_.Raw('[');
      bool first = true;
      const simdjson::dom::array arr = v.get_array().value_unsafe();
      for (element e : arr) {
        if (!first) line_.Raw(',');
        first = false;
        Value(e, depth + 1);
      }
      line_.Raw(']');
      break;
    }
    case element_type::OBJECT: {
      std::vector<Member>& members = Scratch(depth);
      const simdjson::dom::object obj = v.get_object().value_unsafe();
      for (auto field : obj) members.emplace_back(field.key, field.value);
      Members(members, depth);
      break;
    }
  }
}

}  // namespace lorvane::db
