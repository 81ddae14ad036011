// The tumbling window operator over 10^7 rows (10^4 keys, 10 rows per
// millisecond, so ten rows per key and 10-second window) as row batches of
// 10^4 rows, each followed by a watermark at its last time, with count, sum
// and max: beside a hand loop that groups the same rows by (key text,
// window end) in a hash map and folds them with update_agg. Each batch is
// built untimed, then given to both in turn.
// Counters: "ns_per_row" (ours), "ref_ns_per_row", "vs_ref" (ours over the
// reference), "rows_per_s", "windows_out".

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/string_hash.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/key_text.h"
#include "sql_ops/window/window_row.h"

namespace {

using namespace rivul;  // NOLINT(google-build-using-namespace)

constexpr std::int64_t kRows = 10'000'000;
constexpr std::int64_t kBatchRows = 10'000;
constexpr std::uint64_t kKeys = 10'000;
constexpr std::int64_t kRowsPerMs = 10;
constexpr std::int64_t kWindowMs = 10'000;
constexpr char kAggregates[] =
    R"([{"name":"n","fn":"count"},{"name":"total","fn":"sum","input_column":"v"},)"
    R"({"name":"top","fn":"max","input_column":"v"}])";

std::uint64_t next_random(std::uint64_t& s) {
  s = s * 6364136223846793005ull + 1442695040888963407ull;
  return s >> 33;
}

Batch<sql::Row>::Rows make_batch(std::int64_t first, std::uint64_t& seed) {
  static const auto k = config::InternedName::intern("k");
  static const auto ts = config::InternedName::intern("ts");
  static const auto v = config::InternedName::intern("v");
  Batch<sql::Row>::Rows rows;
  rows.reserve(kBatchRows);
  for (std::int64_t i = first; i < first + kBatchRows; ++i) {
    const std::uint64_t r = next_random(seed);
    sql::Row row;
    row.reserve(3);
    row[k] = config::JsonValue(static_cast<std::int64_t>(r % kKeys));
    row[ts] = config::JsonValue(i / kRowsPerMs);
    row[v] = config::JsonValue(static_cast<std::int64_t>(r % 1000));
    rows.push_back(Record<sql::Row>{std::move(row), std::nullopt, std::nullopt});
  }
  return rows;
}

// The reference: every row folded into the states of its (key text, window
// end), nothing fired.
class HandLoop {
 public:
  explicit HandLoop(const std::vector<sql::AggSpec>& specs) : specs_(specs), keys_({"k"}), time_("ts") {}

  void fold(const Batch<sql::Row>::Rows& rows) {
    for (const auto& record : rows) {
      const std::int64_t t = operators::row_cell(record.value, time_)->get<std::int64_t>();
      const std::int64_t end = (t >= 0 ? t / kWindowMs : (t + 1) / kWindowMs - 1) * kWindowMs + kWindowMs;
      keys_.joined_into(record.value, key_);
      key_.append(reinterpret_cast<const char*>(&end), sizeof end);
      auto it = groups_.find(key_);
      if (it == groups_.end()) it = groups_.emplace(key_, std::vector<sql::AggState>(specs_.size())).first;
      for (std::size_t i = 0; i < specs_.size(); ++i) sql::update_agg(it->second[i], specs_[i], record.value);
    }
  }
  std::size_t windows() const { return groups_.size(); }

 private:
  const std::vector<sql::AggSpec>& specs_;
  sql_ops::KeyColumns keys_;
  operators::ColumnHandle time_;
  std::string key_;
  std::unordered_map<std::string, std::vector<sql::AggState>, TransparentStringHash, std::equal_to<>> groups_;
};

std::vector<sql::AggSpec> specs() {
  std::vector<sql::AggSpec> out;
  const config::JsonValue entries = config::parse(kAggregates);
  for (const auto& entry : entries.get<config::JsonValue::Array>()) {
    out.push_back(sql::read_agg_entry(entry));
  }
  return out;
}

void BM_TumblingWindowVsHandLoop(benchmark::State& state) {
  const std::vector<sql::AggSpec> aggs = specs();
  double own = 0, ref = 0;
  std::int64_t windows_out = 0;
  std::size_t reference_windows = 0;
  for (auto _ : state) {
    auto op = sql_ops::make_window_row(plugin::BuildContext{{{"time_column", "ts"},
                                                             {"size_ms", std::to_string(kWindowMs)},
                                                             {"group_keys", "k"},
                                                             {"aggregates", kAggregates}}},
                                       sql::WindowKind::tumble);
    op->open();
    std::int64_t emitted = 0;
    Emitter<sql::Row> out([&](StreamElement<sql::Row> e) {
      if (e.is_data()) emitted += std::int64_t(e.batch().size());
      return true;
    });
    HandLoop reference(aggs);
    double iteration = 0;
    std::uint64_t seed = 42;
    for (std::int64_t first = 0; first < kRows; first += kBatchRows) {
      const auto batch = StreamElement<sql::Row>::data(Batch<sql::Row>(make_batch(first, seed)));
      const StreamElement<sql::Row> watermark(Watermark{(first + kBatchRows - 1) / kRowsPerMs, false});
      const auto t0 = std::chrono::steady_clock::now();
      op->process(batch, out);
      op->process(watermark, out);
      const auto t1 = std::chrono::steady_clock::now();
      reference.fold(batch.batch().records);
      const auto t2 = std::chrono::steady_clock::now();
      iteration += std::chrono::duration<double>(t1 - t0).count();
      ref += std::chrono::duration<double>(t2 - t1).count();
    }
    const auto t0 = std::chrono::steady_clock::now();
    op->process(StreamElement<sql::Row>(Watermark{Watermark::kEndOfInput, false}), out);
    iteration += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    own += iteration;
    state.SetIterationTime(iteration);
    windows_out = emitted;
    reference_windows = reference.windows();
  }
  if (static_cast<std::size_t>(windows_out) != reference_windows) state.SkipWithError("different window counts");
  const double n = double(state.iterations()) * double(kRows);
  state.counters["ns_per_row"] = own * 1e9 / n;
  state.counters["ref_ns_per_row"] = ref * 1e9 / n;
  state.counters["vs_ref"] = own / ref;
  state.counters["rows_per_s"] = n / own;
  state.counters["windows_out"] = double(windows_out);
}
BENCHMARK(BM_TumblingWindowVsHandLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
