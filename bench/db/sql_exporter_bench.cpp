// Rows per second of the SQL exporter end to end: the native-protocol double
// on loopback -> quorvex driver -> sqldb cursor -> staging line writer ->
// DiscardSink, over the million 12-column rows of SQLUser.Big. The double
// runs on its own threads, so the client thread's CPU time is the cost of
// the client path alone; wall time includes waiting for the server.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "db/exporter.h"
#include "fixture.h"
#include "quorvex/driver/driver.h"
#include "server.h"

// Heap allocations made by the client thread during an extraction.
namespace {
thread_local bool tCounting = false;
thread_local int64_t tAllocations = 0;
}  // namespace

void* operator new(size_t n) {
  if (tCounting) ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// The replaced operator new above allocates with malloc, so free is right.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_SQLExporterBigTable(benchmark::State& state) {
  iris_native::Fixture fixture;
  if (std::string err = iris_native::LoadFixtureFile(IRIS_NATIVE_FIXTURE, fixture); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  iris_native::Options options;
  options.recordRequests = false;
  iris_native::Server server(std::move(fixture), options);
  if (std::string err = server.Start(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  quorvex::driver::RegisterDriver();
  lorvane::config::JDBCConfig cfg;
  cfg.URL = "iris://_SYSTEM:SYS@127.0.0.1:" + std::to_string(server.port()) +
            "/USER?max_rows=" + std::to_string(state.range(0));
  cfg.QueryTimeout = 300;
  auto exporter = lorvane::db::NewExporter(cfg);
  if (!exporter.ok()) {
    state.SkipWithError(exporter.error().message().c_str());
    return;
  }

  int64_t rows = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    lorvane::DiscardSink sink;
    const double start = threadCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    tCounting = true;
    lorvane::db::ExtractResult r =
        (*exporter)->ExtractTableToNDJSON(lorvane::Context::Background(), "SQLUser.Big", sink);
    tCounting = false;
    cpu += threadCpuSeconds() - start;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (r.error) {
      state.SkipWithError(r.error.message().c_str());
      return;
    }
    rows += r.rows;
  }
  state.SetItemsProcessed(rows);
  state.counters["rows_per_client_cpu_s"] = static_cast<double>(rows) / cpu;
  state.counters["rows_per_wall_s"] = static_cast<double>(rows) / wall;
  state.counters["allocs_per_row"] = static_cast<double>(tAllocations) / static_cast<double>(rows);
  (void)(*exporter)->Close();
}
BENCHMARK(BM_SQLExporterBigTable)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
