// A ByteSink for tests: keeps every Write as one element, and can be told
// to fail from a given write on.
#pragma once

#include <string>
#include <vector>

#include "core/sink.h"

namespace lorvane::db::testing {

class RecordingSink final : public ByteSink {
 public:
  // Writes numbered from 0; write `fail_at` and all later ones fail.
  explicit RecordingSink(size_t fail_at = static_cast<size_t>(-1)) : fail_at_(fail_at) {}

  Error Write(std::string_view bytes) override {
    if (writes.size() >= fail_at_) return failure;
    writes.emplace_back(bytes);
    return {};
  }

  std::string All() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }

  std::vector<std::string> writes;
  const Error failure = Error::New("sink is full");

 private:
  size_t fail_at_;
};

}  // namespace lorvane::db::testing
