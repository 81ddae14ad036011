// The interval join of rows, in memory.
//
// BM_IntervalJoinVsHandLoop: 10^6 rows a side over 1000 keys, bounds of
// -1 s and +1 s; left row i has key i % 1000 and time i, right row i the same
// key and time i + 500, so each left row meets about two right rows. The
// sides alternate in batches of 1000 rows, a watermark at the lower of their
// last times after each pair. Beside it, in the same iteration, a hand loop
// over the same rows: per side a vector of rows per key, probed on arrival
// with the exact time test, the joined row built as the operator builds it
// (every column under its side's alias), and each watermark passing over
// every key to drop what expired. Each batch is built untimed, once for each.
// Counters: "rows_per_s" (input rows of both sides, ours), "ref_rows_per_s",
// "vs_ref" (our speed over the loop's), "joined".
//
// BM_IntervalJoinExpiryVsFullPass: 10^5 keys with one buffered row each, 1%
// of them due; one watermark's expiry beside the same expiry done by a pass
// over every key's buffer, as a state that keeps no queue of due keys must.
// Counters: "us_per_watermark", "ref_us_per_pass", "speedup" (the pass's time
// over ours), "expired".

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json.h"
#include "operators/build_context.h"
#include "runtime/interval_buffers.h"
#include "sql_ops/join/interval_join_row.h"

namespace {

using namespace rivul;  // NOLINT(google-build-using-namespace)
using config::InternedName;
using config::JsonValue;
using Row = sql::Row;
using Rows = Batch<Row>::Rows;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kKeys = 1000;
constexpr std::int64_t kBatch = 1000;
constexpr std::int64_t kBound = 1000;
constexpr std::int64_t kRightShift = 500;

const InternedName& name(const char* text) {
  static std::unordered_map<std::string, InternedName> names;
  auto [it, fresh] = names.try_emplace(text);
  if (fresh) it->second = InternedName::intern(text);
  return it->second;
}

Rows side_batch(std::int64_t first, std::int64_t shift, std::int64_t tag) {
  Rows rows;
  rows.reserve(kBatch);
  for (std::int64_t i = first; i < first + kBatch; ++i) {
    Row row;
    row.reserve(3);
    row[name("k")] = JsonValue(i % kKeys);
    row[name("t")] = JsonValue(i + shift);
    row[name("v")] = JsonValue(tag + i);
    rows.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
  }
  return rows;
}

std::shared_ptr<CoOperator<Row, Row, Row>> make_join(std::int64_t lower, std::int64_t upper) {
  plugin::BuildContext ctx;
  ctx.params = {{"left_key_column", "k"},
                {"right_key_column", "k"},
                {"left_ts_column", "t"},
                {"right_ts_column", "t"},
                {"left_alias", "L"},
                {"right_alias", "R"},
                {"lower_offset_ms", std::to_string(lower)},
                {"upper_offset_ms", std::to_string(upper)}};
  auto op = sql_ops::make_interval_join_row(ctx);
  op->open();
  return op;
}

// The reference: what the operator does for these rows, written for them.
class HandLoop {
 public:
  void left(Rows& rows, Rows& out) { arrive_(rows, true, out); }
  void right(Rows& rows, Rows& out) { arrive_(rows, false, out); }
  void watermark(std::int64_t w) {
    purge_(left_, w + kLowerBound_);
    purge_(right_, w - kBound);
  }

 private:
  struct Entry {
    std::int64_t ts;
    Row row;
    bool matched;
  };
  using Side = std::unordered_map<std::int64_t, std::vector<Entry>>;
  static constexpr std::int64_t kLowerBound_ = -kBound;

  Row joined_(const Row& l, const Row& r) {
    Row::container_type entries;
    entries.reserve(l.size() + r.size());
    for (const auto& [column, cell] : l) entries.emplace_back(left_names_.at(column.get()), cell);
    for (const auto& [column, cell] : r) entries.emplace_back(right_names_.at(column.get()), cell);
    return Row::from_entries(std::move(entries));
  }

  void arrive_(Rows& rows, bool is_left, Rows& out) {
    Side& own = is_left ? left_ : right_;
    Side& other = is_left ? right_ : left_;
    for (Record<Row>& record : rows) {
      const std::int64_t k = record.value.find(name("k"))->second.get<std::int64_t>();
      const std::int64_t t = record.value.find(name("t"))->second.get<std::int64_t>();
      bool any = false;
      if (auto it = other.find(k); it != other.end()) {
        for (Entry& e : it->second) {
          const std::int64_t l = is_left ? t : e.ts;
          const std::int64_t r = is_left ? e.ts : t;
          if (!detail::interval_matches(l, r, kBound, -static_cast<__int128>(kLowerBound_))) continue;
          out.push_back(Record<Row>{is_left ? joined_(record.value, e.row) : joined_(e.row, record.value),
                                    std::nullopt, std::nullopt});
          e.matched = true;
          any = true;
        }
      }
      own[k].push_back(Entry{t, std::move(record.value), any});
    }
  }

  static void purge_(Side& side, std::int64_t below) {
    for (auto it = side.begin(); it != side.end();) {
      std::erase_if(it->second, [&](const Entry& e) { return e.ts < below; });
      it = it->second.empty() ? side.erase(it) : std::next(it);
    }
  }

