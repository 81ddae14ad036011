// The top-N operators over 10^6 generated bids (10^4 auctions, prices at
// random, times rising) as row batches of 10^4, each batch built untimed and
// then given to both sides in turn.
//
// BM_TopNPerAuctionVsHandLoop: Nexmark q19's ranking, the ten highest bids of
// each auction (price descending, then time), in memory, beside a hand loop
// that keeps a sorted vector of ten rows per auction in a hash map by the
// auction's integer, looks at the last of a full vector first, and makes the
// same changes (a copy of each row that enters, the row that leaves).
// Counters: "ns_per_row" (ours), "ref_ns_per_row", "vs_ref" (our rows/s over
// the loop's), "changes".
//
// BM_GlobalTopNSpilledVsInMemory: ORDER BY price DESC LIMIT 10000, its
// candidates (about 5 MB) in a 1 MiB budget with RIVUL_SQL_SPILL_DIR set, so
// they move to disk, beside the same operator without a budget. Counters:
// "ns_per_row" (spilled), "ref_ns_per_row" (in memory), "vs_ref" (spilled
// rows/s over in-memory rows/s).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_rows.h"
#include "memory/memory_budget.h"
#include "scratch_dir.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/topn/top_n_per_key_row.h"
#include "sql_ops/topn/top_n_row.h"

namespace {

using namespace rivul;  // NOLINT(google-build-using-namespace)
using ::bench::Since;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kBatchRows = 10'000;
constexpr std::size_t kTop = 10;

Batch<sql::Row>::Rows make_batch(std::int64_t first, std::uint64_t& seed) {
  return rivul::bench::bid_rows(first, kBatchRows, seed);
}

// Ten rows per auction, best first, by price descending and then time.
class HandLoop {
 public:
  std::int64_t changes = 0;

  void rank(const Batch<sql::Row>::Rows& rows) {
    std::vector<sql::Row> out;
    for (const auto& record : rows) {
      const sql::Row& row = record.value;
      const std::int64_t auction = row.at("auction").get<std::int64_t>();
      const std::int64_t price = row.at("price").get<std::int64_t>();
      const std::int64_t time = row.at("date_time").get<std::int64_t>();
      std::vector<Kept>& top = tops_[auction];
      const auto better = [&](const Kept& k) { return k.price > price || (k.price == price && k.time < time); };
      if (top.size() == kTop && better(top.back())) continue;
      std::size_t p = 0;
      while (p < top.size() && better(top[p])) ++p;
      if (top.size() == kTop) {
        sql::Row gone = std::move(top.back().row);
        sql::set_row_kind(gone, "delete");
        out.push_back(std::move(gone));
        top.pop_back();
      }
      top.insert(top.begin() + static_cast<std::ptrdiff_t>(p), Kept{price, time, row});
      sql::Row in = row;
      sql::set_row_kind(in, "insert");
      out.push_back(std::move(in));
    }
    changes += static_cast<std::int64_t>(out.size());
  }

 private:
  struct Kept {
    std::int64_t price;
    std::int64_t time;
    sql::Row row;
  };
  std::unordered_map<std::int64_t, std::vector<Kept>> tops_;
};

void BM_TopNPerAuctionVsHandLoop(benchmark::State& state) {
  double own = 0, ref = 0;
  std::int64_t changes = 0, reference_changes = 0;
  for (auto _ : state) {
    auto op = sql_ops::make_top_n_per_key_row(plugin::BuildContext{{{"partition_columns", "auction"},
                                                                    {"sort_columns", "price,date_time"},
                                                                    {"sort_descending", "1,0"},
                                                                    {"count", std::to_string(kTop)}}});
    op->open();
    std::int64_t emitted = 0;
    Emitter<sql::Row> out = rivul::bench::counting_output(emitted);
    HandLoop reference;
    double iteration = 0;
    std::uint64_t seed = 42;
    for (std::int64_t first = 0; first < kRows; first += kBatchRows) {
      auto rows = make_batch(first, seed);
      const auto t0 = std::chrono::steady_clock::now();
      reference.rank(rows);
      ref += Since(t0);
      auto batch = StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(rows)));
      const auto t1 = std::chrono::steady_clock::now();
      op->process(std::move(batch), out);
      iteration += Since(t1);
    }
    own += iteration;
    state.SetIterationTime(iteration);
    changes = emitted;
    reference_changes = reference.changes;
  }
  if (changes != reference_changes) state.SkipWithError("different changelogs");
  const double n = double(state.iterations()) * double(kRows);
  state.counters["ns_per_row"] = own * 1e9 / n;
  state.counters["ref_ns_per_row"] = ref * 1e9 / n;
  state.counters["vs_ref"] = ref / own;
  state.counters["changes"] = double(changes);
}
BENCHMARK(BM_TopNPerAuctionVsHandLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

// Seconds the global top-N takes over the bids, its result emitted; with a
// budget of `budget` bytes (0: none).
double global_top_n(std::uint64_t budget, std::int64_t& emitted) {
  auto op = sql_ops::make_top_n_row(
      plugin::BuildContext{{{"sort_columns", "price"}, {"sort_descending", "1"}, {"count", "10000"}}});
  RuntimeContext ctx;
  if (budget > 0) ctx.memory_budget = std::make_shared<MemoryBudget>(budget, "top_n_row");
  op->set_context(&ctx);
  op->open();
  emitted = 0;
  Emitter<sql::Row> out = rivul::bench::counting_output(emitted);
  double seconds = 0;
  std::uint64_t seed = 7;
  for (std::int64_t first = 0; first < kRows; first += kBatchRows) {
    auto batch = StreamElement<sql::Row>::data(Batch<sql::Row>(make_batch(first, seed)));
    const auto t0 = std::chrono::steady_clock::now();
    op->process(std::move(batch), out);
    seconds += Since(t0);
  }
  const auto t0 = std::chrono::steady_clock::now();
  op->process(StreamElement<sql::Row>(Watermark{Watermark::kEndOfInput, false}), out);
  seconds += Since(t0);
  op->set_context(nullptr);
  return seconds;
}

void BM_GlobalTopNSpilledVsInMemory(benchmark::State& state) {
  const std::filesystem::path dir = ::bench::MakeScratchDir("rivul-bench-topn");
  ::setenv("RIVUL_SQL_SPILL_DIR", dir.c_str(), 1);
  double spilled = 0, in_memory = 0;
  std::int64_t spilled_rows = 0, in_memory_rows = 0;
  for (auto _ : state) {
    const double s = global_top_n(std::uint64_t{1} << 20, spilled_rows);
    in_memory += global_top_n(0, in_memory_rows);
    spilled += s;
    state.SetIterationTime(s);
  }
  ::unsetenv("RIVUL_SQL_SPILL_DIR");
  std::filesystem::remove_all(dir);
  if (spilled_rows != 10000 || in_memory_rows != 10000) state.SkipWithError("not 10000 rows");
  const double n = double(state.iterations()) * double(kRows);
  state.counters["ns_per_row"] = spilled * 1e9 / n;
  state.counters["ref_ns_per_row"] = in_memory * 1e9 / n;
  state.counters["vs_ref"] = in_memory / spilled;
}
BENCHMARK(BM_GlobalTopNSpilledVsInMemory)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
