// One thread of each deflate encoder the staging format may use, on the
// same stream (a staging stream read from FILE): CPU seconds and ratio
// (stream bytes / compressed bytes), printed as a Markdown table. Each is
// the best of REPEAT runs, so another build on the machine costs less.
//
//   encoder_table FILE [REPEAT]
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/process_cost.h"
#include "compress/deflate_block.h"

namespace {

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

size_t Zlib(const std::string& data, int level) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::exit(1);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  return n;
}

size_t Libdeflate(const std::string& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  const size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  return n;
}

// The staging writer's own path: blocks compressed apart by DeflateBlock
// (libdeflate and the splice for levels 4-9), CRC-32 included.
size_t Blocks(const std::string& data, int level, size_t block) {
  std::string payload;
  size_t n = 0;
  uint32_t crc = 0;
  for (size_t pos = 0; pos < data.size(); pos += block) {
    const std::string_view piece = std::string_view(data).substr(pos, block);
    const std::string_view before = std::string_view(data).substr(0, pos);
    if (lorvane::compress::DeflateBlock(level, before, piece, payload)) std::exit(1);
    crc = lorvane::compress::GzipCrc32(crc, piece);
    n += payload.size();
  }
  return n + (crc == 1);  // keeps the CRC from being optimised away
}

size_t Igzip(const std::string& data, int level) {
  isal_zstream zs;
  isal_deflate_init(&zs);
  std::vector<uint8_t> work(level == 1   ? ISAL_DEF_LVL1_DEFAULT
                            : level == 2 ? ISAL_DEF_LVL2_DEFAULT
                                         : ISAL_DEF_LVL3_DEFAULT);
  std::string out(data.size() + data.size() / 8 + 1024, '\0');
  zs.level = static_cast<uint32_t>(level);
  zs.level_buf = work.data();
  zs.level_buf_size = static_cast<uint32_t>(work.size());
  zs.end_of_stream = 1;
  zs.flush = NO_FLUSH;
  zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uint32_t>(data.size());
  zs.next_out = reinterpret_cast<uint8_t*>(out.data());
  zs.avail_out = static_cast<uint32_t>(out.size());
  if (isal_deflate(&zs) != COMP_OK || zs.internal_state.state != ZSTATE_END) std::exit(1);
  return zs.total_out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEAT]\n", argv[0]);
    return 2;
  }
  const std::string data = lorvane::bench::ReadWholeFile(argv[1]);
  const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  struct Encoder {
    const char* name;
    std::function<size_t()> run;
  } encoders[] = {
      {"zlib 6, whole stream (the reference)", [&] { return Zlib(data, 6); }},
      {"libdeflate 6, whole stream", [&] { return Libdeflate(data, 6); }},
      {"libdeflate 6, 512 KiB blocks spliced", [&] { return Blocks(data, 6, 512 << 10); }},
      {"libdeflate 6, 1 MiB blocks spliced (lorvane's level 6)", [&] { return Blocks(data, 6, 1 << 20); }},
      {"libdeflate 5, whole stream", [&] { return Libdeflate(data, 5); }},
      {"igzip (ISA-L) 3, whole stream", [&] { return Igzip(data, 3); }},
  };
  std::printf("%.1f MiB of stream, one thread, best of %d\n\n", static_cast<double>(data.size()) / (1 << 20),
              repeat);
  std::printf("| encoder | CPU s | CPU vs zlib 6 | ratio |\n|---|---|---|---|\n");
  double reference = 0;
  for (const Encoder& e : encoders) {
    double best = 1e9;
    size_t bytes = 0;
    for (int i = 0; i < repeat; ++i) {
      const double t0 = ThreadCPUSeconds();
      bytes = e.run();
      best = std::min(best, ThreadCPUSeconds() - t0);
    }
    if (reference == 0) reference = best;
    std::printf("| %s | %.2f | %.2f | %.2f |\n", e.name, best, best / reference,
                static_cast<double>(data.size()) / static_cast<double>(bytes));
  }
  return 0;
}
