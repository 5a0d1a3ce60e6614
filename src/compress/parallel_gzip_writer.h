// The compressing side of a staging upload: a ByteSink that gathers the
// staging stream into blocks cut at row ends, has the process-wide pool
// compress them (several at once) and hands them, in stream order, to a
// BlockConsumer that frames and uploads them.
//
// Blocks are handed on as soon as they are compressed, by a thread of the
// writer's own, so a source that stalls does not hold back what it already
// wrote.
//
// Memory is bounded: a fixed number of blocks is in flight per writer; when
// all are taken, Write waits, which holds the extraction back to the pace of
// compression and upload.
//
// Level 0 passes blocks through uncompressed (plain staging objects).
//
// Used by one task: Write and Close run on the caller's thread; the
// consumer is called on the writer's own thread, one block at a time, and
// not after Close has returned; only the compression runs on the pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "compress/compression_pool.h"
#include "core/sink.h"

namespace lorvane::compress {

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
  // Called in stream order, one block at a time; a failure is kept and
  // returned by every later Write and Close.
  [[nodiscard]] virtual Error Consume(const StreamBlock& block) = 0;
};

struct ParallelGzipSettings {
  int level = 6;  // 1-9; 0: no compression
  // Stream bytes per block, at most. 0: 1 MiB where blocks are compressed
  // with no dictionary (larger blocks lose less ratio), else 512 KiB.
  size_t block_size = 0;
  // 0: two per pool thread plus two, or one per thread plus two for 1 MiB
  // blocks, so both sizes hold about the same memory.
  size_t blocks_in_flight = 0;
  std::shared_ptr<CompressionPool> pool;  // default: SharedCompressionPool()
};

class ParallelGzipWriter final : public ByteSink {
 public:
  ParallelGzipWriter(Context ctx, BlockConsumer& out, ParallelGzipSettings settings);
  // Waits for the blocks still being compressed; hands none of them on.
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
  // Waits until `slot` is free, or the stream has failed.
  Error WaitFree(const Slot& slot);
  // The hand-on thread: passes finished blocks at the head of the ring to
  // the consumer, in order, until stopped or the consumer fails.
  void HandOn();
  void RememberHistory(std::string_view data);

  Context ctx_;
  BlockConsumer& out_;
  ParallelGzipSettings settings_;
  std::vector<Slot> slots_;
  size_t filling_ = 0;   // the slot the caller writes into
  std::string history_;  // the last 32 KiB of the stream submitted so far
  bool closed_ = false;

  std::mutex mu_;  // guards the slots' state, head_, err_ and stop_
  // Apart, so that each wakeup reaches only a thread that can go on: a
  // block at the head compressed, or the writer stopping (the hand-on
  // thread, the destructor)...
  std::condition_variable done_cv_;
  // ... and a block handed on, freeing its slot, or the stream failing
  // (the caller's thread, in Write and Close).
  std::condition_variable free_cv_;
  size_t head_ = 0;  // the next slot to hand on
  Error err_;        // the first failure, of the caller's side or the consumer's
  bool stop_ = false;
  std::thread hand_on_;
};

}  // namespace lorvane::compress
