#include "cli/run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>

#include "cli/command_line.h"
#include "cli/preflight.h"
#include "cli/run_report.h"
#include "cli/schema_command.h"
#include "cli/shard.h"
#include "cli/signal_watcher.h"
#include "cli/terminal_view.h"
#include "gcp/bigquery.h"
#include "quorvex/diagnostics.h"
#include "sync/source_options.h"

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
  if (!o.wall_now) o.wall_now = [] { return std::chrono::system_clock::now(); };
}

// The signal that interrupted the run, 0 while none has.
std::atomic<int> interrupting_signal{0};

std::string SignalName(int sig) {
  if (sig == SIGINT) return "SIGINT";
  if (sig == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(sig);
}

// Writes the report, if one was asked for, and turns its failure into the
// exit status without hiding the run's own outcome.
int FinishReport(RunReport& report, const std::string& report_path, const RunOptions& options, int status) {
  if (report_path.empty()) return status;
  report.end = options.wall_now();
  if (const int sig = interrupting_signal.load(); sig != 0 && !report.error)
    report.error = Errorf("the run was interrupted by %s", {SignalName(sig)});
  if (Error e = WriteFileAtomically(report_path, FormatRunReport(report))) {
    log::LogError("Failed to write run report", {{"path", report_path}, {"error", e}});
    return 1;
  }
  return status;
}

// Names what a run is about to use, so a person can tell at a glance which
// database and which Google Cloud project it talks to; never a secret.
void LogRunSettings(const std::string& config_path, const config::Config& cfg) {
  const db::SourceOptions source = sync::SourceOptionsFrom(cfg.JDBC);
  const bool rest = source.path == db::ReadPath::kREST;
  std::vector<log::Attr> attrs = {
      {"configFile", config_path.empty() ? std::string_view("(none)") : std::string_view(config_path)}};
  // A connection string may carry a password, so its parts are not shown.
  if (!rest && !source.url.empty()) {
    attrs.emplace_back("database", "jdbc.url");
  } else {
    // The values the exporters use, defaults filled in as they fill them.
    attrs.emplace_back("host", source.host.empty() ? db::kDefaultHost : std::string_view(source.host));
    attrs.emplace_back("port", db::EffectivePort(source));
    attrs.emplace_back("namespace", source.namespace_name.empty() && !rest ? db::kDefaultNamespace
                                                                           : std::string_view(source.namespace_name));
  }
  attrs.emplace_back("path", rest ? (source.tls ? "HTTPS" : "HTTP") : "native");
  attrs.emplace_back("project", cfg.GCloud.Project);
  attrs.emplace_back("dataset", cfg.GCloud.BigQuery.Dataset);
  attrs.emplace_back("bucket", cfg.GCloud.GCS.TmpBucket);
  log::Default().Log(log::Level::kInfo, "Configuration loaded", attrs);
}

// Copies the (already sharded) tables, logs the summary and writes the
// report when `report_path` is set; returns the exit status. `view`, when
// set, shows the tables on the terminal.
int RunTables(const Context& ctx, config::Config cfg, RunReport& report, const std::string& report_path,
              const RunOptions& options, SignalWatcher& signals, TerminalView* view) {
  const auto start = options.now();
  // Load rejects an empty table list, so only a shard without tables gets
  // here with none: it needs no engine.
  std::unique_ptr<sync::Engine> engine;
  if (!cfg.JDBC.Tables.empty()) {
    Result<std::unique_ptr<sync::Engine>> made = options.new_engine(ctx, std::move(cfg));
    if (!made.ok()) {
      log::LogError("Failed to initialize sync engine", {{"error", made.error()}});
      report.error = made.error();
      return FinishReport(report, report_path, options, 1);
    }
    engine = std::move(*made);
    engine->Watch(view);

    Result<std::vector<sync::SyncResult>> results = engine->Run(ctx);
    if (!results.ok()) {
      log::LogError("Synchronization finished with error", {{"error", results.error()}});
      report.error = results.error();
      return FinishReport(report, report_path, options, 1);
    }
    report.tables = std::move(*results);
  }

  const Summary s = Tally(report.tables);
  const std::chrono::nanoseconds total_duration = options.now() - start;
  std::vector<log::Attr> totals = {
      {"totalTables", s.total}, {"successfulTables", s.total - s.failed}, {"failedTables", s.failed}};
  if (s.staged > 0) totals.emplace_back("stagedTables", s.staged);
  totals.emplace_back("totalRowsSynced", s.rows);
  totals.emplace_back("totalDuration", total_duration);
  log::Default().Log(log::Level::kInfo, "lorvane sync complete", totals);
  if (s.failed > 0) log::LogError("Failed table list", {{"tables", s.failed_tables}});
  if (view) view->End(report.tables);
  if (s.failed > 0) return FinishReport(report, report_path, options, 1);
  if (FinishReport(report, report_path, options, 0) != 0) return 1;
  if (engine) engine->Close();
  signals.Release();
  return 0;
}

// "did you mean write_disposition?" for an unknown key with a known one
// close to it; empty otherwise.
std::string DidYouMean(const config::Warning& unknown_key) {
  return unknown_key.instead.empty() ? std::string() : "did you mean " + unknown_key.instead + "?";
}

void LogWarnings(const std::vector<config::Warning>& warnings) {
  for (const config::Warning& w : warnings) {
    if (w.kind == config::Warning::Kind::kUnknownKey) {
      const std::string hint = DidYouMean(w);
      if (hint.empty())
        log::Warn("Unknown configuration key ignored", {{"key", w.setting}, {"line", w.line}});
      else
        log::Warn("Unknown configuration key ignored",
                  {{"key", w.setting}, {"line", w.line}, {"hint", hint}});
    } else {
      log::Warn("Configuration value ignored",
                {{"setting", w.setting}, {"value", w.value}, {"using", w.instead}});
    }
  }
}

// What -check fails the configuration on: keys the record does not have.
Error UnknownKeysError(const std::vector<config::Warning>& warnings) {
  std::string keys;
  for (const config::Warning& w : warnings) {
    if (w.kind != config::Warning::Kind::kUnknownKey) continue;
    if (!keys.empty()) keys += "; ";
    keys += Sprintf("%s at line %d", {w.setting, w.line});
    if (const std::string hint = DidYouMean(w); !hint.empty()) keys += " (" + hint + ")";
  }
  if (keys.empty()) return {};
  return Error::New("unknown configuration keys: " + keys);
}

// Installs the process-wide logger the command line asks for; returns the
// live view of the tables when there is one.
std::shared_ptr<TerminalView> InstallLogger(const CommandLine& cmd, const RunOptions& options) {
  const log::Level level = cmd.verbose ? log::Level::kDebug : log::Level::kInfo;
  const log::Format format = cmd.log_format;
  // The live view of the tables, for a person at a terminal; production
  // runs only, since it looks at the process's own standard error.
  std::shared_ptr<TerminalView> view;
  if (!options.log_writer && cmd.schema_table.empty() && !cmd.check)
    view = TerminalView::ForStandardError(format, options.err);
  log::Logger::Writer log_writer = options.log_writer;
  if (!log_writer && !cmd.schema_table.empty())
    log_writer = FdWriter(STDERR_FILENO);  // standard output carries the schema alone, ready for `bq mk`
  else if (!log_writer && view && ::isatty(STDOUT_FILENO) == 1)
    log_writer = TerminalView::Around(view, FdWriter(STDOUT_FILENO));  // above the live lines
  if (log_writer)
    log::SetDefault(std::make_shared<log::Logger>(
        level, log_writer, [] { return std::chrono::system_clock::now(); }, format));
  else
    log::SetDefault(std::make_shared<log::Logger>(level, format));
  // The native client's diagnostic lines would be the only lines of
  // standard output that are not JSON.
  if (format == log::Format::kJSON) quorvex::SetDiagnosticWriter([](std::string_view line) { log::Warn(line); });
  return view;
}

// Everything that makes the configuration: the file and its variables,
// the shard variables unless -shard was given (`shard` holds the flag's and
// receives theirs), then the run id: -run-id, else its variables.
Result<config::Config> LoadRunConfig(const CommandLine& cmd, std::optional<Shard>& shard,
                                     std::vector<config::Warning>& warnings) {
  if (cmd.log_format_env_error) return cmd.log_format_env_error;
  Result<config::Config> loaded = config::Load(cmd.config_path, {.dry_run = cmd.dry_run, .warnings = &warnings});
  if (!loaded.ok()) return loaded;
  if (!shard) {
    Result<std::optional<Shard>> from_env = ShardFromEnvironment();
    if (!from_env.ok()) return from_env.error();
    shard = *from_env;
  }
  // Printing a schema copies nothing: no run to meet in.
  if (!cmd.schema_table.empty()) return loaded;
  // Only a split across shards uses the id: Cloud Run sets
  // CLOUD_RUN_EXECUTION on every run, which others leave alone.
  std::string run_id = cmd.flag_run_id;
  const std::vector<config::TableEntry>& tables = loaded->JDBC.Tables;
  const bool split_across =
      std::any_of(tables.begin(), tables.end(), [](const config::TableEntry& t) { return OnEveryShard(t); });
  if (run_id.empty() && split_across) {
    Result<std::string> from_env = RunIDFromEnvironment();
    if (!from_env.ok()) return from_env.error();
    run_id = std::move(*from_env);
  }
  if (Error e = CheckAcrossShards(loaded->JDBC.Tables, run_id)) return e;
  loaded->Sync.RunID = std::move(run_id);
  return loaded;
}

// The flag overrides, the run's settings line, and this shard's tables.
void ApplyFlagsAndShard(const CommandLine& cmd, const std::optional<Shard>& shard, config::Config& cfg) {
  // -dry-run was applied by Load, before validation, as sync.dry_run is.
  if (cmd.concurrency > 0) cfg.Sync.Concurrency = cmd.concurrency;
  // -check names what it checks in its own lines.
  if (!cmd.check) LogRunSettings(config::ChoosePath(cmd.config_path), cfg);
  if (!shard) return;
  cfg.JDBC.Tables = SelectShard(cfg.JDBC.Tables, *shard);
  cfg.Sync.ShardIndex = shard->index;
  cfg.Sync.ShardCount = shard->count;
  log::Info("Shard selected",
            {{"shard", shard->index}, {"shards", shard->count}, {"tables", config::SourcesOf(cfg.JDBC.Tables)}});
}

}  // namespace

