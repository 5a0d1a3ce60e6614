// Small helpers for the JSON bodies the Google clients send and read.
// Reading uses simdjson's DOM; writing is plain string building, since the
// requests are a handful of fixed shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvane::gcp {

// `s` as a JSON string literal (quotes and escapes included) by
// json::AppendString: bytes that are not UTF-8 become U+FFFD, so a request
// body is always valid JSON.
std::string JSONString(std::string_view s);

// Google sends 64-bit integers as JSON strings; accepts either form.
std::optional<int64_t> ParseInt64Text(std::string_view s);

}  // namespace lorvane::gcp
