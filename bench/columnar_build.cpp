// Building columns of 10^6 values through the builders.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "columnar/api.h"

namespace col = rivul::columnar;

namespace {

// Times how long it takes to fill a column builder with a million values and turn it into an
// array. Each iteration starts with an empty builder and ends with Finish, so memory growth is
// part of the measured time. The variants differ in how values go in: checked appends, unchecked
// appends after a reservation, a mix with nulls, and short strings.
constexpr int64_t kRows = 1'000'000;

void BM_BuildInt64(benchmark::State& state) {
  for (auto _ : state) {
    col::Int64Builder b;
    for (int64_t i = 0; i < kRows; ++i) {
      if (!b.Append(i).ok()) state.SkipWithError("append failed");
    }
    auto array = b.Finish();
    benchmark::DoNotOptimize(array);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * kRows * 8);
}
BENCHMARK(BM_BuildInt64)->Unit(benchmark::kMillisecond);

void BM_BuildInt64Reserved(benchmark::State& state) {
  for (auto _ : state) {
    col::Int64Builder b;
    if (!b.Reserve(kRows).ok()) state.SkipWithError("reserve failed");
    // UnsafeAppend returns no status to test, so the space for all kRows values has to be reserved
    // before this loop.
    for (int64_t i = 0; i < kRows; ++i) b.UnsafeAppend(i);
    auto array = b.Finish();
    benchmark::DoNotOptimize(array);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BuildInt64Reserved)->Unit(benchmark::kMillisecond);

void BM_BuildInt64WithNulls(benchmark::State& state) {
  for (auto _ : state) {
    col::Int64Builder b;
    for (int64_t i = 0; i < kRows; ++i) {
      // Rows 0, 10, 20 and so on become null, which makes 100,000 nulls in the million rows.
      if (!(i % 10 == 0 ? b.AppendNull() : b.Append(i)).ok()) state.SkipWithError("append failed");
    }
    auto array = b.Finish();
    benchmark::DoNotOptimize(array);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BuildInt64WithNulls)->Unit(benchmark::kMillisecond);

void BM_BuildString(benchmark::State& state) {
  // Short values of 0..15 bytes, as keys and names usually are.
  std::vector<std::string> values;
  // Value 17, for example, is one byte long (17 % 16) and reads "r" ('a' + 17).
  for (int64_t i = 0; i < 1024; ++i) values.push_back(std::string(size_t(i % 16), char('a' + i % 26)));
  int64_t bytes = 0;
  // The mask is i % 1024, so row 1024 reuses value 0. The total is 7,500,000 character bytes per
  // iteration, offsets not counted.
  for (int64_t i = 0; i < kRows; ++i) bytes += int64_t(values[size_t(i & 1023)].size());
  for (auto _ : state) {
    col::StringBuilder b;
    for (int64_t i = 0; i < kRows; ++i) {
      if (!b.Append(values[size_t(i & 1023)]).ok()) state.SkipWithError("append failed");
    }
    auto array = b.Finish();
    benchmark::DoNotOptimize(array);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_BuildString)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
