#include "compress/deflate_splice.h"

#include "base/error.h"
#include "compress/deflate_walk.h"

namespace lorvane::compress {

namespace {

// An empty stored block whose 3 header bits (not final, type 00) sit in the
// byte before it: LEN 0, NLEN 0xFFFF.
constexpr std::string_view kStoredMarker("\x00\x00\xff\xff", 4);
constexpr size_t kStoredHeaderBits = 3;

}  // namespace

Error MakeJoinable(std::string& deflate, size_t inflated_size) {
  if (deflate.empty()) return {};
  Result<DeflateLayout> layout = WalkDeflate(deflate);
  if (!layout.ok()) return layout.error();
  const uint64_t end = layout->end;
  if ((end + 7) / 8 != deflate.size())
    return Error::New("invalid deflate stream: data after the final block");
  if (layout->inflated_size != inflated_size)
    return Errorf("invalid deflate stream: it decodes to %d bytes, not %d",
                  {layout->inflated_size, static_cast<uint64_t>(inflated_size)});

  // The final-block bit is the first bit of the last block's header.
  const uint64_t last_block = layout->last_block;
  deflate[last_block / 8] = static_cast<char>(deflate[last_block / 8] & ~(1u << (last_block % 8)));
  const auto used = static_cast<unsigned>(end % 8);
  if (used != 0) deflate.back() = static_cast<char>(deflate.back() & ((1u << used) - 1));
  // The stored block's header bits are zero: they fit in the last byte's
  // free bits when there are enough of them, else in a byte of their own.
  if (used == 0 || 8 - used < kStoredHeaderBits) deflate.push_back('\0');
  deflate.append(kStoredMarker);
  return {};
}

}  // namespace lorvane::compress
