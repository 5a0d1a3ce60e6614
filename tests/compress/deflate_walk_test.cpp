/*
 * Checks WalkDeflate against zlib's inflate: for each stream, both must agree on whether it is
 * valid and, if it is, on where its last block begins, where it ends and how many bytes it
 * inflates to. Streams come from zlib at several levels and strategies, from DeflateBlock closed
 * with kDeflateEnd, from every prefix of one stream, and from blocks built bit by bit. BitWriter,
 * Codes, PutDynamicHeader and DynamicBlock build those blocks to reach edge cases of the format.
 * Refusals are matched by a substring of the walker's message.
 */
#include "compress/deflate_walk.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "compress/deflate_block.h"
#include "raw_deflate.h"
#include "streams.h"

namespace lorvane::compress {
namespace {

using testing::Rows;
using testing::ScanWithZlib;
using testing::ZlibStream;

// The walker finds what zlib's inflate finds, and refuses what it refuses
// (saying `why`, when given).
void ExpectSameAsZlib(std::string_view deflate, bool valid, std::string_view why = "") {
  // zlib's verdict is asserted before the walker's, so a case whose expectation disagrees with
  // zlib is caught there.
  const testing::ZlibBlockScan zlib = ScanWithZlib(deflate);
  const Result<DeflateLayout> walked = WalkDeflate(deflate);
  ASSERT_EQ(zlib.ok, valid) << "zlib's verdict";
  ASSERT_EQ(walked.ok(), valid) << (walked.ok() ? "accepted" : walked.error().message());
  if (!valid) {
    // An empty `why` is found at position 0 of any message, so a caller passing none only requires
    // a refusal.
    EXPECT_NE(walked.error().message().find(why), std::string::npos) << walked.error().message();
    return;
  }
  // These fields are compared only for valid streams, since a refused walk has no layout.
  EXPECT_EQ(walked->last_block, zlib.last_block);
  EXPECT_EQ(walked->end, zlib.end);
  EXPECT_EQ(walked->inflated_size, zlib.inflated_size);
}

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The inputs cover the empty stream, one byte, a long run, random bytes that do not compress,
// rows, and rows around random bytes; level 0 gives stored blocks under every strategy.
TEST(WalkDeflate, FindsTheBlocksZlibFindsInStreamsOfEveryKind) {
  const std::string rows = Rows(3000, 4);
  const std::string inputs[] = {"",
                                "x",
                                std::string(500000, 'a'),
                                Random(150000, 1),
                                rows,
                                rows.substr(0, 777) + Random(70000, 2) + rows};
  for (const std::string& data : inputs) {
    for (int level : {0, 1, 4, 6, 9}) {
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED}) {
        SCOPED_TRACE("size " + std::to_string(data.size()) + ", zlib level " + std::to_string(level) +
                     ", strategy " + std::to_string(strategy));
        ExpectSameAsZlib(ZlibStream(data, level, strategy), true);
      }
    }
    // Every level's own blocks, made a whole stream by a final empty block.
    for (int level = 1; level <= 9; ++level) {
      SCOPED_TRACE("size " + std::to_string(data.size()) + ", DeflateBlock level " + std::to_string(level));
      std::string block;
      // The empty string is the stream before the block, so the block is compressed with no
      // dictionary.
      const Error err = DeflateBlock(level, "", data, block);
      ASSERT_FALSE(err) << err.message();
      ExpectSameAsZlib(block + std::string(kDeflateEnd), true);
    }
  }
}

TEST(WalkDeflate, RefusesEveryCutOfAStream) {
  const std::string data = Rows(12, 7) + Random(200, 8);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    // What follows the final block is not read: only cuts before its end fail.
    const std::string stream = ZlibStream(data, 6, strategy), whole = stream + "more";
    for (size_t n = 0; n <= whole.size(); ++n) {
      SCOPED_TRACE("cut at " + std::to_string(n));
      // whole is the stream plus four bytes, so each prefix at least as long as the stream is
      // valid and shorter ones are refused; for example a cut at stream.size() - 1 must say "cut
      // short".
      ExpectSameAsZlib(whole.substr(0, n), n >= stream.size(), "cut short");
    }
  }
}

