// The aggregate kernels every aggregating operator folds with, beside hand
// loops that do the same work without them:
// - 10^7 rows through update_agg for count, an int64 sum, avg and max, beside
//   a loop that reads the same cells through the same column handle and keeps
//   the same fields (count, the double sum, the exact 128-bit sum, the
//   largest value); allocs_per_row must stay 0;
// - vectorised_fold_slice over an int64 column, beside a loop over the raw
//   values keeping the same fields.
// Items are rows folded.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "columnar/api.h"
#include "expr/column_lookup.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/aggregate/int128.h"

namespace {

using rivul::config::JsonValue;
using rivul::sql::AggSpec;
using rivul::sql::AggState;
using rivul::sql::Row;

constexpr std::int64_t kRows = 10'000'000;
constexpr std::size_t kPool = 4096;  // rows cycled through, so that they stay in cache as a stream's batch does
constexpr std::int64_t kColumnRows = 1 << 20;

// Bids of a stream: an auction, a bidder and a price, all int64.
const std::vector<Row>& pool() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    out.reserve(kPool);
    std::uint64_t x = 88172645463325252ULL;
    for (std::size_t i = 0; i < kPool; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      Row row;
      row["auction"] = JsonValue(static_cast<std::int64_t>(x % 1000));
      row["bidder"] = JsonValue(static_cast<std::int64_t>(x % 5003));
      row["price"] = JsonValue(static_cast<std::int64_t>(x % 10'000'000));
      out.push_back(std::move(row));
    }
    return out;
  }();
  return rows;
}

enum Fn : std::int64_t { kCount, kSum, kAvg, kMax };
const char* const kFnNames[] = {"count", "sum", "avg", "max"};

// The fields update_agg keeps for these functions, kept by hand.
struct HandState {
  std::int64_t count = 0;
  double sum = 0;
  rivul::sql::agg_detail::int128 exact = 0;
  bool exact_ok = true;
  std::int64_t max = std::numeric_limits<std::int64_t>::min();
  bool has_max = false;
};

