// Running totals of one table's pipeline, for the progress line and the
// terminal's live view. Written by the table's task and its upload thread,
// read by the progress reporter and the view; each field is a relaxed
// atomic, since only the latest values matter.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lorvane {

// What a table's pipeline is doing: reading rows from the database (and
// staging them), waiting for BigQuery's load job, or merging loaded rows
// into the destination.
enum class Phase : uint8_t { kReading, kLoading, kMerging };

// "reading", "loading", "merging": the `phase` of the progress line.
constexpr std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kReading:
      return "reading";
    case Phase::kLoading:
      return "loading";
    case Phase::kMerging:
      return "merging";
  }
  return "reading";
}

struct TableProgress {
  std::atomic<Phase> phase{Phase::kReading};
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

// Follows tables while they run (the terminal's live view). The engine
// calls it from the tables' tasks, so from any thread and at once; a
// progress passed to Started stays valid until its Finished returns.
class TableWatcher {
 public:
  virtual ~TableWatcher() = default;
  virtual void Started(std::string_view table, const TableProgress& progress) = 0;
  // `progress.phase` has just changed.
  virtual void PhaseChanged(const TableProgress& progress) = 0;
  virtual void Finished(const TableProgress& progress) = 0;
};

}  // namespace lorvane
