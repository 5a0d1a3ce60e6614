// One gzip member assembled from blocks compressed apart (on several
// threads): each block is raw deflate data primed with the stream's
// previous 32 KiB as dictionary and ended on a byte boundary by a sync
// flush, so blocks concatenate into one valid deflate stream. The member is
// the fixed header, the blocks, kDeflateEnd and the trailer (the CRC-32 of
// all blocks, combined with crc32_combine, and the length).
//
// Thread-safety: the functions may be called from any thread; DeflateBlock
// keeps one compressor per thread and level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lorvane::gcp {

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

// Compresses `data` at `level` (1-9) primed with the last 32 KiB of
// `dictionary` into `out` (replacing it): deflate blocks, none final,
// ending on a byte boundary. Levels 1 to 3 use ISA-L's igzip when the build
// has it, zlib otherwise; levels 4 to 9 always use zlib.
[[nodiscard]] Error DeflateBlock(int level, std::string_view dictionary, std::string_view data,
                                 std::string& out);

}  // namespace lorvane::gcp
