// A byte sink: where the staging stream goes (a compressor feeding an
// upload, or nowhere in a dry run). A sink is used by one task at a time.
#pragma once

#include <string_view>

#include "core/error.h"

namespace lorvane {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of `bytes` or fails; a failed sink keeps failing.
  [[nodiscard]] virtual Error Write(std::string_view bytes) = 0;
};

// Accepts every byte and keeps nothing (dry runs).
class DiscardSink final : public ByteSink {
 public:
  Error Write(std::string_view) override { return {}; }
};

}  // namespace lorvane
