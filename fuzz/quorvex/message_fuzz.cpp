// Arbitrary bytes as a peer's reply: ReadMessage over a stream that hands
// them out in fuzzer-chosen piece sizes, then a fuzzer-chosen sequence of
// Get / GetAny / GetRaw calls. The offset must stay within the body.
//
// Input layout: byte 0 = piece size (0: whole reads), byte 1 = number of
// operations n, then n operation bytes, then the stream's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "connection/message.h"
#include "reply_stream.h"

namespace {

using quorvex_fuzz::ReplyStream;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0];
  const size_t nops = std::min<size_t>(data[1], size - 2);
  const uint8_t* ops = data + 2;
  std::string wire(reinterpret_cast<const char*>(data + 2 + nops), size - 2 - nops);
  // Announced lengths far beyond the input only make the harness allocate;
  // keep them near the input (the 1 GiB cap has its own unit test).
  if (wire.size() >= 4) {
    uint32_t length;
    std::memcpy(&length, wire.data(), 4);
    if (length > wire.size() + 64) {
      length %= static_cast<uint32_t>(wire.size() + 64);
      std::memcpy(wire.data(), &length, 4);
    }
  }

  ReplyStream stream(wire, piece);
  quorvex::Message m;
  lorvane::Error err = quorvex::ReadMessage(stream, m);
  Check(m.body().size() <= wire.size());
  m.GetStatus();
  if (err && !err.Is(quorvex::kEndOfStream)) return 0;

  for (size_t k = 0; k < nops; ++k) {
    const size_t before = m.offset();
    switch (ops[k] % 12) {
      case 0: {
        std::string s;
        m.Get(s);
        break;
      }
      case 1: {
        int64_t v;
        m.Get(v);
        break;
      }
      case 2: {
        double v;
        m.Get(v);
        break;
      }
      case 3: {
        float v;
        m.Get(v);
        break;
      }
      case 4: {
        bool v;
        m.Get(v);
        break;
      }
      case 5: {
        quorvex::Bytes v;
        m.Get(v);
        Check(v.bytes.size() <= m.body().size());
        break;
      }
      case 6: {
        quorvex::Oref v;
        m.Get(v);
        break;
      }
      case 7: {
        quorvex::ListItem item = m.GetAny();
        item.getString();
        break;
      }
      case 8: {
        uint16_t v;
        if (m.GetRaw(v)) Check(m.offset() == before);
        break;
      }
      case 9: {
        bool v;
        if (m.GetRaw(v)) Check(m.offset() == before);
        break;
      }
      case 10: {
        quorvex::Bytes v;
        Check(!m.GetRaw(v) && m.offset() == m.body().size());
        Check(v.bytes.size() == m.body().size() - before);
        break;
      }
      case 11: {
        int v;
        Check(static_cast<bool>(m.GetRaw(v)));
        break;
      }
    }
    Check(m.offset() >= before && m.offset() <= m.body().size());
  }
  return 0;
}
