// The tables, users and namespaces the test double serves, read from JSON:
//
// {
//   "namespaces": ["USER"],
//   "users": [{"user": "_SYSTEM", "password": "SYS"}],
//   "feature_options": 0,
//   "tables": [{
//     "name": "SQLUser.People",
//     "feature_option": 0,          // 1: rows packed in one item each, slots sent
//     "reverse_slots": false,       // with feature_option 1: row items in reverse column order
//     "columns": [{"name": "ID", "type": 4, "precision": 10, "scale": 0, "nullable": 0,
//                  "flags": "000100000000000000000000"}],   // optional, hex
//     "rows": [[1], [2]],           // or "generate": 1000000 for synthetic rows
//   }]
// }
//
// A cell is encoded by its column's ODBC type: null is the server's SQL
// NULL (an empty 8-bit text); "" in a text column is the one character
// U+0000; numbers, texts and booleans take the natural item for the type;
// {"raw": "02 01"} is sent exactly as those bytes. LONGVARCHAR (-1) cells
// are sent as stream handles whose content "JS" returns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace iris_native {

struct FixtureColumn {
  std::string name;
  int type = 12;
  int precision = 0;
  int scale = 0;
  int nullable = 1;
  std::string flags = std::string(12, '\0');
};

struct FixtureTable {
  std::string name;
  std::vector<FixtureColumn> columns;
  std::vector<std::vector<std::string>> cells;  // encoded items, rows x columns
  int64_t generate = -1;                        // synthetic row count, or -1 for `cells`
  int featureOption = 0;
  bool reverse_slots = false;

  int64_t RowCount() const { return generate >= 0 ? generate : static_cast<int64_t>(cells.size()); }
  // Appends the item of cell (row, col).
  void PutCell(std::string& out, size_t table_index, int64_t row, size_t col) const;
};

struct Fixture {
  std::vector<std::string> namespaces;
  std::map<std::string, std::string> users;  // user -> password
  uint64_t feature_options = 0;
  std::vector<FixtureTable> tables;
  std::map<std::string, std::string> streams;  // stream handle -> content

  // Case-insensitive lookup; -1 when absent.
  int FindTable(std::string_view name) const;
  // The content behind a stream handle ("" when unknown).
  std::string Stream(std::string_view handle) const;
};

// Returns an error text, empty on success.
std::string ParseFixture(std::string_view json, Fixture& out);
std::string LoadFixtureFile(const std::string& path, Fixture& out);

}  // namespace iris_native
