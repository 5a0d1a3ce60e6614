// Test helpers: zlib's raw deflate streams, and where zlib's inflate finds
// their blocks, stopping at each boundary (Z_BLOCK), to check the deflate
// walker against.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane::compress::testing {

// `data` as one whole raw deflate stream (ending with a final block, as a
// whole-buffer compressor writes it); empty if zlib fails.
inline std::string ZlibStream(std::string_view data, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return "";
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&zs, Z_FINISH) == Z_STREAM_END;
  out.resize(done ? zs.total_out : 0);
  deflateEnd(&zs);
  return out;
}

struct ZlibBlockScan {
  bool ok = false;  // the stream ends with a final block inside the input
  uint64_t last_block = 0, end = 0, inflated_size = 0;
};

inline ZlibBlockScan ScanWithZlib(std::string_view deflate) {
  // data_type after inflate(): the bits still held (low six), 64 in the
  // final block, 128 right after a block's end.
  constexpr int kHeldBits = 63, kInFinalBlock = 64, kAtBlockBoundary = 128;
  ZlibBlockScan scan;
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return scan;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflate.data()));
  zs.avail_in = static_cast<uInt>(deflate.size());
  std::string out(1 << 16, '\0');  // reused: zlib keeps its own window
  const auto position = [&] {
    const auto consumed = static_cast<uint64_t>(reinterpret_cast<const char*>(zs.next_in) - deflate.data());
    return consumed * 8 - static_cast<uint64_t>(zs.data_type & kHeldBits);
  };
  for (;;) {
    if (zs.avail_out == 0) {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
    }
    const int rc = inflate(&zs, Z_BLOCK);
    if (rc == Z_STREAM_END) {
      scan.ok = true;
      break;
    }
    if (rc != Z_OK) break;
    if (zs.data_type & kAtBlockBoundary) {
      // After the final block the exact end, which the next call would
      // round up to a byte.
      if (zs.data_type & kInFinalBlock)
        scan.end = position();
      else
        scan.last_block = position();
    }
  }
  scan.inflated_size = zs.total_out;
  inflateEnd(&zs);
  return scan;
}

}  // namespace lorvane::compress::testing
