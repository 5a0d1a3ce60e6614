/*
 * Parses and checks shard positions and run ids, from flag text or the environment. ParseShard and
 * ShardFromEnvironment both end in MakeShard, which parses each number with ParseCount and
 * requires 0 <= I < N. CheckAcrossShards lets tables split across shards run only under a run id.
 */
#include "cli/shard.h"

#include <cstdlib>

#include "base/parse_int.h"

namespace lorvane::cli {

namespace {

// Plain decimal digits only: an index like "+1", "0x1" or " 1" is more
// likely a templating mistake than a shard.
// Longer runs are refused, not only those that overflow.
std::optional<int64_t> ParseCount(std::string_view s) {
  // Eighteen digits stay below 10^18, which fits int64_t, so the cast below cannot turn negative.
  if (s.size() > 18) return std::nullopt;
  const std::optional<uint64_t> n = ParseDecimalDigits(s);
  if (!n) return std::nullopt;
  return static_cast<int64_t>(*n);
}

Result<Shard> MakeShard(std::string_view index_text, std::string_view count_text) {
  const std::optional<int64_t> index = ParseCount(index_text);
  if (!index) return Error::New(Sprintf("shard index %q is not a whole number", {index_text}));
  const std::optional<int64_t> count = ParseCount(count_text);
  if (!count) return Error::New(Sprintf("shard count %q is not a whole number", {count_text}));
  // Checked before the index, so "0/0" reports the count; a zero count would also make SelectShard
  // take k modulo zero.
  if (*count == 0) return Error::New("shard count must be at least 1");
  if (*index >= *count)
    return Error::New(Sprintf("shard index %d is not below the shard count %d", {*index, *count}));
  return Shard{*index, *count};
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so a variable exported empty falls through to the next source.
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// One pair of variables: nullopt when both are unset.
Result<std::optional<Shard>> FromPair(const char* index_name, const char* count_name) {
  const char* index = Env(index_name);
  const char* count = Env(count_name);
  if (index == nullptr && count == nullptr) return std::optional<Shard>();
  if (index == nullptr || count == nullptr)
    return Errorf("%s and %s must be set together", {index_name, count_name});
  Result<Shard> shard = MakeShard(index, count);
  if (!shard.ok()) return Errorf("invalid shard from %s and %s: %w", {index_name, count_name, shard.error()});
  return std::optional<Shard>(*shard);
}

}  // namespace

Result<Shard> ParseShard(std::string_view text) {
  const size_t slash = text.find('/');
  // A second slash, as in "1/2/3", leaves "2/3" as the count text, which the digit check refuses.
  if (slash == std::string_view::npos) return Error::New("want I/N with 0 <= I < N");
  return MakeShard(text.substr(0, slash), text.substr(slash + 1));
}

// True only for a split table marked across_shards; tables without a split belong to one shard.
bool OnEveryShard(const config::TableEntry& table) { return table.split && table.split->across_shards; }

Error CheckRunID(std::string_view id) {
  constexpr size_t kMaxRunIDBytes = 128;
  if (id.empty()) return Error::New("a run id must not be empty");
  if (id.size() > kMaxRunIDBytes) return Errorf("a run id holds at most %d characters", {kMaxRunIDBytes});
  if (id.front() == '.') return Error::New("a run id must not start with '.'");
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
    if (!allowed) return Error::New("a run id holds only letters, digits, '-', '_' and '.'");
  }
  return {};
}

Result<std::string> RunIDFromEnvironment() {
  // The first variable that is set wins: a bad LORVANE_RUN_ID is an error even when
  // CLOUD_RUN_EXECUTION is valid.
  for (const char* name : {"LORVANE_RUN_ID", "CLOUD_RUN_EXECUTION"}) {
    const char* value = Env(name);
    if (value == nullptr) continue;
    if (Error e = CheckRunID(value)) return Errorf("invalid run id from %s: %w", {name, e});
    return std::string(value);
  }
  return std::string();
}

Error CheckAcrossShards(const std::vector<config::TableEntry>& tables, std::string_view run_id) {
  // With an id every table may run; without one, only tables not split across shards.
  if (!run_id.empty()) return {};
  for (size_t i = 0; i < tables.size(); ++i)
    if (OnEveryShard(tables[i]))
      return Errorf("%s.split.across_shards needs a run id that every shard shares: give -run-id, LORVANE_RUN_ID "
                    "or CLOUD_RUN_EXECUTION",
                    {config::TableEntry::KeyOf(i)});
  return {};
}

Result<std::optional<Shard>> ShardFromEnvironment() {
  Result<std::optional<Shard>> own = FromPair("LORVANE_SHARD_INDEX", "LORVANE_SHARD_COUNT");
  // An error or a complete LORVANE pair stops here; the Cloud Run pair is read only when both
  // LORVANE variables are unset.
  if (!own.ok() || own->has_value()) return own;
  return FromPair("CLOUD_RUN_TASK_INDEX", "CLOUD_RUN_TASK_COUNT");
}

}  // namespace lorvane::cli