  Side left_;
  Side right_;
  const std::unordered_map<const std::string*, InternedName> left_names_ = {
      {name("k").get(), name("L_k")}, {name("t").get(), name("L_t")}, {name("v").get(), name("L_v")}};
  const std::unordered_map<const std::string*, InternedName> right_names_ = {
      {name("k").get(), name("R_k")}, {name("t").get(), name("R_t")}, {name("v").get(), name("R_v")}};
};

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void BM_IntervalJoinVsHandLoop(benchmark::State& state) {
  double own = 0, ref = 0;
  std::uint64_t joined = 0, reference_joined = 0;
  for (auto _ : state) {
    auto op = make_join(-kBound, kBound);
    std::uint64_t emitted = 0;
    Emitter<Row> out([&](StreamElement<Row> e) {
      if (e.is_data()) emitted += e.batch().size();
      return true;
    });
    HandLoop reference;
    Rows reference_out;
    std::uint64_t reference_rows = 0;
    double iteration = 0;
    for (std::int64_t first = 0; first < kRows; first += kBatch) {
      auto left = StreamElement<Row>::data(Batch<Row>(side_batch(first, 0, 0)));
      auto right = StreamElement<Row>::data(Batch<Row>(side_batch(first, kRightShift, kRows)));
      Rows left_rows = side_batch(first, 0, 0);
      Rows right_rows = side_batch(first, kRightShift, kRows);
      const Watermark w{first + kBatch - 1, false};
      auto t0 = std::chrono::steady_clock::now();
      op->process_element1(left, out);
      op->process_element2(right, out);
      op->on_watermark(w, out);
      iteration += seconds(t0);
      t0 = std::chrono::steady_clock::now();
      reference.left(left_rows, reference_out);
      reference_rows += reference_out.size();
      reference_out.clear();
      reference.right(right_rows, reference_out);
      reference_rows += reference_out.size();
      reference_out.clear();
      reference.watermark(w.timestamp);
      ref += seconds(t0);
    }
    own += iteration;
    state.SetIterationTime(iteration);
    joined = emitted;
    reference_joined = reference_rows;
  }
  if (joined != reference_joined) state.SkipWithError("the loop joined another number of rows");
  const double n = double(state.iterations()) * double(2 * kRows);
  state.counters["rows_per_s"] = n / own;
  state.counters["ref_rows_per_s"] = n / ref;
  state.counters["vs_ref"] = ref / own;
  state.counters["joined"] = double(joined);
}
BENCHMARK(BM_IntervalJoinVsHandLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

constexpr std::int64_t kBufferedKeys = 100'000;
constexpr std::int64_t kDueEvery = 100;  // 1% of the keys
constexpr std::int64_t kLate = 1'000'000;
constexpr std::int64_t kExpiryWatermark = 1500;

void BM_IntervalJoinExpiryVsFullPass(benchmark::State& state) {
  using Buffered = sql::IntervalJoinRowOp::Buffered;
  double own = 0, ref = 0;
  std::uint64_t expired = 0;
  for (auto _ : state) {
    // Each key one left row: at 0 for every 100th key, due at the watermark
    // (below 1500 - 1000), much later for the rest.
    auto op = make_join(-kBound, kBound);
    Emitter<Row> out([](StreamElement<Row>) { return true; });
    std::unordered_map<std::string, std::vector<Buffered>> pass;
    for (std::int64_t first = 0; first < kBufferedKeys; first += kBatch) {
      Rows rows;
      for (std::int64_t i = first; i < first + kBatch; ++i) {
        Row row;
        row[name("k")] = JsonValue(i);
        const std::int64_t t = i % kDueEvery == 0 ? 0 : kLate;
        row[name("t")] = JsonValue(t);
        pass[std::to_string(i)].push_back(Buffered{t, row, false});
        rows.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
      }
      auto element = StreamElement<Row>::data(Batch<Row>(std::move(rows)));
      op->process_element1(element, out);
    }
    auto t0 = std::chrono::steady_clock::now();
    op->on_watermark(Watermark{kExpiryWatermark, false}, out);
    const double ours = seconds(t0);
    // Every buffered key visited, its rows passed over.
    std::uint64_t gone = 0;
    t0 = std::chrono::steady_clock::now();
    for (auto it = pass.begin(); it != pass.end();) {
      gone += std::erase_if(it->second, [&](const Buffered& e) { return e.ts < kExpiryWatermark - kBound; });
      it = it->second.empty() ? pass.erase(it) : std::next(it);
    }
    ref += seconds(t0);
    own += ours;
    state.SetIterationTime(ours);
    expired = gone;
  }
  if (expired != std::uint64_t(kBufferedKeys / kDueEvery)) state.SkipWithError("the pass expired another number");
  const double n = double(state.iterations());
  state.counters["us_per_watermark"] = own * 1e6 / n;
  state.counters["ref_us_per_pass"] = ref * 1e6 / n;
  state.counters["speedup"] = ref / own;
  state.counters["expired"] = double(expired);
}
BENCHMARK(BM_IntervalJoinExpiryVsFullPass)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
