// Test helpers: staging-like streams, and gzip's own check of a member.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/child_process.h"

namespace lorvane::compress::testing {

// Rows shaped like a table's: ids, names, amounts, a random text of varying
// length, so blocks neither repeat nor line up with rows.
inline std::string Rows(int n, uint32_t seed, size_t max_text = 200) {
  std::mt19937 rng(seed);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string text(rng() % max_text, ' ');
    for (char& c : text) c = "abcdefghij klmnopqrstuvwxyz0123456789"[rng() % 37];
    out += "{\"ID\":" + std::to_string(i) + ",\"Name\":\"Customer " + std::to_string(rng() % 100000) +
           "\",\"Amount\":" + std::to_string(rng() % 10000) + ".25,\"Note\":\"" + text + "\"}\n";
  }
  return out;
}

// Whether `gzip -t` accepts `member` (true where gzip is not installed).
inline bool GzipAccepts(const std::string& member) {
  const std::string gzip = lorvane::testing::FindProgram("gzip");
  if (gzip.empty()) return true;  // not installed
  const std::string path =
      (std::filesystem::temp_directory_path() / ("lorvane-pgz-test-" + std::to_string(getpid()) + ".gz"))
          .string();
  std::ofstream(path, std::ios::binary) << member;
  const bool ok = lorvane::testing::RunChild({.args = {gzip, "-t", path}}).status == 0;
  std::filesystem::remove(path);
  return ok;
}

}  // namespace lorvane::compress::testing
