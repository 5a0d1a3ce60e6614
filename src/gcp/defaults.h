// The Google Cloud clients' fixed sizes and default limits, declared once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lorvane::gcp {

// Cloud Storage's upload unit: every chunk but the last is a multiple of it.
inline constexpr size_t kChunkUnit = 256u << 10;
// The default upload chunk: 64 times the unit.
inline constexpr size_t kDefaultChunkSize = 16u << 20;
// Limit of each API request but upload chunks.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::minutes(2);
// Limit of each upload chunk's request.
inline constexpr std::chrono::milliseconds kDefaultChunkTimeout = std::chrono::minutes(10);
// gzip level of the staging objects.
inline constexpr int kDefaultCompressionLevel = 6;
// A staging object is finished before its stored bytes would pass this.
inline constexpr uint64_t kDefaultMaxPartBytes = uint64_t{1} << 30;
// A load job runs at most six hours: a job whose status cannot be read is
// polled until this long after it was started, then its outcome is given up
// as unknown.
inline constexpr std::chrono::milliseconds kLoadJobDeadline = std::chrono::hours(6);
// How long the metadata server may take to answer the first request.
inline constexpr std::chrono::milliseconds kDefaultMetadataProbeTimeout{2500};

}  // namespace lorvane::gcp
