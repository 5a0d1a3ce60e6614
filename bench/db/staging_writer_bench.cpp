// Throughput of the staging-stream writer on realistic SQL rows through the
// row-layout path: rows/s and output bytes/s on one core.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVANE_BENCH=ON
//   ninja -C build-bench staging_writer_bench && build-bench/bench/db/staging_writer_bench
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "db/staging_writer.h"

namespace lorvane::db {
namespace {

// Counts bytes and keeps nothing, like a dry run's sink.
class CountingSink final : public ByteSink {
 public:
  Error Write(std::string_view bytes) override {
    written += bytes.size();
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
  size_t written = 0;
};

const std::vector<std::string> kColumns = {"ID",         "Customer ID", "Order.Date", "Status",
                                           "Unit-Price", "Quantity",    "Discount %", "Total",
                                           "Ship_City",  "Notes",       "UpdatedAt",  "Returned"};

// A pool of source rows, built once, so each iteration only encodes.
struct Table {
  std::vector<std::string> texts;  // owns every text value
  std::vector<std::vector<FieldValue>> rows;
};

Table MakeTable(size_t n, bool heavy_text) {
  std::mt19937_64 rng(42);
  const char* statuses[] = {"NEW", "SHIPPED", "DELIVERED", "CANCELLED", "ON HOLD"};
  const char* cities[] = {"London", "New York", "São Paulo", "Zürich", "Kraków", "Osaka", "Springfield"};
  const std::string note_words[] = {"customer", "asked", "for",  "delivery",  "before",  "noon",
                                    "—",        "gate",  "code", "4711",      "fragile", "&",
                                    "handle",   "with",  "care", "\"urgent\""};
  Table t;
  t.texts.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    std::string note;
    const size_t words = heavy_text ? 40 + rng() % 40 : 6 + rng() % 20;
    for (size_t w = 0; w < words; ++w) {
      if (w) note += ' ';
      note += note_words[rng() % std::size(note_words)];
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-%02d-%02d %02d:%02d:%02d.%03d", int(1 + rng() % 12),
                  int(1 + rng() % 28), int(rng() % 24), int(rng() % 60), int(rng() % 60), int(rng() % 1000));
    char date[16];
    std::snprintf(date, sizeof date, "2024-%02d-%02d", int(1 + rng() % 12), int(1 + rng() % 28));
    t.texts.push_back(note);
    t.texts.push_back(stamp);
    t.texts.push_back(date);
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string& note = t.texts[3 * i];
    const std::string& stamp = t.texts[3 * i + 1];
    const std::string& date = t.texts[3 * i + 2];
    const double price = static_cast<double>(rng() % 100000) / 100.0;
    const int64_t qty = static_cast<int64_t>(1 + rng() % 50);
    t.rows.push_back({
        FieldValue::Int(static_cast<int64_t>(1000000 + i)),
        FieldValue::Int(static_cast<int64_t>(rng() % 500000)),
        FieldValue::Text(date),
        FieldValue::Text(statuses[rng() % std::size(statuses)]),
        FieldValue::Double(price),
        FieldValue::Int(qty),
        rng() % 3 == 0 ? FieldValue::Null() : FieldValue::Double(static_cast<double>(rng() % 30) / 2),
        FieldValue::Double(price * static_cast<double>(qty)),
        FieldValue::Text(cities[rng() % std::size(cities)]),
        rng() % 4 == 0 ? FieldValue::Null() : FieldValue::Text(note),
        FieldValue::Text(stamp),
        FieldValue::Bool(rng() % 10 == 0),
    });
  }
  return t;
}

void RunRows(benchmark::State& state, bool heavy_text) {
  const Table table = MakeTable(4096, heavy_text);
  const RowLayout layout{std::span<const std::string>(kColumns)};
  StagingLineWriter writer;
  CountingSink sink;
  size_t i = 0;
  for (auto _ : state) {
    const auto& row = table.rows[i++ & 4095];
    if (Error err = writer.WriteRow(layout, row, sink)) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(sink.written));
  state.counters["bytes_per_row"] =
      static_cast<double>(sink.written) / static_cast<double>(state.iterations());
}

void BM_WriteRow_Typical(benchmark::State& state) { RunRows(state, false); }
void BM_WriteRow_LongNotes(benchmark::State& state) { RunRows(state, true); }
BENCHMARK(BM_WriteRow_Typical);
BENCHMARK(BM_WriteRow_LongNotes);

// Pure string escaping on ASCII text with a few characters needing escapes.
void BM_String_MostlyASCII(benchmark::State& state) {
  std::string text;
  while (text.size() < 4096) text += "The quick brown fox jumps over the lazy dog, 1234567890; ";
  text += "<tag> & \"quote\"";
  StagingLineWriter writer;
  for (auto _ : state) {
    writer.Clear();
    writer.String(text);
    benchmark::DoNotOptimize(writer.line().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_String_MostlyASCII);

}  // namespace
}  // namespace lorvane::db
