#include "cli/terminal_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace lorvane::cli {

namespace {

constexpr std::chrono::milliseconds kRedrawEvery{500};
constexpr int kDefaultWidth = 80;
constexpr double kMB = 1e6;

std::string Printf(const char* format, auto... args) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

// 812 B, 45.1 kB, 12.3 MB, 4.2 GB: decimal units, as transfer rates are.
std::string FormatSize(int64_t bytes) {
  if (bytes < 1000) return Printf("%lld B", static_cast<long long>(bytes));
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  for (; value >= 1000 && unit + 1 < std::size(units); ++unit) value /= 1000;
  return Printf("%.1f %s", value, units[unit]);
}

// 0.4s, 12.3s, 4m05s, 2h07m: to the tenth of a second while that matters.
std::string FormatElapsed(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  if (seconds < 60) return Printf("%.1fs", seconds);
  const auto whole = static_cast<long long>(seconds);
  if (whole < 3600) return Printf("%lldm%02llds", whole / 60, whole % 60);
  return Printf("%lldh%02lldm", whole / 3600, whole / 60 % 60);
}

// `s` cut to at most `width` bytes, on a UTF-8 character boundary.
std::string_view Cut(std::string_view s, size_t width) {
  if (s.size() <= width) return s;
  size_t end = width;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// `s` with every control character (C0, DEL and C1) turned into a space:
// an error text may carry a server's bytes, and an escape sequence among
// them would act on the person's terminal instead of showing.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7F) {
      out[i] = ' ';
    } else if (c == 0xC2 && i + 1 < out.size() && (static_cast<unsigned char>(out[i + 1]) & 0xE0) == 0x80) {
      out[i] = out[i + 1] = ' ';  // U+0080 to U+009F
      ++i;
    }
  }
  return out;
}

void Pad(std::string& out, std::string_view s, size_t width) {
  out.append(s);
  if (s.size() < width) out.append(width - s.size(), ' ');
}

}  // namespace

std::shared_ptr<TerminalView> TerminalView::ForStandardError(log::Format format, Writer stderr_writer) {
  if (format != log::Format::kText || ::isatty(STDERR_FILENO) != 1) return nullptr;
  winsize size{};
  const int width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col
                                                                                       : kDefaultWidth;
  return std::make_shared<TerminalView>(std::move(stderr_writer), width, kRedrawEvery);
}

TerminalView::TerminalView(Writer terminal, int width, std::chrono::milliseconds redraw)
    // The last column stays empty: a line that fills it makes some
    // terminals wrap, and the redraw would then miscount the lines.
    : terminal_(std::move(terminal)), width_(static_cast<size_t>(std::max(width, 2) - 1)), redraw_(redraw) {}

TerminalView::~TerminalView() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    Draw("");
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

log::Logger::Writer TerminalView::Around(std::shared_ptr<TerminalView> view, log::Logger::Writer inner) {
  return [view = std::move(view), inner = std::move(inner)](std::string_view line) {
    std::lock_guard lock(view->mu_);
    if (view->drawn_lines_ == 0) {
      inner(line);
      return;
    }
    view->Draw("");
    inner(line);
    view->Redraw();
  };
}

void TerminalView::Started(std::string_view table, const TableProgress& progress) {
  std::lock_guard lock(mu_);
  // Started with the first table, inside the run: a thread made earlier
  // would not have the run's signal mask, and could take a SIGTERM meant
  // to cancel the run as the end of the process.
  if (!ticker_.joinable() && !ended_) {
    try {
      ticker_ = std::thread([this] { Tick(); });
    } catch (const std::system_error&) {
      // Out of threads: the lines still change with every event.
    }
  }
  running_.push_back(Running{Printable(table), &progress, Clock::now()});
  Redraw();
}

void TerminalView::PhaseChanged(const TableProgress&) {
  std::lock_guard lock(mu_);
  Redraw();
}

void TerminalView::Finished(const TableProgress& progress) {
  std::lock_guard lock(mu_);
  running_.remove_if([&](const Running& r) { return r.progress == &progress; });
  Redraw();
}

void TerminalView::End(const std::vector<sync::SyncResult>& results) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"TABLE", "STATUS", "ROWS", "SIZE", "TIME", "BIGQUERY TABLE", "ERROR"});
  for (const sync::SyncResult& r : results) {
    const std::string& destination = r.facts.destination;
    const char* status = r.Error ? "failed" : r.facts.staged_for_shard_0 ? "staged" : "ok";
    rows.push_back({Printable(r.TableName), status, r.Error ? "-" : std::to_string(r.RowCount),
                    r.facts.bytes ? FormatSize(*r.facts.bytes) : "-", FormatElapsed(r.Duration),
                    destination.empty() ? "-" : Printable(destination),
                    r.Error ? Printable(r.Error.message()) : ""});
  }
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  std::string table = "\n";
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line.append("  ");
      if (c + 1 == row.size())
        line.append(row[c]);  // the error, unpadded and whole
      else
        Pad(line, row[c], widths[c]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    table.append(line).push_back('\n');
  }

  std::lock_guard lock(mu_);
  ended_ = true;
  Draw("");
  terminal_(table);
  cv_.notify_all();
}

std::string TerminalView::LiveLines(Clock::time_point now) const {
  size_t name_width = 0;
  for (const Running& r : running_) name_width = std::max(name_width, r.table.size());
  name_width = std::min<size_t>(name_width, 40);
  std::string out;
  for (const Running& r : running_) {
    const int64_t rows = r.progress->rows.load(std::memory_order_relaxed);
    const double mb = static_cast<double>(r.progress->bytes.load(std::memory_order_relaxed)) / kMB;
    const double seconds = std::chrono::duration<double>(now - r.start).count();
    std::string line = "  ";
    Pad(line, Cut(r.table, name_width), name_width);
    line.append("  ");
    Pad(line, PhaseName(r.progress->phase.load(std::memory_order_relaxed)), 7);
    line.append(Printf("  %12lld rows  %9.1f MB  %7.1f MB/s", static_cast<long long>(rows), mb,
                       seconds > 0 ? mb / seconds : 0.0));
    line.resize(Cut(line, width_).size());
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.append(line).push_back('\n');
  }
  return out;
}

void TerminalView::Draw(const std::string& lines) {
  if (drawn_lines_ > 0 && lines == shown_) return;  // nothing moved since
  std::string bytes;
  // Back to the first live line, then clear to the end of the screen.
  if (drawn_lines_ > 0) bytes = "\r\x1b[" + std::to_string(drawn_lines_) + "A\x1b[J";
  bytes.append(lines);
  drawn_lines_ = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  shown_ = lines;
  // One write, so the terminal never shows half a redraw.
  if (!bytes.empty()) terminal_(bytes);
}

void TerminalView::Redraw() {
  if (!ended_) Draw(LiveLines(Clock::now()));
}

void TerminalView::Tick() {
  std::unique_lock lock(mu_);
  while (!ended_) {
    cv_.wait_for(lock, redraw_);
    if (!running_.empty()) Redraw();
  }
}

}  // namespace lorvane::cli
