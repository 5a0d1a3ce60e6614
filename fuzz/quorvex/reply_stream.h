// A peer whose replies are the fuzzer's input, handed out in pieces of at
// most `piece` bytes (0: as much as each read asks for); requests go nowhere.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "connection/byte_stream.h"

namespace quorvex_fuzz {

class ReplyStream final : public quorvex::ByteStream {
 public:
  explicit ReplyStream(std::string_view input, size_t piece = 0) : input_(input), piece_(piece) {}
  lorvane::Result<size_t> Read(char* buf, size_t n) override {
    if (input_.empty()) return quorvex::kEndOfStream;
    size_t take = std::min(n, input_.size());
    if (piece_ > 0) take = std::min(take, piece_);
    std::memcpy(buf, input_.data(), take);
    input_.remove_prefix(take);
    return take;
  }
  lorvane::Error Write(std::string_view) override { return {}; }

 private:
  std::string_view input_;
  size_t piece_;
};

}  // namespace quorvex_fuzz
