#include "gcp/internal/resumable_upload.h"

namespace lorvane::gcp {

ResumableUpload::ResumableUpload(const Context& ctx, UploadTarget target, UploadSettings settings)
    : ctx_(Context::Background()),
      session_(std::move(target), std::move(settings.session)),
      chunk_size_(settings.chunk_size),
      stored_bytes_(settings.stored_bytes) {
  // A private child context lets the destructor abort a transfer in flight.
  auto [child, cancel] = Context::WithCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
  filling_ = LargeBuffer(chunk_size_);
  on_cancel_ = ctx_.OnCancel([sync = sync_] {
    std::lock_guard lock(sync->mu);
    sync->cv.notify_all();
  });
  uploader_ = std::thread([this] { Run(); });
}

ResumableUpload::~ResumableUpload() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (!closed_) cancel_();
  if (uploader_.joinable()) uploader_.join();
  on_cancel_.reset();
  cancel_();
}

Error ResumableUpload::Fail(Error err) {
  std::lock_guard lock(mu_);
  if (!err_) err_ = std::move(err);
  return err_;
}

Error ResumableUpload::Write(std::string_view bytes) {
  if (closed_ || finished_) return Error::New("write to a closed upload");
  {
    std::lock_guard lock(mu_);
    if (err_) return err_;
  }
  if (Error e = ctx_.Err()) return Fail(e);
  while (!bytes.empty()) {
    // A full buffer is handed off only once more bytes arrive, so the last
    // chunk, sent by Close, is never empty unless the object is.
    if (filling_.full()) {
      if (Error e = HandOff(false)) return e;
    }
    size_t n = std::min(bytes.size(), filling_.room());
    filling_.Append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return {};
}

Error ResumableUpload::HandOff(bool last) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !has_chunk_ || done_ || ctx_.Done(); });
  if (err_) return err_;
  if (Error e = ctx_.Err()) return err_ = e;
  if (done_) return err_ = Error::New("upload ended early");
  sending_.swap(filling_);
  has_chunk_ = true;
  last_chunk_ = last;
  lock.unlock();
  // The second buffer is taken only when a first chunk leaves before the
  // last, and none is kept once the last has left.
  if (last)
    filling_ = LargeBuffer();
  else if (filling_.capacity() == 0)
    filling_ = LargeBuffer(chunk_size_);
  else
    filling_.Clear();
  cv_.notify_all();
  return {};
}

Error ResumableUpload::Finish() {
  if (closed_ || finished_) return Error::New("upload already finished");
  finished_ = true;
  return HandOff(true);
}

Error ResumableUpload::Close() {
  if (closed_) {
    std::lock_guard lock(mu_);
    return err_;
  }
  closed_ = true;
  Error e;
  if (!finished_) {
    e = HandOff(true);
  } else {
    std::lock_guard lock(mu_);
    e = err_;  // a failed hand-off is kept here
  }
  {
    std::unique_lock lock(mu_);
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
      if (!has_chunk_) {
        done_ = true;
        cv_.notify_all();
        return;
      }
      last = last_chunk_;
    }
    // The writer does not touch sending_ while has_chunk_ is set.
    Error e = session_.PutChunk(ctx_, sending_.view(), last);
    if (!e && stored_bytes_)
      stored_bytes_->fetch_add(static_cast<int64_t>(sending_.size()), std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      has_chunk_ = false;
      sending_.Clear();
      if (e && !err_) err_ = e;
      if (e || last) done_ = true;
    }
    cv_.notify_all();
    if (e || last) return;
  }
}

}  // namespace lorvane::gcp
