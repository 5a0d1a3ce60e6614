/*
 * Tests of Context cancellation and deadlines: a cancel flows down to children and grandchildren
 * but never up, a child inherits its parent's earlier deadline, waits wake on another thread's
 * cancel, and each OnCancel registration runs at most once.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lorvane {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  EXPECT_FALSE(Context::Background().Err());
  EXPECT_FALSE(Context::Background().Deadline());
}

TEST(ContextTest, CancelReachesChildrenNotParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, unused] = Context::WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Err());
  EXPECT_TRUE(Is(child.Err(), kCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(Is(parent.Err(), kCanceled));
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, unused] = Context::WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), kCanceled));
}

TEST(ContextTest, DeadlinePassesAndIsInherited) {
  auto [parent, unused] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, unused2] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // The parent's 20ms deadline ends the child long before the 5s wait would, and the error is
  // deadline exceeded, not canceled.
  EXPECT_TRUE(Is(child.WaitFor(5s), kDeadlineExceeded));
  EXPECT_EQ(parent.Err().message(), "context deadline exceeded");
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(Is(ctx.Wait(), kCanceled));
  t.join();
}

TEST(ContextTest, OnCancelRunsOnceAndUnregisters) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, dropped{0};
  auto keep = ctx.OnCancel([&] { ++ran; });
  { auto gone = ctx.OnCancel([&] { ++dropped; }); }
  // The callback held by `gone` was unregistered when its handle left the block above, so only
  // `ran` counts, and the second cancel runs nothing again.
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on a context that is already cancelled runs the callback immediately, bringing ran
  // to 2.
  auto late = ctx.OnCancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace lorvane
