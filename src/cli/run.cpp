#include "cli/run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "cli/preflight.h"
#include "cli/run_report.h"
#include "cli/schema_command.h"
#include "cli/shard.h"
#include "cli/signal_watcher.h"
#include "cli/terminal_view.h"
#include "core/flags.h"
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

// What the flags and variables beyond the original five ask for, read
// right after parsing: a bad flag value is a command-line error, a bad
// variable a configuration error reported once the logger exists.
struct Extras {
  log::Format log_format = log::Format::kText;
  Error log_format_env_error;
  std::optional<Shard> flag_shard;
  std::string flag_run_id;  // empty: not given
};

Result<log::Format> ParseLogFormat(std::string_view s) {
  if (s == "text") return log::Format::kText;
  if (s == "json") return log::Format::kJSON;
  return Error::New("want text or json");
}

// The error is the whole message line for standard error.
Result<Extras> ReadExtras(const flags::FlagSet& fs, const std::string& log_format, const std::string& shard,
                          const std::string& run_id, const std::string& schema_table) {
  auto bad_value = [](std::string_view flag, std::string_view value, const Error& why) {
    return Error::New(Sprintf("invalid value %q for flag -%s: %v", {value, flag, why.message()}));
  };
  Extras extras;
  if (fs.IsSet("log-format")) {
    Result<log::Format> f = ParseLogFormat(log_format);
    if (!f.ok()) return bad_value("log-format", log_format, f.error());
    extras.log_format = *f;
  } else if (const char* env = std::getenv("LORVANE_LOG_FORMAT"); env != nullptr && *env != '\0') {
    Result<log::Format> f = ParseLogFormat(env);
    if (f.ok())
      extras.log_format = *f;
    else
      extras.log_format_env_error = Errorf("invalid LORVANE_LOG_FORMAT %q: %w", {env, f.error()});
  }
  if (fs.IsSet("shard")) {
    Result<Shard> s = ParseShard(shard);
    if (!s.ok()) return bad_value("shard", shard, s.error());
    extras.flag_shard = *s;
  }
  if (fs.IsSet("run-id")) {
    if (Error e = CheckRunID(run_id)) return bad_value("run-id", run_id, e);
    extras.flag_run_id = run_id;
  }
  // An empty table name would otherwise fall through to a full copy.
  if (fs.IsSet("schema") && schema_table.empty())
    return bad_value("schema", schema_table, Error::New("want a table name"));
  return extras;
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

}  // namespace

