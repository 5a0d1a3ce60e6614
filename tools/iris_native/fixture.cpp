/*
 * Turns a JSON description of namespaces, users and tables into a Fixture whose cells are already
 * encoded as wire items, and supplies cell items and stream contents while the double serves.
 * ParseFixture walks the document with simdjson, keeps defaults for absent fields and encodes each
 * listed row through EncodeCell, which picks the item from the JSON value's kind and the column's
 * type code. Tables with a generate count keep no cells: FixtureTable::PutCell derives every value
 * from the row and column, and Fixture::Stream rebuilds their long-text content from the handle.
 * Handles written while parsing are kept in Fixture::streams, which Stream checks first.
 */
#include "fixture.h"

#include <simdjson.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "wire_codec.h"

namespace iris_native {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Casts through unsigned char because std::tolower is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes pairs of hex digits into bytes, skipping blanks anywhere, so "02 01" and "0201" both
// give the bytes 0x02 0x01; any other character fails.
bool ParseHex(std::string_view hex, std::string& out) {
  out.clear();
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ')
      continue;
    else
      return false;
    // The first digit of a pair waits in nibble until its partner arrives; -1 means no digit is
    // pending.
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  // A pending nibble means an odd digit count, so "021" fails.
  return nibble < 0;
}

// "123.45" -> mantissa 12345, exponent -2.
bool ParseDecimal(std::string_view s, int64_t& mantissa, int8_t& exponent) {
  // The sign is taken off first, so "-12.5" accumulates 125 with exponent -1, since each digit
  // after the dot lowers the exponent by one, and ends as mantissa -125.
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return false;
  int64_t m = 0;
  int exp = 0;
  bool dot = false;
  for (char c : s) {
    // A second dot falls through to the else branch and fails the parse.
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      m = m * 10 + (c - '0');
      if (dot) --exp;
    } else {
      return false;
    }
  }
  mantissa = neg ? -m : m;
  exponent = static_cast<int8_t>(exp);
  return true;
}

// Handle format "LV:table:row:col": table 0, row 5, column 2 gives "LV:0:5:2". Fixture::Stream
// parses the same format back.
std::string StreamHandle(size_t table, int64_t row, size_t col) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "LV:%zu:%" PRId64 ":%zu", table, row, col);
  return buf;
}

// False for the listed numeric, boolean and binary codes, true for every other code, including
// unknown ones and the column default 12, so unlisted types are encoded as text.
bool IsTextType(int t) {
  switch (t) {
    case -7:
    case -6:
    case -5:
    case 4:
    case 5:
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
    case 1093:
    case -1:
    case -2:
    case -3:
    case -4:
      return false;
    default:
      return true;
  }
}

// Picks the item from the JSON value's kind first and the column type second. On failure it sets
// err, and ParseFixture then discards what was built. For -1 columns it also records the string in
// fx.streams.
std::string EncodeCell(const FixtureColumn& col, element v, size_t table, size_t row, size_t ci, Fixture& fx,
                       std::string& err) {
  std::string out;
  if (v.is_null()) {
    PutItem(out, 1, "");  // the server's SQL NULL
    return out;
  }
  // An object cell is {"raw": hex}; its decoded bytes are the whole item, with no further
  // encoding.
  if (v.is_object()) {
    std::string_view hex;
    if (v["raw"].get_string().get(hex) || !ParseHex(hex, out)) err = "bad raw cell in " + col.name;
    return out;
  }
  const int t = col.type;
  if (v.is_bool()) {
    PutInt(out, v.get_bool().value_unsafe() ? 1 : 0);
    return out;
  }
  if (v.is_string()) {
    std::string_view s = v.get_string().value_unsafe();
    // Decimal text in a type 2 or 3 column becomes a scaled integer: "123.45" is 12345 with
    // exponent -2. Text that does not parse falls through and is sent as text.
    if ((t == 2 || t == 3)) {
      int64_t m;
      int8_t e;
      if (ParseDecimal(s, m, e)) {
        PutScaled(out, m, e);
        return out;
      }
    }
    // The handle names this table, row and column, so it is unique per cell, and Stream returns
    // the stored text for it.
    if (t == -1) {
      std::string h = StreamHandle(table, static_cast<int64_t>(row), ci);
      fx.streams[h] = std::string(s);
      PutText(out, h);
      return out;
    }
    if (t == -2 || t == -3 || t == -4) {
      PutBytes(out, s);
      return out;
    }
    // An empty string in a text column is sent as one NUL character, which keeps it apart from
    // NULL, the empty item above.
    if (s.empty() && IsTextType(t)) {
      PutItem(out, 1, std::string_view("\0", 1));
      return out;
    }
    PutText(out, s);
    return out;
  }
  // Types 6 to 8 get a double, text types get decimal text and the rest get an integer item. For
  // example, 42 in a default type 12 column is sent as the text "42".
  if (v.is_int64() || v.is_uint64()) {
    int64_t n =
        v.is_int64() ? v.get_int64().value_unsafe() : static_cast<int64_t>(v.get_uint64().value_unsafe());
    if (t == 6 || t == 7 || t == 8)
      PutDouble(out, static_cast<double>(n));
    else if (IsTextType(t))
      PutText(out, std::to_string(n));
    else
      PutInt(out, n);
    return out;
  }
  if (v.is_double()) {
    PutDouble(out, v.get_double().value_unsafe());
    return out;
  }
  err = "unsupported cell in column " + col.name;
  return out;
}

}  // namespace

