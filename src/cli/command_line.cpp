#include "cli/command_line.h"

#include <cstdlib>

#include "core/flags.h"

namespace lorvane::cli {

namespace {

Result<log::Format> ParseLogFormat(std::string_view s) {
  if (s == "text") return log::Format::kText;
  if (s == "json") return log::Format::kJSON;
  return Error::New("want text or json");
}

// The values flags::FlagSet keeps as text until they are checked.
struct RawValues {
  std::string log_format;
  std::string shard;
  std::string run_id;
};

// Checks the flags beyond the original five and reads the log format's
// variable; the error is the whole message line for standard error.
Error CheckValues(const flags::FlagSet& fs, const RawValues& raw, CommandLine& cmd) {
  auto bad_value = [](std::string_view flag, std::string_view value, const Error& why) {
    return Error::New(Sprintf("invalid value %q for flag -%s: %v", {value, flag, why.message()}));
  };
  if (fs.IsSet("log-format")) {
    Result<log::Format> f = ParseLogFormat(raw.log_format);
    if (!f.ok()) return bad_value("log-format", raw.log_format, f.error());
    cmd.log_format = *f;
  } else if (const char* env = std::getenv("LORVANE_LOG_FORMAT"); env != nullptr && *env != '\0') {
    Result<log::Format> f = ParseLogFormat(env);
    if (f.ok())
      cmd.log_format = *f;
    else
      cmd.log_format_env_error = Errorf("invalid LORVANE_LOG_FORMAT %q: %w", {env, f.error()});
  }
  if (fs.IsSet("shard")) {
    Result<Shard> s = ParseShard(raw.shard);
    if (!s.ok()) return bad_value("shard", raw.shard, s.error());
    cmd.flag_shard = *s;
  }
  if (fs.IsSet("run-id")) {
    if (Error e = CheckRunID(raw.run_id)) return bad_value("run-id", raw.run_id, e);
    cmd.flag_run_id = raw.run_id;
  }
  // An empty table name would otherwise fall through to a full copy.
  if (fs.IsSet("schema") && cmd.schema_table.empty())
    return bad_value("schema", cmd.schema_table, Error::New("want a table name"));
  return {};
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             const std::function<void(std::string_view)>& err) {
  CommandLine cmd;
  RawValues raw;
  flags::FlagSet fs(args.empty() ? std::string("lorvane") : args[0]);
  fs.String("config", &cmd.config_path, "Path to YAML configuration file");
  fs.Bool("dry-run", &cmd.dry_run, "Simulate execution without loading into GCP");
  fs.Int("concurrency", &cmd.concurrency, "Number of concurrent table extraction threads");
  fs.Bool("verbose", &cmd.verbose, "Enable debug log level");
  fs.Bool("version", &cmd.version, "Show version information");
  fs.Bool("check", &cmd.check, "Check configuration, database and Google Cloud access without copying any table");
  fs.String("log-format", &raw.log_format, "Log line format: text or json (else $LORVANE_LOG_FORMAT, else text)");
  fs.String("report", &cmd.report_path, "Write a JSON report of the run to this file");
  fs.String("shard", &raw.shard, "Copy only shard I of N of the table list, as I/N (0 <= I < N)");
  fs.String("run-id", &raw.run_id,
            "The id every shard of this run shares, for tables split across shards (else $LORVANE_RUN_ID, else "
            "$CLOUD_RUN_EXECUTION)");
  fs.String("schema", &cmd.schema_table,
            "Print the BigQuery schema of this table, derived from its source columns, and exit");

  auto fail = [&](const std::string& message) {
    err(message + "\n" + fs.Usage());
    cmd.exit_status = 2;
    return cmd;
  };
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  const flags::ParseOutcome parsed = fs.Parse(rest);
  if (parsed.status == flags::ParseStatus::kHelp) {
    err(fs.Usage());
    cmd.exit_status = 0;
    return cmd;
  }
  if (parsed.status == flags::ParseStatus::kError) return fail(parsed.message);
  // Parsing stops at the first word that is no flag; a run never takes one,
  // so a word left over is a mistake, most likely a configuration path.
  if (!fs.Args().empty())
    return fail(Sprintf("unexpected argument %q: name the configuration file with -config (-config %s)",
                        {fs.Args().front(), fs.Args().front()}));
  if (Error e = CheckValues(fs, raw, cmd)) return fail(e.message());
  return cmd;
}

}  // namespace lorvane::cli
