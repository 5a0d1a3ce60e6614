// Seams of the Google Cloud clients for tests and benchmarks: the HTTP
// client, clocks, sleepers, chunk size, retry policies, job ids and
// credentials. Production code calls NewGCSClient / NewBQClient, which use
// the defaults below.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "gcp/bigquery.h"
#include "compress/compression_pool.h"
#include "gcp/credentials.h"
#include "gcp/defaults.h"
#include "gcp/gcs.h"
#include "gcp/retry.h"
#include "http/client.h"

namespace lorvane::gcp {

struct ClientOptions {
  std::shared_ptr<http::Client> http;  // default: SharedHTTPClient()
  WallClock now;                       // default: the system clock
  Sleeper sleeper;                     // default: ContextSleeper()
  // Must be a positive multiple of kChunkUnit.
  size_t upload_chunk_size = kDefaultChunkSize;
  BackoffPolicy upload_retry = kStorageRetry;
  BackoffPolicy bq_retry = kBigQueryRetry;
  BackoffPolicy bq_poll = kJobPoll;
  // How long after its start a load job whose status cannot be read is
  // still polled (measured with `now`).
  std::chrono::milliseconds load_job_deadline = kLoadJobDeadline;
  // Produces load job ids; default: "lorvane_load_" and 32 random hex digits.
  std::function<std::string()> job_id;
  // When set, used instead of looking up credentials (still skipped when an
  // emulator is configured).
  std::shared_ptr<TokenSource> tokens;
  // Passed to the credential lookup.
  std::chrono::milliseconds metadata_probe_timeout = kDefaultMetadataProbeTimeout;
  // Limit for each API request but upload chunks, which get chunk_timeout.
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
  std::chrono::milliseconds chunk_timeout = kDefaultChunkTimeout;
  // Compresses the staging streams; default: SharedCompressionPool().
  std::shared_ptr<compress::CompressionPool> compression_pool;
};

// One HTTP client for all Google Cloud traffic of the process.
std::shared_ptr<http::Client> SharedHTTPClient();

Result<std::unique_ptr<GCSClient>> NewGCSClientWithOptions(const Context& ctx, GcsOptions options,
                                                           ClientOptions opts);
Result<std::unique_ptr<BQClient>> NewBQClientWithOptions(const Context& ctx, BqOptions options,
                                                         ClientOptions opts);

// Where an API lives and whether requests carry credentials.
struct Endpoint {
  std::string base;  // scheme://host[:port], no trailing slash
  bool anonymous = false;
};

// The emulator variable (host:port or URL; http when no scheme) wins and
// drops credentials; else the configured base URL (a trailing API path such
// as /storage/v1 is accepted and removed); else Google's public endpoint.
Endpoint ResolveEndpoint(std::string_view configured, const char* emulator_env, std::string_view api_path,
                         std::string_view public_base);

// The credentials an endpoint needs: none for an emulator, opts.tokens when
// given, else the key file or Application Default Credentials.
Result<std::shared_ptr<TokenSource>> TokensFor(const Context& ctx, const Endpoint& endpoint,
                                               const std::string& key_path, const ClientOptions& opts);

}  // namespace lorvane::gcp
