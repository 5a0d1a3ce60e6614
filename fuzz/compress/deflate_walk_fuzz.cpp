// The deflate walker agrees with zlib's inflate on any input: both accept
// it or both refuse it, and where they accept it they find the same last
// block, end and decoded size. Input: a raw deflate stream (or anything).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "compress/deflate_walk.h"
#include "compress/raw_deflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lorvane::compress;
  const std::string_view deflate(reinterpret_cast<const char*>(data), size);
  const testing::ZlibBlockScan zlib = testing::ScanWithZlib(deflate);
  const lorvane::Result<DeflateLayout> walked = WalkDeflate(deflate);
  if (walked.ok() != zlib.ok) std::abort();
  if (walked.ok() && (walked->last_block != zlib.last_block || walked->end != zlib.end ||
                      walked->inflated_size != zlib.inflated_size))
    std::abort();
  return 0;
}
