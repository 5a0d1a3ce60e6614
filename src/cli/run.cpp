#include "cli/run.h"

#include <unistd.h>

#include <cerrno>

#include "cli/schema_command.h"
#include "cli/signal_watcher.h"
#include "core/flags.h"

namespace lorvane::cli {

namespace {

constexpr const char* kVersion = LORVANE_VERSION;
constexpr const char* kBuildDate = LORVANE_BUILD_DATE;

std::function<void(std::string_view)> FdWriter(int fd) {
  return [fd](std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
}

void FillDefaults(RunOptions& o) {
  if (!o.new_engine)
    o.new_engine = [](const Context& ctx, config::Config cfg) {
      return sync::NewEngine(ctx, std::move(cfg));
    };
  if (!o.out) o.out = FdWriter(STDOUT_FILENO);
  if (!o.err) o.err = FdWriter(STDERR_FILENO);
  if (!o.now) o.now = [] { return std::chrono::steady_clock::now(); };
}

struct Summary {
  int64_t total = 0;
  int64_t failed = 0;
  int64_t rows = 0;
  std::vector<std::string> failed_tables;
};

Summary Tally(const std::vector<sync::SyncResult>& results) {
  Summary s;
  s.total = static_cast<int64_t>(results.size());
  for (const sync::SyncResult& r : results) {
    if (r.Error) {
      ++s.failed;
      s.failed_tables.push_back(r.TableName);
    } else {
      s.rows += r.RowCount;
    }
  }
  return s;
}

}  // namespace

int RunMain(const std::vector<std::string>& args, RunOptions options) {
  FillDefaults(options);

  std::string config_path;
  bool dry_run = false;
  int64_t concurrency = 0;
  bool verbose = false;
  bool version = false;
  flags::FlagSet fs(args.empty() ? std::string("lorvane") : args[0]);
  fs.String("config", &config_path, "Path to YAML configuration file");
  fs.Bool("dry-run", &dry_run, "Simulate execution without loading into GCP");
  fs.Int("concurrency", &concurrency, "Number of concurrent table extraction threads");
  fs.Bool("verbose", &verbose, "Enable debug log level");
  fs.Bool("version", &version, "Show version information");
  std::string schema_table;
  fs.String("schema", &schema_table,
            "Print the BigQuery schema of this table, derived from its source columns, and exit");

  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  const flags::ParseOutcome parsed = fs.Parse(rest);
  if (parsed.status == flags::ParseStatus::kHelp) {
    options.err(fs.Usage());
    return 0;
  }
  if (parsed.status == flags::ParseStatus::kError) {
    options.err(parsed.message + "\n" + fs.Usage());
    return 2;
  }

  if (version) {
    options.out(Sprintf("lorvane version %s (built %s)\n", {kVersion, kBuildDate}));
    return 0;
  }

  const log::Level level = verbose ? log::Level::kDebug : log::Level::kInfo;
  if (options.log_writer)
    log::SetDefault(std::make_shared<log::Logger>(level, options.log_writer,
                                                  [] { return std::chrono::system_clock::now(); }));
  else if (!schema_table.empty())
    // Standard output carries the schema alone, ready for `bq mk`.
    log::SetDefault(std::make_shared<log::Logger>(level, FdWriter(STDERR_FILENO),
                                                  [] { return std::chrono::system_clock::now(); }));
  else
    log::SetDefault(std::make_shared<log::Logger>(level));

  log::Info("Starting lorvane modern table sync utility", {{"version", kVersion}});

  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg.ok()) {
    log::Error("Failed to load configuration", {{"error", cfg.error()}});
    return 1;
  }
  if (!schema_table.empty()) return PrintSchema(options, std::move(*cfg), schema_table);
  // Flag overrides come after validation on purpose: -dry-run does not
  // relax the cloud settings a file without dry_run must provide.
  if (dry_run) cfg->Sync.DryRun = true;
  if (concurrency > 0) cfg->Sync.Concurrency = concurrency;

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  SignalWatcher signals(cancel);

  const auto start = options.now();
  Result<std::unique_ptr<sync::Engine>> engine = options.new_engine(ctx, std::move(*cfg));
  if (!engine.ok()) {
    log::Error("Failed to initialize sync engine", {{"error", engine.error()}});
    return 1;
  }

  Result<std::vector<sync::SyncResult>> results = (*engine)->Run(ctx);
  if (!results.ok()) {
    log::Error("Synchronization finished with error", {{"error", results.error()}});
    return 1;
  }

  const Summary s = Tally(*results);
  const std::chrono::nanoseconds total_duration = options.now() - start;
  log::Info("lorvane sync complete", {{"totalTables", s.total},
                                      {"successfulTables", s.total - s.failed},
                                      {"failedTables", s.failed},
                                      {"totalRowsSynced", s.rows},
                                      {"totalDuration", total_duration}});
  if (s.failed > 0) {
    log::Error("Failed table list", {{"tables", s.failed_tables}});
    return 1;
  }

  (*engine)->Close();
  signals.Release();
  return 0;
}

}  // namespace lorvane::cli
