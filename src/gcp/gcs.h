// Cloud Storage staging: streams one table's staging stream through gzip
// into a staging object and deletes it after the load.
//
// Thread-safety: one GCSClient serves all table tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/result.h"
#include "core/sink.h"

namespace lorvane::gcp {

// Receives the compressor's input side; returns the extraction's error.
using WriteCallback = std::function<Error(ByteSink& sink)>;

class GCSClient {
 public:
  virtual ~GCSClient() = default;
  // Calls `write` exactly once on the calling thread; returns the gs:// URI.
  virtual Result<std::string> UploadStagingNDJSON(const Context& ctx, std::string_view table,
                                                  const WriteCallback& write) = 0;
  // Deletes the table's staging object; a missing object is no error.
  virtual Error CleanupStaging(const Context& ctx, std::string_view table) = 0;
  virtual Error Close() = 0;
};

Result<std::unique_ptr<GCSClient>> NewGCSClient(const Context& ctx, config::GCloudConfig cfg);

}  // namespace lorvane::gcp
