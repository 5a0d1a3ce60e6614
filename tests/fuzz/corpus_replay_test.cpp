// Replays a fuzz target's committed corpus (seeds and any inputs that once
// crashed it) under the ordinary test build, so a regression shows up in
// CI without running the fuzzer. The target aborts on a broken property.
// Built once per target, with FUZZ_TARGET naming it and FUZZ_CORPUS_DIR
// its corpus.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzCorpusReplayTest, FUZZ_TARGET) {
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0)
        << entry.path();
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}
