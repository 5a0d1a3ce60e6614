// Makes a complete raw deflate stream (one that ends with a final block, as
// a whole-buffer compressor writes it) joinable: the final-block bit is
// cleared, the padding after the last block is zeroed and an empty stored
// block (the marker a sync flush writes, 00 00 FF FF) is appended, so the
// stream ends on a byte boundary with no final block and the next stream's
// blocks can follow it inside the same gzip member.
//
// Thread-safety: any thread; each thread keeps its own decoder.
#pragma once

#include <string>

#include "base/error.h"

namespace lorvane::compress {

// `deflate` holds the stream and nothing after it; `inflated_size` is the
// size of what it decodes to (checked). An empty `deflate` stays empty.
[[nodiscard]] Error MakeJoinable(std::string& deflate, size_t inflated_size);

}  // namespace lorvane::compress
