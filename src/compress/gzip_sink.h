// A ByteSink that gzip-compresses everything written to it into another
// sink: one gzip member (RFC 1952) at zlib's default level 6.
//
// The header carries no file name, no comment and a modification time of
// 0, and its OS byte is 255 ("unknown") on every platform, so the same
// input always yields the same bytes wherever it is compressed.
//
// Used by one task at a time.
#pragma once

#include <memory>
#include <string>

#include "core/sink.h"

namespace lorvane::compress {

// zlib's Z_DEFAULT_COMPRESSION, which is level 6.
inline constexpr int kZlibDefaultLevel = -1;

class GzipSink final : public ByteSink {
 public:
  explicit GzipSink(ByteSink& out, int level = kZlibDefaultLevel);
  ~GzipSink() override;
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  Error Write(std::string_view bytes) override;
  // Flushes the rest and writes the trailer (CRC-32, length); once only.
  Error Close();

 private:
  Error Pump(int flush);

  struct Deflater;  // zlib's stream, kept out of this header

  ByteSink& out_;
  std::unique_ptr<Deflater> deflater_;
  std::string buf_;
  Error err_;
  bool closed_ = false;
  bool initialised_ = false;
};

}  // namespace lorvane::compress
