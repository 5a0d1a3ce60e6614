// The preflight check (-check): everything a run needs, tried without
// copying any table, one log line per check:
//
//   Check passed check=bucket bucket=b location=EU locationType=multi-region
//   Check failed check=table table=Sales.Gone error="..."
//
// Checks, in order: the configuration; the database login; every table answers a query that
// returns no rows; then, unless dry-run mode leaves Google Cloud out:
// credentials; the staging bucket; creating and deleting a probe object
// under the staging prefix; the dataset exists or may be created; the
// bucket's location suits the dataset's. A check whose prerequisite failed
// (no login: no table probes) is not tried. Nothing is created but the
// probe object, which is always removed.
//
// Called by the run driver on its own thread; logs through the default
// logger.
#pragma once

#include "base/context.h"
#include "config/config.h"
#include "sync/engine.h"

namespace lorvane::cli {

// A configuration that failed to load: its check line and the closing line.
void ReportConfigurationFailed(const Error& err);

// Runs the checks on a loaded configuration, starting with its own line
// (failed with `configuration_error` when that is set: the file loaded but
// holds a mistake); true when all passed.
bool RunPreflight(const Context& ctx, const config::Config& cfg, const sync::Factories& factories = {},
                  const Error& configuration_error = {});

}  // namespace lorvane::cli
