// Any configuration text decodes or fails with a message; nothing is
// thrown out of the decoder, whatever yaml-cpp makes of the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/yaml_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  lorvane::config::Config cfg;
  lorvane::Error err = lorvane::config::DecodeYAML(in, cfg);
  if (err && err.message().empty()) std::abort();
  // A password given in the text never shows in an error about it.
  if (err && !cfg.JDBC.Password.empty() && cfg.JDBC.Password.size() >= 8 &&
      err.message().find(cfg.JDBC.Password) != std::string::npos)
    std::abort();
  return 0;
}
