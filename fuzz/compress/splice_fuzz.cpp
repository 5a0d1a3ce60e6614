// Any stream cut into blocks of any sizes and compressed at any level joins
// into one gzip member that inflates to the stream, byte for byte.
// Input: the level (1 + first byte % 9), the block size (1 + next two
// bytes), then the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "compress/deflate_block.h"
#include "compress/gunzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lorvane::compress;
  if (size < 3) return 0;
  const int level = 1 + data[0] % 9;
  const size_t block_size = 1 + (size_t{data[1]} << 8 | data[2]);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::string member = GzipHeader(level), payload;
  uint32_t crc = 0;
  for (size_t pos = 0; pos < stream.size(); pos += block_size) {
    const std::string_view block = stream.substr(pos, block_size);
    if (DeflateBlock(level, stream.substr(0, pos), block, payload)) std::abort();
    member += payload;
    crc = GzipCrc32Combine(crc, GzipCrc32(0, block), block.size());
  }
  member.append(kDeflateEnd);
  AppendGzipTrailer(member, crc, stream.size());
  if (testing::Gunzip(member) != stream) std::abort();
  return 0;
}