// Deflate's bits, least significant first; Huffman codes most significant
// bit first.
class BitWriter {
 public:
  // Writes `value` low bit first, as deflate stores header fields and extra bits.
  void Put(uint32_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) PutBit((value >> i) & 1);
  }
  // Writes `code` high bit first, as deflate stores Huffman codes.
  void PutCode(uint32_t code, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) PutBit((code >> i) & 1);
  }
  void PutBytes(std::string_view bytes) {
    while (bits_ % 8) PutBit(0);
    out_ += bytes;
    bits_ += 8 * bytes.size();
  }
  const std::string& bytes() const { return out_; }

 private:
  void PutBit(uint32_t bit) {
    // A fresh zero byte is started every eighth bit, and each bit is ORed in at position bits_ %
    // 8; Put(3, 3) on an empty writer yields the byte 0x03.
    if (bits_ % 8 == 0) out_.push_back('\0');
    out_.back() = static_cast<char>(out_.back() | (bit << (bits_ % 8)));
    ++bits_;
  }
  std::string out_;
  size_t bits_ = 0;
};

// The canonical code of each symbol, from the lengths.
std::vector<uint32_t> Codes(const std::vector<uint8_t>& lengths) {
  uint32_t count[16] = {}, next[17] = {};
  for (uint8_t l : lengths) ++count[l];
  // Length 0 means the symbol is unused, so its count must not move the first code of length 1.
  count[0] = 0;
  // next[len] is the first code of length len; it is written up to next[16], hence 17 entries. For
  // lengths a=1, b=2, end=2 this gives a=0, b=10 and end=11 in binary, assigned in symbol order.
  for (unsigned len = 1; len <= 15; ++len) next[len + 1] = (next[len] + count[len]) << 1;
  std::vector<uint32_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  return codes;
}

// A code's symbol and the extra bits written after it, low bit first.
struct Symbol {
  unsigned symbol;
  uint32_t extra = 0;
  unsigned extra_bits = 0;
};

// A dynamic block's header: the code length code's lengths (by symbol),
// then the code lengths as symbols of that code.
void PutDynamicHeader(BitWriter& w, bool final, unsigned nlen, unsigned ndist, const std::vector<uint8_t>& cl,
                      const std::vector<Symbol>& lengths) {
  static constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  w.Put(final, 1);
  w.Put(2, 2);
  w.Put(nlen - 257, 5);
  w.Put(ndist - 1, 5);
  // Declares all 19 code length code lengths, so every entry of cl is written, in kOrder.
  w.Put(19 - 4, 4);
  for (unsigned s : kOrder) w.Put(cl[s], 3);
  const std::vector<uint32_t> codes = Codes(cl);
  for (const Symbol& s : lengths) {
    // Each length symbol is followed by its extra bits, which carry the repeat count for symbols
    // 16 to 18.
    w.PutCode(codes[s.symbol], cl[s.symbol]);
    w.Put(s.extra, s.extra_bits);
  }
}

