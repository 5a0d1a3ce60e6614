#include "core/large_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace lorvane {
namespace {

TEST(LargeBufferTest, FillsToCapacityAndKeepsTheBytes) {
  struct Case {
    size_t capacity;
    size_t piece;
  } cases[] = {
      {1, 1},
      {262144, 1000},           // a piece that does not divide the capacity
      {(2u << 20) + 3, 65536},  // past one huge page
      {16u << 20, 1u << 20},    // an upload chunk
  };
  for (const auto& c : cases) {
    LargeBuffer buf(c.capacity);
    std::string expected;
    for (size_t i = 0; !buf.full(); ++i) {
      std::string piece(std::min(c.piece, buf.room()), static_cast<char>('a' + i % 26));
      buf.Append(piece);
      expected += piece;
    }
    EXPECT_EQ(buf.size(), c.capacity);
    EXPECT_EQ(buf.room(), 0u);
    EXPECT_TRUE(buf.view() == expected) << c.capacity;
    buf.Clear();
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(buf.capacity(), c.capacity);
    const std::string_view again = std::string_view("xyz").substr(0, c.capacity);
    buf.Append(again);
    EXPECT_EQ(buf.view(), again);
  }
}

TEST(LargeBufferTest, SwapAndMoveCarryTheBytes) {
  LargeBuffer a(1000), b(2000);
  a.Append("first");
  b.Append("second");
  a.swap(b);
  EXPECT_EQ(a.view(), "second");
  EXPECT_EQ(a.capacity(), 2000u);
  EXPECT_EQ(b.view(), "first");

  LargeBuffer c(std::move(a));
  EXPECT_EQ(c.view(), "second");
  // The moved-from buffer is empty and usable, which is what this checks.
  EXPECT_EQ(a.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(a.view().empty());
  c = std::move(b);
  EXPECT_EQ(c.view(), "first");
  EXPECT_EQ(c.capacity(), 1000u);

  LargeBuffer empty;
  EXPECT_TRUE(empty.full());
  empty.Append("");
  EXPECT_TRUE(empty.view().empty());
}

}  // namespace
}  // namespace lorvane
