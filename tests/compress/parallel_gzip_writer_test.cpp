#include "compress/parallel_gzip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "compress/deflate_block.h"
#include "gunzip.h"
#include "streams.h"

namespace lorvane::compress {
namespace {

using testing::Gunzip;
using testing::GzipAccepts;
using testing::Rows;

// Frames the blocks into one gzip member, as a part holding the whole
// stream does, and records how the stream was cut.
struct MemberConsumer : BlockConsumer {
  std::string member = GzipHeader(6);
  uint32_t crc = 0;
  uint64_t length = 0;
  std::vector<std::string> blocks;
  std::vector<bool> starts_row;
  int fail_on = 0;  // the Nth block (1-based) fails
  Error Consume(const StreamBlock& b) override {
    blocks.emplace_back(b.data);
    starts_row.push_back(b.starts_row);
    if (static_cast<int>(blocks.size()) == fail_on) return Error::New("upload failed");
    member.append(b.payload);
    crc = static_cast<uint32_t>(crc32_combine(crc, b.crc, static_cast<z_off_t>(b.data.size())));
    length += b.data.size();
    return {};
  }
  std::string Finish() {
    member.append(kDeflateEnd);
    AppendGzipTrailer(member, crc, length);
    return member;
  }
};

std::string Row(size_t size) {  // one row of exactly `size` bytes, line feed included
  std::string row = "{\"x\":\"";
  row.append(size - row.size() - 3, 'q');
  return row + "\"}\n";
}

// Writes in uneven pieces, as exporters do, and closes.
Error WriteAll(ParallelGzipWriter& w, std::string_view data) {
  for (size_t pos = 0, k = 0; pos < data.size(); ++k) {
    size_t n = std::min(data.size() - pos, 1 + (k * 7919) % 5000);
    if (Error e = w.Write(data.substr(pos, n))) return e;
    pos += n;
  }
  return w.Close();
}

// The fast CRC routine must agree with zlib's at every length and
// alignment its vector loop splits on, and when continued.
TEST(GzipCrc32, AgreesWithZlib) {
  const std::string data = Rows(40, 7);
  for (size_t offset : {0, 1, 3, 8}) {
    for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 1000, 4099}) {
      const std::string_view piece = std::string_view(data).substr(offset, n);
      const auto zlib = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(piece.data()), n));
      EXPECT_EQ(GzipCrc32(0, piece), zlib) << "offset " << offset << " length " << n;
      EXPECT_EQ(GzipCrc32(GzipCrc32(0, piece.substr(0, n / 3)), piece.substr(n / 3)), zlib);
    }
  }
}

TEST(ParallelGzipWriter, OneMemberEqualToTheStreamAtEveryBlockBoundary) {
  constexpr size_t kBlock = 4096;  // far below the 32 KiB window: dictionaries span blocks
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"empty table", ""},
      {"one row", Row(57)},
      {"a row exactly filling a block", Row(kBlock)},
      {"a row exactly filling a block, then more", Row(kBlock) + Rows(50, 3)},
      {"a row larger than a block", Rows(3, 4) + Row(3 * kBlock + 1234) + Rows(3, 5)},
      {"rows larger than the window", Row(40000) + Row(70000) + Rows(20, 6)},
      {"many rows", Rows(3000, 7)},
  };
  auto pool = std::make_shared<CompressionPool>(3);
  // Levels 1 to 3 may take another encoder than 4 to 9.
  for (int level : {1, 2, 3, 6, 9})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      MemberConsumer out;
      {
        ParallelGzipWriter w(Context::Background(), out,
                             {.level = level, .block_size = kBlock, .pool = pool});
        ASSERT_FALSE(WriteAll(w, c.stream));
      }
      const std::string member = out.Finish();
      EXPECT_TRUE(Gunzip(member) == c.stream) << "inflated size " << Gunzip(member).size();
      EXPECT_TRUE(GzipAccepts(member));
      // Blocks are cut after the last row end they hold; only a row longer
      // than a block is cut inside.
      for (size_t i = 0; i < out.blocks.size(); ++i) {
        const std::string& b = out.blocks[i];
        EXPECT_LE(b.size(), kBlock);
        const bool after_row_end = i == 0 || out.blocks[i - 1].back() == '\n';
        EXPECT_EQ(out.starts_row[i], after_row_end) << "block " << i;
        if (i + 1 < out.blocks.size() && b.back() != '\n') {
          EXPECT_EQ(b.find('\n'), std::string::npos) << "block " << i << " cut inside a row";
        }
      }
    }
}

TEST(ParallelGzipWriter, OutputDependsOnTheStreamNotOnThreadsOrLevelZeroPassesThrough) {
  const std::string stream = Rows(4000, 11, 600);
  std::string first;
  for (size_t threads : {1, 2, 5}) {
    auto pool = std::make_shared<CompressionPool>(threads);
    MemberConsumer out;
    {
      ParallelGzipWriter w(Context::Background(), out, {.level = 6, .block_size = 64 << 10, .pool = pool});
      ASSERT_FALSE(WriteAll(w, stream));
    }
    const std::string member = out.Finish();
    if (first.empty()) first = member;
    EXPECT_TRUE(member == first) << threads << " threads";
  }
  EXPECT_TRUE(Gunzip(first) == stream);

  MemberConsumer plain;
  {
    ParallelGzipWriter w(Context::Background(), plain,
                         {.level = 0, .block_size = 64 << 10, .blocks_in_flight = 0, .pool = nullptr});
    ASSERT_FALSE(WriteAll(w, stream));
  }
  std::string joined;
  for (const std::string& b : plain.blocks) joined += b;
  EXPECT_TRUE(joined == stream);
  EXPECT_EQ(plain.member.substr(10), stream) << "level 0 hands the stream on as it is";
}

