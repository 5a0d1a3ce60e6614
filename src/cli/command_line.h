// The program's flags, parsed and checked before anything else runs.
//
//   CommandLine cmd = ParseCommandLine(args, options.err);
//   if (cmd.exit_status) return *cmd.exit_status;  // -h, or a flag error
//
// A bad flag value is a command-line error (status 2, written with the
// usage text); a bad LORVANE_LOG_FORMAT is kept as a configuration error,
// reported once the logger exists. Any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/shard.h"
#include "core/log.h"

namespace lorvane::cli {

struct CommandLine {
  // Set when parsing alone ends the run: 0 after -h, 2 after an error.
  std::optional<int> exit_status;
  std::string config_path;
  bool dry_run = false;
  int64_t concurrency = 0;  // 0: the configuration's
  bool verbose = false;
  bool version = false;
  bool check = false;
  std::string report_path;   // empty: no report
  std::string schema_table;  // empty: copy the tables
  log::Format log_format = log::Format::kText;
  Error log_format_env_error;
  std::optional<Shard> flag_shard;
  std::string flag_run_id;  // empty: not given
};

// `args` holds the program path as invoked, then the arguments; `err`
// receives the usage text and the flag errors.
CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             const std::function<void(std::string_view)>& err);

}  // namespace lorvane::cli