// A whole dynamic block with the given literal/length and distance code
// lengths, written plainly (all sixteen lengths in 4 bits), and its symbols.
std::string DynamicBlock(std::vector<uint8_t> litlen, std::vector<uint8_t> dist,
                         const std::vector<Symbol>& body, const std::vector<Symbol>& distances = {}) {
  std::vector<uint8_t> cl(19, 0);
  // Sixteen codes of length 4 form a complete code for the lengths 0 to 15, so every length is
  // written as itself and 16 to 18 are never used.
  std::fill_n(cl.begin(), 16, 4);
  std::vector<Symbol> lengths;
  lengths.reserve(litlen.size() + dist.size());
  for (uint8_t l : litlen) lengths.push_back({l});
  for (uint8_t l : dist) lengths.push_back({l});
  BitWriter w;
  PutDynamicHeader(w, true, static_cast<unsigned>(litlen.size()), static_cast<unsigned>(dist.size()), cl,
                   lengths);
  const std::vector<uint32_t> lit_codes = Codes(litlen), dist_codes = Codes(dist);
  size_t next_distance = 0;
  for (const Symbol& s : body) {
    w.PutCode(lit_codes[s.symbol], litlen[s.symbol]);
    w.Put(s.extra, s.extra_bits);
    // A symbol above 256 is a length, and it takes the next entry of `distances` in order.
    if (s.symbol > 256) {
      const Symbol& d = distances.at(next_distance++);
      // A symbol past the code is written as the code's one missing bit.
      if (d.symbol < dist.size() && dist[d.symbol])
        w.PutCode(dist_codes[d.symbol], dist[d.symbol]);
      else
        w.Put(1, 1);
      w.Put(d.extra, d.extra_bits);
    }
  }
  // When litlen[256] is 0 this writes no bits; such a header is refused before the body is read.
  w.PutCode(lit_codes[256], litlen[256]);
  return w.bytes();
}

// Literal/length code lengths: `a` and `b` and the end of block, and
// `length3` for the length symbol 257 and `length258` for 284.
std::vector<uint8_t> LitLen(uint8_t a, uint8_t b, uint8_t end, uint8_t length3 = 0, uint8_t length258 = 0,
                            unsigned n = 285) {
  // With the default n of 285, symbols 0 to 284 are described and 285 is not.
  std::vector<uint8_t> l(n, 0);
  l['a'] = a;
  l['b'] = b;
  l[256] = end;
  l[257] = length3;
  l[284] = length258;
  return l;
}

