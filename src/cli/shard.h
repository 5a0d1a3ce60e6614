// Sharding the table list over N copies of one job, for engines that start
// copies with an index each (Kubernetes Indexed Jobs, Cloud Run jobs):
// table k of the configured list belongs to shard k mod N.
//
//   Result<Shard> s = ParseShard("1/3");            // the -shard flag
//   Result<std::optional<Shard>> env = ShardFromEnvironment();
//   std::vector<std::string> mine = SelectShard(cfg.JDBC.Tables, *s);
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

// The tables at positions k with k mod count == index, in order.
template <class Table>
std::vector<Table> SelectShard(const std::vector<Table>& tables, Shard shard) {
  std::vector<Table> mine;
  for (size_t k = static_cast<size_t>(shard.index); k < tables.size(); k += static_cast<size_t>(shard.count))
    mine.push_back(tables[k]);
  return mine;
}

}  // namespace lorvane::cli
