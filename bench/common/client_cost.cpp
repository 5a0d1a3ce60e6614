/*
 * Replaces global operator new and delete to count allocations made on a thread while a ClientCost
 * window is open, and times each window with the thread CPU clock and the steady clock. The
 * counting flag and count are thread_local, so Begin, End and Report must run on the measured
 * thread. Report divides the totals gathered over every window by the row count.
 */
#include "client_cost.h"

#include <time.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "tools/iris_native/fixture.h"

namespace {
thread_local bool t_counting = false;
thread_local int64_t t_allocations = 0;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

void* operator new(size_t n) {
  if (t_counting) ++t_allocations;
  // A zero-size request asks malloc for one byte, so new never returns null.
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

namespace bench {

std::unique_ptr<iris_native::Server> StartNativeDouble(benchmark::State& state) {
  iris_native::Fixture fixture;
  // A failed fixture load or server start marks the benchmark skipped with the error text and
  // returns null.
  if (std::string err = iris_native::LoadFixtureFile(IRIS_NATIVE_FIXTURE, fixture); !err.empty()) {
    state.SkipWithError(err.c_str());
    return nullptr;
  }
  iris_native::Options options;
  options.record_requests = false;
  auto server = std::make_unique<iris_native::Server>(std::move(fixture), options);
  if (std::string err = server->Start(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return nullptr;
  }
  return server;
}

void ClientCost::Begin() {
  cpu_start_ = ThreadCpuSeconds();
  wall_start_ = std::chrono::steady_clock::now();
  t_counting = true;
}

void ClientCost::End() {
  // Counting stops before the clocks are read, so End's own work is not counted.
  t_counting = false;
  cpu_ += ThreadCpuSeconds() - cpu_start_;
  wall_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
}

void ClientCost::Report(benchmark::State& state, int64_t rows) const {
  state.SetItemsProcessed(rows);
  // With zero rows or zero measured time these divisions give infinite or NaN counters.
  state.counters["rows_per_client_cpu_s"] = static_cast<double>(rows) / cpu_;
  state.counters["rows_per_wall_s"] = static_cast<double>(rows) / wall_;
  // t_allocations is never reset here, so it holds every window this thread has opened.
  state.counters["allocs_per_row"] = static_cast<double>(t_allocations) / static_cast<double>(rows);
}

}  // namespace bench
