// Rows per second of ResultSet::Next over a loopback connection to the
// native-protocol test double, which streams a million 12-column rows in
// batches. cpu_time is the client thread's own CPU time (the server runs on
// other threads), so items_per_second reads as rows per client CPU second.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "fixture.h"
#include "quorvex/connection.h"
#include "quorvex/result_set.h"
#include "server.h"

// Heap allocations made by the client thread while it iterates.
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

void BM_ResultSetNext(benchmark::State& state) {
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
  auto conn = quorvex::Connect("127.0.0.1:" + std::to_string(server.port()), "USER", "_SYSTEM", "SYS");
  if (!conn.ok()) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  (*conn)->SetMaxRowsPerFetch(state.range(0));

  int64_t rows = 0;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    tCounting = true;
    auto rs = (*conn)->Query("SELECT * FROM SQLUser.Big", {});
    if (!rs.ok()) {
      state.SkipWithError(rs.error().message().c_str());
      return;
    }
    for (;;) {
      auto more = (*rs)->Next();
      if (!more.ok()) {
        state.SkipWithError(more.error().message().c_str());
        return;
      }
      if (!*more) break;
      benchmark::DoNotOptimize((*rs)->values().data());
      ++rows;
    }
    tCounting = false;
    cpu += threadCpuSeconds() - start;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  }
  state.SetItemsProcessed(rows);
  state.counters["rows_per_client_cpu_s"] = static_cast<double>(rows) / cpu;
  state.counters["allocs_per_row"] = static_cast<double>(tAllocations) / static_cast<double>(rows);
  state.counters["rows_per_wall_s"] = static_cast<double>(rows) / wall;
  (*conn)->Disconnect();
}
BENCHMARK(BM_ResultSetNext)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
