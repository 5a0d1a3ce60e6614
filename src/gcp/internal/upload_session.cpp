/*
 * Drives one resumable upload over HTTP. Start posts the session request and keeps the reply's
 * Location header as the session URL, which PutChunk starts on first use. PutChunk sends a chunk
 * with Content-Range headers from the offset the service last reported as committed. It runs
 * through RetryLoop, and after any request it asks the service what it kept before sending again.
 * sent_ and committed_ carry over from chunk to chunk, so chunks must arrive in object order.
 */
#include "gcp/internal/upload_session.h"

#include "gcp/internal/api_call.h"
#include "gcp/internal/api_error.h"
#include "gcp/internal/json_text.h"
#include "gcp/internal/replies.h"

namespace lorvane::gcp {

Attempt UploadSession::Exchange(const Context& ctx, http::Request& req, http::Response* reply) {
  return SendAuthorized(ctx, *settings_.http, settings_.tokens.get(), req, reply);
}

Error UploadSession::Start(const Context& ctx) {
  const std::string url = target_.base + "/upload/storage/v1/b/" + http::PercentEncode(target_.bucket) +
                          "/o?uploadType=resumable&name=" + http::PercentEncode(target_.object);
  const std::string body = "{\"contentType\":" + JSONString(target_.content_type) + "}";
  // A second start opens a second session; the first is never used, and
  // the service drops it in a week.
  return RetryLoop(ctx,
                   {.policy = settings_.retry, .traits = kStorageRetryable, .sleeper = settings_.sleeper},
                   [&]() -> Attempt {
                     http::Request req;
                     req.method = "POST";
                     req.url = url;
                     req.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                                    {"X-Upload-Content-Type", target_.content_type}};
                     req.body = body;
                     req.timeout = settings_.request_timeout;
                     http::Response resp;
                     if (Attempt sent = Exchange(ctx, req, &resp); sent.failure()) return sent;
                     if (resp.status != 200 && resp.status != 201) return APIError(resp);
                     auto location = resp.Header("Location");
                     if (!location || location->empty())
                       return Attempt::Final(Error::New("upload session reply carries no Location header"));
                     // url_ is set only on a successful start, so a failed Start leaves PutChunk
                     // to try again on its next call.
                     url_ = *location;
                     return {};
                   });
}

Attempt UploadSession::QueryCommitted(const Context& ctx, std::string_view total, bool* finished) {
  http::Request req;
  req.method = "PUT";
  req.url = url_;
  req.headers = {{"Content-Range", "bytes */" + std::string(total)}};
  req.timeout = settings_.request_timeout;
  http::Response resp;
  if (Attempt sent = Exchange(ctx, req, &resp); sent.failure()) return sent;
  // 200 or 201 means the object is already complete and no Range applies.
  if (resp.status == 200 || resp.status == 201) {
    *finished = true;
    return {};
  }
  // 308 means still incomplete; its Range header gives the committed bytes.
  if (resp.status != 308) return APIError(resp);
  auto kept = CommittedFrom(resp);
  if (!kept.ok()) return kept.error();
  committed_ = *kept;
  return {};
}

Error UploadSession::PutChunk(const Context& ctx, std::string_view data, bool last) {
  if (url_.empty()) {
    if (Error e = Start(ctx)) return e;
  }
  // The chunk's offsets are fixed before any request, and sent_ moves on even if this call fails.
  const uint64_t start = sent_;
  const uint64_t end = start + data.size();
  sent_ = end;
  // Example: 16 bytes sent before and a last chunk of 4 gives start 16, end 20 and total "20".
  const std::string total = last ? std::to_string(end) : "*";
  const Error completed_early = Error::New("upload was completed by the service before all data was sent");

  // After a failure the service may have kept part of what was sent: ask
  // before sending again, and resume from there. A chunk resumes from the
  // committed offset, so sending it again is idempotent.
  bool ask_committed = false;
  return RetryLoop(
      ctx, {.policy = settings_.retry, .traits = kStorageRetryable, .sleeper = settings_.sleeper},
      [&]() -> Attempt {
        if (ask_committed) {
          bool finished = false;
          if (Attempt asked = QueryCommitted(ctx, total, &finished); asked.failure()) return asked;
          // Completion is accepted only for the last chunk; earlier it means data was lost.
          if (finished) return last ? Attempt() : Attempt::Final(completed_early);
          ask_committed = false;
        }
        // Sends what the service has not kept, for as long as it keeps more.
        for (;;) {
          // A reported offset outside this chunk cannot be resumed from, so it ends the retries.
          if (committed_ < start || committed_ > end)
            return Attempt::Final(Errorf("upload service reports %d bytes stored, expected between %d and %d",
                                         {committed_, start, end}));
          // A last chunk always sends at least once, even when all is committed, so the object is
          // completed with its size.
          if (!last && committed_ == end) return {};
          std::string_view piece = data.substr(committed_ - start);

          http::Request req;
          req.method = "PUT";
          req.url = url_;
          std::string range = piece.empty() ? "bytes */" + total
                                            : "bytes " + std::to_string(committed_) + "-" +
                                                  std::to_string(committed_ + piece.size() - 1) + "/" + total;
          req.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Range", range}};
          req.body = piece;
          req.timeout = settings_.chunk_timeout;
          http::Response resp;
          Attempt sent = Exchange(ctx, req, &resp);
          // Set before the failure check, so every retry after a sent request first asks what was
          // kept.
          ask_committed = true;
          if (sent.failure()) return sent;
          if (resp.status == 200 || resp.status == 201)
            return last ? Attempt() : Attempt::Final(completed_early);
          if (resp.status != 308) return APIError(resp);
          auto kept = CommittedFrom(resp);
          if (!kept.ok()) return Attempt::Final(kept.error());
          bool progress = *kept > committed_;
          committed_ = *kept;
          // ask_committed stays set, so after the backoff the next attempt queries before
          // resending.
          if (!progress) return Attempt::Temporary(Error::New("upload service kept none of the bytes sent"));
          // Progress lets the loop send the rest at once, without a status query.
          ask_committed = false;
        }
      });
}

}  // namespace lorvane::gcp
