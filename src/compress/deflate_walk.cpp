#include "compress/deflate_walk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

namespace lorvane::compress {

namespace {

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kLitLenSymbols = 288;  // 286 and 287 only in fixed blocks, where they are invalid
constexpr unsigned kDistSymbols = 32;     // 30 and 31 likewise
constexpr unsigned kMaxLitLenCodes = 286;
constexpr unsigned kMaxDistCodes = 30;
constexpr unsigned kCodeLengthSymbols = 19;
constexpr unsigned kEndOfBlockSymbol = 256;

// What a decoded code stands for. Values up to 13 are a length's or a
// distance's count of extra bits.
constexpr uint8_t kLiteral = 16;
constexpr uint8_t kEndOfBlock = 17;
constexpr uint8_t kInvalid = 18;
constexpr uint8_t kLink = 19;  // to a subtable, for codes longer than the primary table's bits

struct Entry {
  uint16_t base = 0;  // bytes a literal or length stands for, a distance's base, a subtable's offset
  uint8_t bits = 0;   // code bits taken (for a link: the primary table's)
  uint8_t op = kInvalid;
};

constexpr uint16_t kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                  33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block lists the code length code's lengths.
constexpr uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

Entry LitLenEntry(unsigned symbol) {
  if (symbol < kEndOfBlockSymbol) return {1, 0, kLiteral};
  if (symbol == kEndOfBlockSymbol) return {0, 0, kEndOfBlock};
  if (symbol - 257 < std::size(kLengthBase))
    return {kLengthBase[symbol - 257], 0, kLengthExtra[symbol - 257]};
  return {};
}
Entry DistEntry(unsigned symbol) {
  if (symbol < std::size(kDistBase)) return {kDistBase[symbol], 0, kDistExtra[symbol]};
  return {};
}
Entry CodeLengthEntry(unsigned symbol) { return {static_cast<uint16_t>(symbol), 0, 0}; }

// Deflate's bits, least significant first, at least 56 of them held after
// Refill. Past the end of the buffer it reads zero bytes, counting them;
// Position shows whether a decoder went past the end.
class BitReader {
 public:
  explicit BitReader(std::string_view in)
      : begin_(reinterpret_cast<const uint8_t*>(in.data())), next_(begin_), end_(begin_ + in.size()) {}

  // False once the bits held would have to come from more than 8 bytes
  // past the end: what reads them has certainly gone past it.
  bool Refill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, next_, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      // Whole bytes only: the bits above count_ are the next byte's own, so
      // or-ing them in again next time changes nothing.
      bits_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return true;
    }
    return RefillNearEnd();
  }

  uint64_t Peek() const { return bits_; }
  void Drop(unsigned n) {
    bits_ >>= n;
    count_ -= n;
  }
  uint32_t Take(unsigned n) {
    const auto v = static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
    Drop(n);
    return v;
  }

  uint64_t Position() const { return static_cast<uint64_t>(next_ - begin_ + padding_) * 8 - count_; }
  uint64_t Size() const { return static_cast<uint64_t>(end_ - begin_) * 8; }
  const uint8_t* begin() const { return begin_; }

  // Continues at byte `offset` (at most the size), nothing held.
  void Seek(uint64_t offset) {
    next_ = begin_ + offset;
    bits_ = 0;
    count_ = 0;
    padding_ = 0;
  }

 private:
  bool RefillNearEnd() {
    while (count_ < 56) {
      uint64_t byte = 0;
      if (next_ < end_)
        byte = *next_++;
      else if (++padding_ > 8)
        return false;
      bits_ |= byte << count_;
      count_ += 8;
    }
    return true;
  }

  const uint8_t* begin_;
  const uint8_t* next_;
  const uint8_t* end_;
  uint64_t bits_ = 0;
  unsigned count_ = 0;
  size_t padding_ = 0;  // zero bytes read past the end
};

