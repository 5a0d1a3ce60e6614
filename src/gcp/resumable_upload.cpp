/*
 * Streams an object to Cloud Storage through a resumable upload session, with the caller's thread
 * filling one buffer while a background thread sends the other. Write copies bytes into filling_;
 * once it is full and more bytes arrive, HandOff swaps it with sending_ under mu_ and sets
 * has_chunk_, and Run picks the chunk up and calls SendChunk, which opens the session before the
 * first chunk. Close hands off the final, possibly empty, chunk marked last and waits for done_.
 * The first error is kept in err_ and returned by every later Write and Close.
 */
#include "gcp/resumable_upload.h"

#include "gcp/api_error.h"
#include "gcp/json_text.h"
#include "gcp/replies.h"

namespace lorvane::gcp {

ResumableUpload::ResumableUpload(Context ctx, UploadTarget target, UploadSettings settings)
    : ctx_(Context::Background()), target_(std::move(target)), settings_(std::move(settings)) {
  // A private child context lets the destructor abort a transfer in flight.
  auto [child, cancel] = Context::WithCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
  if (!settings_.sleeper) settings_.sleeper = ContextSleeper();
  filling_.reserve(settings_.chunk_size);
  sending_.reserve(settings_.chunk_size);
  // On cancellation the callback wakes whoever waits on sync_'s condition variable; it captures a
  // copy of sync_, not this.
  on_cancel_ = ctx_.OnCancel([sync = sync_] {
    std::lock_guard lock(sync->mu);
    sync->cv.notify_all();
  });
  // The thread starts last, once every member it reads is set.
  uploader_ = std::thread([this] { Run(); });
}

ResumableUpload::~ResumableUpload() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Without Close the object is incomplete, so cancelling aborts a request in flight instead of
  // waiting for it to finish.
  if (!closed_) cancel_();
  if (uploader_.joinable()) uploader_.join();
  // The callback is removed before the final cancel, which runs even after a clean Close and
  // releases the child context.
  on_cancel_.reset();
  cancel_();
}

Error ResumableUpload::Fail(Error err) {
  std::lock_guard lock(mu_);
  // The first error wins; later failures are dropped and the stored one is returned.
  if (!err_) err_ = std::move(err);
  return err_;
}

Error ResumableUpload::Write(std::string_view bytes) {
  if (closed_) return Error::New("write to a closed upload");
  {
    std::lock_guard lock(mu_);
    if (err_) return err_;
  }
  if (Error e = ctx_.Err()) return Fail(e);
  while (!bytes.empty()) {
    // A full buffer is handed off only once more bytes arrive, so the last
    // chunk, sent by Close, is never empty unless the object is.
    if (filling_.size() == settings_.chunk_size) {
      if (Error e = HandOff(false)) return e;
    }
    // With chunk_size 4 and an empty buffer, writing 10 bytes appends 4, hands them off, appends
    // 4, hands them off and appends 2, which stay buffered for the next Write or Close.
    size_t n = std::min(bytes.size(), settings_.chunk_size - filling_.size());
    filling_.append(bytes.data(), n);
    bytes.remove_prefix(n);
  }
  return {};
}

Error ResumableUpload::HandOff(bool last) {
  std::unique_lock lock(mu_);
  // Blocks until the uploader has taken the previous chunk, so at most one chunk is in flight
  // while another fills; cancellation or an early end also releases the wait.
  cv_.wait(lock, [&] { return !has_chunk_ || done_ || ctx_.Done(); });
  if (err_) return err_;
  if (Error e = ctx_.Err()) return err_ = e;
  if (done_) return err_ = Error::New("upload ended early");
  sending_.swap(filling_);
  filling_.clear();
  // The running total of handed-off bytes, from which SendChunk derives each chunk's start offset.
  handed_off_ += sending_.size();
  has_chunk_ = true;
  last_chunk_ = last;
  lock.unlock();
  cv_.notify_all();
  return {};
}

Error ResumableUpload::Close() {
  // A repeated Close only reports the outcome of the first one.
  if (closed_) {
    std::lock_guard lock(mu_);
    return err_;
  }
  closed_ = true;
  // The last chunk is handed off even when empty, so an empty object still finalizes the session.
  Error e = HandOff(true);
  {
    std::unique_lock lock(mu_);
    // If the hand-off failed there is no chunk to wait for; stop_ then lets Run leave its wait.
    if (!e) cv_.wait(lock, [&] { return done_; });
    stop_ = true;
  }
  cv_.notify_all();
  uploader_.join();
  std::lock_guard lock(mu_);
  return err_;
}

void ResumableUpload::Run() {
  for (;;) {
    bool last;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return has_chunk_ || stop_; });
      // Woken by stop_ with no chunk pending: nothing more will come, so mark done and exit.
      if (!has_chunk_) {
        done_ = true;
        cv_.notify_all();
        return;
      }
      last = last_chunk_;
    }
    // The writer does not touch sending_ while has_chunk_ is set.
    Error e = SendChunk(sending_, last);
    // Only chunks the service accepted are counted.
    if (!e && settings_.stored_bytes)
      settings_.stored_bytes->fetch_add(static_cast<int64_t>(sending_.size()), std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      has_chunk_ = false;
      sending_.clear();
      if (e && !err_) err_ = e;
      // An error or the last chunk ends the upload; done_ releases a HandOff or Close waiting on
      // it.
      if (e || last) done_ = true;
    }
    cv_.notify_all();
    if (e || last) return;
  }
}

