/*
 * Builds JSON string literals and reads 64-bit integers from decimal text.
 */
#include "gcp/internal/json_text.h"

#include <charconv>

#include "core/json.h"

namespace lorvane::gcp {

std::string JSONString(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

std::optional<int64_t> ParseInt64Text(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects empty text, trailing bytes and out-of-range values: "-5" gives -5, while "12a" gives
  // nullopt.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace lorvane::gcp