int RunMain(const std::vector<std::string>& args, RunOptions options) {
  FillDefaults(options);

  std::string config_path;
  bool dry_run = false;
  int64_t concurrency = 0;
  bool verbose = false;
  bool version = false;
  bool check = false;
  std::string log_format;
  std::string report_path;
  std::string shard_text;
  std::string run_id_text;
  flags::FlagSet fs(args.empty() ? std::string("lorvane") : args[0]);
  fs.String("config", &config_path, "Path to YAML configuration file");
  fs.Bool("dry-run", &dry_run, "Simulate execution without loading into GCP");
  fs.Int("concurrency", &concurrency, "Number of concurrent table extraction threads");
  fs.Bool("verbose", &verbose, "Enable debug log level");
  fs.Bool("version", &version, "Show version information");
  fs.Bool("check", &check, "Check configuration, database and Google Cloud access without copying any table");
  fs.String("log-format", &log_format, "Log line format: text or json (else $LORVANE_LOG_FORMAT, else text)");
  fs.String("report", &report_path, "Write a JSON report of the run to this file");
  fs.String("shard", &shard_text, "Copy only shard I of N of the table list, as I/N (0 <= I < N)");
  fs.String("run-id", &run_id_text,
            "The id every shard of this run shares, for tables split across shards (else $LORVANE_RUN_ID, else "
            "$CLOUD_RUN_EXECUTION)");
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
  // Parsing stops at the first word that is no flag; a run never takes one,
  // so a word left over is a mistake, most likely a configuration path.
  if (!fs.Args().empty()) {
    options.err(Sprintf("unexpected argument %q: name the configuration file with -config (-config %s)",
                        {fs.Args().front(), fs.Args().front()}) +
                "\n" + fs.Usage());
    return 2;
  }
  Result<Extras> extras = ReadExtras(fs, log_format, shard_text, run_id_text, schema_table);
  if (!extras.ok()) {
    options.err(extras.error().message() + "\n" + fs.Usage());
    return 2;
  }

  if (version) {
    options.out(Sprintf("lorvane version %s (built %s)\n", {kVersion, kBuildDate}));
    return 0;
  }

  const log::Level level = verbose ? log::Level::kDebug : log::Level::kInfo;
  // The live view of the tables, for a person at a terminal; production
  // runs only, since it looks at the process's own standard error.
  std::shared_ptr<TerminalView> view;
  if (!options.log_writer && schema_table.empty() && !check)
    view = TerminalView::ForStandardError(extras->log_format, options.err);
  log::Logger::Writer log_writer = options.log_writer;
  if (!log_writer && !schema_table.empty())
    log_writer = FdWriter(STDERR_FILENO);  // standard output carries the schema alone, ready for `bq mk`
  else if (!log_writer && view && ::isatty(STDOUT_FILENO) == 1)
    log_writer = TerminalView::Around(view, FdWriter(STDOUT_FILENO));  // above the live lines
  if (log_writer)
    log::SetDefault(std::make_shared<log::Logger>(
        level, log_writer, [] { return std::chrono::system_clock::now(); }, extras->log_format));
  else
    log::SetDefault(std::make_shared<log::Logger>(level, extras->log_format));
  // The native client's diagnostic lines would be the only lines of
  // standard output that are not JSON.
  if (extras->log_format == log::Format::kJSON)
    quorvex::SetDiagnosticWriter([](std::string_view line) { log::Warn(line); });

  log::Info("Starting lorvane modern table sync utility", {{"version", kVersion}});

  // The report of this run, whichever way it ends after this line.
  RunReport report;
  report.version = kVersion;
  report.dry_run = dry_run;
  report.start = options.wall_now();

  // Everything that makes the configuration: the file and its variables,
  // the shard variables unless -shard was given, then the flag overrides.
  // The run id likewise: -run-id, else its variables.
  std::optional<Shard> shard = extras->flag_shard;
  std::vector<config::Warning> warnings;
  Result<config::Config> cfg = [&]() -> Result<config::Config> {
    if (extras->log_format_env_error) return extras->log_format_env_error;
    Result<config::Config> loaded = config::Load(config_path, {.dry_run = dry_run, .warnings = &warnings});
    if (!loaded.ok()) return loaded;
    if (!shard) {
      Result<std::optional<Shard>> from_env = ShardFromEnvironment();
      if (!from_env.ok()) return from_env.error();
      shard = *from_env;
    }
    // Only a split across shards uses the id: Cloud Run sets
    // CLOUD_RUN_EXECUTION on every run, which others leave alone.
    std::string run_id = extras->flag_run_id;
    const std::vector<config::TableEntry>& tables = loaded->JDBC.Tables;
    const bool split_across = std::any_of(tables.begin(), tables.end(),
                                          [](const config::TableEntry& t) { return OnEveryShard(t); });
    // Printing a schema copies nothing: no run to meet in.
    if (!schema_table.empty()) return loaded;
    if (run_id.empty() && split_across) {
      Result<std::string> from_env = RunIDFromEnvironment();
      if (!from_env.ok()) return from_env.error();
      run_id = std::move(*from_env);
    }
    if (Error e = CheckAcrossShards(loaded->JDBC.Tables, run_id)) return e;
    loaded->Sync.RunID = std::move(run_id);
    return loaded;
  }();
  LogWarnings(warnings);
  Error report_folder;
  if (cfg.ok() && !check && schema_table.empty() && !report_path.empty()) {
    report_folder = CheckReportFolder(report_path);
    if (report_folder) cfg = report_folder;
  }
  if (!cfg.ok()) {
    if (check) {
      ReportConfigurationFailed(cfg.error());
      return 1;
    }
    log::LogError("Failed to load configuration", {{"error", cfg.error()}});
    report.error = cfg.error();
    report.shard = shard;
    // A report folder that cannot be written is the configuration's error.
    return report_folder ? 1 : FinishReport(report, report_path, options, 1);
  }
  if (!schema_table.empty()) return PrintSchema(options, std::move(*cfg), schema_table);
  // -dry-run was applied by Load, before validation, as sync.dry_run is.
  if (concurrency > 0) cfg->Sync.Concurrency = concurrency;
  // -check names what it checks in its own lines.
  if (!check) LogRunSettings(config::ChoosePath(config_path), *cfg);
  if (shard) {
    cfg->JDBC.Tables = SelectShard(cfg->JDBC.Tables, *shard);
    cfg->Sync.ShardIndex = shard->index;
    cfg->Sync.ShardCount = shard->count;
    log::Info("Shard selected",
              {{"shard", shard->index}, {"shards", shard->count}, {"tables", config::SourcesOf(cfg->JDBC.Tables)}});
  }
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
  if (!check) return RunTables(ctx, std::move(*cfg), report, report_path, options, signals, view.get());
  if (!RunPreflight(ctx, *cfg, options.factories, UnknownKeysError(warnings))) return 1;
  signals.Release();
  return 0;
}

}  // namespace lorvane::cli