uint32_t Reverse(uint32_t code, unsigned bits) {
  uint32_t r = 0;
  for (unsigned i = 0; i < bits; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

// A canonical Huffman code as a lookup table: a primary table indexed by
// the next `primary_bits` bits, and for longer codes subtables indexed by
// the bits after those.
template <unsigned kPrimaryBits, size_t kCapacity>
class HuffmanTable {
 public:
  // False for a set of lengths zlib refuses: over-subscribed, or
  // incomplete unless it is a single one-bit code (or no code at all,
  // which fails only when decoded); `complete_only` refuses those too.
  bool Build(const uint8_t* lengths, unsigned n, Entry (*entry_of)(unsigned), bool complete_only) {
    unsigned count[kMaxCodeBits + 1] = {};
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    unsigned max_bits = kMaxCodeBits;
    while (max_bits > 0 && count[max_bits] == 0) --max_bits;
    int left = 1;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
      left = 2 * left - static_cast<int>(count[len]);
      if (left < 0) return false;
    }
    if (left > 0 && (complete_only || max_bits > 1)) return false;

    primary_bits_ = std::clamp(max_bits, 1u, kPrimaryBits);
    sub_bits_ = max_bits > primary_bits_ ? max_bits - primary_bits_ : 0;
    size_t used = size_t{1} << primary_bits_;
    std::fill_n(entries_.begin(), used, Entry{});
    uint32_t next_code[kMaxCodeBits + 2] = {};
    for (unsigned len = 1; len <= kMaxCodeBits; ++len)
      next_code[len + 1] = (next_code[len] + count[len]) << 1;

    for (unsigned s = 0; s < n; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      const uint32_t code = Reverse(next_code[len]++, len);
      Entry e = entry_of(s);
      if (len <= primary_bits_) {
        e.bits = static_cast<uint8_t>(len);
        for (size_t i = code; i < (size_t{1} << primary_bits_); i += size_t{1} << len) entries_[i] = e;
        continue;
      }
      Entry& link = entries_[code & ((1u << primary_bits_) - 1)];
      if (link.op != kLink) {
        link = {static_cast<uint16_t>(used), static_cast<uint8_t>(primary_bits_), kLink};
        std::fill_n(entries_.begin() + static_cast<ptrdiff_t>(used), size_t{1} << sub_bits_, Entry{});
        used += size_t{1} << sub_bits_;
      }
      e.bits = static_cast<uint8_t>(len - primary_bits_);
      for (size_t i = code >> primary_bits_; i < (size_t{1} << sub_bits_); i += size_t{1} << e.bits)
        entries_[link.base + i] = e;
    }
    return true;
  }

  // Takes the next code's bits; at least 15 must be held.
  Entry Decode(BitReader& in) const {
    Entry e = entries_[in.Peek() & ((1u << primary_bits_) - 1)];
    if (e.op == kLink) {
      in.Drop(e.bits);
      e = entries_[e.base + (in.Peek() & ((1u << sub_bits_) - 1))];
    }
    in.Drop(e.bits);
    return e;
  }

 private:
  unsigned primary_bits_ = 1;
  unsigned sub_bits_ = 0;
  // Room for the primary table and one subtable per code longer than it.
  std::array<Entry, kCapacity> entries_;
};

constexpr unsigned kLitLenPrimaryBits = 10;
constexpr unsigned kDistPrimaryBits = 8;
using LitLenTable =
    HuffmanTable<kLitLenPrimaryBits,
                 (1u << kLitLenPrimaryBits) + kLitLenSymbols*(1u << (kMaxCodeBits - kLitLenPrimaryBits))>;
using DistTable = HuffmanTable<kDistPrimaryBits, (1u << kDistPrimaryBits) +
                                                     kDistSymbols*(1u << (kMaxCodeBits - kDistPrimaryBits))>;
using CodeLengthTable = HuffmanTable<7, 1u << 7>;

struct FixedTables {
  LitLenTable litlen;
  DistTable dist;
  FixedTables() {
    uint8_t lengths[kLitLenSymbols];
    std::fill_n(lengths, 144, 8);
    std::fill_n(lengths + 144, 112, 9);
    std::fill_n(lengths + 256, 24, 7);
    std::fill_n(lengths + 280, 8, 8);
    litlen.Build(lengths, kLitLenSymbols, LitLenEntry, true);
    std::fill_n(lengths, kDistSymbols, 5);
    dist.Build(lengths, kDistSymbols, DistEntry, true);
  }
};

Error Invalid(const char* what) { return Error::New(std::string("invalid deflate stream: ") + what); }
Error CutShort() { return Error::New("deflate stream cut short"); }

class Walker {
 public:
  explicit Walker(std::string_view in) : in_(in) {}

  Result<DeflateLayout> Run() {
    for (;;) {
      const uint64_t start = in_.Position();
      if (!in_.Refill()) return CutShort();
      const bool final = in_.Take(1) != 0;
      const uint32_t type = in_.Take(2);
      Error e;
      if (type == 0) {
        e = SkipStored();
      } else if (type == 1) {
        static const FixedTables kFixed;
        e = SkipSymbols(kFixed.litlen, kFixed.dist);
      } else if (type == 2) {
        e = ReadCodes();
        if (!e) e = SkipSymbols(litlen_, dist_);
      } else {
        e = Invalid("invalid block type");
      }
      if (in_.Position() > in_.Size()) return CutShort();  // decoded zeros read past the end
      if (e) return e;
      if (final) return DeflateLayout{.last_block = start, .end = in_.Position(), .inflated_size = size_};
    }
  }

 private:
  Error SkipStored() {
    const uint64_t at = (in_.Position() + 7) / 8;
    if (at + 4 > in_.Size() / 8) return CutShort();
    const uint8_t* p = in_.begin() + at;
    const uint32_t len = p[0] | uint32_t{p[1]} << 8;
    const uint32_t nlen = p[2] | uint32_t{p[3]} << 8;
    if (len != (~nlen & 0xffff)) return Invalid("invalid stored block lengths");
    if (at + 4 + len > in_.Size() / 8) return CutShort();
    in_.Seek(at + 4 + len);
    size_ += len;
    return {};
  }

  Error ReadCodes() {
    const unsigned nlen = in_.Take(5) + 257;
    const unsigned ndist = in_.Take(5) + 1;
    const unsigned ncode = in_.Take(4) + 4;
    if (nlen > kMaxLitLenCodes || ndist > kMaxDistCodes)
      return Invalid("too many length or distance symbols");
    uint8_t lengths[kMaxLitLenCodes + kMaxDistCodes] = {};
    for (unsigned i = 0; i < ncode; ++i) {
      if (!in_.Refill()) return CutShort();
      lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(in_.Take(3));
    }
    CodeLengthTable code_lengths;
    if (!code_lengths.Build(lengths, kCodeLengthSymbols, CodeLengthEntry, true))
      return Invalid("invalid code lengths set");

    std::fill_n(lengths, kCodeLengthSymbols, 0);
    for (unsigned have = 0; have < nlen + ndist;) {
      if (!in_.Refill()) return CutShort();
      const unsigned symbol = code_lengths.Decode(in_).base;
      if (symbol < 16) {
        lengths[have++] = static_cast<uint8_t>(symbol);
        continue;
      }
      uint8_t repeated = 0;
      unsigned times;
      if (symbol == 16) {
        if (have == 0) return Invalid("invalid bit length repeat");
        repeated = lengths[have - 1];
        times = 3 + in_.Take(2);
      } else if (symbol == 17) {
        times = 3 + in_.Take(3);
      } else {
        times = 11 + in_.Take(7);
      }
      if (have + times > nlen + ndist) return Invalid("invalid bit length repeat");
      std::fill_n(lengths + have, times, repeated);
      have += times;
    }
    if (lengths[kEndOfBlockSymbol] == 0) return Invalid("invalid code -- missing end-of-block");
    if (!litlen_.Build(lengths, nlen, LitLenEntry, false)) return Invalid("invalid literal/lengths set");
    if (!dist_.Build(lengths + nlen, ndist, DistEntry, false)) return Invalid("invalid distances set");
    return {};
  }

  // Up to the end-of-block code. A literal and a length with its distance
  // take at most 15 + 5 + 15 + 13 bits, so one refill serves each.
  Error SkipSymbols(const LitLenTable& litlen, const DistTable& dist) {
    // Copies, so that the loop keeps them in registers.
    BitReader in = in_;
    uint64_t size = size_;
    const char* invalid = nullptr;
    for (;;) {
      if (!in.Refill()) break;
      const Entry e = litlen.Decode(in);
      if (e.op == kLiteral) {
        ++size;
        continue;
      }
      if (e.op == kEndOfBlock) break;
      if (e.op == kInvalid) {
        invalid = "invalid literal/length code";
        break;
      }
      const uint32_t length = e.base + in.Take(e.op);
      const Entry d = dist.Decode(in);
      if (d.op == kInvalid) {
        invalid = "invalid distance code";
        break;
      }
      if (d.base + in.Take(d.op) > size) {
        invalid = "invalid distance too far back";
        break;
      }
      size += length;
    }
    in_ = in;
    size_ = size;
    if (invalid) return Invalid(invalid);
    return in_.Position() > in_.Size() ? CutShort() : Error();
  }

  BitReader in_;
  uint64_t size_ = 0;
  LitLenTable litlen_;
  DistTable dist_;
};

}  // namespace

Result<DeflateLayout> WalkDeflate(std::string_view deflate) { return Walker(deflate).Run(); }

}  // namespace lorvane::compress
