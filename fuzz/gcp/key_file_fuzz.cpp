// Any key file (service account or authorized user) gives a token source
// or an error that quotes none of its secrets: the private key, the client
// secret and the refresh token never appear in the error text.
#include <simdjson.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gcp/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto kClient = std::make_shared<lorvane::http::Client>();
  // The key file is the input itself, read through its descriptor's path.
  const int fd = ::memfd_create("key.json", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  lorvane::gcp::CredentialOptions opts;
  opts.http = kClient;
  auto tokens = lorvane::gcp::CredentialsFromFile("/proc/self/fd/" + std::to_string(fd), opts);
  ::close(fd);
  if (tokens.ok()) return 0;
  const std::string& message = tokens.error().message();
  if (message.empty()) std::abort();

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(reinterpret_cast<const char*>(data), size).get(doc)) return 0;
  for (const char* secret : {"private_key", "client_secret", "refresh_token"}) {
    std::string_view value;
    if (doc[secret].get(value) || value.size() < 8) continue;
    if (message.find(value) != std::string::npos) std::abort();
  }
  return 0;
}
