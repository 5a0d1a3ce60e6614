// A Cloud Storage resumable upload fed as a ByteSink: the write buffer in
// front of an UploadSession.
//
// Written bytes collect in a chunk buffer; each full chunk is handed to a
// background uploader thread, which sends it through the session while the
// writer fills the next. At most one chunk waits for or is in upload, so
// memory stays at two chunk buffers whatever the object's size; the second
// is taken only when the first chunk leaves, and Finish gives the writer's
// back. Close() sends the last chunk (unless Finish did) and completes the
// object; the first failure is kept and returned by every later call.
//
// Used by one task; the uploader thread is private to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "core/large_buffer.h"
#include "core/sink.h"
#include "gcp/internal/upload_session.h"

namespace lorvane::gcp {

struct UploadSettings {
  SessionSettings session;
  size_t chunk_size = kDefaultChunkSize;  // a multiple of kChunkUnit
  // When set, grows by every chunk's size once the service has stored it.
  std::atomic<int64_t>* stored_bytes = nullptr;
};

class ResumableUpload final : public ByteSink {
 public:
  ResumableUpload(const Context& ctx, UploadTarget target, UploadSettings settings);
  // Stops the uploader; an upload not closed is left incomplete.
  ~ResumableUpload() override;
  ResumableUpload(const ResumableUpload&) = delete;
  ResumableUpload& operator=(const ResumableUpload&) = delete;

  Error Write(std::string_view bytes) override;
  // Hands the last chunk to the uploader without waiting for it, and
  // releases the write buffer; nothing may be written after. Close()
  // must still be called, and waits for the object to complete.
  [[nodiscard]] Error Finish();
  // Sends what is left and completes the object; once only.
  Error Close();

  size_t chunk_size() const { return chunk_size_; }

 private:
  Error HandOff(bool last);
  Error Fail(Error err);
  void Run();

  Context ctx_;
  std::function<void()> cancel_;
  UploadSession session_;  // uploader only
  size_t chunk_size_;
  std::atomic<int64_t>* stored_bytes_;

  LargeBuffer filling_;  // written by the task

  // Shared with the cancellation callback, which may still be running
  // when this object goes away.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::mutex& mu_ = sync_->mu;
  std::condition_variable& cv_ = sync_->cv;
  bool has_chunk_ = false;  // `sending_` holds a chunk not yet confirmed
  bool last_chunk_ = false;
  bool done_ = false;    // the uploader has finished (success or failure)
  bool stop_ = false;    // the owner gives up
  LargeBuffer sending_;  // owned by the uploader while has_chunk_
  Error err_;
  bool finished_ = false;  // the last chunk was handed off
  bool closed_ = false;

  std::unique_ptr<Context::Registration> on_cancel_;
  std::thread uploader_;
};

}  // namespace lorvane::gcp
