// Finds where the blocks of a raw deflate stream lie without inflating it:
// every block's Huffman codes are read and its symbols decoded, but
// literals, lengths and distances are only counted and stored bytes
// skipped, so nothing is written and no window is kept. It accepts exactly
// the streams zlib's inflate accepts (codes complete, or a single one-bit
// code; distances no farther back than the stream's start), and never reads
// past the buffer.
//
// Thread-safety: any thread; nothing is shared.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace lorvane::compress {

struct DeflateLayout {
  uint64_t last_block = 0;     // bit offset of the final block's header
  uint64_t end = 0;            // bit offset right after the final block
  uint64_t inflated_size = 0;  // bytes the stream decodes to
};

// The layout of the stream that starts `deflate` and ends with its final
// block; what follows that block is not read. Bits count from the first
// byte's least significant bit, as deflate packs them.
[[nodiscard]] Result<DeflateLayout> WalkDeflate(std::string_view deflate);

}  // namespace lorvane::compress