Result<http::Response> ResumableUpload::Send(http::Request& req) {
  if (Error e = Authorize(ctx_, settings_.tokens.get(), req)) return e;
  return settings_.http->Do(ctx_, req);
}

// The Location header of the reply is the session URL that every chunk and status query goes to.
Error ResumableUpload::StartSession() {
  std::string url = target_.base + "/upload/storage/v1/b/" + http::PercentEncode(target_.bucket) +
                    "/o?uploadType=resumable&name=" + http::PercentEncode(target_.object);
  std::string body = "{\"contentType\":" + JSONString(target_.content_type) + "}";
  Backoff backoff(settings_.retry, settings_.sleeper);
  for (;;) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                   {"X-Upload-Content-Type", target_.content_type}};
    req.body = body;
    req.timeout = settings_.request_timeout;
    auto resp = Send(req);
    Error failure;
    if (resp.ok() && (resp->status == 200 || resp->status == 201)) {
      auto location = resp->Header("Location");
      if (!location || location->empty())
        return Error::New("upload session reply carries no Location header");
      session_url_ = *location;
      return {};
    }
    if (resp.ok()) {
      failure = APIError(*resp);
      if (!IsRetryableStatus(resp->status)) return failure;
    } else {
      failure = resp.error();
      if (!IsRetryableTransport(failure)) return failure;
    }
    // When the wait fails, an ended context reports its own error; otherwise retries ran out and
    // the last request failure is returned.
    if (Error w = backoff.Wait(ctx_)) return ctx_.Err() ? w : failure;
  }
}

Result<uint64_t> ResumableUpload::QueryCommitted(std::string_view total, bool* finished) {
  http::Request req;
  req.method = "PUT";
  req.url = session_url_;
  req.headers = {{"Content-Range", "bytes */" + std::string(total)}};
  req.timeout = settings_.request_timeout;
  auto resp = Send(req);
  if (!resp.ok()) return resp.error();
  if (resp->status == 200 || resp->status == 201) {
    *finished = true;
    return uint64_t{0};
  }
  if (resp->status == 308) return CommittedFrom(*resp);
  return APIError(*resp);
}

Error ResumableUpload::SendChunk(const std::string& data, bool last) {
  if (session_url_.empty()) {
    if (Error e = StartSession()) return e;
  }
  // With 8 MiB chunks the third chunk arrives with handed_off_ at 24 MiB, so it covers bytes 16
  // MiB to 24 MiB; the total stays "*" until the last chunk fixes it.
  const uint64_t start = handed_off_ - data.size();
  const uint64_t end = start + data.size();
  const std::string total = last ? std::to_string(end) : "*";
  Backoff backoff(settings_.retry, settings_.sleeper);

  for (;;) {
    // The service may keep part of this chunk, but not less than the earlier chunks nor more than
    // was sent; anything else leaves no offset to resume from.
    if (committed_ < start || committed_ > end)
      return Errorf("upload service reports %d bytes stored, expected between %d and %d",
                    {committed_, start, end});
    if (!last && committed_ == end) return {};
    // Only what the service lacks is sent: with 3 MiB of an 8 MiB chunk kept, the remaining 5 MiB
    // starting at committed_.
    std::string_view piece = std::string_view(data).substr(committed_ - start);

    http::Request req;
    req.method = "PUT";
    req.url = session_url_;
    std::string range = piece.empty() ? "bytes */" + total
                                      : "bytes " + std::to_string(committed_) + "-" +
                                            std::to_string(committed_ + piece.size() - 1) + "/" + total;
    req.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Range", range}};
    req.body = piece;
    req.timeout = settings_.chunk_timeout;
    auto resp = Send(req);

    Error failure;
    if (resp.ok()) {
      if (resp->status == 200 || resp->status == 201) {
        if (last) return {};
        return Error::New("upload was completed by the service before all data was sent");
      }
      if (resp->status == 308) {
        auto kept = CommittedFrom(*resp);
        if (!kept.ok()) return kept.error();
        // Progress resends the rest at once without waiting; a 308 that kept nothing counts as a
        // failure and goes through the backoff below.
        bool progress = *kept > committed_;
        committed_ = *kept;
        if (progress) continue;
        failure = Error::New("upload service kept none of the bytes sent");
      } else {
        failure = APIError(*resp);
        if (!IsRetryableStatus(resp->status)) return failure;
      }
    } else {
      failure = resp.error();
      if (ctx_.Err() || !IsRetryableTransport(failure)) return failure;
    }

    // Wait, then ask the service what it kept before sending again.
    for (;;) {
      if (Error w = backoff.Wait(ctx_)) return ctx_.Err() ? w : failure;
      bool finished = false;
      auto kept = QueryCommitted(total, &finished);
      if (kept.ok()) {
        if (finished) {
          if (last) return {};
          return Error::New("upload was completed by the service before all data was sent");
        }
        committed_ = *kept;
        break;
      }
      failure = kept.error();
      long status = APIStatus(failure);
      // APIStatus is non-zero for a failed reply, judged by its status; otherwise the failure is
      // judged as a transport error.
      bool retry = status ? IsRetryableStatus(status) : IsRetryableTransport(failure);
      if (ctx_.Err() || !retry) return failure;
    }
  }
}

}  // namespace lorvane::gcp
