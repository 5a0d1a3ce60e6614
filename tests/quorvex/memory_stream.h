// An in-memory ByteStream for tests: reads hand out the input in the piece
// sizes the test chooses (so headers and bodies arrive split), then the end
// of the stream or a chosen error; writes are recorded, or one chosen write
// fails.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "connection/byte_stream.h"

namespace quorvex::testing {

class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::string input, std::vector<size_t> pieces = {})
      : input_(std::move(input)), pieces_(std::move(pieces)) {}

  // Error returned once the input is used up (default: the end of the stream).
  void FailAtEnd(lorvane::Error err) { end_error_ = std::move(err); }
  // The `n`th write (from 0) returns `err` and records nothing.
  void FailWrite(int n, lorvane::Error err) {
    fail_write_ = n;
    write_error_ = std::move(err);
  }

  lorvane::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= input_.size()) return end_error_;
    size_t take = std::min(n, input_.size() - pos_);
    if (piece_ < pieces_.size()) take = std::min(take, pieces_[piece_++]);
    std::memcpy(buf, input_.data() + pos_, take);
    pos_ += take;
    ++reads_;
    return take;
  }

  lorvane::Error Write(std::string_view bytes) override {
    if (writes_++ == fail_write_) return write_error_;
    written_.append(bytes);
    return {};
  }

  const std::string& written() const { return written_; }
  size_t reads() const { return reads_; }

 private:
  std::string input_;
  std::vector<size_t> pieces_;
  size_t piece_ = 0;
  size_t pos_ = 0;
  size_t reads_ = 0;
  lorvane::Error end_error_ = kEndOfStream;
  int writes_ = 0;
  int fail_write_ = -1;
  lorvane::Error write_error_;
  std::string written_;
};

}  // namespace quorvex::testing
