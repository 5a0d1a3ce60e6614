// Sharding the table list over N copies of one job, for engines that start
// copies with an index each (Kubernetes Indexed Jobs, Cloud Run jobs):
// table k of the configured list belongs to shard k mod N.
//
//   Result<Shard> s = ParseShard("1/3");            // the -shard flag
//   Result<std::optional<Shard>> env = ShardFromEnvironment();
//   std::vector<config::TableEntry> mine = SelectShard(cfg.JDBC.Tables, *s);
//
// Pure functions; any thread may call them (ShardFromEnvironment reads the
// environment, which nobody changes during a run).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/table_entry.h"

namespace lorvane::cli {

struct Shard {
  int64_t index = 0;  // 0 <= index < count
  int64_t count = 1;
};

// "I/N": two decimal numbers with 0 <= I < N. The error says what is wrong
// without repeating the text.
Result<Shard> ParseShard(std::string_view text);

// LORVANE_SHARD_INDEX and LORVANE_SHARD_COUNT, else Cloud Run's
// CLOUD_RUN_TASK_INDEX and CLOUD_RUN_TASK_COUNT; nullopt when neither pair
// is set. A pair set by half, or a bad number, is an error naming the
// variables. Empty variables count as unset.
Result<std::optional<Shard>> ShardFromEnvironment();

// Whether a table belongs to every shard rather than to one: a split
// across shards, whose ranges the shards share out among themselves.
inline bool OnEveryShard(const std::string& /*table*/) { return false; }
bool OnEveryShard(const config::TableEntry& table);

// The tables at positions k with k mod count == index, in order, and the
// tables on every shard at their own positions.
template <class Table>
std::vector<Table> SelectShard(const std::vector<Table>& tables, Shard shard) {
  std::vector<Table> mine;
  for (size_t k = 0; k < tables.size(); ++k)
    if (OnEveryShard(tables[k]) || k % static_cast<size_t>(shard.count) == static_cast<size_t>(shard.index))
      mine.push_back(tables[k]);
  return mine;
}

// A run id as the shards of one run share it: 1 to 128 letters, digits,
// '-', '_' and '.', not starting with '.'. It names Cloud Storage objects,
// so nothing else may pass. The error says what is wrong without repeating
// the text.
Error CheckRunID(std::string_view id);

// LORVANE_RUN_ID, else Cloud Run's CLOUD_RUN_EXECUTION; empty when neither
// is set. A bad value is an error naming the variable.
Result<std::string> RunIDFromEnvironment();

// Fails, naming the first such table, when a table is split across shards
// and the run has no id for its shards to meet under.
Error CheckAcrossShards(const std::vector<config::TableEntry>& tables, std::string_view run_id);

}  // namespace lorvane::cli
