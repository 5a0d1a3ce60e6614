/*
 * Checks that GcsOptionsFrom and BqOptionsFrom copy each set field of one config::GCloudConfig
 * into the Cloud Storage and BigQuery client options, with the one key path reaching both clients.
 * It also checks that, of the compression settings "", "gzip" and "none", only "none" turns gzip
 * staging off.
 */
#include "sync/gcp_options.h"

#include <gtest/gtest.h>

namespace lorvane::sync {
namespace {

config::GCloudConfig Configured() {
  config::GCloudConfig cfg;
  cfg.Project = "proj";
  cfg.ServiceAccountKeyPath = "/keys/k.json";
  cfg.GCS.TmpBucket = "bucket";
  cfg.GCS.StagingPrefix = "staging/x";
  cfg.GCS.Endpoint = "http://gcs.example";
  cfg.GCS.CompressionLevel = 9;
  // 5 << 20 is 5 MiB. The config holds it as int64_t and the options as uint64_t, hence the two
  // spellings in this test.
  cfg.GCS.MaxPartBytes = int64_t{5} << 20;
  cfg.BigQuery.Dataset = "ds";
  cfg.BigQuery.Location = "EU";
  // The text "write_append" comes out as core::WriteDisposition::kAppend in the BigQuery options.
  cfg.BigQuery.WriteDisposition = "write_append";
  cfg.BigQuery.AutoCreateDataset = true;
  cfg.BigQuery.Endpoint = "http://bq.example";
  return cfg;
}

TEST(GcpOptionsTest, EveryConfiguredValueReachesTheClients) {
  const config::GCloudConfig cfg = Configured();
  const gcp::GcsOptions gcs = GcsOptionsFrom(cfg);
  EXPECT_EQ(gcs.bucket, "bucket");
  EXPECT_EQ(gcs.staging_prefix, "staging/x");
  // Configured leaves Compression at its default, and that default still stages gzip.
  EXPECT_TRUE(gcs.gzip);
  EXPECT_EQ(gcs.compression_level, 9);
  EXPECT_EQ(gcs.max_part_bytes, uint64_t{5} << 20);
  EXPECT_EQ(gcs.endpoint, "http://gcs.example");
  EXPECT_EQ(gcs.key_path, "/keys/k.json");

  const gcp::BqOptions bq = BqOptionsFrom(cfg);
  EXPECT_EQ(bq.project, "proj");
  EXPECT_EQ(bq.dataset, "ds");
  EXPECT_EQ(bq.location, "EU");
  EXPECT_EQ(bq.write_disposition, core::WriteDisposition::kAppend);
  EXPECT_TRUE(bq.auto_create_dataset);
  EXPECT_EQ(bq.endpoint, "http://bq.example");
  EXPECT_EQ(bq.key_path, "/keys/k.json");
}

TEST(GcpOptionsTest, OnlyCompressionNoneStagesPlainObjects) {
  const struct {
    const char* compression;
    bool gzip;
  } cases[] = {{"", true}, {"gzip", true}, {"none", false}};
  for (const auto& c : cases) {
    config::GCloudConfig cfg = Configured();
    cfg.GCS.Compression = c.compression;
    EXPECT_EQ(GcsOptionsFrom(cfg).gzip, c.gzip) << c.compression;
  }
}

}  // namespace
}  // namespace lorvane::sync
