// Any connection string either fails with a message or yields options. An
// iris:// URL that converts gives connection-info text that parseOpts reads
// back without error (every value escaped), whatever bytes the URL held.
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
    drv::values opts;
    if (drv::parseOpts(*text, opts)) std::abort();
  }
  return 0;
}