// Listed tables append the item encoded at parse time. Generated tables compute it, so memory does
// not grow with generate and repeated calls give the same bytes.
void FixtureTable::PutCell(std::string& out, size_t table_index, int64_t row, size_t col) const {
  if (generate < 0) {
    out.append(cells[static_cast<size_t>(row)][col]);
    return;
  }
  // Synthetic rows: cheap, deterministic values of the column's type.
  char buf[64];
  const int t = columns[col].type;
  switch (t) {
    case -7:
      // Alternates 0 and 1 by row parity.
      PutInt(out, row & 1);
      return;
    case -6:
    case -5:
    case 4:
    case 5:
      // Row 3, column 1 gives 22.
      PutInt(out, row * 7 + static_cast<int64_t>(col));
      return;
    case 2:
    case 3:
      // Row 3 gives 325 with exponent -2, that is 3.25.
      PutScaled(out, row * 100 + 25, -2);
      return;
    case 6:
    case 7:
    case 8:
      PutDouble(out, static_cast<double>(row) * 0.5);
      return;
    case 11:
    case 93: {
      // The nine fractional digits carry row modulo 10^9, so every row below a billion gets a
      // distinct value.
      int n = std::snprintf(buf, sizeof buf, "2024-03-05 07:08:09.%09" PRId64, row % 1000000000);
      PutItem(out, 1, std::string_view(buf, static_cast<size_t>(n)));
      return;
    }
    case 1093:
      PutInt(out, (int64_t{1} << 60) + row * 1000000);
      return;
    case -1: {
      // Fixture::Stream synthesises the content later because it recognises the generated table.
      PutText(out, StreamHandle(table_index, row, col));
      return;
    }
    default: {
      // For example "row-3-col-1".
      int n = std::snprintf(buf, sizeof buf, "row-%" PRId64 "-col-%zu", row, col);
      PutItem(out, 1, std::string_view(buf, static_cast<size_t>(n)));
      return;
    }
  }
}

// Compares lower-cased names in table order and returns the first match, so of two names that
// differ only in case the earlier one wins.
int Fixture::FindTable(std::string_view name) const {
  std::string want = Lower(name);
  for (size_t i = 0; i < tables.size(); ++i)
    if (Lower(tables[i].name) == want) return static_cast<int>(i);
  return -1;
}

std::string Fixture::Stream(std::string_view handle) const {
  if (auto it = streams.find(std::string(handle)); it != streams.end()) return it->second;
  // Synthetic tables: the content is derived from the handle itself.
  size_t t;
  long long r;
  size_t c;
  // Only a handle with all three numbers, pointing at a generated table, gets synthetic content:
  // "LV:0:5:2" yields "long text of row 5 " followed by 300 'x'. Anything else gives "".
  if (std::sscanf(std::string(handle).c_str(), "LV:%zu:%lld:%zu", &t, &r, &c) == 3 && t < tables.size() &&
      tables[t].generate >= 0)
    return "long text of row " + std::to_string(r) + " " + std::string(300, 'x');
  return "";
}

