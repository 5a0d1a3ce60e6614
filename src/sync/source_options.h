// How the configuration's jdbc section reaches the db library: the one
// place that maps the configuration record into its options.
#pragma once

#include <memory>

#include "base/result.h"
#include "config/config.h"
#include "db/exporter.h"
#include "db/names.h"
#include "db/source_options.h"

namespace lorvane::sync {

db::SourceOptions SourceOptionsFrom(const config::JDBCConfig& cfg);

// What the extraction of a configured table reads. Holds views into `entry`.
db::TableRead TableReadOf(const config::TableEntry& entry);

// The production exporter made from the configuration (the default of Factories).
Result<std::unique_ptr<db::Exporter>> NewExporterFromConfig(const config::JDBCConfig& cfg,
                                                            db::ValueEncoding encoding);

}  // namespace lorvane::sync
