// How the tool reaches the source database: the one options record the db
// library takes, mapped from the configuration in one place (sync).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane::db {

// Where a value is not given, the database's own defaults.
inline constexpr std::string_view kDefaultHost = "localhost";
inline constexpr int64_t kDefaultNativePort = 1972;
inline constexpr int64_t kDefaultRESTPort = 52773;
inline constexpr std::string_view kDefaultNamespace = "USER";

// The database's native protocol (the quorvex client) or its HTTP query
// interface.
enum class ReadPath : uint8_t { kNative, kREST };

struct SourceOptions {
  ReadPath path = ReadPath::kNative;
  // Native path only: a complete connection string, used as it is; empty:
  // one is made from the fields below.
  std::string url{};
  std::string host{};  // empty: kDefaultHost
  int64_t port = 0;  // 0 or less: the path's default port
  // Native: empty means kDefaultNamespace. REST: percent-encoded into the
  // query path as it is.
  std::string namespace_name{};
  std::string user{};  // REST: no authentication when empty
  std::string password{};
  // A query ends this many seconds after it started; 0: no limit of its own.
  int64_t query_timeout_seconds = 0;
  // REST path only: https://, the server's certificate checked against the
  // system's CA store, or against ca_file (PEM).
  bool tls = false;
  std::string ca_file{};
};

// The port a source is reached on: `port`, or the path's default.
inline int64_t EffectivePort(const SourceOptions& source) {
  if (source.port > 0) return source.port;
  return source.path == ReadPath::kREST ? kDefaultRESTPort : kDefaultNativePort;
}

}  // namespace lorvane::db
