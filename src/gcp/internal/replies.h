// Readers of what Google's services answer, apart from the clients that
// ask, so that each can be tested and fuzzed on its own: a token endpoint's
// reply, the resumable upload's Range header and a finished BigQuery load
// job. Internal to the gcp library. Pure functions: call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gcp/bigquery.h"
#include "http/client.h"

namespace lorvane::gcp {

struct AccessToken {
  std::string value;
  std::chrono::system_clock::time_point expiry;
};

// {"access_token":..,"expires_in":..} (expires_in a number or a numeric
// string, 3600 when absent, kept within 0 and 2^31-1 seconds).
Result<AccessToken> ParseTokenReply(std::string_view body, std::chrono::system_clock::time_point now);

// The bytes an upload reply says the service kept: "Range: bytes=0-N"
// names the last one; no header means none.
Result<uint64_t> CommittedFrom(const http::Response& resp);

// A BigQuery job resource as jobs.get returns it.
struct JobReply {
  bool done = false;  // status.state is "DONE"
  // The job's own failure (status.errorResult with up to 20 of its
  // errors[] details), or no error.
  Error failure;
  // From statistics.load, when the job reports them.
  std::optional<int64_t> output_rows;
  int64_t input_bytes = 0;
  bool has_load_statistics = false;
  // From statistics.query.
  int64_t bytes_processed = 0;
};
// Fails only when the body is no JSON ("job status is not JSON").
Result<JobReply> ReadJobReply(std::string_view body);

// The first cell of a finished query's result (jobs.getQueryResults):
// nullopt when it is NULL or there is no row. Fails on a reply that is no
// result ("query result is not JSON") or whose job is not complete.
Result<std::optional<std::string>> ReadFirstCell(std::string_view body);

// A BigQuery table resource as tables.get returns it: its layout and its
// schema's top-level field names.
Result<TableInfo> ReadTableReply(std::string_view body);

// A string member of a JSON object, empty when missing or not a string
// (for the dataset's location and the like).
std::string StringMember(std::string_view json_object, const char* key);

}  // namespace lorvane::gcp
