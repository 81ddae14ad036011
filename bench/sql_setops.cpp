// SELECT DISTINCT and INTERSECT ALL over rows, their state in memory.
//
// BM_DistinctVsHashSet: 10^6 rows over 10^5 keys (two columns) in batches of
// 1000, through distinct_row with an in-memory state backend and, in the same
// iteration, through a hand loop that builds the same key texts and keeps
// them in a hash set, copying the rows it lets through. Counters:
// "rows_per_s", "ref_rows_per_s", "vs_ref" (our speed over the loop's),
// "passed".
//
// BM_IntersectAllVsCountMap: two inputs of 10^6 rows each over 10^5 keys,
// alternating in batches of 1000, through set_op_row (INTERSECT ALL) and
// through a hand loop that keeps a hash map of the key texts to the two
// counts, the emitted copies and the first left row, emitting as the
// operator does. Counters as above, "emitted" the output rows.
//
// BM_UnionAllVsTwoSinks: two sources of 10^6 one-column rows each (batches
// of 1000), each through a pass-through row operator, merged by the union
// stage into union_row and one sink; beside it, in the same iteration, the
// same two branches into two sinks, the two jobs by turns, five times each.
// Counters: "rows_per_s" (both inputs' rows over the fastest wall time of the
// union job), "ref_rows_per_s" (the same over the two-sink job's), "vs_ref".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/json.h"
#include "json/string_hash.h"
#include "operators/build_context.h"
#include "sql/rows/row_kind.h"
#include "runtime/local_executor.h"
#include "runtime/union_stage_impl.h"
#include "sql_ops/basic/row_stages.h"
#include "sql_ops/basic/row_text_operators.h"
#include "sql_ops/key_text.h"
#include "sql_ops/setops/set_op_row.h"
#include "sql_ops/topn/distinct_row.h"
// After the runtime headers: it uses their emitter.
#include "side_by_side.h"

namespace {

using namespace rivul;  // NOLINT(google-build-using-namespace)
using Row = sql::Row;
using Rows = Batch<Row>::Rows;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kKeys = 100'000;
constexpr std::int64_t kBatch = 1000;
constexpr int kUnionTurns = 5;

Rows batch(std::uint64_t& seed) {
  static const config::InternedName a = config::InternedName::intern("a");
  static const config::InternedName b = config::InternedName::intern("b");
  static const config::InternedName v = config::InternedName::intern("v");
  Rows rows;
  rows.reserve(kBatch);
  for (std::int64_t i = 0; i < kBatch; ++i) {
    const std::uint64_t k = bench::next_random(seed) % kKeys;
    Row row;
    row.reserve(3);
    row[a] = config::JsonValue(static_cast<std::int64_t>(k / 100));
    row[b] = config::JsonValue(static_cast<std::int64_t>(k % 100));
    row[v] = config::JsonValue(static_cast<std::int64_t>(i));
    rows.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
  }
  return rows;
}

void report(benchmark::State& state, double own, double ref, double rows) {
  const double n = double(state.iterations()) * rows;
  state.counters["rows_per_s"] = n / own;
  state.counters["ref_rows_per_s"] = n / ref;
  state.counters["vs_ref"] = ref / own;
}

void BM_DistinctVsHashSet(benchmark::State& state) {
  double own = 0, ref = 0;
  std::int64_t passed = 0, reference_passed = 0;
  for (auto _ : state) {
    bench::InMemoryState state_of_op;
    auto op = sql_ops::make_distinct_row(plugin::BuildContext{{{"columns", "a,b"}}});
    state_of_op.open(*op);
    passed = 0;
    Emitter<Row> out = bench::counting_output(passed);
    const sql_ops::KeyColumns columns({"a", "b"});
    std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> seen;
    std::string key;
    Rows kept;
    bench::SideBySide timed;
    std::uint64_t seed = 7;
    for (std::int64_t n = 0; n < kRows; n += kBatch) {
      auto element = StreamElement<Row>::data(Batch<Row>(batch(seed)));
      const Rows copy = element.batch().records;
      timed.run([&] { op->process(element, out); },
                [&] {
                  for (const auto& record : copy) {
                    columns.joined_into(record.value, key);
                    if (seen.insert(key).second) kept.push_back(record);
                  }
                });
    }
    reference_passed = static_cast<std::int64_t>(kept.size());
    benchmark::DoNotOptimize(kept.data());
    own += timed.ours;
    ref += timed.theirs;
    state.SetIterationTime(timed.ours);
  }
  if (passed != reference_passed) state.SkipWithError("different counts of rows passed");
  report(state, own, ref, double(kRows));
  state.counters["passed"] = double(passed);
}
BENCHMARK(BM_DistinctVsHashSet)->UseManualTime()->Unit(benchmark::kMillisecond);

// INTERSECT ALL kept by hand: per key text the two counts, the copies
// emitted and the first left row.
class CountMap {
 public:
  void rows(const Rows& rows, bool left, Rows& out) {
    for (const auto& record : rows) {
      columns_.array_into(record.value, key_);
      auto it = buckets_.find(key_);
      if (it == buckets_.end()) it = buckets_.emplace(key_, Bucket{}).first;
      Bucket& b = it->second;
      ++(left ? b.left : b.right);
      if (left && !b.has_row) {
        b.row = record.value;
        b.has_row = true;
      }
      const std::int64_t target = std::min(b.left, b.right);
      if (target == b.emitted || !b.has_row) continue;
      Row copy = b.row;
      sql::set_row_kind(copy, target > b.emitted ? "insert" : "delete");
      for (std::int64_t n = std::abs(target - b.emitted); n > 0; --n) {
        out.push_back(Record<Row>{copy, std::nullopt, std::nullopt});
      }
      b.emitted = target;
    }
  }

