// One Cloud Storage resumable upload session on the wire: starts it, sends
// the object's bytes a chunk at a time, asks the service how many bytes it
// has committed. Every request is retried through RetryLoop on Storage's
// temporary failures; a chunk resumes from the offset the service reports
// as committed. Buffering is the caller's (ResumableUpload).
//
//   UploadSession session(target, settings);
//   session.PutChunk(ctx, first, false);   // starts the session if needed
//   session.PutChunk(ctx, last, true);     // completes the object
//
// Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "gcp/credentials.h"
#include "gcp/defaults.h"
#include "gcp/retry.h"
#include "http/client.h"

namespace lorvane::gcp {

struct UploadTarget {
  std::string base;  // scheme://host[:port]
  std::string bucket;
  std::string object;
  std::string content_type;
};

struct SessionSettings {
  std::shared_ptr<http::Client> http;
  std::shared_ptr<TokenSource> tokens;  // null: no credentials sent
  BackoffPolicy retry = kStorageRetry;
  Sleeper sleeper;  // empty: ContextSleeper()
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
  std::chrono::milliseconds chunk_timeout = kDefaultChunkTimeout;
};

class UploadSession {
 public:
  UploadSession(UploadTarget target, SessionSettings settings)
      : target_(std::move(target)), settings_(std::move(settings)) {}

  // Opens the session; PutChunk calls it when it has not been called.
  Error Start(const Context& ctx);
  // Sends the object's next bytes, which follow everything sent before;
  // returns once the service has committed them all. `last` completes the
  // object with them.
  Error PutChunk(const Context& ctx, std::string_view data, bool last);

 private:
  // Asks how many bytes the service holds into committed_; sets *finished
  // when the object is already complete. `total` is the object's size, or
  // "*" while unknown.
  Attempt QueryCommitted(const Context& ctx, std::string_view total, bool* finished);
  // SendAuthorized with this session's client and credentials.
  Attempt Exchange(const Context& ctx, http::Request& req, http::Response* reply);

  UploadTarget target_;
  SessionSettings settings_;
  std::string url_;         // the session, once started
  uint64_t sent_ = 0;       // bytes handed to PutChunk so far
  uint64_t committed_ = 0;  // bytes the service reported as kept
};

}  // namespace lorvane::gcp
