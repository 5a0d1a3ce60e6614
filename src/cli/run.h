// The run driver: the program's whole job, from the command line to the
// exit status, as a function so tests can drive it in-process.
//
//   int main(int argc, char** argv) {
//     return lorvane::cli::RunMain({argv, argv + argc});
//   }
//
// Exit status: 0 when every table was synced (and after -version, -h,
// -help); 1 for a configuration, engine or run failure, or any failed
// table; 2 for a command-line error.
//
// Call it from the main thread before any other thread exists: it installs
// the process-wide logger and takes over SIGINT and SIGTERM while the
// tables are being copied. Only the normal end (status 0) gives them back;
// after a status 1 they stay blocked in the calling thread, which is meant
// to exit at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "base/context.h"
#include "core/log.h"
#include "base/result.h"
#include "sync/engine.h"

namespace lorvane::cli {

// Seams for tests; every empty member takes the production behaviour.
struct RunOptions {
  // Builds the engine (default: sync::NewEngine with the real exporter and
  // Google Cloud clients).
  std::function<Result<std::unique_ptr<sync::Engine>>(const Context&, config::Config)> new_engine;
  // Where the version line goes (default: standard output).
  std::function<void(std::string_view)> out;
  // Where flag errors and the usage text go (default: standard error).
  std::function<void(std::string_view)> err;
  // Receives each log line (default: standard output).
  log::Logger::Writer log_writer;
  // Measures the run's total duration (default: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> now;
  // The start and end times of the run report (default: the system clock).
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // How -check builds the exporter and the Google Cloud clients.
  sync::Factories factories;
};

// `args` holds the program path as invoked, then the arguments.
int RunMain(const std::vector<std::string>& args, RunOptions options = {});

}  // namespace lorvane::cli
