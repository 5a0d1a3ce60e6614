// Streams a generated NDJSON staging stream of a given size through
// UploadStagingNDJSON (gzip + chunked resumable upload) into a Cloud
// Storage endpoint, to measure the memory an upload holds.
//
//   STORAGE_EMULATOR_HOST=127.0.0.1:PORT upload_bench BYTES
//
// Prints bytes, seconds and MiB/s; the peak RSS is measured around it by
// upload_rss.sh.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gcp/gcs.h"
#include "http/client.h"

using namespace lorvane;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BYTES (with STORAGE_EMULATOR_HOST set)\n", argv[0]);
    return 2;
  }
  const uint64_t target = std::strtoull(argv[1], nullptr, 10);
  http::GlobalInit();

  gcp::GcsOptions options;
  options.bucket = "b";
  options.staging_prefix = "staging";
  auto client = gcp::NewGCSClient(Context::Background(), options);
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }

  uint64_t written = 0, rows = 0;
  auto start = std::chrono::steady_clock::now();
  auto uri = (*client)->UploadStagingNDJSON(
      Context::Background(), "Bench.Rows",
      [&](ByteSink& sink) -> Error {
        // Rows shaped like a real table; the batch buffer is reused.
        std::string batch;
        batch.reserve(80 << 10);
        char num[24];
        while (written < target) {
          batch.clear();
          while (batch.size() < (64 << 10)) {
            batch += "{\"Amount\":";
            batch.append(num, std::to_chars(num, num + sizeof num, (rows * 7919) % 100000).ptr);
            batch += ".25,\"CustomerName\":\"Customer ";
            batch.append(num, std::to_chars(num, num + sizeof num, (rows * 104729) % 1000003).ptr);
            batch += "\",\"ID\":";
            batch.append(num, std::to_chars(num, num + sizeof num, rows).ptr);
            batch += ",\"OrderDate\":\"2024-03-";
            batch.append(num, std::to_chars(num, num + sizeof num, 10 + rows % 18).ptr);
            batch += "T10:15:00Z\",\"Status\":\"";
            batch += (rows % 3 == 0) ? "shipped" : (rows % 3 == 1 ? "open" : "cancelled");
            batch += "\"}\n";
            ++rows;
          }
          if (Error e = sink.Write(batch)) return e;
          written += batch.size();
        }
        return {};
      },
      nullptr, nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!uri.ok()) {
    std::fprintf(stderr, "%s\n", uri.error().message().c_str());
    return 1;
  }
  std::printf("uri=%s parts=%zu uncompressed_bytes=%llu rows=%llu seconds=%.2f MiB/s=%.1f\n",
              uri->front().c_str(), uri->size(), static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(rows), seconds, written / seconds / (1 << 20));
  return 0;
}
