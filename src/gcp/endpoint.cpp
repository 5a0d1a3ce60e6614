/*
 * Picks the base URL that a Google Cloud client talks to, and hands out one HTTP client shared by
 * the whole process. An emulator address in the named environment variable wins over the
 * configured endpoint, and the configured endpoint wins over the public base. The second field of
 * the Endpoint is true only for the emulator case.
 */
#include <cstdlib>

#include "gcp/options.h"

namespace lorvane::gcp {

std::shared_ptr<http::Client> SharedHTTPClient() {
  static const auto kClient = std::make_shared<http::Client>();
  return kClient;
}

namespace {

std::string TrimBase(std::string base, std::string_view api_path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!api_path.empty() && base.size() >= api_path.size() &&
      base.compare(base.size() - api_path.size(), api_path.size(), api_path) == 0) {
    base.resize(base.size() - api_path.size());
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

Endpoint ResolveEndpoint(std::string_view configured, const char* emulator_env, std::string_view api_path,
                         std::string_view public_base) {
  if (const char* emulator = std::getenv(emulator_env); emulator && *emulator) {
    std::string base = emulator;
    if (base.find("://") == std::string::npos) base = "http://" + base;
    return {TrimBase(base, api_path), true};
  }
  if (!configured.empty()) return {TrimBase(std::string(configured), api_path), false};
  return {std::string(public_base), false};
}

}  // namespace lorvane::gcp
