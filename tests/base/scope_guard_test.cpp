#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace lorvane {
namespace {

// Guards run in reverse order of creation on every way out of a scope,
// and a dismissed one not at all.
TEST(ScopeGuard, RunsInReverseOrderUnlessDismissed) {
  std::vector<int> ran;
  auto acquire_three = [&](bool fail_third) {
    ScopeGuard first([&] { ran.push_back(1); });
    ScopeGuard second([&] { ran.push_back(2); });
    if (fail_third) return false;
    second.Dismiss();
    return true;
  };
  EXPECT_FALSE(acquire_three(true));
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));
  ran.clear();
  EXPECT_TRUE(acquire_three(false));
  EXPECT_EQ(ran, (std::vector<int>{1}));
}

}  // namespace
}  // namespace lorvane
