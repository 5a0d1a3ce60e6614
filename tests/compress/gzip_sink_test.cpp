/*
 * Checks that GzipSink writes one gzip member with a fixed ten-byte header that inflates back to
 * its input, whatever the sizes of the writes. It also checks that a failure from the downstream
 * ByteSink is returned by that Write, by later calls and by Close, with nothing more sent
 * downstream.
 */
#include "compress/gzip_sink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "gunzip.h"

namespace lorvane::compress {
namespace {

// Collects the bytes and counts every Write, including failed ones, so the test can see whether
// anything was sent after a failure.
struct StringSink : ByteSink {
  std::string data;
  int writes = 0;
  Error fail_with;
  Error Write(std::string_view b) override {
    ++writes;
    if (fail_with) return fail_with;
    data.append(b);
    return {};
  }
};

using testing::Gunzip;

TEST(GzipSink, OneMemberWithFixedHeaderThatRoundTrips) {
  std::mt19937 rng(7);
  std::string noise(3 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string rows;
  for (int i = 0; i < 50000; ++i) rows += "{\"id\":" + std::to_string(i) + ",\"name\":\"row\"}\n";

  // Empty input, compressible rows and 3 MiB of random bytes.
  for (const std::string& input : {std::string(), rows, noise}) {
    StringSink out;
    {
      GzipSink gz(out);
      // Uneven writes, as an exporter makes them.
      for (size_t pos = 0; pos < input.size();) {
        // Write sizes run from 1 to 70001 bytes, varying with the position.
        size_t n = std::min<size_t>(input.size() - pos, 1 + pos % 70001);
        ASSERT_FALSE(gz.Write(std::string_view(input).substr(pos, n)));
        pos += n;
      }
      ASSERT_FALSE(gz.Close());
    }
    // Ten header bytes and an eight-byte trailer are present even for empty input.
    ASSERT_GE(out.data.size(), 18u);
    // ID1 ID2 CM=deflate FLG=0 (no name/comment/extra) MTIME=0 XFL=0 OS=255.
    const unsigned char want[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
    EXPECT_EQ(0, std::memcmp(out.data.data(), want, sizeof want));
    EXPECT_TRUE(Gunzip(out.data) == input) << "size " << input.size();
  }
}

TEST(GzipSink, DownstreamFailureSticks) {
  StringSink out;
  out.fail_with = Error::New("upload failed");
  GzipSink gz(out);
  std::string big(1 << 20, 'x');
  std::mt19937 rng(1);
  for (char& c : big) c = static_cast<char>(rng());
  // A megabyte of random bytes does not compress, so some of it must go downstream within this
  // Write for the failure to come back.
  Error first = gz.Write(big);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.message(), "upload failed");
  int writes = out.writes;
  EXPECT_EQ(gz.Write("more").message(), "upload failed");
  EXPECT_EQ(gz.Close().message(), "upload failed");
  EXPECT_EQ(out.writes, writes) << "nothing is sent after a failure";
}

}  // namespace
}  // namespace lorvane::compress
