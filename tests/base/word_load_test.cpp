#include "base/word_load.h"

#include <gtest/gtest.h>

#include <memory>

namespace lorvane::word {
namespace {

TEST(WordLoadTest, ShortLoadsKeepEveryBytesPlaceAndReadNothingPast) {
  const char text[] = "\x01\x82\x03\xf4\x05\x86\x07\x88";
  for (size_t n = 0; n < 8; ++n) {
    // A heap copy of exactly n bytes, so that AddressSanitizer sees any
    // read past them.
    auto bytes = std::make_unique<char[]>(n);
    std::memcpy(bytes.get(), text, n);
    uint64_t want = 0;
    for (size_t k = 0; k < n; ++k) want |= uint64_t{static_cast<unsigned char>(text[k])} << (8 * k);
    EXPECT_EQ(LoadShort(bytes.get(), n), want) << n;
  }
  EXPECT_EQ(Load8(text), 0x88078605f4038201ULL);
}

}  // namespace
}  // namespace lorvane::word
