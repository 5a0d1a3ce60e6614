// The reference the staging benchmark measures lorvane against: one thread
// of the system zlib at level 6 compressing a file (already in memory) into
// one gzip member, as a plain single-stream compressor would.
//
//   zlib_reference FILE [LEVEL]  -> prints bytes, compressed bytes, wall and CPU seconds
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/process_cost.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [LEVEL]\n", argv[0]);
    return 2;
  }
  const std::string data = lorvane::bench::ReadWholeFile(argv[1]);

  const double cpu0 = lorvane::bench::ProcessCPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  z_stream zs{};
  const int level = argc > 2 ? std::atoi(argv[2]) : 6;
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  std::string out(256 << 10, '\0');
  uint64_t compressed = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    rc = deflate(&zs, Z_FINISH);
    compressed += out.size() - zs.avail_out;
  } while (rc == Z_OK);
  deflateEnd(&zs);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = lorvane::bench::ProcessCPUSeconds() - cpu0;
  if (rc != Z_STREAM_END) return 1;
  std::printf("bytes=%zu compressed=%llu wall=%.3f cpu=%.3f\n", data.size(),
              static_cast<unsigned long long>(compressed), wall, cpu);
  return 0;
}
