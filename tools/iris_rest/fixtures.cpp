/*
 * Loads a JSON fixture file into a map of canned responses keyed by table name, and answers
 * lookups by name. LoadFixtures parses the whole file with simdjson and collects the optional
 * namespace list. It then turns each entry of the required "tables" object into a TableFixture,
 * whose body comes from the first of body, body_file, response or rows that is present. Keys are
 * stored upper-cased so Find matches any ASCII case, with "*" as the fallback entry. JSONQuote and
 * Envelope build JSON text for bodies assembled elsewhere.
 */
#include "fixtures.h"

#include <simdjson.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace iris_rest {
namespace {

// Folds only ASCII a–z, and other bytes pass unchanged, so "Sample.Person" and "SAMPLE.person"
// both become "SAMPLE.PERSON".
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

const TableFixture* Fixtures::Find(const std::string& name) const {
  auto it = tables.find(Upper(name));
  // A case-folded exact match wins, and the "*" entry is used only when the name is absent; "*" is
  // unchanged by folding, so it is found under that key.
  if (it == tables.end()) it = tables.find("*");
  return it == tables.end() ? nullptr : &it->second;
}

std::string JSONQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string Envelope(const std::string& result_json) {
  // result_json is spliced in as text, so the caller must pass one complete JSON value.
  return "{\"status\":{\"errors\":[],\"summary\":\"\"},\"console\":[],\"result\":" + result_json + "}";
}

std::optional<Fixtures> LoadFixtures(const std::string& path, std::string& error) {
  simdjson::padded_string text;
  if (auto err = simdjson::padded_string::load(path).get(text)) {
    error = "cannot read " + path + ": " + simdjson::error_message(err);
    return std::nullopt;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(text).get(root)) {
    error = path + ": " + simdjson::error_message(err);
    return std::nullopt;
  }
  Fixtures fx;
  simdjson::dom::array namespaces;
  // A missing or non-array "namespaces" leaves the list empty, which means any namespace;
  // non-string items are skipped.
  if (root["namespaces"].get(namespaces) == simdjson::SUCCESS) {
    for (auto ns : namespaces) {
      std::string_view s;
      if (ns.get(s) == simdjson::SUCCESS) fx.namespaces.emplace_back(s);
    }
  }
  simdjson::dom::object tables;
  if (root["tables"].get(tables) != simdjson::SUCCESS) {
    error = path + ": no \"tables\" object";
    return std::nullopt;
  }
  for (auto [name, spec] : tables) {
    TableFixture t;
    int64_t n;
    // Each setting is optional and is taken only when it has the expected JSON type; otherwise the
    // default from TableFixture stays.
    if (spec["status"].get(n) == simdjson::SUCCESS) t.status = static_cast<int>(n);
    if (spec["truncate"].get(n) == simdjson::SUCCESS) t.truncate_at = static_cast<size_t>(n);
    if (spec["redirect"].get(n) == simdjson::SUCCESS) t.redirect = static_cast<int>(n);
    bool flag;
    if (spec["stall"].get(flag) == simdjson::SUCCESS) t.stall = flag;
    if (spec["echo"].get(flag) == simdjson::SUCCESS) t.echo = flag;
    std::string_view raw;
    simdjson::dom::element value;
    // The body sources are tried in this order and only the first present one is used; with none
    // of them the body stays empty.
    if (spec["body"].get(raw) == simdjson::SUCCESS) {
      t.body = std::string(raw);
    } else if (spec["body_file"].get(raw) == simdjson::SUCCESS) {
      // A relative body_file is resolved against the fixture file's directory, so "dir/t.json"
      // naming "resp.json" reads "dir/resp.json". Absolute names, and fixture paths without a
      // slash, are used as given.
      const size_t slash = path.rfind('/');
      const std::string file = (raw.empty() || raw[0] == '/' || slash == std::string::npos)
                                   ? std::string(raw)
                                   : path.substr(0, slash + 1) + std::string(raw);
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        error = (path + ": cannot read body_file ").append(file);
        return std::nullopt;
      }
      t.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (spec["response"].get(value) == simdjson::SUCCESS) {
      // minify re-serializes the value without insignificant whitespace, and the result becomes
      // the whole response body.
      t.body = simdjson::minify(value);
    } else if (spec["rows"].get(value) == simdjson::SUCCESS) {
      // Rows become {"content": rows} inside the usual envelope, the same shape Echo and the probe
      // answer use.
      t.body = Envelope("{\"content\":" + simdjson::minify(value) + "}");
    }
    // A later key that folds to the same name replaces the earlier entry.
    fx.tables[Upper(name)] = std::move(t);
  }
  return fx;
}

}  // namespace iris_rest