// fx is reset only after the JSON parses, so a syntax error leaves the caller's Fixture untouched,
// while a later error leaves it partly filled.
std::string ParseFixture(std::string_view json, Fixture& fx) {
  simdjson::dom::parser parser;
  element doc;
  simdjson::padded_string padded(json);
  if (auto e = parser.parse(padded).get(doc)) return std::string("fixture: ") + simdjson::error_message(e);
  fx = Fixture{};
  simdjson::dom::array arr;
  // get() returns a nonzero error when a key is absent or of another type, so namespaces, users
  // and feature_options keep their defaults then.
  if (!doc["namespaces"].get_array().get(arr))
    for (element ns : arr) fx.namespaces.emplace_back(std::string_view(ns.get_string().value_unsafe()));
  if (!doc["users"].get_array().get(arr))
    for (element u : arr) {
      std::string_view user, pw;
      if (u["user"].get_string().get(user) || u["password"].get_string().get(pw))
        return "fixture: a user needs user and password";
      // A repeated user replaces the earlier password.
      fx.users[std::string(user)] = std::string(pw);
    }
  uint64_t fo = 0;
  if (!doc["feature_options"].get_uint64().get(fo)) fx.feature_options = fo;
  simdjson::dom::array tables;
  if (doc["tables"].get_array().get(tables)) return "fixture: no tables";
  for (element te : tables) {
    FixtureTable t;
    std::string_view name;
    if (te["name"].get_string().get(name)) return "fixture: a table needs a name";
    t.name = std::string(name);
    int64_t n = 0;
    // n is reused for each optional integer and is copied only when the key holds one, so an
    // absent key keeps the field's default, such as type 12.
    if (!te["feature_option"].get_int64().get(n)) t.featureOption = static_cast<int>(n);
    bool rev = false;
    if (!te["reverse_slots"].get_bool().get(rev)) t.reverse_slots = rev;
    if (!te["generate"].get_int64().get(n)) t.generate = n;
    simdjson::dom::array cols;
    if (te["columns"].get_array().get(cols)) return "fixture: table " + t.name + " has no columns";
    for (element ce : cols) {
      FixtureColumn c;
      std::string_view s;
      if (ce["name"].get_string().get(s)) return "fixture: a column of " + t.name + " has no name";
      c.name = std::string(s);
      if (!ce["type"].get_int64().get(n)) c.type = static_cast<int>(n);
      if (!ce["precision"].get_int64().get(n)) c.precision = static_cast<int>(n);
      if (!ce["scale"].get_int64().get(n)) c.scale = static_cast<int>(n);
      if (!ce["nullable"].get_int64().get(n)) c.nullable = static_cast<int>(n);
      // Flags are checked only when present; otherwise the column keeps its twelve NUL bytes.
      if (!ce["flags"].get_string().get(s) && !ParseHex(s, c.flags)) return "fixture: bad flags in " + c.name;
      t.columns.push_back(std::move(c));
    }
    // Taken before the push, so this is the index the table will have, and stream handles made for
    // its cells name it.
    const size_t table_index = fx.tables.size();
    simdjson::dom::array rows;
    if (!te["rows"].get_array().get(rows)) {
      size_t r = 0;
      for (element re : rows) {
        simdjson::dom::array cells;
        // Each row must be an array with exactly one cell per column.
        if (re.get_array().get(cells) || cells.size() != t.columns.size())
          return "fixture: row " + std::to_string(r) + " of " + t.name + " does not match its columns";
        std::vector<std::string> encoded;
        size_t ci = 0;
        for (element cell : cells) {
          std::string err;
          encoded.push_back(EncodeCell(t.columns[ci], cell, table_index, r, ci, fx, err));
          // The first bad cell aborts the whole parse with its message.
          if (!err.empty()) return "fixture: " + err;
          ++ci;
        }
        t.cells.push_back(std::move(encoded));
        ++r;
      }
    }
    fx.tables.push_back(std::move(t));
  }
  return "";
}

// Reads the whole file in binary mode so the bytes reach the JSON parser unchanged.
std::string LoadFixtureFile(const std::string& path, Fixture& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "fixture: cannot open " + path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseFixture(ss.str(), out);
}

}  // namespace iris_native
