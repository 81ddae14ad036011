// MATCH_RECOGNIZE's dip (PATTERN (A B+ C), B a strict fall, C a rise, every
// variable after the first strictly after the one before it, one row per
// match) over 10^6 rows of 10^4 keys in batches of 10^4 rows, each followed
// by a watermark, through match_recognize_row on the in-memory state
// backend; beside a hand-written state machine per key that reads the same
// rows and finds the same matches. Rows are built untimed.
// Counters: "ns_per_row" (ours), "ref_ns_per_row", "vs_ref" (the state
// machine's time over ours: 1 is its speed), "rows_per_s", "matches".

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_rows.h"
#include "operators/build_context.h"
#include "sql/rows/row.h"
#include "sql_ops/cep/match_recognize.h"
#include "support/dip_pattern.h"

namespace {

using namespace rivul;  // NOLINT(google-build-using-namespace)
using config::JsonValue;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kKeys = 10'000;
constexpr std::int64_t kBatchRows = 10'000;

struct Input {
  std::vector<StreamElement<sql::Row>> batches;
  std::vector<StreamElement<sql::Row>> watermarks;
};

// Each row of a random key, its price a step of -2 to +2 from the key's last.
const Input& input() {
  static const Input built = [] {
    Input in;
    std::vector<std::int64_t> price(kKeys, 1000);
    std::uint64_t state = 88;
    Records<sql::Row> rows;
    for (std::int64_t i = 0; i < kRows; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const auto k = static_cast<std::int64_t>((state >> 33) % kKeys);
      price[k] += static_cast<std::int64_t>((state >> 50) % 5) - 2;
      sql::Row row;
      row["__key"] = JsonValue(k);
      row["k"] = JsonValue(k);
      row["price"] = JsonValue(price[k]);
      row["ts"] = JsonValue(i);
      rows.push_back(Record<sql::Row>{std::move(row), i, std::nullopt});
      if (rows.size() == kBatchRows) {
        in.batches.push_back(StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(rows))));
        in.watermarks.emplace_back(Watermark{i, false});
        rows.clear();
      }
    }
    return in;
  }();
  return built;
}

// The reference: per key, where its earliest open match stands. A row that
// neither falls in B nor rises to C starts a match of its own as A, as does
// the first row of a key and the first after a completed match.
class StateMachine {
 public:
  void fold(const Batch<sql::Row>& batch) {
    for (const Record<sql::Row>& record : batch.rows()) {
      const sql::Row& row = record.value;
      const std::int64_t k = row.find("__key")->second.get<std::int64_t>();
      const std::int64_t price = row.find("price")->second.get<std::int64_t>();
      Key& key = keys_[k];
      if (key.phase == Phase::in_b && price > key.last) {
        matches_.push_back(Dip{k, key.start, key.last, price});
        key.phase = Phase::none;
      } else if (key.phase != Phase::none && price < key.last) {
        key.phase = Phase::in_b;
        key.last = price;
      } else {
        key.phase = Phase::have_a;
        key.start = key.last = price;
      }
    }
  }
  std::size_t matches() const { return matches_.size(); }
  std::int64_t end_sum() const {
    std::int64_t s = 0;
    for (const Dip& d : matches_) s += d.end;
    return s;
  }

 private:
  enum class Phase : std::uint8_t { none, have_a, in_b };
  struct Key {
    Phase phase = Phase::none;
    std::int64_t start = 0;
    std::int64_t last = 0;
  };
  struct Dip {
    std::int64_t key, start, low, end;
  };
  std::unordered_map<std::int64_t, Key> keys_;
  std::vector<Dip> matches_;
};

void BM_MatchRecognizeVsStateMachine(benchmark::State& state) {
  const Input& in = input();
  double own = 0, ref = 0;
  std::size_t matches = 0, reference_matches = 0;
  std::int64_t end_sum = 0, reference_end_sum = 0;
  for (auto _ : state) {
    bench::InMemoryState op_state;
    auto op = sql_ops::make_match_recognize_row(plugin::BuildContext{sql_ops::testing::dip_params("k", "one")});
    op_state.open(*op);
    matches = 0;
    end_sum = 0;
    Emitter<sql::Row> out([&](StreamElement<sql::Row> e) {
      if (!e.is_data()) return true;
      for (const Record<sql::Row>& r : e.batch().rows()) {
        ++matches;
        end_sum += r.value.find("end_price")->second.get<std::int64_t>();
      }
      return true;
    });
    StateMachine reference;
    double iteration = 0;
    for (std::size_t i = 0; i < in.batches.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      op->process(in.batches[i], out);
      op->process(in.watermarks[i], out);
      const auto t1 = std::chrono::steady_clock::now();
      reference.fold(in.batches[i].batch());
      const auto t2 = std::chrono::steady_clock::now();
      iteration += std::chrono::duration<double>(t1 - t0).count();
      ref += std::chrono::duration<double>(t2 - t1).count();
    }
    own += iteration;
    state.SetIterationTime(iteration);
    reference_matches = reference.matches();
    reference_end_sum = reference.end_sum();
  }
  if (matches != reference_matches || end_sum != reference_end_sum) state.SkipWithError("different matches");
  const double n = double(state.iterations()) * double(kRows);
  state.counters["ns_per_row"] = own * 1e9 / n;
  state.counters["ref_ns_per_row"] = ref * 1e9 / n;
  state.counters["vs_ref"] = ref / own;
  state.counters["rows_per_s"] = n / own;
  state.counters["matches"] = double(matches);
}
BENCHMARK(BM_MatchRecognizeVsStateMachine)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
