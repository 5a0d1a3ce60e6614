// How the configuration's gcloud section reaches the Google Cloud clients:
// the one place that maps the configuration record into their options.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "gcp/bigquery.h"
#include "gcp/gcs.h"

namespace lorvane::sync {

gcp::GcsOptions GcsOptionsFrom(const config::GCloudConfig& cfg);
gcp::BqOptions BqOptionsFrom(const config::GCloudConfig& cfg);

// The production clients made from the configuration (the defaults of Factories).
Result<std::unique_ptr<gcp::GCSClient>> NewGCSClientFromConfig(const Context& ctx, const config::GCloudConfig& cfg);
Result<std::unique_ptr<gcp::BQClient>> NewBQClientFromConfig(const Context& ctx, const config::GCloudConfig& cfg);

}  // namespace lorvane::sync
