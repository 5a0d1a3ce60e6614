/*
 * Compresses the bytes written to it into one gzip stream with zlib and forwards the output to
 * another ByteSink through a fixed 256 KiB buffer. Write feeds input without flushing and Close
 * finishes the stream; both go through Pump. The first failure is kept in err_ and returned by
 * every later call. After Close, or after a failed initialisation, no more writes are accepted.
 */
#include "gcp/gzip_sink.h"

namespace lorvane::gcp {

namespace {
constexpr size_t kOutBuffer = 256 << 10;
constexpr int kGzipWindowBits = 15 + 16;  // 16: gzip wrapper instead of zlib's
constexpr int kOSUnknown = 255;
}  // namespace

GzipSink::GzipSink(ByteSink& out, int level) : out_(out), buf_(kOutBuffer, '\0') {
  if (deflateInit2(&zs_, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    err_ = Error::New("cannot initialise the gzip compressor");
    closed_ = true;
    return;
  }
  initialised_ = true;
  header_.os = kOSUnknown;  // time 0, no name, no comment, no extra
  // zlib keeps a pointer to header_, which stays valid as a member until the header has been
  // written.
  deflateSetHeader(&zs_, &header_);
}

GzipSink::~GzipSink() {
  // deflateEnd is called only after a successful deflateInit2.
  if (initialised_) deflateEnd(&zs_);
}

Error GzipSink::Pump(int flush) {
  for (;;) {
    zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
    zs_.avail_out = static_cast<uInt>(buf_.size());
    // Each pass refills the buffer from its start, so the output must be written out before the
    // next pass.
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return err_ = Error::New("gzip compression failed");
    size_t produced = buf_.size() - zs_.avail_out;
    if (produced > 0) {
      if (Error e = out_.Write(std::string_view(buf_.data(), produced))) return err_ = e;
    }
    // Finishing loops until Z_STREAM_END. Without a flush, the loop stops once all input is
    // consumed and the buffer was not filled; a full buffer may mean more output is pending.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
    } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
      return {};
    }
  }
}

Error GzipSink::Write(std::string_view bytes) {
  if (err_) return err_;
  if (closed_) return err_ = Error::New("write to a closed gzip writer");
  // zlib counts in uInt; feed very large writes in pieces.
  while (!bytes.empty()) {
    // Pieces of at most 2^30 bytes always fit zlib's uInt.
    size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs_.avail_in = static_cast<uInt>(n);
    if (Error e = Pump(Z_NO_FLUSH)) return e;
    bytes.remove_prefix(n);
  }
  return {};
}

Error GzipSink::Close() {
  // A second Close returns the kept result without finishing the stream again.
  if (closed_) return err_;
  closed_ = true;
  if (err_) return err_;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  return Pump(Z_FINISH);
}

}  // namespace lorvane::gcp
