// The byte stream a connection talks over: the TCP socket in production,
// an in-memory stream in tests. Messages are read and written through it
// (ReadMessage, Message::Dump).
//
// Thread-safety: a stream belongs to one connection, used by one thread at
// a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quorvex {

// The peer closed the stream: "EOF". Test with err.Is(kEndOfStream).
extern const lorvane::Error kEndOfStream;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least 1 and at most `n` bytes into `buf` (n > 0) and returns
  // how many. At the end of the stream returns kEndOfStream; any other
  // failure returns its own error. Blocks until data, the end or an error.
  [[nodiscard]] virtual lorvane::Result<size_t> Read(char* buf, size_t n) = 0;

  // Writes all of `bytes` or fails.
  [[nodiscard]] virtual lorvane::Error Write(std::string_view bytes) = 0;
};

}  // namespace quorvex
