// The stand-in's tables, read once from a JSON fixture file:
//
//   {"namespaces": ["USER", "%SYS"],          (optional; default: any)
//    "tables": {
//      "Sample.Person": {"rows": [{"ID": 1, "Name": "Ada"}, ...]},
//      "Broken.Status": {"status": 500, "body": "raw body text"},
//      "Odd.Shape":     {"response": {"result": {"content": {}}}},
//      "Exact.Bytes":   {"body_file": "response.json"},   (relative to this file)
//      "Cut.Short":     {"rows": [...], "truncate": 20},
//      "Very.Slow":     {"stall": true},
//      "Loop.Forever":  {"redirect": -1},
//      "Hop.Twice":     {"rows": [...], "redirect": 2},
//      "Echo.Request":  {"echo": true}}}
//
// "rows" are served inside the interface's usual envelope; "response" is
// any JSON value sent as the whole body; "body" (or the content of
// "body_file") is sent byte for byte.
// "truncate" announces the whole body but sends only that many bytes;
// "stall" never answers; "redirect" answers with that many 307 hops first
// (-1: forever); "echo" answers one row describing the request received.
// Table names are matched without regard to ASCII case, as SQL does; a
// table named "*" answers for every name not listed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace iris_rest {

struct TableFixture {
  int status = 200;
  std::string body;
  std::optional<size_t> truncate_at;
  bool stall = false;
  int redirect = 0;
  bool echo = false;
};

struct Fixtures {
  std::vector<std::string> namespaces;         // empty: any namespace
  std::map<std::string, TableFixture> tables;  // key: upper-cased name

  const TableFixture* Find(const std::string& name) const;
};

// Reads the file; on failure returns nothing and sets `error`.
std::optional<Fixtures> LoadFixtures(const std::string& path, std::string& error);

// JSON string escaping for the bodies the stand-in builds itself.
std::string JSONQuote(std::string_view s);
// The interface's envelope around a result: status, console and result.
std::string Envelope(const std::string& result_json);

}  // namespace iris_rest
