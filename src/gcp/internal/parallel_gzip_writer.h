// The compressing side of a staging upload: a ByteSink that gathers the
// staging stream into blocks cut at row ends, has the process-wide pool
// compress them (several at once) and hands them, in stream order, to a
// BlockConsumer that frames and uploads them.
//
// Memory is bounded: a fixed number of blocks is in flight per writer; when
// all are taken, Write waits (handing finished blocks on meanwhile), which
// holds the extraction back to the pace of compression and upload.
//
// Level 0 passes blocks through uncompressed (plain staging objects).
//
// Used by one task: Write and Close run on the caller's thread, and so does
// the consumer; only the compression runs on the pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "core/sink.h"
#include "gcp/compression_pool.h"

namespace lorvane::gcp {

// One block of the stream as it leaves the writer.
struct StreamBlock {
  std::string_view data;        // the stream bytes
  std::string_view dictionary;  // up to 32 KiB of stream before `data` that `payload` refers to
  std::string_view payload;     // deflate blocks, none final, byte aligned; `data` at level 0
  uint32_t crc = 0;             // CRC-32 of `data` (0 at level 0)
  bool starts_row = true;       // `data` begins at the start of a row
};

class BlockConsumer {
 public:
  virtual ~BlockConsumer() = default;
  // Called in stream order on the writer's thread; a failure is kept and
  // returned by every later Write and Close.
  [[nodiscard]] virtual Error Consume(const StreamBlock& block) = 0;
};

struct ParallelGzipSettings {
  int level = 6;                          // 1-9; 0: no compression
  size_t block_size = 512u << 10;         // stream bytes per block, at most
  size_t blocks_in_flight = 0;            // 0: two per pool thread, plus two
  std::shared_ptr<CompressionPool> pool;  // default: SharedCompressionPool()
};

class ParallelGzipWriter final : public ByteSink {
 public:
  ParallelGzipWriter(Context ctx, BlockConsumer& out, ParallelGzipSettings settings);
  // Waits for the blocks still being compressed; does not call the consumer.
  ~ParallelGzipWriter() override;
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  Error Write(std::string_view bytes) override;
  // Compresses what is left and hands every block on; once only.
  Error Close();

 private:
  enum class State : uint8_t { kFree, kFilling, kCompressing, kDone };
  struct Slot {
    std::string data;
    std::string dictionary;
    std::string payload;
    uint32_t crc = 0;
    bool starts_row = true;
    Error err;
    State state = State::kFree;
  };

  Error Submit(bool last);
  void Compress(Slot& slot);
  // Hands on finished blocks at the head of the ring; with `wait_for`, until
  // that slot is free.
  Error Drain(Slot* wait_for);
  void RememberHistory(std::string_view data);

  Context ctx_;
  BlockConsumer& out_;
  ParallelGzipSettings settings_;
  std::vector<Slot> slots_;
  size_t filling_ = 0;   // the slot the caller writes into
  size_t head_ = 0;      // the next slot to hand on
  std::string history_;  // the last 32 KiB of the stream submitted so far
  Error err_;
  bool closed_ = false;

  std::mutex mu_;  // guards the slots' state and the workers' results
  std::condition_variable cv_;
};

}  // namespace lorvane::gcp
