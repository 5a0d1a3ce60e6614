// Any connection string either fails with a message or yields options. An
// iris:// URL that converts gives connection-info text whose values
// parseOpts always reads back (each quoted and escaped), whatever bytes the
// URL held; only a query parameter name can make it stumble.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quorvex/driver/connector.h"
#include "quorvex/driver/scanner.h"
#include "quorvex/driver/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace drv = quorvex::driver;
  for (const std::string& dsn : {std::string(in), "iris://" + std::string(in)}) {
    auto connector = drv::NewConnector(dsn);
    if (!connector.ok() && connector.error().message().empty()) std::abort();
    if (connector.ok() && connector->opts().at("client_encoding") != "UTF8") std::abort();
    auto text = drv::ParseURL(dsn);
    if (!text.ok()) {
      if (text.error().message().empty()) std::abort();
      continue;
    }
    // Values are quoted and escaped; keys (query parameter names) are
    // written unchanged, so only a key can trip the reader.
    drv::values opts;
    if (lorvane::Error err = drv::parseOpts(*text, opts);
        err && err.message().rfind("missing \"=\" after ", 0) != 0)
      std::abort();
  }
  return 0;
}
