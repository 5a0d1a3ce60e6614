// Rows per second of the SQL exporter end to end: the native-protocol double
// on loopback -> quorvex driver -> sqldb cursor -> staging line writer ->
// DiscardSink, over the million 12-column rows of SQLUser.Big. The double
// runs on its own threads, so the client thread's CPU time is the cost of
// the client path alone; wall time includes waiting for the server. The
// SourceTypes variant writes each value in its BigQuery type's form
// (gcloud.bq.schema: source: exact decimal text, typed checks); compare it
// with the plain one from the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "client_cost.h"
#include "db/exporter.h"
#include "quorvex/driver/driver.h"

namespace {

template <lorvane::db::ValueEncoding kEncoding>
void BM_SQLExporterBigTable(benchmark::State& state) {
  auto server = bench::StartNativeDouble(state);
  if (!server) return;
  quorvex::driver::RegisterDriver();
  lorvane::db::SourceOptions cfg;
  cfg.url = "iris://_SYSTEM:SYS@127.0.0.1:" + std::to_string(server->port()) +
            "/USER?max_rows=" + std::to_string(state.range(0));
  cfg.query_timeout_seconds = 300;
  auto exporter = lorvane::db::NewExporter(cfg, kEncoding);
  if (!exporter.ok()) {
    state.SkipWithError(exporter.error().message().c_str());
    return;
  }

  int64_t rows = 0;
  bench::ClientCost cost;
  for (auto _ : state) {
    lorvane::DiscardSink sink;
    cost.Begin();
    lorvane::db::ExtractResult r =
        (*exporter)->ExtractTableToNDJSON(lorvane::Context::Background(), "SQLUser.Big", sink);
    cost.End();
    if (r.error) {
      state.SkipWithError(r.error.message().c_str());
      return;
    }
    rows += r.rows;
  }
  cost.Report(state, rows);
  (*exporter)->Close().IgnoreError();  // the measured part is over
}
BENCHMARK(BM_SQLExporterBigTable<lorvane::db::ValueEncoding::kAuto>)
    ->Name("BM_SQLExporterBigTable")
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLExporterBigTable<lorvane::db::ValueEncoding::kSource>)
    ->Name("BM_SQLExporterBigTableSourceTypes")
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
