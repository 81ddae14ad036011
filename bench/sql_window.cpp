// The tumbling window operator over 10^7 rows (10^4 keys, 10 rows per
// millisecond, so ten rows per key and 10-second window) as row batches of
// 10^4 rows, each followed by a watermark at its last time, with count, sum
// and max: beside a hand loop that groups the same rows by (key text,
// window end) in a hash map and folds them with update_agg. Each batch is
// built untimed, then given to both in turn.
// Counters: "ns_per_row" (ours), "ref_ns_per_row", "vs_ref" (ours over the
// reference), "rows_per_s", "windows_out".
//
// The same query beside itself: over 10^6 rows as Arrow batches, folded
// from their columns beside the row path of the same batches (the rows
// built from each batch, as with columnar processing off), counters
// "vectorised_speedup" (row path time over ours, firings included) and
// "fold_speedup" (the batches alone), for 10^4 keys and for 100; and over 10^6 rows in the
// partitioned layout (a budget and a spill directory) beside the working
// set under the same budget, counter "vs_working_set" (working-set time
// over partitioned).
//
// The tumbling job on the executor over 10^6 rows (the same rows and
// watermarks, from a channel to a stage that reads every output row): over
// the remote-read backend, whose reads the stage coalesces, each row reading
// and writing its group's windows as a task and each window firing by its
// timer, beside the same job synchronous over the in-memory backend;
// counters "rows_per_s", "in_memory_rows_per_s" and "vs_in_memory" (our
// rate over the in-memory one).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_rows.h"
#include "columnar/api.h"
#include "json/string_hash.h"
#include "memory/memory_budget.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "scratch_dir.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/key_text.h"
#include "sql_ops/window/window_row.h"
#include "state/in_memory_state_backend.h"
#include "state/remote_read_backend.h"

