// Rows per second of ResultSet::Next over a loopback connection to the
// native-protocol test double, which streams a million 12-column rows in
// batches. cpu_time is the client thread's own CPU time (the server runs on
// other threads), so items_per_second reads as rows per client CPU second.
#include <benchmark/benchmark.h>

#include <string>

#include "client_cost.h"
#include "quorvex/connection.h"
#include "quorvex/result_set.h"

namespace {

void BM_ResultSetNext(benchmark::State& state) {
  auto server = bench::StartNativeDouble(state);
  if (!server) return;
  auto conn = quorvex::Connect("127.0.0.1:" + std::to_string(server->port()), "USER", "_SYSTEM", "SYS");
  if (!conn.ok()) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  (*conn)->SetMaxRowsPerFetch(state.range(0));

  int64_t rows = 0;
  bench::ClientCost cost;
  for (auto _ : state) {
    cost.Begin();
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
    cost.End();
  }
  cost.Report(state, rows);
  (*conn)->Disconnect();
}
BENCHMARK(BM_ResultSetNext)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
