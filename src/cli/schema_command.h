// `lorvane -schema TABLE`: prints the BigQuery schema derived from a table's
// source columns (the fields array `bq mk --table` and `bq load --schema`
// take) on standard output and loads nothing.
//
// Called by RunMain on the main thread once the configuration is loaded.
#pragma once

#include <string>

#include "cli/run.h"
#include "config/config.h"

namespace lorvane::cli {

// Builds the engine without Google Cloud clients, describes `table` and
// writes the JSON to options.out. Returns the exit status: 0, or 1 after
// logging why the schema could not be made.
int PrintSchema(const RunOptions& options, config::Config cfg, const std::string& table);

}  // namespace lorvane::cli
