// A byte sink: where the staging stream goes (a compressor feeding an
// upload, or nowhere in a dry run). A sink is used by one task at a time.
#pragma once

#include <string_view>

#include "base/error.h"
#include "core/progress.h"

namespace lorvane {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of `bytes` or fails; a failed sink keeps failing.
  [[nodiscard]] virtual Error Write(std::string_view bytes) = 0;
};

// Accepts every byte and keeps nothing (dry runs); counts what it is
// given into `progress`, when set.
class DiscardSink final : public ByteSink {
 public:
  explicit DiscardSink(TableProgress* progress = nullptr) : progress_(progress) {}
  Error Write(std::string_view bytes) override {
    if (progress_) progress_->Count(bytes);
    return {};
  }

 private:
  TableProgress* progress_;
};

}  // namespace lorvane
