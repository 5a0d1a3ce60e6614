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
  // Any outcome will do: what is checked is that no conversion misbehaves.
  item.asInt(i).IgnoreError();
  item.asFloat64(d).IgnoreError();
  if (!item.asString(s) &&
      (item.itemType() == quorvex::ListItemType::kDouble || item.itemType() == quorvex::ListItemType::kCompactFloat ||
       item.itemType() == quorvex::ListItemType::kPosFloat || item.itemType() == quorvex::ListItemType::kNegFloat)) {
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
  // As above: the conversions run, their outcomes do not matter.
  item.Get(i8).IgnoreError();
  item.Get(u16).IgnoreError();
  item.Get(i32).IgnoreError();
  item.Get(u64).IgnoreError();
  item.Get(b).IgnoreError();
  item.Get(f).IgnoreError();
  item.Get(bytes).IgnoreError();
  item.Get(oref).IgnoreError();
  Check(bytes.bytes == item.data());

  // Text survives encoding: getString yields valid UTF-8 by construction.
  const std::string text = item.getString();
  Check(quorvex::NewListItem(text).getString() == text);

  // Re-encoding reproduces the item (types 32..63 are the exception: the
  // short form would read them as by-reference marks).
  if (!item.IsNull() && (static_cast<int>(item.itemType()) < 32 || static_cast<int>(item.itemType()) > 63)) {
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
