// The aggregate kernels every aggregating operator folds with, beside hand
// loops that do the same work without them:
// - 10^7 rows through update_agg for count, an int64 sum, avg and max, beside
//   a loop that reads the same cells through the same column handle and keeps
//   the same fields (count, the double sum, the exact 128-bit sum, the
//   largest value); allocs_per_row must stay 0;
// - vectorised_fold_slice over an int64 column, beside a loop over the raw
//   values keeping the same fields;
// - the GROUP BY operator's columnar path (count, sum, avg, min, max over
//   10^4 groups, Arrow batches of bids), beside a loop folding the same rows,
//   materialised beforehand, into the same states with the same kernels.
// Items are rows folded.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "columnar/api.h"
#include "expr/column_lookup.h"
#include "runtime/emitter_impl.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/aggregate/aggregate_row.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/aggregate/int128.h"
#include "sql_ops/key_text.h"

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

constexpr std::int64_t kBatchRows = 4096;
constexpr std::int64_t kBatches = 64;
constexpr std::int64_t kGroups = 10'000;

// Bids as Arrow batches: the auction (10^4 of them), a bidder, a price and
// two texts the GROUP BY does not read.
const std::vector<std::shared_ptr<rivul::columnar::RecordBatch>>& bid_batches() {
  static const auto batches = [] {
    std::vector<std::shared_ptr<rivul::columnar::RecordBatch>> out;
    std::uint64_t x = 977;
    for (std::int64_t b = 0; b < kBatches; ++b) {
      rivul::columnar::Int64Builder auction, bidder, price, time;
      rivul::columnar::StringBuilder channel, extra;
      for (std::int64_t i = 0; i < kBatchRows; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        (void)time.Append(b * kBatchRows + i);
        (void)auction.Append(static_cast<std::int64_t>(x % kGroups));
        (void)bidder.Append(static_cast<std::int64_t>(x % 7919));
        (void)price.Append(static_cast<std::int64_t>(x % 1'000'000));
        (void)channel.Append("channel-" + std::to_string(x % 4));
        (void)extra.Append("extra");
      }
      namespace c = rivul::columnar;
      out.push_back(c::RecordBatch::Make(
          c::schema({c::field("event_time", c::int64()), c::field("auction", c::int64()),
                     c::field("bidder", c::int64()), c::field("price", c::int64()),
                     c::field("channel", c::utf8()), c::field("extra", c::utf8())}),
          kBatchRows,
          {*time.Finish(), *auction.Finish(), *bidder.Finish(), *price.Finish(), *channel.Finish(), *extra.Finish()}));
    }
    return out;
  }();
  return batches;
}

const std::string kGroupByAggregates =
    R"([{"name":"n","fn":"count"},{"name":"total","fn":"sum","input_column":"price"},)"
    R"({"name":"mean","fn":"avg","input_column":"price"},{"name":"low","fn":"min","input_column":"price"},)"
    R"({"name":"high","fn":"max","input_column":"price"}])";

// The same rows, materialised beforehand, folded by hand: each row's group
// found by its key text, each aggregate folded by update_agg with the
// operator's own specifications (over insert-only input min and max keep
// only their extremes); with `results`, each row's group result is built as a row too, as
// the operator emits it. The time it took.
Clock::duration hand_group_by(const std::vector<rivul::Batch<Row>::Rows>& materialised, std::span<const AggSpec> specs,
                              bool results) {
  ::malloc_trim(0);  // each pass starts from a heap with nothing left to consolidate
  std::unordered_map<std::string, std::vector<AggState>, rivul::TransparentStringHash, std::equal_to<>> groups;
  const rivul::sql_ops::KeyColumns keys({"auction"});
  const rivul::config::InternedName auction = rivul::config::InternedName::intern("auction");
  const rivul::operators::ColumnHandle auction_cell("auction");
  std::string key;
  std::vector<Row> out;
  const Clock::time_point t0 = Clock::now();
  for (const auto& rows : materialised) {
    for (const auto& record : rows) {
      keys.joined_into(record.value, key);
      auto it = groups.find(std::string_view(key));
      if (it == groups.end()) it = groups.emplace(key, std::vector<AggState>(specs.size())).first;
      for (std::size_t j = 0; j < specs.size(); ++j) rivul::sql::update_agg(it->second[j], specs[j], record.value);
      if (!results) continue;
      Row result;
      result.reserve(1 + specs.size());
      result.emplace(auction, *rivul::operators::row_cell(record.value, auction_cell));
      for (std::size_t j = 0; j < specs.size(); ++j) result[specs[j].name] = rivul::sql::finalize_agg(it->second[j], specs[j]);
      out.push_back(std::move(result));
    }
    out.clear();
  }
  const Clock::duration took = Clock::now() - t0;
  benchmark::DoNotOptimize(groups);
  return groups.size() == static_cast<std::size_t>(kGroups) ? took : Clock::duration::zero();
}

