#include "gcp/bigquery.h"
#include "gcp/gcs.h"

namespace lorvane::gcp {

// Placeholders until the Google Cloud clients land.
Result<std::unique_ptr<GCSClient>> NewGCSClient(const Context&, config::GCloudConfig) {
  return Error::New("Cloud Storage is not available in this build yet");
}
Result<std::unique_ptr<BQClient>> NewBQClient(const Context&, config::GCloudConfig) {
  return Error::New("BigQuery is not available in this build yet");
}

}  // namespace lorvane::gcp