TEST(WalkDeflate, AcceptsAndRefusesEdgeCodesAsZlibDoes) {
  // Symbol 284 with all five extra bits set stands for length 258.
  const Symbol a{'a'}, b{'b'}, length3{257}, length258{284, 31, 5};
  using namespace std::string_literals;
  const std::string stored_bad =
      "\x01\x05\x00\xfa\xfe"
      "abcde"s;
  // Has the same header as the valid stored case below but carries only four of its bytes.
  const std::string stored_short =
      "\x01\x05\x00\xfa\xff"
      "abcd"s;
  BitWriter fixed_286, fixed_dist30, type3, too_many, cl_incomplete, repeat_first, repeat_over, fixed_ok;
  type3.Put(7, 3);
  // Fixed code: 256-279 are 7 bits from 0, 280-287 8 bits from 0xc0,
  // 0-143 8 bits from 0x30; distances 5 bits.
  fixed_286.Put(3, 3);
  // Symbol 286 under the fixed code, which deflate does not allow.
  fixed_286.PutCode(0xc0 + 6, 8);
  fixed_dist30.Put(3, 3);
  fixed_dist30.PutCode(0x30 + 'a', 8);
  fixed_dist30.PutCode(1, 7);  // length 3
  // Distance code 30, which is outside the range of valid distance codes.
  fixed_dist30.PutCode(30, 5);
  fixed_ok.Put(3, 3);
  fixed_ok.PutCode(0x30 + 'a', 8);
  // 'a', then length 258 at distance 1, which copies that 'a', then the end of block as seven zero
  // bits.
  fixed_ok.PutCode(0xc0 + 5, 8);  // 285: length 258
  fixed_ok.PutCode(0, 5);         // distance 1
  fixed_ok.PutCode(0, 7);
  std::vector<uint8_t> cl(19, 0);
  std::fill_n(cl.begin(), 16, 4);
  // Declares 287 literal/length codes and writes nothing after, since the count alone must be
  // refused.
  PutDynamicHeader(too_many, true, 287, 1, cl, {});
  std::vector<uint8_t> cl_short = cl;
  // Fifteen four-bit codes leave the code length code incomplete.
  cl_short[15] = 0;
  PutDynamicHeader(cl_incomplete, true, 257, 1, cl_short, {});
  std::vector<uint8_t> cl_repeat = cl;
  cl_repeat[15] = 0;
  // Length 16 takes the place of 15, so the code stays complete and the first length read can be a
  // repeat.
  cl_repeat[16] = 4;
  cl_repeat[17] = 0;
  // Symbol 16 with two zero extra bits repeats the previous length three times, but there is none
  // yet.
  PutDynamicHeader(repeat_first, true, 257, 1, cl_repeat, {{16, 0, 2}});
  std::vector<uint8_t> cl_zeros = cl;
  cl_zeros[15] = 0;
  cl_zeros[18] = 4;
  // Each 18 with 127 in its extra bits is 138 zeros, so one 0 and two repeats give 277 lengths
  // where the header declares 258.
  PutDynamicHeader(repeat_over, true, 257, 1, cl_zeros, {{0}, {18, 127, 7}, {18, 127, 7}});

  struct Case {
    const char* name;
    std::string deflate;
    // The substring the walker's message must contain.
    const char* error;  // nullptr: valid
  } cases[] = {
      {"literals with no distance code", DynamicBlock(LitLen(1, 2, 2), {0}, {a, b, a}), nullptr},
      {"a single one-bit distance code", DynamicBlock(LitLen(1, 3, 2, 3), {1}, {a, length3}, {{0}}), nullptr},
      {"the one-bit distance code's missing half", DynamicBlock(LitLen(1, 3, 2, 3), {1}, {a, length3}, {{1}}),
       "invalid distance code"},
      {"a distance back to the stream's start",
       DynamicBlock(LitLen(1, 3, 2, 3), {0, 1}, {a, b, length3}, {{1}}), nullptr},
      {"a distance before the stream's start", DynamicBlock(LitLen(1, 3, 2, 3), {0, 1}, {a, length3}, {{1}}),
       "too far back"},
      {"length 258 as symbol 284 with all extra bits set",
       DynamicBlock(LitLen(1, 3, 2, 0, 3), {1}, {a, length258}, {{0}}), nullptr},
      {"length 258 as symbol 285 in a fixed block", fixed_ok.bytes(), nullptr},
      {"an over-subscribed code", DynamicBlock(LitLen(1, 1, 1), {0}, {}), "invalid literal/lengths set"},
      {"an incomplete code of two symbols", DynamicBlock(LitLen(1, 0, 2), {0}, {}),
       "invalid literal/lengths set"},
      {"an incomplete distance code of two symbols", DynamicBlock(LitLen(1, 2, 2), {1, 0, 2}, {a}),
       "invalid distances set"},
      {"only the end of block, on one bit", DynamicBlock(LitLen(0, 0, 1), {0}, {}), nullptr},
      {"no end-of-block code", DynamicBlock(LitLen(1, 1, 0), {0}, {}), "missing end-of-block"},
      {"287 literal/length codes", too_many.bytes(), "too many length or distance symbols"},
      {"an incomplete code length code", cl_incomplete.bytes(), "invalid code lengths set"},
      {"a repeat with nothing before it", repeat_first.bytes(), "invalid bit length repeat"},
      {"zeros repeated past the last length", repeat_over.bytes(), "invalid bit length repeat"},
      {"literal/length 286 in a fixed block", fixed_286.bytes(), "invalid literal/length code"},
      {"distance 30 in a fixed block", fixed_dist30.bytes(), "invalid distance code"},
      {"block type 3", type3.bytes(), "invalid block type"},
      {"a stored block whose lengths disagree", stored_bad, "invalid stored block lengths"},
      {"a stored block cut short", stored_short, "cut short"},
      {"a stored block",
       "\x01\x05\x00\xfa\xff"
       "abcde"s,
       nullptr},
      {"nothing", "", "cut short"},
      {"a block that is not final, then nothing", std::string("\x00\x00\x00\xff\xff", 5), "cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameAsZlib(c.deflate, c.error == nullptr, c.error ? c.error : "");
  }
}

}  // namespace
}  // namespace lorvane::compress
