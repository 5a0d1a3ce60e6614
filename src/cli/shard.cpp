#include "cli/shard.h"

#include <cstdlib>

#include "base/parse_int.h"

namespace lorvane::cli {

namespace {

// Plain decimal digits only: an index like "+1", "0x1" or " 1" is more
// likely a templating mistake than a shard.
// Longer runs are refused, not only those that overflow.
std::optional<int64_t> ParseCount(std::string_view s) {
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
  if (*count == 0) return Error::New("shard count must be at least 1");
  if (*index >= *count)
    return Error::New(Sprintf("shard index %d is not below the shard count %d", {*index, *count}));
  return Shard{*index, *count};
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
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
  if (slash == std::string_view::npos) return Error::New("want I/N with 0 <= I < N");
  return MakeShard(text.substr(0, slash), text.substr(slash + 1));
}

Result<std::optional<Shard>> ShardFromEnvironment() {
  Result<std::optional<Shard>> own = FromPair("LORVANE_SHARD_INDEX", "LORVANE_SHARD_COUNT");
  if (!own.ok() || own->has_value()) return own;
  return FromPair("CLOUD_RUN_TASK_INDEX", "CLOUD_RUN_TASK_COUNT");
}

}  // namespace lorvane::cli
