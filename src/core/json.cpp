/*
 * Writes JSON string literals, integers and doubles into a std::string; strings are escaped chunk
 * by chunk through EscapeChunk.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

#include "core/json_escape.h"

namespace lorvane::json {

namespace {

template <Escaping E>
void AppendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const size_t end = std::min(s.size(), i + kEscapeChunkBytes);
    const size_t old = out.size();
    // Grows to the chunk's worst case, lets EscapeChunk write and advance i (possibly a few bytes
    // past end to finish a UTF-8 sequence), then shrinks to what was written.
    out.resize(old + EscapedRoom(end - i));
    char* p = EscapeChunk<E>(s, i, end, out.data() + old);
    out.resize(static_cast<size_t>(p - out.data()));
  }
  out.push_back('"');
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Escaping escaping) {
  if (escaping == Escaping::kHtmlSafe)
    AppendEscaped<Escaping::kHtmlSafe>(out, s);
  else
    AppendEscaped<Escaping::kPlain>(out, s);
}

void AppendInt(std::string& out, int64_t v) {
  // 24 bytes hold the 20 characters of the most negative int64.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace lorvane::json
