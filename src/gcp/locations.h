// Where BigQuery may load from: a load job reads a Cloud Storage bucket
// only in a location compatible with the dataset's. Checked before a run
// (-check), because otherwise the mismatch shows only after every table
// has been extracted and staged.
//
//   if (Error e = CheckLoadLocation("EUROPE-WEST2", "EU")) ...   // London is not in the EU
//
// Pure functions; any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace lorvane::gcp {

// BigQuery's rule, compared without regard to letter case: a dataset in the
// US multi-region loads from a bucket anywhere; a dataset in another
// multi-region from a bucket in that multi-region or in a region or
// dual-region inside it; a dataset in a region only from a bucket in that
// same region. The error says which locations clash.
[[nodiscard]] Error CheckLoadLocation(std::string_view bucket_location, std::string_view dataset_location);

}  // namespace lorvane::gcp
