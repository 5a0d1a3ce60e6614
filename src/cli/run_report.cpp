/*
 * Turns the results of a run into the JSON report and writes it, and computes the totals that both
 * the report and the run's summary log line use. FormatRunReport builds the whole document as one
 * string through the Append helpers, which write absent values as null. WriteFileAtomically then
 * puts it in place through a temporary file and a rename. CheckReportFolder runs before any table
 * is copied, so an unwritable folder fails the run early rather than after the work is done.
 */
#include "cli/run_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/errno_text.h"
#include "core/json.h"
#include "core/log.h"

namespace lorvane::cli {

namespace {

// Absent counts become null rather than being left out, so each of these keys appears in every
// table object.
void AppendOptionalInt(std::string& out, const std::optional<int64_t>& v) {
  if (v)
    json::AppendInt(out, *v);
  else
    out += "null";
}

// An empty text is written as null, so an empty value and an unset one look the same in the
// report.
void AppendOptionalString(std::string& out, std::string_view s) {
  if (s.empty())
    out += "null";
  else
    json::AppendString(out, s);
}

// Only the message is written; a success is null.
void AppendError(std::string& out, const Error& e) {
  if (e)
    json::AppendString(out, e.message());
  else
    out += "null";
}

// The items of a JSON array of texts, without the brackets.
void AppendStrings(std::string& out, const std::vector<std::string>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    json::AppendString(out, items[i]);
  }
}

// Converts to fractional seconds, e.g. 1,500,000,000 ns gives 1.5.
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// A split table's reads and the slowest of them.
void AppendRanges(std::string& out, const std::vector<sync::RangeFacts>& ranges) {
  out += ",\"ranges\":[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"range\":";
    json::AppendString(out, ranges[i].range);
    out += ",\"rows\":";
    AppendOptionalInt(out, ranges[i].rows);
    out += ",\"durationSeconds\":";
    json::AppendDouble(out, Seconds(ranges[i].duration));
    out.push_back('}');
  }
  // Called only with a non-empty list, since the maximum's range is read without a check; among
  // equal durations max_element keeps the first.
  const auto slowest = std::max_element(ranges.begin(), ranges.end(),
                                        [](const auto& a, const auto& b) { return a.duration < b.duration; });
  out += "],\"slowestRange\":";
  json::AppendString(out, slowest->range);
}

void AppendTable(std::string& out, const sync::SyncResult& r) {
  const bool ok = !r.Error;
  out += "{\"table\":";
  json::AppendString(out, r.TableName);
  // Failure outranks staging: a failed table that was staged for shard 0 still reads failed.
  out += !ok                         ? ",\"status\":\"failed\""
         : r.facts.staged_for_shard_0 ? ",\"status\":\"staged\""
                                      : ",\"status\":\"ok\"";
  // A failed table's row count is whatever the exporter got to, not rows
  // that arrived anywhere.
  out += ",\"rows\":";
  AppendOptionalInt(out, ok ? std::optional<int64_t>(r.RowCount) : std::nullopt);
  out += ",\"bytes\":";
  AppendOptionalInt(out, r.facts.bytes);
  out += ",\"stagedBytes\":";
  AppendOptionalInt(out, r.facts.staged_bytes);
  out += ",\"stagingUris\":[";
  AppendStrings(out, r.facts.staging_uris);
  out += "],\"jobId\":";
  AppendOptionalString(out, r.facts.job_id);
  out += ",\"outputRows\":";
  AppendOptionalInt(out, r.facts.output_rows);
  out += ",\"durationSeconds\":";
  json::AppendDouble(out, std::chrono::duration<double>(r.Duration).count());
  out += ",\"error\":";
  AppendError(out, r.Error);
  out += ",\"destination\":";
  AppendOptionalString(out, r.facts.destination);
  out += ",\"location\":";
  AppendOptionalString(out, r.facts.location);
  // A mapping's layout, where it sets one.
  if (const std::string partitioning = core::PartitioningText(r.facts.layout); !partitioning.empty()) {
    out += ",\"partitioning\":";
    json::AppendString(out, partitioning);
  }
  if (!r.facts.layout.clustering.empty()) {
    out += ",\"clustering\":[";
    AppendStrings(out, r.facts.layout.clustering);
    out += "]";
  }
  // An incremental table's watermark (null: none, the whole table was
  // copied) and what its load changed (null: it did not finish).
  if (r.facts.incremental) {
    out += ",\"watermark\":";
    AppendOptionalString(out, r.facts.watermark.value_or(""));
    out += ",\"insertedRows\":";
    AppendOptionalInt(out, r.facts.inserted_rows);
    out += ",\"updatedRows\":";
    AppendOptionalInt(out, r.facts.updated_rows);
  }
  // An unsplit table has no ranges and so neither the ranges nor the slowestRange key; this guard
  // also keeps AppendRanges from seeing an empty list.
  if (!r.facts.ranges.empty()) AppendRanges(out, r.facts.ranges);
  out.push_back('}');
}

