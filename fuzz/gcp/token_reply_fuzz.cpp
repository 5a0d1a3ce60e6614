// Any token endpoint reply gives a non-empty token expiring between now and
// 2^31-1 seconds later, or an error; no figure in it overflows the clock.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "gcp/internal/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
  auto token =
      lorvane::gcp::ParseTokenReply(std::string_view(reinterpret_cast<const char*>(data), size), now);
  if (!token.ok()) return 0;
  if (token->value.empty()) std::abort();
  if (token->expiry < now || token->expiry > now + std::chrono::seconds(std::numeric_limits<int32_t>::max()))
    std::abort();
  return 0;
}
