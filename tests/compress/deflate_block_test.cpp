#include "compress/deflate_block.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <set>

#include "base/result.h"
#include "compress/deflate_splice.h"
#include "gunzip.h"
#include "streams.h"

namespace lorvane::compress {
namespace {

using testing::Gunzip;
using testing::GzipAccepts;
using testing::Rows;

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// One gzip member of `blocks` compressed apart at `level`, each with the
// stream before it as dictionary, as a staging part is framed.
Result<std::string> Member(int level, const std::vector<std::string>& blocks) {
  std::string member = GzipHeader(level), stream, payload;
  uint32_t crc = 0;
  for (const std::string& block : blocks) {
    if (Error e = DeflateBlock(level, stream, block, payload)) return e;
    member += payload;
    crc = GzipCrc32Combine(crc, GzipCrc32(0, block), block.size());
    stream += block;
  }
  member.append(kDeflateEnd);
  AppendGzipTrailer(member, crc, stream.size());
  return member;
}

// Every level's blocks join into one member that gzip accepts and that
// inflates to the stream, whatever the blocks hold and wherever the
// compressor's own last block ends.
TEST(DeflateBlock, BlocksOfEveryLevelJoinIntoOneMember) {
  const std::string rows = Rows(4000, 11);
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
  } cases[] = {
      {"an empty block between others", {Rows(20, 1), "", Rows(20, 2)}},
      {"only an empty block", {""}},
      {"one byte", {"x"}},
      {"one byte blocks", {"{", "}", "\n"}},
      {"a block of one repeated byte", {std::string(300000, 'a'), std::string(70000, 'a')}},
      {"incompressible blocks (stored)", {Random(200000, 3), Random(1000, 4), Rows(50, 5)}},
      {"rows in uneven blocks", {rows.substr(0, 300000), rows.substr(300000, 7), rows.substr(300007)}},
  };
  for (int level = 1; level <= 9; ++level) {
    std::string all_members;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      Result<std::string> member = Member(level, c.blocks);
      ASSERT_TRUE(member.ok()) << member.error().message();
      std::string stream;
      for (const std::string& b : c.blocks) stream += b;
      EXPECT_TRUE(Gunzip(*member) == stream) << "inflated size " << Gunzip(*member).size();
      all_members += *member;
    }
    // gzip checks the members of one level in a single run.
    EXPECT_TRUE(GzipAccepts(all_members)) << "level " << level;
  }
}

// A whole-buffer raw deflate stream (zlib, finished), as libdeflate writes
// one: a final block ending anywhere in its last byte.
std::string Finished(std::string_view data, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The splice itself, on streams whose ends fall on every bit of a byte:
// each joinable stream may be followed by another, and the end marker.
TEST(MakeJoinable, JoinsStreamsEndingOnEveryBitOfAByte) {
  std::set<size_t> added;  // bytes appended: 4 when the stored header fits the last byte, else 5
  const std::string rows = Rows(200, 9);
  std::string joined, stream;
  for (size_t n = 1; n < 60; ++n) {
    for (auto [level, strategy] : {std::pair{6, Z_DEFAULT_STRATEGY}, {1, Z_FIXED}, {0, Z_DEFAULT_STRATEGY}}) {
      const std::string data = rows.substr(n * 37 % 5000, n * n);
      std::string deflate = Finished(data, level, strategy);
      const size_t before = deflate.size();
      ASSERT_FALSE(MakeJoinable(deflate, data.size())) << "size " << n * n << ", level " << level;
      added.insert(deflate.size() - before);
      joined += deflate;
      stream += data;
    }
  }
  EXPECT_EQ(added, (std::set<size_t>{4, 5}));
  std::string member = GzipHeader(6) + joined + std::string(kDeflateEnd);
  AppendGzipTrailer(member, GzipCrc32(0, stream), stream.size());
  EXPECT_TRUE(Gunzip(member) == stream);
}

TEST(MakeJoinable, RefusesWhatIsNotOneWholeStreamOfTheGivenSize) {
  const std::string data = Rows(30, 2);
  const std::string whole = Finished(data, 6);
  struct Case {
    const char* name;
    std::string deflate;
    size_t inflated_size;
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2), data.size()},
      {"followed by more", whole + "x", data.size()},
      {"decodes to more", whole, data.size() - 1},
      {"decodes to less", whole, data.size() + 1},
      {"not deflate", std::string(40, '\xff'), 40},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(MakeJoinable(c.deflate, c.inflated_size));
  }
  std::string empty;
  EXPECT_FALSE(MakeJoinable(empty, 0));
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace lorvane::compress
