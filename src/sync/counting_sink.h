// Counts a table's staging stream into its progress on the stream's way to
// the compressor. Used by one task.
#pragma once

#include <string_view>

#include "core/progress.h"
#include "core/sink.h"

namespace lorvane::sync {

class CountingSink final : public ByteSink {
 public:
  CountingSink(ByteSink& out, TableProgress& progress) : out_(out), progress_(progress) {}
  Error Write(std::string_view bytes) override {
    progress_.Count(bytes);
    return out_.Write(bytes);
  }

 private:
  ByteSink& out_;
  TableProgress& progress_;
};

}  // namespace lorvane::sync
