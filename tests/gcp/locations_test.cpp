#include "gcp/locations.h"

#include <gtest/gtest.h>

namespace lorvane::gcp {
namespace {

TEST(LocationsTest, BigQueryLoadsOnlyFromCompatibleBuckets) {
  struct Case {
    std::string_view bucket, dataset;
    bool ok;
  } cases[] = {
      // A US dataset takes a bucket anywhere.
      {"US", "US", true},
      {"EUROPE-WEST2", "us", true},
      {"ASIA-NORTHEAST1", "US", true},
      // EU: the multi-region, regions and dual-regions inside it, any letter case.
      {"EU", "EU", true},
      {"eu", "EU", true},
      {"EUROPE-WEST1", "EU", true},
      {"europe-north2", "eu", true},
      {"EUR4", "EU", true},
      {"EUROPE-WEST2", "EU", false},  // London
      {"EUROPE-WEST6", "EU", false},  // Zurich
      {"US", "EU", false},
      {"US-CENTRAL1", "EU", false},
      // A regional dataset needs that very region.
      {"EUROPE-WEST1", "europe-west1", true},
      {"EU", "europe-west1", false},
      {"EUR4", "europe-west4", false},
      {"US", "us-central1", false},
      {"US-EAST1", "us-central1", false},
  };
  for (const auto& c : cases) {
    Error e = CheckLoadLocation(c.bucket, c.dataset);
    EXPECT_EQ(!e, c.ok) << c.bucket << " for " << c.dataset << ": " << e.message();
  }
  EXPECT_EQ(CheckLoadLocation("EUROPE-WEST2", "EU").message(),
            "a dataset in EU loads only from a bucket in EU or in a region inside it, not from EUROPE-WEST2");
  EXPECT_EQ(CheckLoadLocation("US-EAST1", "us-central1").message(),
            "a dataset in us-central1 loads only from a bucket in the same region, not from US-EAST1");
}

}  // namespace
}  // namespace lorvane::gcp
