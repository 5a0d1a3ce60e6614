#include "compress/deflate_splice.h"

#include <zlib.h>

#include <limits>
#include <memory>

namespace lorvane::compress {

namespace {

constexpr int kRawDeflate = -15;
// data_type after inflate(): the bits still held (low six), 64 while in the
// final block, 128 right after a block's end-of-block code.
constexpr int kHeldBitsMask = 63;
constexpr int kInFinalBlock = 64;
constexpr int kAtBlockBoundary = 128;
// An empty stored block whose 3 header bits (not final, type 00) sit in the
// byte before it: LEN 0, NLEN 0xFFFF.
constexpr std::string_view kStoredMarker("\x00\x00\xff\xff", 4);
constexpr size_t kStoredHeaderBits = 3;

// A raw inflate stream kept per thread, reset for each block.
class Scanner {
 public:
  Scanner() { ok_ = inflateInit2(&zs_, kRawDeflate) == Z_OK; }
  ~Scanner() {
    if (ok_) inflateEnd(&zs_);
  }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Finds the bit offsets where the last block begins and where the stream
  // ends, decoding the stream block by block (the decoded bytes are thrown
  // away, but their count is checked).
  Error Scan(std::string_view deflate, size_t inflated_size, uint64_t& last_block, uint64_t& end) {
    if (!ok_ || inflateReset(&zs_) != Z_OK) return Error::New("cannot initialise the deflate scanner");
    if (scratch_.size() < inflated_size + 1) scratch_.resize(inflated_size + 1);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflate.data()));
    zs_.avail_in = static_cast<uInt>(deflate.size());
    zs_.next_out = reinterpret_cast<Bytef*>(scratch_.data());
    // One byte more than expected, so a stream decoding to more is caught.
    zs_.avail_out = static_cast<uInt>(inflated_size + 1);
    last_block = 0;
    bool ended = false;
    for (;;) {
      const int rc = inflate(&zs_, Z_BLOCK);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) return Error::New("invalid deflate stream");
      if (zs_.data_type & kAtBlockBoundary) {
        // After a block that was not final: where a block that may be the
        // last begins. After the final one: the exact end, which the next
        // call would round up to a byte when it skips the padding.
        if (zs_.data_type & kInFinalBlock) {
          end = BitPosition(deflate);
          ended = true;
        } else {
          last_block = BitPosition(deflate);
        }
      }
    }
    if (!ended || zs_.total_out != inflated_size || zs_.avail_in != 0)
      return Error::New("invalid deflate stream");
    return {};
  }

 private:
  uint64_t BitPosition(std::string_view deflate) const {
    const auto consumed = static_cast<uint64_t>(reinterpret_cast<const char*>(zs_.next_in) - deflate.data());
    return consumed * 8 - static_cast<uint64_t>(zs_.data_type & kHeldBitsMask);
  }

  z_stream zs_{};
  bool ok_ = false;
  std::string scratch_;
};

}  // namespace

Error MakeJoinable(std::string& deflate, size_t inflated_size) {
  if (deflate.empty()) return {};
  if (deflate.size() > std::numeric_limits<uInt>::max() || inflated_size >= std::numeric_limits<uInt>::max())
    return Error::New("deflate block too large");
  thread_local std::unique_ptr<Scanner> scanner;
  if (!scanner) scanner = std::make_unique<Scanner>();
  uint64_t last_block = 0, end = 0;
  if (Error e = scanner->Scan(deflate, inflated_size, last_block, end)) return e;

  // The final-block bit is the first bit of the last block's header.
  deflate[last_block / 8] = static_cast<char>(deflate[last_block / 8] & ~(1u << (last_block % 8)));
  deflate.resize((end + 7) / 8);
  const auto used = static_cast<unsigned>(end % 8);
  if (used != 0) deflate.back() = static_cast<char>(deflate.back() & ((1u << used) - 1));
  // The stored block's header bits are zero: they fit in the last byte's
  // free bits when there are enough of them, else in a byte of their own.
  if (used == 0 || 8 - used < kStoredHeaderBits) deflate.push_back('\0');
  deflate.append(kStoredMarker);
  return {};
}

}  // namespace lorvane::compress
