// Any Range header of a resumable upload's reply reads as the bytes the
// service kept (one past the last byte named by "bytes=0-N") or as an
// error naming the malformed header; never a negative or wrapped count.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gcp/internal/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lorvane::http::Response resp;
  resp.status = 308;
  resp.headers.emplace_back("Range", std::string(reinterpret_cast<const char*>(data), size));
  auto kept = lorvane::gcp::CommittedFrom(resp);
  if (!kept.ok()) {
    if (kept.error().message().rfind("malformed Range header ", 0) != 0) std::abort();
    return 0;
  }
  if (*kept == 0 || *kept > uint64_t{1} << 63) std::abort();
  if (resp.headers[0].second.rfind("bytes=", 0) != 0) std::abort();
  return 0;
}