 private:
  struct Bucket {
    std::int64_t left = 0, right = 0, emitted = 0;
    bool has_row = false;
    Row row;
  };
  sql_ops::KeyColumns columns_{{"a", "b"}};
  std::string key_;
  std::unordered_map<std::string, Bucket, TransparentStringHash, std::equal_to<>> buckets_;
};

void BM_IntersectAllVsCountMap(benchmark::State& state) {
  double own = 0, ref = 0;
  std::int64_t emitted = 0, reference_emitted = 0;
  for (auto _ : state) {
    bench::InMemoryState state_of_op;
    auto op = sql_ops::make_set_op_row(plugin::BuildContext{
        {{"mode", "intersect"}, {"all", "true"}, {"left_columns", "a,b"}, {"right_columns", "a,b"}}});
    state_of_op.open(*op);
    emitted = 0;
    Emitter<Row> out = bench::counting_output(emitted);
    CountMap reference;
    Rows reference_out;
    bench::SideBySide timed;
    std::uint64_t left_seed = 11, right_seed = 13;
    for (std::int64_t n = 0; n < kRows; n += kBatch) {
      for (const bool left : {true, false}) {
        auto element = StreamElement<Row>::data(Batch<Row>(batch(left ? left_seed : right_seed)));
        const Rows copy = element.batch().records;
        timed.run(
            [&] {
              if (left) {
                op->process_element1(element, out);
              } else {
                op->process_element2(element, out);
              }
            },
            [&] { reference.rows(copy, left, reference_out); });
      }
    }
    reference_emitted = static_cast<std::int64_t>(reference_out.size());
    benchmark::DoNotOptimize(reference_out.data());
    own += timed.ours;
    ref += timed.theirs;
    state.SetIterationTime(timed.ours);
  }
  if (emitted != reference_emitted) state.SkipWithError("different counts of rows emitted");
  report(state, own, ref, 2.0 * double(kRows));
  state.counters["emitted"] = double(emitted);
}
BENCHMARK(BM_IntersectAllVsCountMap)->UseManualTime()->Unit(benchmark::kMillisecond);

class RowSource final : public Source<Row> {
 public:
  explicit RowSource(std::shared_ptr<const Rows> rows) : rows_(std::move(rows)) {}
  bool produce(Emitter<Row>& out) override {
    out.emit_data(Batch<Row>(Rows(*rows_)));
    return ++batches_ < kRows / kBatch;
  }
  bool is_bounded() const override { return true; }
  std::string name() const override { return "bench_rows"; }

 private:
  std::shared_ptr<const Rows> rows_;
  std::int64_t batches_ = 0;
};

class CountingSink final : public Sink<Row> {
 public:
  void on_data(const Batch<Row>& b) override { records += b.size(); }
  std::string name() const override { return "bench_sink"; }
  std::uint64_t records = 0;
};

// Runs the graph to its end; the seconds it took and the rows its sinks saw.
template <typename Wire>
std::pair<double, std::uint64_t> run_job(const std::shared_ptr<const Rows>& rows, Wire wire) {
  Dag dag(64);
  const plugin::BuildContext ctx;
  std::vector<std::shared_ptr<CountingSink>> sinks;
  StageHandle<Row> branches[2];
  for (auto& branch : branches) {
    branch = dag.add_operator<Row, Row>(dag.add_source<Row>(std::make_shared<RowSource>(rows)),
                                        sql_ops::make_identity_row(ctx));
  }
  wire(dag, branches[0], branches[1], sinks);
  LocalExecutor executor(std::move(dag), JobConfig{});
  const auto t0 = std::chrono::steady_clock::now();
  executor.run_to_completion();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::uint64_t seen = 0;
  for (const auto& sink : sinks) seen += sink->records;
  return {seconds, seen};
}

void BM_UnionAllVsTwoSinks(benchmark::State& state) {
  std::uint64_t seed = 3;
  const auto rows = std::make_shared<const Rows>(batch(seed));
  const auto union_job = [](Dag& dag, auto left, auto right, auto& sinks) {
    const plugin::BuildContext ctx;
    sinks.push_back(std::make_shared<CountingSink>());
    dag.add_sink<Row>(dag.add_operator<Row, Row>(dag.union_streams<Row>({left, right}), sql_ops::make_union_row(ctx)),
                      sinks.back());
  };
  const auto two_sinks = [](Dag& dag, auto left, auto right, auto& sinks) {
    for (const auto& branch : {left, right}) {
      sinks.push_back(std::make_shared<CountingSink>());
      dag.add_sink<Row>(branch, sinks.back());
    }
  };
  double own = 0, ref = 0;
  bool lost = false;
  for (auto _ : state) {
    // Both jobs by turns, the fastest of each: a job of a few stage threads
    // is at the mercy of the machine's other work, which a single pair of
    // runs measures as much as the jobs.
    double ours = 0, theirs = 0;
    for (int turn = 0; turn < kUnionTurns; ++turn) {
      const auto [a, a_rows] = run_job(rows, union_job);
      const auto [b, b_rows] = run_job(rows, two_sinks);
      lost |= a_rows != 2 * kRows || b_rows != 2 * kRows;
      ours = turn == 0 ? a : std::min(ours, a);
      theirs = turn == 0 ? b : std::min(theirs, b);
    }
    own += ours;
    ref += theirs;
    state.SetIterationTime(ours);
  }
  if (lost) state.SkipWithError("rows lost");
  report(state, own, ref, 2.0 * double(kRows));
}
BENCHMARK(BM_UnionAllVsTwoSinks)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
