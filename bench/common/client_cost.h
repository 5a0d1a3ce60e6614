// Measuring what the client thread alone costs while a loopback test double
// serves it from other threads: thread CPU time, wall time and heap
// allocations, reported as per-row counters.
//
// Link bench_client_cost into the benchmark: it replaces operator new so
// that allocations made while a ClientCost window is open are counted.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/iris_native/server.h"

namespace bench {

// Starts the native-protocol double on loopback with the committed fixture
// tables (SQLUser.Big holds a million 12-column rows). On failure marks the
// benchmark skipped and returns null.
std::unique_ptr<iris_native::Server> StartNativeDouble(benchmark::State& state);

// Accumulates the client thread's cost over measured windows.
class ClientCost {
 public:
  void Begin();
  void End();
  // rows_per_client_cpu_s, rows_per_wall_s and allocs_per_row.
  void Report(benchmark::State& state, int64_t rows) const;

 private:
  double cpu_start_ = 0;
  std::chrono::steady_clock::time_point wall_start_;
  double cpu_ = 0;
  double wall_ = 0;
};

}  // namespace bench
