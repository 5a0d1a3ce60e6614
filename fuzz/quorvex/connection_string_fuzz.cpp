// Any connection string either fails with a message or yields options. An
// iris:// URL that converts gives connection-info text whose values
// parseOpts always reads back (each quoted and escaped), whatever bytes the
// URL held; only a query parameter name can make it stumble.
//
// The input also fills the gaps of connection strings that carry a marker
// user name and password in every place users put them (URL user
// information with or without a scheme, key=value text, with a blank in
// the password): no error may ever show a piece of either.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "quorvex/driver/connector.h"
#include "quorvex/driver/scanner.h"
#include "quorvex/driver/url.h"

namespace {

namespace drv = quorvex::driver;

// The marker pieces; the check is skipped for an input that holds one
// itself.
constexpr std::string_view kMarker = "Zq9";

// Letter case aside: a scheme is shown lower-cased, a namespace upper-cased.
bool HoldsMarker(std::string_view text) {
  for (size_t i = 0; i + kMarker.size() <= text.size(); ++i)
    if (lorvane::utf8::EqualFoldASCII(text.substr(i, kMarker.size()), kMarker)) return true;
  return false;
}

void CheckNoMarker(std::string_view message) {
  if (HoldsMarker(message)) std::abort();
}

void CheckUserInformationNeverShown(std::string_view in) {
  if (in.size() < 2 || HoldsMarker(in)) return;
  static constexpr std::array<std::string_view, 12> kPrefixes = {
      "",       "iris://", "IRIS://", "Iris://", "//",         "iris:",
      "iris:/", "http://", "host=h ", "a='x' ",  "jdbc:iris://", "host=h port",
  };
  static constexpr std::array<std::string_view, 8> kSecrets = {
      "Zq9User:Zq9Pass@",
      "Zq9User:Zq9Pass Zq9Word@",
      "Zq9User Zq9Name:Zq9Pass@",
      "Zq9User:Zq9P@ss Zq9Word@",
      "user=Zq9User password=Zq9Pass Zq9Word ",
      "password=Zq9Pass Zq9Word",
      "user=Zq9User Zq9Name password=x ",
      "password='Zq9Pass Zq9Word' user=Zq9User ",
  };
  const std::string_view prefix = kPrefixes[static_cast<unsigned char>(in[0]) % kPrefixes.size()];
  const std::string_view secret = kSecrets[static_cast<unsigned char>(in[1]) % kSecrets.size()];
  std::string dsn(prefix);
  dsn.append(secret).append(in.substr(2));
  if (auto connector = drv::NewConnector(dsn); !connector.ok()) CheckNoMarker(connector.error().message());
  if (auto text = drv::ParseURL(dsn); !text.ok()) CheckNoMarker(text.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckUserInformationNeverShown(in);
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
