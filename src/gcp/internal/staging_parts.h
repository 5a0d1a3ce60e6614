// The part splitter of a staging upload: takes the blocks of a
// ParallelGzipWriter in stream order, frames them (one gzip member per part,
// or plain bytes) and writes them into one upload per part. A part is
// finished, at a row start, before its stored bytes would pass the limit;
// the next part then begins (named data-2.json.gz, data-3.json.gz, ...), its
// first block compressed again without the previous part as dictionary.
// A single row larger than the limit still goes whole into one part.
//
// A finished part completes its upload while the next one fills, within the
// memory of one upload: the next part's first chunk leaves only once the
// part before it is complete.
//
//   StagingParts parts(layout, open_upload);
//   ParallelGzipWriter writer(ctx, parts, ...);   // feeds parts.Consume
//   ... writer.Close(); parts.FinishMember(); parts.CloseUpload();
//   parts.objects();                              // every part's name
//
// Used by one task, on the writer's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compress/parallel_gzip_writer.h"
#include "core/progress.h"
#include "gcp/defaults.h"
#include "gcp/internal/resumable_upload.h"

namespace lorvane::gcp {

struct PartLayout {
  std::string prefix;                    // staging prefix
  std::string table;                     // as configured
  int level = kDefaultCompressionLevel;  // gzip level; 0: plain objects
  uint64_t max_part_bytes = kDefaultMaxPartBytes;
};

class StagingParts final : public compress::BlockConsumer {
 public:
  // Opens the upload of one object (its name, its content type).
  using OpenUpload = std::function<std::unique_ptr<ResumableUpload>(const std::string& object,
                                                                    const std::string& content_type)>;

  // Told of each part whose upload completed, or whose last chunk left
  // before the wait for it failed (it may exist): its name and stored bytes.
  using PartDone = std::function<void(const std::string& object, uint64_t bytes)>;

  StagingParts(PartLayout layout, OpenUpload open, PartDone done = {});

  Error Consume(const compress::StreamBlock& block) override;
  // Ends the current part's gzip member; opens the first part when nothing
  // was written, so an empty stream still gives one (empty) object.
  [[nodiscard]] Error FinishMember();
  // Completes the current part's upload.
  [[nodiscard]] Error CloseUpload();

  // The part being written, or the last one.
  const std::string& current_object() const { return current_; }
  // Every part begun so far, in order.
  const std::vector<std::string>& objects() const { return objects_; }

 private:
  Error StartPart();
  Error Put(std::string_view bytes);
  // Hands the open part's last chunk on and lets it complete while the
  // next part fills.
  Error EndPart();
  // Waits for the part before the open one to complete.
  Error AwaitClosing();

  PartLayout layout_;
  OpenUpload open_;
  PartDone done_;
  std::unique_ptr<ResumableUpload> upload_;  // the open part, if any
  std::string current_;
  std::unique_ptr<ResumableUpload> closing_;  // the part before, completing
  std::string closing_object_;
  uint64_t closing_stored_ = 0;
  std::vector<std::string> objects_;
  uint64_t part_stored_ = 0;  // bytes of the open part so far
  uint64_t part_stream_ = 0;  // stream bytes in the open part so far
  uint32_t crc_ = 0;
  bool member_open_ = false;
  std::string trailer_;
  std::string recompressed_;
};

}  // namespace lorvane::gcp