namespace {

using namespace rivul;  // NOLINT(google-build-using-namespace)

// Drives the window operator and a reference through the same generated rows, adding up
// steady-clock time around the processing calls alone and handing it to the library as manual
// time. The rows come from a seeded generator whose seed starts afresh for each pass, so both
// sides and all iterations see equal input. Every batch is followed by a watermark, and an
// end-of-input watermark closes the windows still open. Each benchmark compares the number of
// windows from its two sides and reports an error when they differ, because a ratio between
// unequal results would mean nothing.
constexpr std::int64_t kRows = 10'000'000;
constexpr std::int64_t kBatchRows = 10'000;
constexpr std::uint64_t kKeys = 10'000;
constexpr std::int64_t kRowsPerMs = 10;
// At ten rows a millisecond a batch covers 1000 ms, so ten batches, or 100,000 rows, fill one
// window, and the 10^7 rows span 100 windows.
constexpr std::int64_t kWindowMs = 10'000;
// Both the operator's configuration and specs() read this text, so a change to the aggregates
// reaches the operator and the hand loop together.
constexpr char kAggregates[] =
    R"([{"name":"n","fn":"count"},{"name":"total","fn":"sum","input_column":"v"},)"
    R"({"name":"top","fn":"max","input_column":"v"}])";

using rivul::bench::next_random;

Batch<sql::Row>::Rows make_batch(std::int64_t first, std::uint64_t& seed) {
  static const auto k = config::InternedName::intern("k");
  static const auto ts = config::InternedName::intern("ts");
  static const auto v = config::InternedName::intern("v");
  Batch<sql::Row>::Rows rows;
  rows.reserve(kBatchRows);
  for (std::int64_t i = first; i < first + kBatchRows; ++i) {
    // One draw gives both the key and the value. As 1000 divides kKeys, v is k % 1000 here: a draw
    // ending in 23456 gives k 3456 and v 456. arrow_batches repeats these formulas and has to be
    // changed along with them.
    const std::uint64_t r = next_random(seed);
    sql::Row row;
    row.reserve(3);
    row[k] = config::JsonValue(static_cast<std::int64_t>(r % kKeys));
    // Integer division gives ten rows in a row the same time: rows 0 to 9 get 0 and row 10 gets 1.
    // Times therefore never go back within a batch or from one batch to the next.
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
  // The specs are kept by reference, so the vector passed in must outlive this object.
  explicit HandLoop(const std::vector<sql::AggSpec>& specs) : specs_(specs), keys_({"k"}), time_("ts") {}

  void fold(const Batch<sql::Row>::Rows& rows) {
    for (const auto& record : rows) {
      const std::int64_t t = operators::row_cell(record.value, time_)->get<std::int64_t>();
      // The end of the window that holds t, with division rounded down for negative times too:
      // 12345 gives 1 and the end 20000, and -1 gives -1 and the end 0. Plain division would put
      // -1 into the window that ends at 10000.
      const std::int64_t end = (t >= 0 ? t / kWindowMs : (t + 1) / kWindowMs - 1) * kWindowMs + kWindowMs;
      keys_.joined_into(record.value, key_);
      // The eight raw bytes of the end follow the key text, so one key in two windows makes two
      // groups. The width is fixed, so the boundary between text and end is not in doubt. The
      // buffer is a member, which lets rows share its storage.
      key_.append(reinterpret_cast<const char*>(&end), sizeof end);
      auto it = groups_.find(key_);
      // The states are built only when the group is new, one per spec and in the order of specs_,
      // which the loop below relies on when it pairs them by index.
      if (it == groups_.end()) it = groups_.emplace(key_, std::vector<sql::AggState>(specs_.size())).first;
      for (std::size_t i = 0; i < specs_.size(); ++i) sql::update_agg(it->second[i], specs_[i], record.value);
    }
  }
  // Groups are never removed, so this is the number of distinct key and window pairs seen, the
  // count the operator has to emit.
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
    Emitter<sql::Row> out = rivul::bench::counting_output(emitted);
    HandLoop reference(aggs);
    double iteration = 0;
    std::uint64_t seed = 42;
    for (std::int64_t first = 0; first < kRows; first += kBatchRows) {
      // The element is const and passed as an lvalue, so its rows are still there when the hand
      // loop folds them after the operator.
      const auto batch = StreamElement<sql::Row>::data(Batch<sql::Row>(make_batch(first, seed)));
      // The time of the batch's last row: 999 after the first batch, whose successor starts at
      // 1000. No later row falls behind the watermark.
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
    // Windows not yet closed by the ordinary watermarks are emitted here. This belongs to the
    // operator's work, so it is timed as well; the hand loop has no matching step.
    const auto t0 = std::chrono::steady_clock::now();
    op->process(StreamElement<sql::Row>(Watermark{Watermark::kEndOfInput, false}), out);
    iteration += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    own += iteration;
    state.SetIterationTime(iteration);
    windows_out = emitted;
    reference_windows = reference.windows();
  }
  // Both counts are those of the last iteration, which stands for the others because every
  // iteration starts from the same seed.
  if (static_cast<std::size_t>(windows_out) != reference_windows) state.SkipWithError("different window counts");
  const double n = double(state.iterations()) * double(kRows);
  state.counters["ns_per_row"] = own * 1e9 / n;
  state.counters["ref_ns_per_row"] = ref * 1e9 / n;
  // A ratio of times, so it rises as the operator gets slower: 2 s against 1 s gives 2.0. The
  // ratios of the other benchmarks below have the reference time on top and rise as the measured
  // side gets faster.
  state.counters["vs_ref"] = own / ref;
  state.counters["rows_per_s"] = n / own;
  state.counters["windows_out"] = double(windows_out);
}
BENCHMARK(BM_TumblingWindowVsHandLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

// 10^6 rows make 100 batches and span 100,000 ms, which is ten windows.
constexpr std::int64_t kSideRows = 1'000'000;

// The rows of make_batch as Arrow batches of k, ts and v.
std::vector<std::shared_ptr<columnar::RecordBatch>> arrow_batches(std::uint64_t keys) {
  const auto schema = columnar::schema({columnar::field("event_time", columnar::int64(), true),
                                        columnar::field("k", columnar::int64(), true),
                                        columnar::field("ts", columnar::int64(), true),
                                        columnar::field("v", columnar::int64(), true)});
  std::vector<std::shared_ptr<columnar::RecordBatch>> out;
  std::uint64_t seed = 42;
  for (std::int64_t first = 0; first < kSideRows; first += kBatchRows) {
    columnar::Int64Builder k, ts, v;
    for (std::int64_t i = first; i < first + kBatchRows; ++i) {
      const std::uint64_t r = next_random(seed);
      // With 10,000 keys and the seed above these are the same k, ts and v as in make_batch. An
      // append that fails ends the program, since a short column would no longer match the row
      // count given to the batch.
      if (!k.Append(static_cast<std::int64_t>(r % keys)).ok() || !ts.Append(i / kRowsPerMs).ok() ||
          !v.Append(static_cast<std::int64_t>(r % 1000)).ok()) {
        std::abort();
      }
    }
    // Finish hands over the built array and resets the builder, so it is called once and the
    // result serves both time columns. The columns below must stay in the order of the schema:
    // event_time, k, ts, v.
    const auto times = *ts.Finish();
    out.push_back(columnar::RecordBatch::Make(schema, kBatchRows, {times, *k.Finish(), times, *v.Finish()}));
  }
  return out;
}

// Each call returns a separate operator with the same configuration, so two of them differ only in
// the path or context the benchmark gives them.
std::shared_ptr<Operator<sql::Row, sql::Row>> tumbling() {
  return sql_ops::make_window_row(plugin::BuildContext{{{"time_column", "ts"},
                                                        {"size_ms", std::to_string(kWindowMs)},
                                                        {"group_keys", "k"},
                                                        {"aggregates", kAggregates}}},
                                  sql::WindowKind::tumble);
}

void BM_VectorisedVsRowPath(benchmark::State& state) {
  // Built once, outside the loop, and shared by both sides and by all iterations; the wrapping
  // into elements is what gets repeated.
  const auto batches = arrow_batches(static_cast<std::uint64_t>(state.range(0)));
  double own = 0, rows = 0, own_fold = 0, rows_fold = 0;
  for (auto _ : state) {
    // The sums run over all iterations, so the time of this one is found as the difference from
    // this starting value.
    const double own_before = own;
    auto vectorised = tumbling();
    auto row_path = tumbling();
    vectorised->open();
    row_path->open();
    std::int64_t out_vectorised = 0, out_rows = 0;
    Emitter<sql::Row> to_vectorised = rivul::bench::counting_output(out_vectorised);
    Emitter<sql::Row> to_rows = rivul::bench::counting_output(out_rows);
    for (std::size_t b = 0; b < batches.size(); ++b) {
      const StreamElement<sql::Row> watermark(
          Watermark{(std::int64_t(b + 1) * kBatchRows - 1) / kRowsPerMs, false});
      const auto t0 = std::chrono::steady_clock::now();
      const auto element = StreamElement<sql::Row>::data(
          Batch<sql::Row>(batches[b], std::uint64_t(kBatchRows), sql::row_materialize_fn()));
      // The result has to be true. The program stops otherwise, rather than report a fold time for
      // a batch that was not taken from its columns.
      if (!vectorised->process_columnar(element, to_vectorised)) std::abort();
      const auto t1 = std::chrono::steady_clock::now();
      vectorised->process(watermark, to_vectorised);
      const auto t2 = std::chrono::steady_clock::now();
      // A second element over the same Arrow batch, so rows built for one side cannot serve the
      // other and the row path bears the cost of building its own.
      const auto same = StreamElement<sql::Row>::data(
          Batch<sql::Row>(batches[b], std::uint64_t(kBatchRows), sql::row_materialize_fn()));
      row_path->process(same, to_rows);
      const auto t3 = std::chrono::steady_clock::now();
      row_path->process(watermark, to_rows);
      const auto t4 = std::chrono::steady_clock::now();
      // t0 to t1 is the batch alone and t0 to t2 adds its watermark; the row path is split the
      // same way at t3 and t4. The end-of-input step below goes into the full sums only, so the
      // fold figures hold no firing at the end.
      own_fold += std::chrono::duration<double>(t1 - t0).count();
      rows_fold += std::chrono::duration<double>(t3 - t2).count();
      own += std::chrono::duration<double>(t2 - t0).count();
      rows += std::chrono::duration<double>(t4 - t2).count();
    }
    const StreamElement<sql::Row> end(Watermark{Watermark::kEndOfInput, false});
    const auto t0 = std::chrono::steady_clock::now();
    vectorised->process(end, to_vectorised);
    const auto t1 = std::chrono::steady_clock::now();
    row_path->process(end, to_rows);
    own += std::chrono::duration<double>(t1 - t0).count();
    rows += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    if (out_vectorised != out_rows) state.SkipWithError("different window counts");
    state.SetIterationTime(own - own_before);
  }
  const double n = double(state.iterations()) * double(kSideRows);
  state.counters["ns_per_row"] = own * 1e9 / n;
  state.counters["row_path_ns_per_row"] = rows * 1e9 / n;
  state.counters["vectorised_speedup"] = rows / own;
  // The batches alone, without the firings both share.
  state.counters["fold_ns_per_row"] = own_fold * 1e9 / n;
  state.counters["row_path_fold_ns_per_row"] = rows_fold * 1e9 / n;
  state.counters["fold_speedup"] = rows_fold / own_fold;
}
BENCHMARK(BM_VectorisedVsRowPath)->Arg(10'000)->Arg(100)->ArgName("keys")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PartitionedVsWorkingSet(benchmark::State& state) {
  const std::filesystem::path spill = ::bench::MakeScratchDir("rivul-bench-window-spill");
  double partitioned_s = 0, working_s = 0;
  for (auto _ : state) {
    const double before = partitioned_s;
    // The operators get the addresses of these contexts. Declared first, the contexts are
    // destroyed last and outlive both operators.
    RuntimeContext working_ctx, partitioned_ctx;
    // Each side has its own budget of 4 GiB, so neither uses up the other's. The shift is done in
    // 64 bits because 4 << 30 does not fit a 32-bit int.
    working_ctx.memory_budget = std::make_shared<MemoryBudget>(std::uint64_t{4} << 30, "working");
    partitioned_ctx.memory_budget = std::make_shared<MemoryBudget>(std::uint64_t{4} << 30, "partitioned");
    auto working = tumbling();
    auto partitioned = tumbling();
    working->set_context(&working_ctx);
    partitioned->set_context(&partitioned_ctx);
    ::unsetenv("RIVUL_SQL_SPILL_DIR");
    // The spill variable is set around the other open() alone. That is the one difference between
    // the two operators, so these calls must stay in this order; unsetting it first also drops a
    // value inherited from the shell.
    working->open();
    ::setenv("RIVUL_SQL_SPILL_DIR", spill.c_str(), 1);
    partitioned->open();
    ::unsetenv("RIVUL_SQL_SPILL_DIR");
    std::int64_t out_working = 0, out_partitioned = 0;
    Emitter<sql::Row> to_working = rivul::bench::counting_output(out_working);
    Emitter<sql::Row> to_partitioned = rivul::bench::counting_output(out_partitioned);
    std::uint64_t seed = 42;
    for (std::int64_t first = 0; first < kSideRows; first += kBatchRows) {
      // The batch is built before the clock starts and goes to both operators unchanged, the
      // partitioned one first.
      const auto batch = StreamElement<sql::Row>::data(Batch<sql::Row>(make_batch(first, seed)));
      const StreamElement<sql::Row> watermark(Watermark{(first + kBatchRows - 1) / kRowsPerMs, false});
      const auto t0 = std::chrono::steady_clock::now();
      partitioned->process(batch, to_partitioned);
      partitioned->process(watermark, to_partitioned);
      const auto t1 = std::chrono::steady_clock::now();
      working->process(batch, to_working);
      working->process(watermark, to_working);
      const auto t2 = std::chrono::steady_clock::now();
      partitioned_s += std::chrono::duration<double>(t1 - t0).count();
      working_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const StreamElement<sql::Row> end(Watermark{Watermark::kEndOfInput, false});
    const auto t0 = std::chrono::steady_clock::now();
    partitioned->process(end, to_partitioned);
    const auto t1 = std::chrono::steady_clock::now();
    working->process(end, to_working);
    partitioned_s += std::chrono::duration<double>(t1 - t0).count();
    working_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    if (out_working != out_partitioned) state.SkipWithError("different window counts");
    state.SetIterationTime(partitioned_s - before);
  }
  // The form with an error code does not throw, so a directory that cannot be removed does not
  // lose the results.
  std::error_code ec;
  std::filesystem::remove_all(spill, ec);
  const double n = double(state.iterations()) * double(kSideRows);
  state.counters["ns_per_row"] = partitioned_s * 1e9 / n;
  state.counters["working_set_ns_per_row"] = working_s * 1e9 / n;
  state.counters["vs_working_set"] = working_s / partitioned_s;
}
BENCHMARK(BM_PartitionedVsWorkingSet)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

using RowChannel = BoundedChannel<StreamElement<sql::Row>>;

// The rows of make_batch for kSideRows rows, each batch followed by its
// watermark, then the end of input.
const std::vector<StreamElement<sql::Row>>& job_elements() {
  // Built on the first call and shared by the runs over both backends. That call comes before the
  // executor's clock starts, so generating the rows is not measured.
  static const std::vector<StreamElement<sql::Row>> elements = [] {
    std::vector<StreamElement<sql::Row>> out;
    std::uint64_t seed = 42;
    for (std::int64_t first = 0; first < kSideRows; first += kBatchRows) {
      out.push_back(StreamElement<sql::Row>::data(Batch<sql::Row>(make_batch(first, seed))));
      out.emplace_back(Watermark{(first + kBatchRows - 1) / kRowsPerMs, false});
    }
    out.emplace_back(Watermark{Watermark::kEndOfInput, false});
    return out;
  }();
  return elements;
}

// One run of the tumbling job over `backend`: its seconds, and the windows
// that reached the reader in `windows`.
double run_tumbling_job(std::shared_ptr<StateBackend> backend, std::int64_t& windows) {
  const auto& elements = job_elements();
  // There is room for all 201 elements (100 batches, 100 watermarks, one end of input), because
  // they are pushed before anything reads the channel.
  auto input = std::make_shared<RowChannel>(elements.size());
  for (const auto& e : elements) input->push(e);
  // The input is closed while still full, so the job relies on the elements staying readable after
  // the close.
  input->close(false);
  Dag dag(1024);
  const auto out = dag.add_operator<sql::Row, sql::Row>({input, 0}, tumbling());
  // Shared between this function and the reader's closure, which moves into the executor with the
  // graph, so the count can be read after the run wherever the closure has gone.
  auto count = std::make_shared<std::atomic<std::int64_t>>(0);
  detail::OperatorRunner reader;
  reader.name = "read";
  reader.id = dag.derive_id(reader.name);
  // The stop predicate is not looked at: the loop ends when pop() returns nothing, which is why
  // cancel closes the channel.
  reader.run = [channel = out.channel, count](RuntimeContext&, const detail::StopPredicate&) {
    std::int64_t n = 0;
    std::uint64_t cells = 0;
    while (auto e = channel->pop()) {
      // Watermarks pass through the same channel as the rows and are not counted.
      if (!e->is_data()) continue;
      for (const auto& r : e->batch().rows()) cells += r.value.size();
      n += std::int64_t(e->batch().size());
    }
    // Keeps the sum of cells in use, so the compiler cannot drop the walk over the rows.
    benchmark::DoNotOptimize(cells);
    count->store(n);
  };
  reader.cancel = [channel = out.channel] { channel->close(true); };
  (void)dag.append_runner_(std::move(reader));
  JobConfig config;
  config.state_backend = std::move(backend);
  LocalExecutor executor(std::move(dag), std::move(config));
  // Only run() is timed. Filling the input channel and building the graph and the executor come
  // before the clock starts.
  const auto t0 = std::chrono::steady_clock::now();
  executor.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A negative time tells the caller that the job failed; `windows` is then left as it was.
  if (!executor.operator_errors().empty()) return -1;
  windows = count->load();
  return seconds;
}

void BM_TumblingJobRemoteReadVsInMemory(benchmark::State& state) {
  double own = 0, in_memory = 0;
  for (auto _ : state) {
    std::int64_t remote_windows = 0, memory_windows = 0;
    // Both backends are new in every iteration, so no window state carries over from an earlier
    // run.
    const double remote_s = run_tumbling_job(
        std::make_shared<RemoteReadBackend>(std::make_shared<InMemoryRemotePool>(), 1, 0), remote_windows);
    const double memory_s = run_tumbling_job(std::make_shared<InMemoryStateBackend>(), memory_windows);
    // Checked before the counts and the sums, so that -1 is never added as a time.
    if (remote_s < 0 || memory_s < 0) {
      state.SkipWithError("the job failed");
      return;
    }
    if (remote_windows != memory_windows) state.SkipWithError("different window counts");
    own += remote_s;
    in_memory += memory_s;
    state.SetIterationTime(remote_s);
  }
  const double n = double(state.iterations()) * double(kSideRows);
  state.counters["rows_per_s"] = n / own;
  state.counters["in_memory_rows_per_s"] = n / in_memory;
  state.counters["vs_in_memory"] = in_memory / own;
}
BENCHMARK(BM_TumblingJobRemoteReadVsInMemory)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
