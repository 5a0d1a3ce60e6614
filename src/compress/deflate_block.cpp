#include "compress/deflate_block.h"

#include <zlib.h>

#include <memory>
#include <vector>

#ifdef LORVANE_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif
#ifdef LORVANE_HAVE_LIBDEFLATE
#include <libdeflate.h>

#include "compress/deflate_splice.h"
#endif

namespace lorvane::compress {

namespace {

constexpr int kRawDeflate = -15;  // no zlib or gzip wrapper: the member frames the blocks
constexpr int kMemLevel = 8;      // zlib's default, as a plain gzip stream uses
constexpr unsigned char kOSUnknown = 255;
constexpr size_t kGrowth = 64u << 10;

// Calls `step` (one encoder call over stream.next_in / next_out) until all
// input is taken and the flush is complete, which the encoder shows by
// leaving output room unused; `out` starts at `room` bytes and grows when
// that is not enough. zlib's and igzip's streams share these field names.
template <class Stream, class Step>
Error RunToFlush(std::string& out, size_t room, Stream& stream, Step step) {
  out.resize(room);
  size_t produced = 0;
  for (;;) {
    stream.next_out = reinterpret_cast<decltype(stream.next_out)>(out.data() + produced);
    stream.avail_out = static_cast<decltype(stream.avail_out)>(out.size() - produced);
    if (!step()) return Error::New("gzip compression failed");
    produced = out.size() - stream.avail_out;
    if (stream.avail_in == 0 && stream.avail_out != 0) break;
    out.resize(out.size() + kGrowth);
  }
  out.erase(produced);  // only ever shrinks
  return {};
}

// A raw deflate stream kept per worker thread: initialising one allocates
// about 270 KiB, too much to do for every block.
class Deflater {
 public:
  explicit Deflater(int level) : level_(level) {
    ok_ = deflateInit2(&zs_, level, Z_DEFLATED, kRawDeflate, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  int level() const { return level_; }

  Error Run(std::string_view dictionary, std::string_view data, std::string& out) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return Error::New("cannot initialise the gzip compressor");
    if (dictionary.size() > kDeflateWindow) dictionary.remove_prefix(dictionary.size() - kDeflateWindow);
    if (!dictionary.empty() && deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                    static_cast<uInt>(dictionary.size())) != Z_OK)
      return Error::New("gzip compression failed");
    // Room for the whole block at once; more is added in the rare case
    // the flush markers do not fit.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    return RunToFlush(out, deflateBound(&zs_, static_cast<uLong>(data.size())) + 16, zs_,
                      [&] { return deflate(&zs_, Z_SYNC_FLUSH) != Z_STREAM_ERROR; });
  }

 private:
  z_stream zs_{};
  int level_;
  bool ok_ = false;
};

#ifdef LORVANE_HAVE_ISAL
// ISA-L's igzip for levels 1 to 3, where it measures three to five times
// faster than zlib at the same level with a better ratio on staging streams
// (bench/gcp/parallel_gzip_bench). Its levels 1-3 are used for ours 1-3.
class IsalDeflater {
 public:
  explicit IsalDeflater(int level) : level_(level), work_(WorkSize(level)) { isal_deflate_init(&zs_); }
  int level() const { return level_; }

  Error Run(std::string_view dictionary, std::string_view data, std::string& out) {
    isal_deflate_reset(&zs_);
    zs_.level = static_cast<uint32_t>(level_);
    zs_.level_buf = work_.data();
    zs_.level_buf_size = static_cast<uint32_t>(work_.size());
    zs_.flush = SYNC_FLUSH;  // byte aligned, not final
    zs_.end_of_stream = 0;
    zs_.gzip_flag = IGZIP_DEFLATE;
    if (dictionary.size() > kDeflateWindow) dictionary.remove_prefix(dictionary.size() - kDeflateWindow);
    if (!dictionary.empty() &&
        isal_deflate_set_dict(&zs_, reinterpret_cast<uint8_t*>(const_cast<char*>(dictionary.data())),
                              static_cast<uint32_t>(dictionary.size())) != COMP_OK)
      return Error::New("gzip compression failed");
    zs_.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uint32_t>(data.size());
    return RunToFlush(out, data.size() + data.size() / 8 + 1024, zs_,
                      [&] { return isal_deflate(&zs_) == COMP_OK; });
  }

