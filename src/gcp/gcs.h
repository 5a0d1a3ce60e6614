// Cloud Storage staging: streams one table's staging stream through gzip
// (compressed in parallel by the process-wide compression pool) into one or
// more staging objects ("parts", each under gcloud.gcs.max_part_bytes) and
// deletes them after the load.
//
// Thread-safety: one GCSClient serves all table tasks at once. Its
// destructor releases what it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/progress.h"
#include "core/sink.h"
#include "gcp/defaults.h"

namespace lorvane::gcp {

// Receives the compressor's input side; returns the extraction's error.
using WriteCallback = std::function<Error(ByteSink& sink)>;

// The staging bucket's location as Cloud Storage names it: location "US",
// "EU", "EUROPE-WEST1", "EUR4"; type "multi-region", "dual-region", "region".
struct BucketInfo {
  std::string location;
  std::string location_type;
};

// The staging objects of one table that Cloud Storage holds, each recorded
// the moment its upload completes, so that they are known whatever becomes
// of the rest of the pipeline. Any thread.
class StagedParts {
 public:
  void Add(std::string uri, int64_t bytes) {
    std::lock_guard lock(mu_);
    uris_.push_back(std::move(uri));
    bytes_ += bytes;
  }
  // gs:// URIs, in stream order.
  std::vector<std::string> uris() const {
    std::lock_guard lock(mu_);
    return uris_;
  }
  // Their stored bytes, all together.
  int64_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> uris_;
  int64_t bytes_ = 0;
};

class GCSClient {
 public:
  virtual ~GCSClient() = default;
  // Calls `write` exactly once on the calling thread; returns the gs:// URI
  // of every part, in stream order. Counts the bytes stored into
  // `progress->staged_bytes` when `progress` is set, and records each part
  // whose upload completed into `staged` when it is set, also when the
  // upload then fails.
  virtual Result<std::vector<std::string>> UploadStagingNDJSON(const Context& ctx, std::string_view table,
                                                               const WriteCallback& write,
                                                               TableProgress* progress,
                                                               StagedParts* staged) = 0;
  // After a successful load: deletes the table's `staged` objects (gs://
  // URIs) and every other object of the table's staging folder named as a
  // part (data.json.gz, data-2.json.gz, ..., data.json, ...), so that parts
  // an earlier stopped or failed run left go too. Every object is tried; a
  // missing one is no error.
  virtual Error CleanupStaging(const Context& ctx, std::string_view table,
                               const std::vector<std::string>& staged) = 0;
  // Deletes these staging objects (gs:// URIs), each tried; returns those
  // that may remain (a missing object counts as deleted) and the first
  // failure.
  struct Remaining {
    std::vector<std::string> uris;
    Error error;
  };
  virtual Remaining DeleteStaged(const Context& ctx, const std::vector<std::string>& uris) = 0;

  // Small objects beside the staging parts, named like the `table` of
  // UploadStagingNDJSON: relative to the staging prefix, "/" between folders.
  //
  // Creates object `name` holding `content` only when no object of that
  // name exists (a precondition Cloud Storage checks: ifGenerationMatch=0),
  // so that of several writers exactly one succeeds; returns its gs:// URI.
  // When the object exists, fails with an error ObjectExisted finds. A
  // retried create whose first try stored the object meets that error too.
  virtual Result<std::string> CreateStagingObject(const Context& ctx, std::string_view name,
                                                  std::string_view content, std::string_view content_type) = 0;
  // The bytes of object `name`; a missing one fails with an error
  // ObjectMissing finds.
  virtual Result<std::string> ReadStagingObject(const Context& ctx, std::string_view name) = 0;
  // The names of the objects under `folder` (which ends in "/"), relative to
  // the staging prefix as `name` above, subfolders included, in name order.
  virtual Result<std::vector<std::string>> ListStagingObjects(const Context& ctx, std::string_view folder) = 0;
  // The gs:// URI of object `name`, for DeleteStaged and the report.
  virtual std::string StagingURI(std::string_view name) const = 0;

  // For the preflight check. An access token can be had (always true for
  // an emulator, which takes none).
  virtual Error CheckCredentials(const Context& ctx) = 0;
  // The staging bucket's metadata.
  virtual Result<BucketInfo> GetBucket(const Context& ctx) = 0;
  // Before a run stages anything: fails when Cloud Storage answers that the
  // staging bucket does not exist or may not be written (404, 403) to
  // opening an upload session, which stores nothing. Other failures are
  // not taken as a verdict (the uploads meet and report them).
  virtual Error CheckStagingBucket(const Context& ctx) = 0;
  // Creates a small object under the staging prefix and deletes it again.
  // The delete is tried whatever the create did, so no probe object stays.
  virtual Error ProbeStagingWrite(const Context& ctx) = 0;
};

// The object a CreateStagingObject meant to make exists already (HTTP 412).
bool ObjectExisted(const Error& err);
// The object asked for does not exist (HTTP 404).
bool ObjectMissing(const Error& err);

// What a GCSClient stages into and how.
struct GcsOptions {
  std::string bucket;  // the staging bucket
  std::string staging_prefix;
  bool gzip = true;  // false: plain newline-delimited JSON objects
  int compression_level = kDefaultCompressionLevel;
  uint64_t max_part_bytes = kDefaultMaxPartBytes;
  // Base URL of the Cloud Storage API; empty: Google's public endpoint.
  std::string endpoint;
  // A key file; empty: Application Default Credentials.
  std::string key_path;
};

Result<std::unique_ptr<GCSClient>> NewGCSClient(const Context& ctx, GcsOptions options);

}  // namespace lorvane::gcp
