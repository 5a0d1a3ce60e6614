// One gzip member assembled from blocks compressed apart (on several
// threads): each block is raw deflate data, primed with the stream's
// previous 32 KiB as dictionary where the compressor takes one, with no
// final block and ended on a byte boundary (by a sync flush, or by
// MakeJoinable), so blocks concatenate into one valid deflate stream. The
// member is the fixed header, the blocks, kDeflateEnd and the trailer (the
// CRC-32 of all blocks, combined with GzipCrc32Combine, and the length).
//
// Thread-safety: the functions may be called from any thread; DeflateBlock
// keeps one compressor per thread and level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lorvane::compress {

// The most a deflate dictionary can use.
inline constexpr size_t kDeflateWindow = 32u << 10;

// ID1 ID2, CM deflate, no flags, MTIME 0, XFL for `level`, OS 255
// ("unknown"), so the same input gives the same bytes on every platform.
std::string GzipHeader(int level);

// A final, empty fixed-Huffman block: ends the deflate data of a member.
inline constexpr std::string_view kDeflateEnd("\x03\x00", 2);

// CRC-32 and length (modulo 2^32), little-endian.
void AppendGzipTrailer(std::string& out, uint32_t crc, uint64_t length);

// The gzip CRC-32 of `data` continuing from `crc` (0 to start), as
// zlib's crc32 computes it; ISA-L's carry-less multiply routine when the
// build has it, several times faster than zlib's table-driven one.
uint32_t GzipCrc32(uint32_t crc, std::string_view data);

// The CRC-32 of A followed by B from the CRC-32 of each and B's length.
uint32_t GzipCrc32Combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

// Compresses `data` at `level` (1-9) into `out` (replacing it): deflate
// blocks, none final, ending on a byte boundary. Levels 1 to 3 use ISA-L's
// igzip when the build has it, levels 4 to 9 libdeflate when the build has
// it, zlib otherwise. Where the level's compressor takes a dictionary (see
// DeflateUsesDictionary), the block is primed with the last 32 KiB of
// `dictionary`; otherwise `dictionary` is ignored and the block stands alone.
[[nodiscard]] Error DeflateBlock(int level, std::string_view dictionary, std::string_view data,
                                 std::string& out);

// Whether DeflateBlock at `level` refers back to the stream before a block
// (zlib, igzip) or compresses each block on its own (libdeflate).
bool DeflateUsesDictionary(int level);

}  // namespace lorvane::compress
