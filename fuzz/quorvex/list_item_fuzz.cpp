// Arbitrary bytes through GetListItem and every conversion. Besides the
// sanitizers' checks it asserts properties that must hold for any input:
// the position only moves forward and stays in the buffer, a re-encoded
// item decodes to the same item, text survives an encode/decode round
// trip, and formatted doubles read back as the same double.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "list/number_text.h"
#include "quorvex/list_item.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Exercise(const quorvex::ListItem& item) {
  std::string s;
  int64_t i = 0;
  double d = 0;
  (void)item.asInt(i);
  (void)item.asFloat64(d);
  if (!item.asString(s) &&
      (item.itemType() == quorvex::ListItemDouble || item.itemType() == quorvex::ListItemCompactFloat ||
       item.itemType() == quorvex::ListItemPosFloat || item.itemType() == quorvex::ListItemNegFloat)) {
    double back = 0;
    Check(!quorvex::list::ParseFloat64(s == "+Inf" ? "inf" : s, back));
    Check(std::isnan(d) ? s == "NaN" : back == d);
  }

  int8_t i8;
  uint16_t u16;
  int32_t i32;
  uint64_t u64;
  bool b;
  float f;
  quorvex::Bytes bytes;
  quorvex::Oref oref;
  (void)item.Get(i8);
  (void)item.Get(u16);
  (void)item.Get(i32);
  (void)item.Get(u64);
  (void)item.Get(b);
  (void)item.Get(f);
  (void)item.Get(bytes);
  (void)item.Get(oref);
  Check(bytes.bytes == item.data());

  // Text survives encoding: getString yields valid UTF-8 by construction.
  const std::string text = item.getString();
  Check(quorvex::NewListItem(text).getString() == text);

  // Re-encoding reproduces the item (types 32..63 are the exception: the
  // short form would read them as by-reference marks).
  if (!item.IsNull() && (item.itemType() < 32 || item.itemType() > 63)) {
    const std::string wire = item.Dump();
    size_t pos = 0;
    quorvex::ListItem again = quorvex::GetListItem(wire, pos);
    Check(pos == wire.size());
    Check(again.itemType() == item.itemType());
    Check(again.data() == item.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view buffer(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (true) {
    const size_t before = pos;
    quorvex::ListItem item = quorvex::GetListItem(buffer, pos);
    Check(pos <= buffer.size());
    Exercise(item);
    if (pos == before) break;  // end, or a truncated item: nothing more to read
    Check(pos > before);
  }
  // Past the end: null and still.
  size_t past = size + 3;
  Check(quorvex::GetListItem(buffer, past).IsNull() && past == size + 3);
  return 0;
}
