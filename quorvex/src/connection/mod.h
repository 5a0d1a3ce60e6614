// Internals of connecting and logging in, exposed for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex {

// The word naming this client implementation at login (items 4, 5 and 8).
inline constexpr std::string_view kClientType = "cpp";
// Raw protocol version sent in the handshake.
inline constexpr uint16_t kClientProtocolVersion = 69;

// Credential scrambling the server expects: same length as the input,
// written back to front.
std::string encode(std::string_view plain);

}  // namespace quorvex
