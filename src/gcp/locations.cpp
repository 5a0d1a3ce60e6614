/*
 * Decides whether BigQuery may load a dataset from a bucket's location. Both names are lowered,
 * then equal locations or a US dataset pass. A dataset in a multi-region the table knows accepts a
 * bucket listed inside it. Any other dataset location needs the same location.
 */
#include "gcp/locations.h"

#include <string>

namespace lorvane::gcp {

namespace {

// The one table of which locations (regions and dual-regions, lower case)
// lie inside which multi-region. EU holds the regions in European Union
// member states only: London (europe-west2) and Zurich (europe-west6) are
// in Europe but not in EU.
struct Inside {
  std::string_view location;
  std::string_view multi_region;
};
constexpr Inside kInside[] = {
    {"us-central1", "us"},       {"us-east1", "us"},      {"us-east4", "us"},      {"us-east5", "us"},
    {"us-south1", "us"},         {"us-west1", "us"},      {"us-west2", "us"},      {"us-west3", "us"},
    {"us-west4", "us"},          {"nam4", "us"},          {"europe-west1", "eu"},  {"europe-west3", "eu"},
    {"europe-west4", "eu"},      {"europe-west8", "eu"},  {"europe-west9", "eu"},  {"europe-west10", "eu"},
    {"europe-west12", "eu"},     {"europe-north1", "eu"}, {"europe-north2", "eu"}, {"europe-central2", "eu"},
    {"europe-southwest1", "eu"}, {"eur4", "eu"},
};

// Only locations that some row names as a multi-region count, so only "us" and "eu".
bool IsMultiRegion(std::string_view location) {
  for (const Inside& i : kInside)
    if (i.multi_region == location) return true;
  return false;
}

bool LiesInside(std::string_view location, std::string_view multi_region) {
  for (const Inside& i : kInside)
    if (i.location == location && i.multi_region == multi_region) return true;
  return false;
}

// Only ASCII A to Z change; every other byte stays.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Error CheckLoadLocation(std::string_view bucket_location, std::string_view dataset_location) {
  const std::string bucket = Lower(bucket_location), dataset = Lower(dataset_location);
  // Equality also covers a multi-region bucket for the same multi-region dataset, e.g. bucket
  // "EU", dataset "eu".
  if (bucket == dataset || dataset == "us") return {};
  if (IsMultiRegion(dataset)) {
    // Example: bucket "EUROPE-WEST2", dataset "EU" become europe-west2 and eu; no row pairs them,
    // so an error follows.
    if (LiesInside(bucket, dataset)) return {};
    return Error::New(
        Sprintf("a dataset in %s loads only from a bucket in %s or in a region inside it, not from %s",
                {dataset_location, dataset_location, bucket_location}));
  }
  // Dual-region datasets such as nam4 land here too and need an exactly matching bucket.
  return Error::New(Sprintf("a dataset in %s loads only from a bucket in the same region, not from %s",
                            {dataset_location, bucket_location}));
}

}  // namespace lorvane::gcp
