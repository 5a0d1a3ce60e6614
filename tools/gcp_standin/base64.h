// Base64 as the Google Cloud stand-in meets it: the standard alphabet with
// padding (BigQuery BYTES values, object hashes) and the URL-safe alphabet
// without padding (the parts of a JWT). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvane::testing {

enum class Base64Alphabet { kStandard, kUrl };

// The standard alphabet is padded with "="; the URL one is not.
std::string EncodeBase64(std::string_view in, Base64Alphabet alphabet);

enum class Base64Decoding {
  // As BigQuery reads BYTES: the standard alphabet, the length a multiple
  // of 4, "=" only in the last two places.
  kStrict,
  // As a JWT's reader: either alphabet, padding optional, and the text
  // ends at the first "=".
  kLenient,
};

// The decoded bytes, or nothing when `in` is not base64 under `decoding`.
std::optional<std::string> DecodeBase64(std::string_view in, Base64Decoding decoding);

}  // namespace lorvane::testing
