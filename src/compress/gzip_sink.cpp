/*
 * Compresses a byte stream into one gzip member written to a ByteSink through a single zlib
 * stream. Write feeds input to Pump, which drains output through a fixed 256 KiB buffer into the
 * sink; Close finishes the member with Pump(Z_FINISH). The first error is kept in err_ and
 * returned by every later call, and a failed initialisation closes the sink at once.
 */
#include "compress/gzip_sink.h"

#include <zlib.h>

namespace lorvane::compress {

static_assert(kZlibDefaultLevel == Z_DEFAULT_COMPRESSION);

struct GzipSink::Deflater {
  z_stream zs{};
  gz_header header{};
};

namespace {
constexpr size_t kOutBuffer = 256 << 10;
constexpr int kGzipWindowBits = 15 + 16;  // 16: gzip wrapper instead of zlib's
constexpr int kOSUnknown = 255;
}  // namespace

GzipSink::GzipSink(ByteSink& out, int level)
    : out_(out), deflater_(std::make_unique<Deflater>()), buf_(kOutBuffer, '\0') {
  if (deflateInit2(&deflater_->zs, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    err_ = Error::New("cannot initialise the gzip compressor");
    closed_ = true;
    return;
  }
  initialised_ = true;
  deflater_->header.os = kOSUnknown;  // time 0, no name, no comment, no extra
  // zlib keeps this pointer until it writes the header, so the header lives beside the stream in
  // Deflater.
  deflateSetHeader(&deflater_->zs, &deflater_->header);
}

GzipSink::~GzipSink() {
  if (initialised_) deflateEnd(&deflater_->zs);
}

Error GzipSink::Pump(int flush) {
  z_stream& zs = deflater_->zs;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf_.data());
    zs.avail_out = static_cast<uInt>(buf_.size());
    int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return err_ = Error::New("gzip compression failed");
    size_t produced = buf_.size() - zs.avail_out;
    if (produced > 0) {
      if (Error e = out_.Write(std::string_view(buf_.data(), produced))) return err_ = e;
    }
    // Z_FINISH loops until Z_STREAM_END; otherwise unused output room with all input taken means
    // zlib holds nothing more to emit.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
    } else if (zs.avail_in == 0 && zs.avail_out != 0) {
      return {};
    }
  }
}

Error GzipSink::Write(std::string_view bytes) {
  if (err_) return err_;
  if (closed_) return err_ = Error::New("write to a closed gzip writer");
  // zlib counts in uInt; feed very large writes in pieces.
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    z_stream& zs = deflater_->zs;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(n);
    if (Error e = Pump(Z_NO_FLUSH)) return e;
    bytes.remove_prefix(n);
  }
  return {};
}

Error GzipSink::Close() {
  if (closed_) return err_;
  closed_ = true;
  // After an error the trailer is not written, and repeated Close calls return the same error.
  if (err_) return err_;
  deflater_->zs.next_in = nullptr;
  deflater_->zs.avail_in = 0;
  return Pump(Z_FINISH);
}

}  // namespace lorvane::compress
