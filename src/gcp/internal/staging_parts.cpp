#include "gcp/internal/staging_parts.h"

#include "compress/deflate_block.h"
#include "gcp/internal/naming.h"

namespace lorvane::gcp {

using compress::AppendGzipTrailer;
using compress::DeflateBlock;
using compress::GzipHeader;
using compress::kDeflateEnd;

namespace {
constexpr std::string_view kGzipContentType = "application/x-gzip";
constexpr std::string_view kPlainContentType = "application/json";
constexpr uint64_t kGzipTrailerSize = 8;
}  // namespace

StagingParts::StagingParts(PartLayout layout, OpenUpload open, PartDone done)
    : layout_(std::move(layout)), open_(std::move(open)), done_(std::move(done)) {
  current_ = StagingPartName(layout_.prefix, layout_.table, 1, layout_.level > 0);
}

Error StagingParts::StartPart() {
  const int number = static_cast<int>(objects_.size()) + 1;
  current_ = StagingPartName(layout_.prefix, layout_.table, number, layout_.level > 0);
  objects_.push_back(current_);
  const bool gzip = layout_.level > 0;
  upload_ = open_(current_, std::string(gzip ? kGzipContentType : kPlainContentType));
  part_stored_ = 0;
  part_stream_ = 0;
  crc_ = 0;
  if (!gzip) return {};
  member_open_ = true;
  return Put(GzipHeader(layout_.level));
}

Error StagingParts::Put(std::string_view bytes) {
  // The open part's first chunk is about to leave: its buffer is the one
  // the completing part still holds.
  if (closing_ && part_stored_ + bytes.size() > upload_->chunk_size()) {
    if (Error e = AwaitClosing()) return e;
  }
  part_stored_ += bytes.size();
  return upload_->Write(bytes);
}

Error StagingParts::Consume(const compress::StreamBlock& block) {
  const bool gzip = layout_.level > 0;
  const uint64_t tail = gzip ? kDeflateEnd.size() + kGzipTrailerSize : 0;
  std::string_view payload;
  for (;;) {
    payload = block.payload;
    // A block may only refer back to stream bytes of its own part.
    if (gzip && block.dictionary.size() > part_stream_) {
      std::string_view own = block.dictionary.substr(block.dictionary.size() - part_stream_);
      if (Error e = DeflateBlock(layout_.level, own, block.data, recompressed_)) return e;
      payload = recompressed_;
    }
    if (upload_ && part_stream_ > 0 && block.starts_row &&
        part_stored_ + payload.size() + tail > layout_.max_part_bytes) {
      if (Error e = FinishMember()) return e;
      if (Error e = EndPart()) return e;
      continue;  // compressed again, with no dictionary, as the next part's first block
    }
    break;
  }
  if (!upload_) {
    if (Error e = StartPart()) return e;
  }
  if (Error e = Put(payload)) return e;
  if (gzip) crc_ = compress::GzipCrc32Combine(crc_, block.crc, block.data.size());
  part_stream_ += block.data.size();
  return {};
}

Error StagingParts::FinishMember() {
  if (!upload_ && objects_.empty()) {
    if (Error e = StartPart()) return e;
  }
  if (!member_open_) return {};
  member_open_ = false;
  trailer_.assign(kDeflateEnd);
  AppendGzipTrailer(trailer_, crc_, part_stream_);
  if (Error e = Put(trailer_))
    return Errorf("error closing gzip writer for GCS object %s: %w", {current_, e});
  return {};
}

Error StagingParts::EndPart() {
  if (Error e = upload_->Finish())
    return Errorf("error closing GCS writer for GCS object %s: %w", {current_, e});
  if (Error e = AwaitClosing()) return e;
  closing_ = std::move(upload_);
  closing_object_ = current_;
  closing_stored_ = part_stored_;
  part_stored_ = 0;
  part_stream_ = 0;
  return {};
}

Error StagingParts::AwaitClosing() {
  if (!closing_) return {};
  std::unique_ptr<ResumableUpload> upload = std::move(closing_);
  Error closed = upload->Close();
  // Its last chunk has left: the object may be complete in the bucket even
  // when the wait for the answer failed, so the run must know of it to
  // delete it.
  if (done_) done_(closing_object_, closing_stored_);
  if (closed) return Errorf("error closing GCS writer for GCS object %s: %w", {closing_object_, closed});
  return {};
}

Error StagingParts::CloseUpload() {
  if (!upload_) return AwaitClosing();
  std::unique_ptr<ResumableUpload> upload = std::move(upload_);
  const uint64_t stored = part_stored_;
  part_stored_ = 0;
  part_stream_ = 0;
  // The last part's last chunk leaves before the part before it is waited for.
  Error finished = upload->Finish();
  Error closing = AwaitClosing();
  Error closed = upload->Close();
  // Once the last chunk has left, the object may exist whatever Close says.
  if (!finished && done_) done_(current_, stored);
  if (finished) return Errorf("error closing GCS writer for GCS object %s: %w", {current_, finished});
  if (closed) return Errorf("error closing GCS writer for GCS object %s: %w", {current_, closed});
  return closing;
}

}  // namespace lorvane::gcp
