// Arbitrary bytes as everything a server sends after a query: the statement
// description, the first rows, and the replies to the "FD", "JS" and "OE"
// requests the iteration makes. DirectQuery and then ResultSet::Next run
// until the end, an error or the input is used up. Every row takes at least
// one byte of the input, so more rows than input bytes means an iteration
// that would never end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "connection/connection_impl.h"
#include "quorvex/connection.h"
#include "quorvex/result_set.h"
#include "reply_stream.h"

namespace {

using quorvex_fuzz::ReplyStream;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Announced lengths far beyond the input only make the harness allocate;
  // the 1 GiB cap has its own unit test.
  if (size > (1u << 20)) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quorvex::Connection conn = quorvex::ConnectionOver(std::make_unique<ReplyStream>(input));
  auto rs = conn.DirectQuery("SELECT * FROM T", {});
  if (!rs.ok()) return 0;
  size_t rows = 0;
  for (;;) {
    auto more = (*rs)->Next();
    if (!more.ok() || !*more) break;
    Check(++rows <= size);
    Check((*rs)->values().size() == (*rs)->Columns().size());
  }
  return 0;
}