void AppendTotals(std::string& out, const RunReport& report) {
  const Summary s = Tally(report.tables);
  out += "{\"totalTables\":";
  json::AppendInt(out, s.total);
  out += ",\"successfulTables\":";
  // Staged tables count as successful here, as in Tally, since only failures are subtracted.
  json::AppendInt(out, s.total - s.failed);
  out += ",\"failedTables\":";
  json::AppendInt(out, s.failed);
  if (s.staged > 0) {
    out += ",\"stagedTables\":";
    json::AppendInt(out, s.staged);
  }
  out += ",\"totalRowsSynced\":";
  json::AppendInt(out, s.rows);
  out += ",\"totalDurationSeconds\":";
  // Wall-clock span from the report's start to its end, e.g. 90.0 for a run that ended ninety
  // seconds after it began.
  json::AppendDouble(out, std::chrono::duration<double>(report.end - report.start).count());
  out.push_back('}');
}

Error WriteAll(int fd, std::string_view content) {
  // write may take only part of the buffer, so the loop advances past what was written; an
  // interrupted call is retried.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(ErrnoText(errno));
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Each result falls in exactly one bucket: failed, staged or synced, and only synced tables add
// rows. E.g. one table with 10 rows, one failed and one staged give total 3, failed 1, staged 1,
// rows 10.
Summary Tally(const std::vector<sync::SyncResult>& results) {
  Summary s;
  s.total = static_cast<int64_t>(results.size());
  for (const sync::SyncResult& r : results) {
    if (r.Error) {
      ++s.failed;
      s.failed_tables.push_back(r.TableName);
    } else if (r.facts.staged_for_shard_0) {
      ++s.staged;
    } else {
      s.rows += r.RowCount;
    }
  }
  return s;
}

std::string FormatRunReport(const RunReport& report) {
  // The status is failed when the run itself failed or any table did, even while report.error is
  // unset.
  bool failed = static_cast<bool>(report.error);
  for (const sync::SyncResult& r : report.tables) failed |= static_cast<bool>(r.Error);

  std::string out = "{\"version\":";
  json::AppendString(out, report.version);
  out += ",\"start\":";
  json::AppendString(out, log::FormatTimeUTC(report.start));
  out += ",\"end\":";
  json::AppendString(out, log::FormatTimeUTC(report.end));
  out += report.dry_run ? ",\"dryRun\":true" : ",\"dryRun\":false";
  out += ",\"shard\":";
  if (report.shard) {
    out += "{\"index\":";
    json::AppendInt(out, report.shard->index);
    out += ",\"count\":";
    json::AppendInt(out, report.shard->count);
    out.push_back('}');
  } else {
    out += "null";
  }
  out += failed ? ",\"status\":\"failed\"" : ",\"status\":\"ok\"";
  out += ",\"error\":";
  AppendError(out, report.error);
  out += ",\"tables\":[";
  for (size_t i = 0; i < report.tables.size(); ++i) {
    if (i) out.push_back(',');
    AppendTable(out, report.tables[i]);
  }
  out += "],\"totals\":";
  AppendTotals(out, report);
  out += "}\n";
  return out;
}

Error WriteFileAtomically(const std::string& path, std::string_view content) {
  // The temporary file sits beside the target, so the rename stays in one folder and replaces the
  // report in a single step: a reader sees either the old file or the whole new one.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Errorf("create temporary file for %s: %s", {path, ErrnoText(errno)});
  // mkstemp makes the file private; a report is as readable as any file
  // the user creates. umask can only be read by setting it: harmless here,
  // as the report is written after every table task has ended.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  Error err;
  // 0666 less the umask gives the mode an ordinary file creation would; e.g. umask 022 yields
  // 0644.
  if (::fchmod(fd, 0666 & ~mask) != 0) err = Errorf("chmod %s: %s", {tmp, ErrnoText(errno)});
  if (!err) {
    if (Error e = WriteAll(fd, content)) err = Errorf("write %s: %w", {tmp, e});
  }
  // Syncing before the rename keeps a crash from leaving a renamed file whose content never
  // reached the disk.
  if (!err && ::fsync(fd) != 0) err = Errorf("sync %s: %s", {tmp, ErrnoText(errno)});
  // The descriptor is closed on every path; a close failure is reported only when nothing failed
  // before it.
  if (::close(fd) != 0 && !err) err = Errorf("close %s: %s", {tmp, ErrnoText(errno)});
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = Errorf("rename %s to %s: %s", {tmp, path, ErrnoText(errno)});
  // Any failure removes the temporary file, so an aborted write leaves the previous report in
  // place and no stray file beside it.
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace lorvane::cli

namespace lorvane::cli {

Error CheckReportFolder(const std::string& path) {
  // A bare file name has no parent, so the current folder is probed: "r.json" checks ".",
  // "out/r.json" checks "out".
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  std::string probe = folder + "/.lorvane-report-check-XXXXXX";
  // Creating a real file is the test, rather than reading permissions; the probe is closed and
  // removed at once, so a success leaves nothing behind.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return Errorf("-report %s: cannot create a file in %s: %s", {path, folder, ErrnoText(errno)});
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace lorvane::cli
