// Any Cloud Storage or BigQuery reply body, with the status taken from the
// first two bytes: an error reply always becomes an error with a message,
// and a job resource reads as done or not, with or without a failure and
// load statistics, or as "job status is not JSON".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gcp/internal/api_error.h"
#include "gcp/internal/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  lorvane::http::Response resp;
  resp.status = 100 + (data[0] | (data[1] << 8)) % 500;
  resp.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  const lorvane::Error err = lorvane::gcp::APIError(resp);
  if (!err || err.message().empty()) std::abort();
  if (lorvane::gcp::APIStatus(err) != resp.status) std::abort();

  auto job = lorvane::gcp::ReadJobReply(resp.body);
  if (job.ok()) {
    if (job->output_rows && !job->has_load_statistics) std::abort();
  } else if (job.error().message() != "job status is not JSON") {
    std::abort();
  }
  lorvane::gcp::StringMember(resp.body, "location");
  return 0;
}