 private:
  static size_t WorkSize(int level) {
    return level == 1 ? ISAL_DEF_LVL1_DEFAULT : level == 2 ? ISAL_DEF_LVL2_DEFAULT : ISAL_DEF_LVL3_DEFAULT;
  }
  int level_;
  std::vector<uint8_t> work_;
  isal_zstream zs_{};
};
constexpr int kIsalTopLevel = 3;
#endif

#ifdef LORVANE_HAVE_LIBDEFLATE
// libdeflate for levels 4 to 9: at the same level about half of zlib's CPU
// with a better ratio, even with no dictionary (it has none, nor a flush).
// It ends what it writes with a final block, which MakeJoinable turns into
// one that other blocks may follow.
constexpr int kLibdeflateLowestLevel = 4;

class LibdeflateDeflater {
 public:
  explicit LibdeflateDeflater(int level) : level_(level), compressor_(libdeflate_alloc_compressor(level)) {}
  ~LibdeflateDeflater() { libdeflate_free_compressor(compressor_); }
  LibdeflateDeflater(const LibdeflateDeflater&) = delete;
  LibdeflateDeflater& operator=(const LibdeflateDeflater&) = delete;

  int level() const { return level_; }

  Error Run(std::string_view data, std::string& out) {
    out.clear();
    if (data.empty()) return {};  // nothing to add to the member
    if (!compressor_) return Error::New("cannot initialise the gzip compressor");
    out.resize(libdeflate_deflate_compress_bound(compressor_, data.size()));
    const size_t n =
        libdeflate_deflate_compress(compressor_, data.data(), data.size(), out.data(), out.size());
    if (n == 0) return Error::New("gzip compression failed");
    out.resize(n);
    return MakeJoinable(out, data.size());
  }

 private:
  int level_;
  libdeflate_compressor* compressor_;
};
#endif

}  // namespace

std::string GzipHeader(int level) {
  // XFL as zlib writes it: 2 for the slowest level, 4 for the fastest.
  const char xfl = level == 9 ? 2 : level == 1 ? 4 : 0;
  return std::string({'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, xfl, static_cast<char>(kOSUnknown)});
}

void AppendGzipTrailer(std::string& out, uint32_t crc, uint64_t length) {
  const auto size = static_cast<uint32_t>(length);
  for (uint32_t v : {crc, size})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t GzipCrc32(uint32_t crc, std::string_view data) {
#ifdef LORVANE_HAVE_ISAL
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
#else
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
#endif
}

uint32_t GzipCrc32Combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return static_cast<uint32_t>(crc32_combine(crc_a, crc_b, static_cast<z_off_t>(length_b)));
}

bool DeflateUsesDictionary([[maybe_unused]] int level) {
#ifdef LORVANE_HAVE_LIBDEFLATE
  return level < kLibdeflateLowestLevel;
#else
  return true;
#endif
}

Error DeflateBlock(int level, std::string_view dictionary, std::string_view data, std::string& out) {
#ifdef LORVANE_HAVE_LIBDEFLATE
  if (level >= kLibdeflateLowestLevel) {
    thread_local std::unique_ptr<LibdeflateDeflater> libdeflate;
    if (!libdeflate || libdeflate->level() != level) libdeflate = std::make_unique<LibdeflateDeflater>(level);
    return libdeflate->Run(data, out);
  }
#endif
#ifdef LORVANE_HAVE_ISAL
  if (level <= kIsalTopLevel) {
    thread_local std::unique_ptr<IsalDeflater> isal;
    if (!isal || isal->level() != level) isal = std::make_unique<IsalDeflater>(level);
    return isal->Run(dictionary, data, out);
  }
#endif
  thread_local std::unique_ptr<Deflater> deflater;
  if (!deflater || deflater->level() != level) deflater = std::make_unique<Deflater>(level);
  return deflater->Run(dictionary, data, out);
}

}  // namespace lorvane::compress
