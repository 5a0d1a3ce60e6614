// CPU of the parallel gzip writer against one thread of zlib level 6 on the
// same bytes (a staging stream read from FILE), with the block size and the
// number of compression threads as parameters: the writer's own overhead
// (cutting, dictionaries, CRC-32, ordering) shows as the CPU ratio.
//
//   parallel_gzip_bench FILE [THREADS] [BLOCK_KIB] [LEVEL]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/process_cost.h"
#include "compress/parallel_gzip_writer.h"

namespace {

struct CountingConsumer : lorvane::compress::BlockConsumer {
  uint64_t bytes = 0;
  lorvane::Error Consume(const lorvane::compress::StreamBlock& b) override {
    bytes += b.payload.size();
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace lorvane;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [THREADS] [BLOCK_KIB] [LEVEL]\n", argv[0]);
    return 2;
  }
  const std::string data = lorvane::bench::ReadWholeFile(argv[1]);
  const size_t threads = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  const size_t block = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 512) << 10;
  const int level = argc > 4 ? std::atoi(argv[4]) : 6;

  // Rows arrive one Write each, as the exporters write them.
  auto pool = std::make_shared<compress::CompressionPool>(threads);
  const double cpu0 = lorvane::bench::ProcessCPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  CountingConsumer out;
  {
    compress::ParallelGzipWriter w(Context::Background(), out,
                              {.level = level, .block_size = block, .pool = pool});
    for (size_t pos = 0; pos < data.size();) {
      size_t nl = data.find('\n', pos);
      size_t end = nl == std::string::npos ? data.size() : nl + 1;
      if (Error e = w.Write(std::string_view(data).substr(pos, end - pos))) return 1;
      pos = end;
    }
    if (Error e = w.Close()) return 1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("bytes=%zu compressed=%llu level=%d threads=%zu block_kib=%zu wall=%.3f cpu=%.3f\n",
              data.size(), static_cast<unsigned long long>(out.bytes), level, threads, block >> 10, wall,
              lorvane::bench::ProcessCPUSeconds() - cpu0);
  return 0;
}
