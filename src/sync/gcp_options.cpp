/*
 * Turns the gcloud configuration section into the options of the Cloud Storage and BigQuery
 * clients, and builds the production clients from those options; the two New functions are the
 * defaults that Factories hands to NewEngine.
 */
#include "sync/gcp_options.h"

namespace lorvane::sync {

gcp::GcsOptions GcsOptionsFrom(const config::GCloudConfig& cfg) {
  // The compression level is narrowed to int and the part size limit to uint64_t; gzip comes from
  // config::GzipStaging rather than a raw field.
  return gcp::GcsOptions{.bucket = cfg.GCS.TmpBucket,
                         .staging_prefix = cfg.GCS.StagingPrefix,
                         .gzip = config::GzipStaging(cfg.GCS),
                         .compression_level = static_cast<int>(cfg.GCS.CompressionLevel),
                         .max_part_bytes = static_cast<uint64_t>(cfg.GCS.MaxPartBytes),
                         .endpoint = cfg.GCS.Endpoint,
                         .key_path = cfg.ServiceAccountKeyPath};
}

gcp::BqOptions BqOptionsFrom(const config::GCloudConfig& cfg) {
  // The write disposition is the configured default from config::DefaultWriteDisposition, and both
  // clients share the same service account key path.
  return gcp::BqOptions{.project = cfg.Project,
                        .dataset = cfg.BigQuery.Dataset,
                        .location = cfg.BigQuery.Location,
                        .write_disposition = config::DefaultWriteDisposition(cfg.BigQuery),
                        .auto_create_dataset = cfg.BigQuery.AutoCreateDataset,
                        .endpoint = cfg.BigQuery.Endpoint,
                        .key_path = cfg.ServiceAccountKeyPath};
}

Result<std::unique_ptr<gcp::GCSClient>> NewGCSClientFromConfig(const Context& ctx, const config::GCloudConfig& cfg) {
  return gcp::NewGCSClient(ctx, GcsOptionsFrom(cfg));
}

Result<std::unique_ptr<gcp::BQClient>> NewBQClientFromConfig(const Context& ctx, const config::GCloudConfig& cfg) {
  return gcp::NewBQClient(ctx, BqOptionsFrom(cfg));
}

}  // namespace lorvane::sync