HandState hand_fold(Fn fn, const rivul::operators::ColumnHandle& price, const std::vector<Row>& rows) {
  HandState s;
  for (std::int64_t i = 0; i < kRows; ++i) {
    const JsonValue& cell = *rivul::operators::row_cell(rows[static_cast<std::size_t>(i) % kPool], price);
    if (cell.kind() == JsonValue::null_kind) continue;
    const auto* v = std::get_if<std::int64_t>(&cell.value);
    switch (fn) {
      case kCount: ++s.count; break;
      case kSum:
      case kAvg:
        if (v != nullptr) {
          s.exact_ok = s.exact_ok && !__builtin_add_overflow(s.exact, *v, &s.exact);
          s.sum += static_cast<double>(*v);
        }
        ++s.count;
        break;
      case kMax:
        if (v != nullptr && (!s.has_max || *v > s.max)) {
          s.max = *v;
          s.has_max = true;
        }
        break;
    }
  }
  return s;
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration folds the rows through update_agg and then by hand, so that
// both see the same load of the machine; the ratio is the hand loop's best
// time over the kernel's best (the best of each is the least disturbed by
// other work on a shared machine).
void BM_UpdateAggBesideHandLoop(benchmark::State& state) {
  const Fn fn = static_cast<Fn>(state.range(0));
  state.SetLabel(kFnNames[fn]);
  const AggSpec spec = rivul::sql::make_agg_spec("out", kFnNames[fn], "price");
  const rivul::operators::ColumnHandle price("price");
  const std::vector<Row>& rows = pool();
  // One row first: sum and avg create their extras once, for the exact sum.
  AggState warm;
  rivul::sql::update_agg(warm, spec, rows[0]);
  std::uint64_t in_rows = 0;  // allocations while rows are folded, not in the state's copy
  Clock::duration kernel = Clock::duration::max(), hand = Clock::duration::max();
  for (auto _ : state) {
    AggState s = warm;
    const std::uint64_t before = bench::allocations();
    const Clock::time_point t0 = Clock::now();
    for (std::int64_t i = 0; i < kRows; ++i) rivul::sql::update_agg(s, spec, rows[static_cast<std::size_t>(i) % kPool]);
    const Clock::time_point t1 = Clock::now();
    in_rows += bench::allocations() - before;
    benchmark::DoNotOptimize(s);
    HandState h = hand_fold(fn, price, rows);
    benchmark::DoNotOptimize(h);
    const Clock::time_point t2 = Clock::now();
    kernel = std::min(kernel, t1 - t0);
    hand = std::min(hand, t2 - t1);
  }
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(kRows);
  state.counters["allocs_per_row"] = static_cast<double>(in_rows) / total;
  state.counters["kernel_ns_per_row"] = seconds(kernel) * 1e9 / static_cast<double>(kRows);
  state.counters["hand_ns_per_row"] = seconds(hand) * 1e9 / static_cast<double>(kRows);
  state.counters["ratio"] = seconds(hand) / seconds(kernel);
}
BENCHMARK(BM_UpdateAggBesideHandLoop)->DenseRange(kCount, kMax)->Iterations(10)->Unit(benchmark::kMillisecond);

// One int64 column of kColumnRows values, no nulls, and every row index.
struct Column {
  std::shared_ptr<rivul::columnar::RecordBatch> batch;
  std::vector<std::int64_t> rows;
};

const Column& column() {
  static const Column c = [] {
    rivul::columnar::Int64Builder b;
    std::uint64_t x = 2463534242ULL;
    for (std::int64_t i = 0; i < kColumnRows; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      (void)b.Append(static_cast<std::int64_t>(x % 10'000'000));
    }
    Column out;
    out.batch = rivul::columnar::RecordBatch::Make(
        rivul::columnar::schema({rivul::columnar::field("price", rivul::columnar::int64())}), kColumnRows,
        {*b.Finish()});
    out.rows.resize(kColumnRows);
    for (std::int64_t i = 0; i < kColumnRows; ++i) out.rows[static_cast<std::size_t>(i)] = i;
    return out;
  }();
  return c;
}

HandState raw_fold(Fn fn, const std::int64_t* values) {
  HandState s;
  for (std::int64_t i = 0; i < kColumnRows; ++i) {
    const std::int64_t v = values[i];
    switch (fn) {
      case kCount: ++s.count; break;
      case kSum:
      case kAvg:
        s.exact += v;
        s.sum += static_cast<double>(v);
        ++s.count;
        break;
      case kMax:
        if (!s.has_max || v > s.max) {
          s.max = v;
          s.has_max = true;
        }
        break;
    }
  }
  return s;
}

// As above: vectorised_fold_slice over the column, then a loop over its raw
// values, in each iteration; best times compared.
void BM_VectorisedFoldBesideRawLoop(benchmark::State& state) {
  const Fn fn = static_cast<Fn>(state.range(0));
  state.SetLabel(kFnNames[fn]);
  const std::vector<AggSpec> specs = {rivul::sql::make_agg_spec("out", kFnNames[fn], "price")};
  const Column& c = column();
  const std::vector<rivul::sql::VecAggCol> columns = rivul::sql::resolve_vec_agg_cols(specs, *c.batch);
  const std::int64_t* values = c.batch->column(0)->data()->GetValues<std::int64_t>(1);
  Clock::duration kernel = Clock::duration::max(), hand = Clock::duration::max();
  for (auto _ : state) {
    std::vector<AggState> states(1);
    const Clock::time_point t0 = Clock::now();
    rivul::sql::vectorised_fold_slice(specs, columns, c.rows, states);
    const Clock::time_point t1 = Clock::now();
    benchmark::DoNotOptimize(states);
    HandState h = raw_fold(fn, values);
    benchmark::DoNotOptimize(h);
    const Clock::time_point t2 = Clock::now();
    kernel = std::min(kernel, t1 - t0);
    hand = std::min(hand, t2 - t1);
  }
  state.counters["kernel_ns_per_row"] = seconds(kernel) * 1e9 / static_cast<double>(kColumnRows);
  state.counters["hand_ns_per_row"] = seconds(hand) * 1e9 / static_cast<double>(kColumnRows);
  state.counters["ratio"] = seconds(hand) / seconds(kernel);
}
BENCHMARK(BM_VectorisedFoldBesideRawLoop)->DenseRange(kCount, kMax)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
