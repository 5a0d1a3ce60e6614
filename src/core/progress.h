// Running totals of one table's pipeline, for the progress line. Written by
// the table's task and its upload thread, read by the progress reporter;
// each counter is a relaxed atomic, since only the totals matter.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lorvane {

struct TableProgress {
  std::atomic<int64_t> rows{0};          // rows encoded so far
  std::atomic<int64_t> bytes{0};         // staging-stream bytes of those rows
  std::atomic<int64_t> staged_bytes{0};  // bytes Cloud Storage has confirmed

  // Counts a piece of the staging stream: its bytes, and its line feeds as
  // rows (every row ends in the stream's only unescaped line feed).
  void Count(std::string_view stream) {
    int64_t lines = 0;
    const char* end = stream.data() + stream.size();
    for (const char* p = stream.data(); const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
         p = static_cast<const char*>(nl) + 1)
      ++lines;
    rows.fetch_add(lines, std::memory_order_relaxed);
    bytes.fetch_add(static_cast<int64_t>(stream.size()), std::memory_order_relaxed);
  }
};

}  // namespace lorvane
