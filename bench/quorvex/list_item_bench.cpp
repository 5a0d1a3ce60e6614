// Row decoding throughput of the wire layer: rows of 12 mixed list items
// decoded from one reply-sized buffer with GetListItem into a reused array
// and converted to the value each column needs (integer, double or text,
// texts into reused strings), the way a result set reads a batch.
//
// Run: build-<you>/bench/quorvex/quorvex_list_item_bench (Release build,
// -DLORVANE_BENCH=ON). items_per_second is per core (single thread).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "quorvex/list_item.h"

namespace {

using quorvex::HostValue;
using quorvex::ListItem;

enum class Kind { kInt, kDouble, kText };

constexpr size_t kColumns = 12;
constexpr std::array<Kind, kColumns> kRowKinds = {Kind::kInt,  Kind::kInt,    Kind::kInt,    Kind::kText,
                                                  Kind::kText, Kind::kDouble, Kind::kDouble, Kind::kDouble,
                                                  Kind::kText, Kind::kText,   Kind::kText,   Kind::kInt};

// A batch of rows: ids, integers, a negative integer, short texts, a
// double, a compact float, a scaled decimal (0xFE, 1234567: 12345.67), an
// empty text (SQL NULL), a null, a UTF-16 text and a flag.
std::string MakeBatch(size_t rows) {
  std::string batch;
  for (size_t r = 0; r < rows; ++r) {
    const int64_t n = static_cast<int64_t>(r);
    const HostValue head[] = {n,
                              n * 7919 % 1000003,
                              -n - 1,
                              "customer-" + std::to_string(r),
                              std::string("2024-02-29 07:05:09"),
                              1234.5 + static_cast<double>(r),
                              2.5f};
    for (const auto& v : head) quorvex::NewListItem(v).Dump(batch);
    batch += std::string("\x06\x06\xFE\x87\xD6\x12", 6);
    const HostValue tail[] = {std::string(), HostValue(), std::string("caf\u00e9 \u20ac"),
                              static_cast<int64_t>(r % 2)};
    for (const auto& v : tail) quorvex::NewListItem(v).Dump(batch);
  }
  return batch;
}

void BM_DecodeRows(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string batch = MakeBatch(rows);

  std::array<ListItem, kColumns> items;
  std::array<std::string, kColumns> texts;
  std::array<int64_t, kColumns> ints{};
  std::array<double, kColumns> doubles{};
  for (auto& t : texts) t.reserve(64);

  for (auto _ : state) {
    size_t pos = 0;
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < kColumns; ++c) items[c] = quorvex::GetListItem(batch, pos);
      // The rows are valid: the benchmark measures the conversions alone.
      for (size_t c = 0; c < kColumns; ++c) {
        switch (kRowKinds[c]) {
          case Kind::kInt:
            items[c].asInt(ints[c]).IgnoreError();
            break;
          case Kind::kDouble:
            items[c].asFloat64(doubles[c]).IgnoreError();
            break;
          case Kind::kText:
            items[c].asString(texts[c]).IgnoreError();
            break;
        }
      }
      benchmark::DoNotOptimize(ints.data());
      benchmark::DoNotOptimize(doubles.data());
      benchmark::DoNotOptimize(texts.data());
    }
    if (pos != batch.size()) state.SkipWithError("batch not fully decoded");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows * kColumns));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_DecodeRows)->Arg(1000);

// GetListItem alone: the framing cost without conversions.
void BM_GetListItemOnly(benchmark::State& state) {
  std::string batch;
  for (int r = 0; r < 1000; ++r) {
    const HostValue row[] = {r, "text value", 3.25, HostValue(), -r, std::string(300, 'x')};
    for (const auto& v : row) quorvex::NewListItem(v).Dump(batch);
  }
  size_t count = 0;
  for (auto _ : state) {
    size_t pos = 0;
    count = 0;
    while (pos < batch.size()) {
      ListItem item = quorvex::GetListItem(batch, pos);
      benchmark::DoNotOptimize(item);
      ++count;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_GetListItemOnly);

}  // namespace