int RunMain(const std::vector<std::string>& args, RunOptions options) {
  FillDefaults(options);
  const CommandLine cmd = ParseCommandLine(args, options.err);
  if (cmd.exit_status) return *cmd.exit_status;
  if (cmd.version) {
    options.out(Sprintf("lorvane version %s (built %s)\n", {kVersion, kBuildDate}));
    return 0;
  }
  const std::shared_ptr<TerminalView> view = InstallLogger(cmd, options);
  log::Info("Starting lorvane modern table sync utility", {{"version", kVersion}});

  // The report of this run, whichever way it ends after this line.
  RunReport report;
  report.version = kVersion;
  report.dry_run = cmd.dry_run;
  report.start = options.wall_now();

  std::optional<Shard> shard = cmd.flag_shard;
  std::vector<config::Warning> warnings;
  Result<config::Config> cfg = LoadRunConfig(cmd, shard, warnings);
  LogWarnings(warnings);
  Error report_folder;
  if (cfg.ok() && !cmd.check && cmd.schema_table.empty() && !cmd.report_path.empty()) {
    report_folder = CheckReportFolder(cmd.report_path);
    if (report_folder) cfg = report_folder;
  }
  if (!cfg.ok()) {
    if (cmd.check) {
      ReportConfigurationFailed(cfg.error());
      return 1;
    }
    log::LogError("Failed to load configuration", {{"error", cfg.error()}});
    report.error = cfg.error();
    report.shard = shard;
    // A report folder that cannot be written is the configuration's error.
    return report_folder ? 1 : FinishReport(report, cmd.report_path, options, 1);
  }
  if (!cmd.schema_table.empty()) return PrintSchema(options, std::move(*cfg), cmd.schema_table);
  ApplyFlagsAndShard(cmd, shard, *cfg);
  report.dry_run = cfg->Sync.DryRun;
  report.shard = shard;

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  interrupting_signal.store(0);
  // The watcher's own thread says which signal ended the run, then cancels.
  const std::function<void(int)> on_signal = [cancel_run = cancel](int sig) {
    interrupting_signal.store(sig);
    log::Warn("Signal received, stopping the run", {{"signal", SignalName(sig)}});
    cancel_run();
  };
  SignalWatcher signals(on_signal);
  if (!cmd.check) return RunTables(ctx, std::move(*cfg), report, cmd.report_path, options, signals, view.get());
  if (!RunPreflight(ctx, *cfg, options.factories, UnknownKeysError(warnings))) return 1;
  signals.Release();
  return 0;
}

}  // namespace lorvane::cli
