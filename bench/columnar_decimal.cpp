// Per-value cost of the decimal operations on the SQL row paths: parsing and printing cell
// text, conversion to double for sums, and the 256-bit multiply/divide behind exact
// arithmetic.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "columnar/decimal.h"

namespace {

using rivul::columnar::Decimal128;
using rivul::columnar::Decimal256;

// Times decimal parsing, printing, conversion and wide arithmetic over one shared set of 1,024
// pseudo-random values. Each benchmark prepares its operands first, then goes through the whole
// set once per iteration. Items are counted per value or per neighbouring pair, so the reported
// rate is that of single operations.
constexpr size_t kValues = 1024;

// Unscaled values of mixed width: a few digits up to 38 digits.
std::vector<Decimal128> Values() {
  std::mt19937_64 rng(7);
  std::vector<Decimal128> out;
  for (size_t i = 0; i < kValues; ++i) {
    // The shift of 0 to 59 bits varies the width: a shift of 59 leaves at most 31, while a shift
    // of 0 keeps all 64 bits and can turn negative in the cast.
    Decimal128 v(static_cast<int64_t>(rng() >> (rng() % 60)));
    // Every fourth value becomes a product of at most 2^126 in magnitude, about 8.5 * 10^37, which
    // has 38 digits and still fits 128 bits.
    if (i % 4 == 0) v *= Decimal128(static_cast<int64_t>(rng() >> 1));
    if (i % 2) v = -v;
    out.push_back(v);
  }
  return out;
}

void BM_FromString(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& v : Values()) texts.push_back(v.ToString(4));
  for (auto _ : state) {
    for (const auto& t : texts) {
      Decimal128 v;
      int32_t precision, scale;
      // Both the status and the parsed value are handed to DoNotOptimize, so the compiler cannot
      // drop the parse as unused.
      benchmark::DoNotOptimize(Decimal128::FromString(t, &v, &precision, &scale).ok());
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_FromString);

void BM_ToString(benchmark::State& state) {
  const auto values = Values();
  for (auto _ : state) {
    for (const auto& v : values) benchmark::DoNotOptimize(v.ToString(4));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_ToString);

void BM_ToDouble(benchmark::State& state) {
  const auto values = Values();
  for (auto _ : state) {
    double sum = 0;
    for (const auto& v : values) sum += v.ToDouble(4);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_ToDouble);

void BM_Multiply256(benchmark::State& state) {
  const auto values = Values();
  for (auto _ : state) {
    for (size_t i = 0; i + 1 < values.size(); ++i) {
      // Operands are widened before multiplying, because two values near 2^126 give a product near
      // 2^252. Pairing neighbours yields 1,023 products from 1,024 values, hence kValues - 1
      // below.
      benchmark::DoNotOptimize(Decimal256(values[i]) * Decimal256(values[i + 1]));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kValues - 1)));
}
BENCHMARK(BM_Multiply256);

void BM_Divide256(benchmark::State& state) {
  const auto values = Values();
  std::vector<Decimal256> dividends;
  // Rescaling happens ahead of the timed loop, so that loop measures the division and not the
  // preparation.
  for (const auto& v : values) dividends.push_back(Decimal256(v).IncreaseScaleBy(30));
  for (auto _ : state) {
    for (size_t i = 0; i + 1 < values.size(); ++i) {
      // A large shift in Values() can leave zero, which cannot serve as a divisor.
      if (values[i + 1] == Decimal128()) continue;
      benchmark::DoNotOptimize(dividends[i].Divide(Decimal256(values[i + 1])));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kValues - 1)));
}
BENCHMARK(BM_Divide256);

}  // namespace

BENCHMARK_MAIN();
