// The data the double's update, global and object requests change, shared
// by all of its connections: keyed SQL tables (the first value of a row is
// its primary key), an in-memory global store, and a few server classes
// and objects. Requests arrive here already split into their items.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wire_codec.h"

namespace iris_native {

// SQLCODEs of the update path.
inline constexpr int16_t kUniqueViolation = -119;
// Status of a failed global or object request (the client does not look).
inline constexpr int16_t kObjectError = -400;

// The version text %SYSTEM.Version.GetVersion() returns.
inline constexpr std::string_view kServerVersion = "IRIS for UNIX (test double) 2024.1 (Build 267U)";

// Global subscripts collate numbers first, in numeric order, then texts.
struct Collate {
  bool operator()(const std::string& a, const std::string& b) const;
  bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const;
};

class Store {
 public:
  struct Outcome {
    int16_t status = 0;   // 0, 100 (nothing matched) or an SQLCODE
    std::string message;  // the error text for "OE"
    int64_t affected = 0;
    int64_t identity = 0;  // > 0: the identity this insert generated
  };
  // One batch of an update statement. `values` are the batch's parameter
  // values as text. Statements known: START TRANSACTION; INSERT INTO t
  // (first value is the key; a duplicate fails with -119); INSERT OR
  // UPDATE t; UPDATE t (every row; 100 when the table is empty); DELETE
  // FROM t; CREATE/DROP/ALTER/TRUNCATE (nothing changes). Identity tables
  // number their inserts 1, 2, ...
  Outcome RunUpdate(const std::string& sql, const std::vector<std::string>& values,
                    const std::set<std::string>& identity_tables);

  // A global or object request (code byte 0x41..0x5D before 0xC2): returns
  // the reply body and sets `status`.
  std::string Call(uint8_t code, std::string_view body, int16_t& status);

  // For tests: the raw item stored at a node ("" when undefined).
  std::string GlobalItem(const std::vector<std::string>& node) const;

 private:
  struct Table {
    std::set<std::string> keys;
    int64_t last_id = 0;
  };
  std::string CallGlobal(uint8_t code, std::string_view body, size_t& p, int16_t& status);
  std::string CallClass(std::string_view body, size_t& p, int16_t& status);
  std::string CallObject(uint8_t code, std::string_view body, size_t& p, int16_t& status);

  mutable std::mutex mu_;
  std::map<std::string, Table> tables_;                               // upper-case name
  std::map<std::vector<std::string>, std::string, Collate> globals_;  // [name, subs...] -> item bytes
  std::map<std::string, int64_t> counters_;                           // Test.Counter objects by oref
  int next_object_ = 1;
};

// The text form of a subscript or value item (integers in decimal).
std::string ItemKey(const Item& item);

}  // namespace iris_native