// The operator's columnar path over every batch, beside the two hand loops
// in the same iteration. The bids never retract, as the planner tells a
// GROUP BY over a plain scan. Two configurations of the operator:
// - 0 "rows": without a changelog, as a GROUP BY read by a row operator
//   runs: each batch is folded group by group, and each group it touched
//   gives its result once, as a row.
// - 1 "changelog_batches": as the planner configures a GROUP BY whose
//   changelog goes to the host's collect table: a changelog (insert, or
//   update_before and update_after of each changed group) written as Arrow
//   batches of the output schema.
void BM_GroupByColumnarBesideHandLoop(benchmark::State& state) {
  const auto& batches = bid_batches();
  std::vector<rivul::Batch<Row>::Rows> materialised;
  for (const auto& rb : batches) materialised.push_back(*rivul::sql::rows_from_record_batch(*rb));
  rivul::plugin::BuildContext ctx;
  ctx.params = {{"group_keys", "auction"}, {"aggregates", kGroupByAggregates}, {"insert_only", "true"}};
  if (state.range(0) == 1) {
    namespace c = rivul::columnar;
    ctx.params["emit_changelog"] = "true";
    ctx.params["row_layout"] = "2";
    ctx.params["columnar_output"] = rivul::sql::serialize_row_schema(
        {{"auction", c::int64()}, {"n", c::int64()}, {"total", c::int64()}, {"mean", c::float64()},
         {"low", c::int64()}, {"high", c::int64()}, {std::string(rivul::sql::kRowKindColumn), c::utf8()}},
        rivul::sql::RowLayout::typed_timestamps);
  }
  std::vector<AggSpec> specs;
  const JsonValue entries = rivul::config::parse(kGroupByAggregates);
  for (const JsonValue& entry : entries.get<JsonValue::Array>()) specs.push_back(rivul::sql::read_agg_entry(entry));
  std::uint64_t emitted = 0;
  bool rows_left_columns = false;
  rivul::Emitter<Row> out([&](rivul::StreamElement<Row> e) {
    if (!e.is_data()) return true;
    emitted += e.batch().size();
    rows_left_columns = rows_left_columns || !e.batch().is_columnar();
    return true;
  });
  Clock::duration ours = Clock::duration::max(), fold = Clock::duration::max(), fold_and_rows = fold;
  for (auto _ : state) {
    ::malloc_trim(0);
    auto op = rivul::sql_ops::make_aggregate_row(ctx);
    op->open();
    const Clock::time_point t0 = Clock::now();
    for (const auto& rb : batches) {
      const auto element = rivul::StreamElement<Row>::data(
          rivul::Batch<Row>(rb, static_cast<std::uint64_t>(rb->num_rows()), rivul::sql::row_materialize_fn()));
      if (!op->process_columnar(element, out)) state.SkipWithError("the batch left the columnar path");
    }
    ours = std::min(ours, Clock::now() - t0);
    op.reset();
    const Clock::duration a = hand_group_by(materialised, specs, false);
    const Clock::duration b = hand_group_by(materialised, specs, true);
    if (a == Clock::duration::zero() || b == Clock::duration::zero()) state.SkipWithError("the hand loop found other groups");
    fold = std::min(fold, a);
    fold_and_rows = std::min(fold_and_rows, b);
  }
  if (state.range(0) == 1 && rows_left_columns) state.SkipWithError("the changelog left the columnar output");
  state.SetLabel(state.range(0) == 1 ? "changelog_batches" : "rows");
  const double rows = static_cast<double>(kBatches * kBatchRows);
  state.counters["ours_ns_per_row"] = seconds(ours) * 1e9 / rows;
  state.counters["fold_ns_per_row"] = seconds(fold) * 1e9 / rows;
  state.counters["fold_and_rows_ns_per_row"] = seconds(fold_and_rows) * 1e9 / rows;
  state.counters["ratio_to_fold"] = seconds(fold) / seconds(ours);
  state.counters["ratio_to_fold_and_rows"] = seconds(fold_and_rows) / seconds(ours);
  state.counters["rows_out_per_row_in"] =
      static_cast<double>(emitted) / (static_cast<double>(state.iterations()) * rows);
}
BENCHMARK(BM_GroupByColumnarBesideHandLoop)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