TEST(ParallelGzipWriter, ConsumerFailureStopsTheStreamAndSticks) {
  auto pool = std::make_shared<CompressionPool>(2);
  MemberConsumer out;
  out.fail_on = 3;
  const std::string stream = Rows(20000, 12);
  Error first;
  {
    ParallelGzipWriter w(Context::Background(), out, {.level = 6, .block_size = 16 << 10, .pool = pool});
    size_t written = 0;
    for (; written < stream.size() && !first; written += 1000)
      first = w.Write(std::string_view(stream).substr(written, 1000));
    ASSERT_TRUE(first);
    EXPECT_EQ(first.message(), "upload failed");
    EXPECT_LT(written, stream.size() / 4) << "the failure must reach the writer promptly";
    EXPECT_EQ(w.Write("{}\n").message(), "upload failed");
    EXPECT_EQ(w.Close().message(), "upload failed");
  }  // waits for the blocks still compressing
  EXPECT_EQ(out.blocks.size(), 3u) << "nothing is handed on after a failure";
}

TEST(ParallelGzipWriter, CancellationFailsTheNextBlock) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  MemberConsumer out;
  ParallelGzipWriter w(ctx, out,
                       {.level = 6, .block_size = 16 << 10, .blocks_in_flight = 0, .pool = nullptr});
  const std::string rows = Rows(200, 13);
  ASSERT_FALSE(w.Write(rows));
  cancel();
  Error e;
  for (int i = 0; i < 100 && !e; ++i) e = w.Write(rows);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(kCanceled)) << e.message();
  EXPECT_TRUE(w.Close().Is(kCanceled));
}

// A source that stalls must not hold back what it already wrote: every
// full block reaches the consumer with no further Write or Close.
TEST(ParallelGzipWriter, BlocksReachTheConsumerWhileTheSourceStalls) {
  struct Waiting : MemberConsumer {
    std::mutex mu;
    std::condition_variable cv;
    Error Consume(const StreamBlock& b) override {
      std::lock_guard lock(mu);
      cv.notify_all();
      return MemberConsumer::Consume(b);
    }
  } out;
  constexpr size_t kBlock = 16 << 10;
  const std::string rows = Rows(2000, 21);
  for (int level : {0, 6}) {
    SCOPED_TRACE("level " + std::to_string(level));
    out.blocks.clear();
    ParallelGzipWriter w(Context::Background(), out, {.level = level, .block_size = kBlock, .pool = nullptr});
    ASSERT_FALSE(w.Write(std::string_view(rows).substr(0, 4 * kBlock + 100)));  // four blocks full
    std::unique_lock lock(out.mu);
    // Bounded only so that a regression fails instead of hanging.
    EXPECT_TRUE(out.cv.wait_for(lock, std::chrono::seconds(60), [&] { return out.blocks.size() == 4; }))
        << out.blocks.size() << " blocks handed on";
    lock.unlock();
    ASSERT_FALSE(w.Close());
  }
}

// The rows after a row longer than a block begin a block of their own (so
// a new part may begin there), however the writes fall.
TEST(ParallelGzipWriter, RowsAfterAnOverlongRowStartABlock) {
  constexpr size_t kBlock = 4096;
  const std::string overlong = Row(3 * kBlock + 700);
  // Rows after it that fill a block, and one that Close leaves.
  for (const std::string& after : {Row(40) + Rows(30, 23), Row(40)})
    for (size_t piece : {size_t{1}, size_t{999}, size_t{1} << 20}) {
      const std::string stream = Rows(30, 22) + overlong + after;
      SCOPED_TRACE(::testing::Message() << "writes of " << piece << ", " << after.size() << " bytes after");
      MemberConsumer out;
      {
        ParallelGzipWriter w(Context::Background(), out, {.level = 6, .block_size = kBlock, .pool = nullptr});
        for (size_t pos = 0; pos < stream.size(); pos += piece)
          ASSERT_FALSE(w.Write(std::string_view(stream).substr(pos, piece)));
        ASSERT_FALSE(w.Close());
      }
      EXPECT_TRUE(Gunzip(out.Finish()) == stream);
      std::string joined;
      bool found = false;
      for (size_t i = 0; i < out.blocks.size(); ++i) {
        joined += out.blocks[i];
        if (joined.size() == stream.find(overlong) + overlong.size()) {
          found = i + 1 < out.blocks.size() && out.starts_row[i + 1];
        }
      }
      EXPECT_TRUE(found) << "no block begins right after the overlong row";
    }
}

TEST(ParallelGzipWriter, ConcurrentStreamsShareOnePoolAndStayIntact) {
  auto pool = std::make_shared<CompressionPool>(2);
  constexpr int kTables = 4;
  std::vector<std::string> streams, members(kTables);
  for (int t = 0; t < kTables; ++t) streams.push_back(Rows(3000 + 500 * t, 100 + t));
  std::vector<std::thread> tasks;
  tasks.reserve(kTables);
  for (int t = 0; t < kTables; ++t) {
    tasks.emplace_back([&, t] {
      MemberConsumer out;
      {
        ParallelGzipWriter w(Context::Background(), out, {.level = 6, .block_size = 32 << 10, .pool = pool});
        if (WriteAll(w, streams[t])) return;
      }
      members[t] = out.Finish();
    });
  }
  for (auto& t : tasks) t.join();
  for (int t = 0; t < kTables; ++t) EXPECT_TRUE(Gunzip(members[t]) == streams[t]) << "table " << t;
}

}  // namespace
}  // namespace lorvane::compress
