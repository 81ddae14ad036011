// The table sinks beside hand-written references in the same run.
// - file_json_upsert_sink over 10^6 rows of 10^5 keys, mirrored into the
//   in-memory state backend after every batch, against the same fold into a
//   tsl::ordered_map without state and the same file written at the end.
//   Reported: the state writes per batch. Target: within 3x the reference.
// - delta_row_sink writing 10^7 rows with a barrier every 10^6 (ten data
//   files, ten log versions), against the Parquet FileWriter writing the same
//   record batches into ten files. Target: at least 0.8x its rows/s.
// Both drive the sink directly on the calling thread, as its stage would, so
// the figures hold the sink's own cost. Files go to /dev/shm when it exists.
// The ratios at the end compare the best iteration of each.

#include <benchmark/benchmark.h>
#include <tsl/ordered_map.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/operator_registry.h"
#include "columnar/filesystem.h"
#include "columnar/parquet/properties.h"
#include "columnar/parquet/writer.h"
#include "json/json.h"
#include "core/line_file_writer.h"
#include "operators/sink_operator.h"
#include "plugin/plugin.h"
#include "plugin/sql_install.h"
#include "runtime/base/runtime_context.h"
#include "connector_jobs.h"
#include "run_benchmarks.h"
#include "scratch_dir.h"
#include "sql/rows/row.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_text_format.h"
#include "state/in_memory_state_backend.h"

namespace {

using namespace rivul;
using config::JsonValue;

// Batch size of the upsert input only: 1,000,000 rows make 977 batches, the last with 576 rows.
// The delta input has its own size, kDeltaBatch.
constexpr std::size_t kBatch = 1024;

std::filesystem::path Scratch() {
  static const std::filesystem::path dir = bench::MakeScratchDir("rivul-bench-table-sinks");
  return dir;
}

// Builds the whole input in memory before any clock starts. The inner loop advances i, which is
// why the outer one has no step. keys must not be zero, as it is the divisor for the id; zero rows
// give an empty vector.
std::vector<Batch<sql::Row>> MakeBatches(std::uint64_t rows, std::uint64_t keys) {
  std::vector<Batch<sql::Row>> batches;
  for (std::uint64_t i = 0; i < rows;) {
    Batch<sql::Row> batch;
    batch.records.reserve(kBatch);
    for (std::size_t j = 0; j < kBatch && i < rows; ++j, ++i) {
      sql::Row row;
      row["id"] = JsonValue(static_cast<std::int64_t>(i % keys));
      row["v"] = JsonValue(static_cast<std::int64_t>(i));
      row["name"] = JsonValue("user-" + std::to_string(i % 9973));
      // The first pass over the keys carries no row kind and the later ones are updates. With 10^6
      // rows and 10^5 keys, rows 0 to 99,999 bring in the ids, and row 100,000 comes back to id 0
      // as the first update_after. Each id appears ten times.
      if (i >= keys) sql::set_row_kind(row, "update_after");
      batch.emplace(std::move(row), static_cast<EventTime>(i));
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

// The best iteration of each measure: the first touches of fresh memory and
// files make whichever runs first slower.
struct Totals {
  double seconds = 0;
  double rows = 0;
};

std::map<std::string, Totals>& Runs() {
  static std::map<std::string, Totals> runs;
  return runs;
}

// Reports the time to the benchmark and keeps the fastest run under name. Zero seconds marks an
// entry with no run yet: times of 1.9, 1.5 and 1.7 s leave 1.5. Entries outlive a single
// registration, so a benchmark registered twice keeps the best of all its iterations.
void Record(benchmark::State& state, const std::string& name, double rows, double seconds) {
  state.SetIterationTime(seconds);
  Totals& t = Runs()[name];
  if (t.seconds == 0 || seconds < t.seconds) {
    t.seconds = seconds;
    t.rows = rows;
  }
}

constexpr std::uint64_t kUpsertRows = 1'000'000;
constexpr std::uint64_t kUpsertKeys = 100'000;

// Both upsert benchmarks read this one static copy, built on first use. They fetch it ahead of
// their loops, so building it is not timed, and as it is reused in each iteration nobody may
// change it.
const std::vector<Batch<sql::Row>>& UpsertBatches() {
  static const std::vector<Batch<sql::Row>> batches = MakeBatches(kUpsertRows, kUpsertKeys);
  return batches;
}

void BM_UpsertSinkInMemoryState(benchmark::State& state) {
  bench::RegisterConnectors();
  const auto out = Scratch() / "upsert.jsonl";
  const auto& batches = UpsertBatches();
  std::uint64_t puts = 0;
  for (auto _ : state) {
    // A new backend per iteration keeps the keys of one run from being found by the next. ctx
    // holds a plain pointer to it and the sink one to ctx, so both are declared before the sink
    // and are destroyed after it.
    InMemoryStateBackend backend;
    RuntimeContext ctx;
    ctx.state_backend = &backend;
    ctx.operator_id = OperatorId(7);
    auto sink =
        bench::SinkOf<sql::Row>("file_json_upsert_sink", "row", {{"path", out.string()}, {"primary_key", "id"}});
    sink->set_context(&ctx);
    // The clock covers open() to close(), so work the sink puts off until flush() or close() is
    // counted too, just as the fold below counts writing its file.
    const auto t0 = std::chrono::steady_clock::now();
    sink->open();
    for (const auto& batch : batches) sink->on_data(batch);
    sink->flush();
    sink->close();
    Record(state, "upsert", double(kUpsertRows), bench::Since(t0));
    puts = kUpsertRows;  // every row touches its key once
  }
  state.counters["state_writes_per_batch"] = double(puts) / double(batches.size());
  state.counters["rows_per_s"] = benchmark::Counter(double(kUpsertRows), benchmark::Counter::kIsIterationInvariantRate);
}

// The same fold and file without keyed state.
void BM_UpsertFoldIntoOrderedMap(benchmark::State& state) {
  const auto out = Scratch() / "fold.jsonl";
  const auto& batches = UpsertBatches();
  const TextFormat<sql::Row> format = sql::row_json_text_format_with_decimals({}, config::NonFinite::null);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The map iterates in insertion order, and assigning to a known key keeps its place, so the
    // file lists ids in the order they first appeared. Entries sit in a vector, which makes the
    // final pass a walk over contiguous memory.
    tsl::ordered_map<std::string, sql::Row, std::hash<std::string>, std::equal_to<std::string>,
                     std::allocator<std::pair<std::string, sql::Row>>, std::vector<std::pair<std::string, sql::Row>>>
        table;
    for (const auto& batch : batches) {
      for (const auto& record : batch.records) {
        std::string key;
        // The key is the JSON text of the id. The iterator is used without a check because
        // MakeBatches sets "id" in every row.
        record.value.find("id")->second.serialize_into(key);
        const std::string kind = sql::row_kind_of(record.value);
        // An update_before only withdraws the old value, and the update_after for the same key
        // overwrites it anyway. MakeBatches produces neither this kind nor deletes, so here the
        // two branches cost just their comparisons.
        if (kind == "update_before") continue;
        if (kind == "delete") {
          // unordered_erase moves the last entry into the gap: constant time, but that entry loses
          // its place in the order.
          table.unordered_erase(key);
          continue;
        }
        // The row is copied because the batches are shared between iterations. The kind column is
        // dropped from the copy so that it does not reach the file.
        sql::Row row = record.value;
        row.erase(sql::kRowKindColumn);
        // The last row for a key wins. Id 5 gets v = 5, 100005 and so on up to 900005, and only
        // the last is written, so the file ends with 100,000 lines.
        table.insert_or_assign(std::move(key), std::move(row));
      }
    }
    // The rows go to a temporary name, and the rename comes after sync() and close(), so the final
    // name never refers to a half-written file.
    LineFileWriter file((out.string() + ".tmp"), "fold");
    file.open(false);
    for (const auto& entry : table) {
      file.write(format.encode(entry.second));
      file.write("\n");
    }
    file.sync();
    file.close();
    std::filesystem::rename(out.string() + ".tmp", out);
    Record(state, "fold", double(kUpsertRows), bench::Since(t0));
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(kUpsertRows), benchmark::Counter::kIsIterationInvariantRate);
}

constexpr std::uint64_t kDeltaRows = 10'000'000;
constexpr std::uint64_t kRowsPerVersion = 1'000'000;
// The batch size must divide kRowsPerVersion, since both delta loops compare the running row count
// with it after whole batches. With 1024 rows the count would first reach a multiple of 1,000,000
// at 16,000,000, beyond the 10^7 rows here.
constexpr std::uint64_t kDeltaBatch = 1000;  // a version every 1000 batches
// Used both to build the columnar batches and to configure the sink, so the names and types must
// match the fields set in DeltaBatches().
const char* const kDeltaSchema = "id:i64;v:i64;name:str";

// The delta rows as columnar batches in the data files' layout, as a
// columnar upstream hands them on.
const std::vector<Batch<sql::Row>>& DeltaBatches() {
  static const std::vector<Batch<sql::Row>> batches = [] {
    const ArrowBatcher<sql::Row> batcher =
        sql::make_row_columnar_arrow_batcher(sql::parse_row_schema(kDeltaSchema, sql::RowLayout::text_timestamps));
    std::vector<Batch<sql::Row>> out;
    for (std::uint64_t first = 0; first < kDeltaRows; first += kDeltaBatch) {
      Batch<sql::Row> rows;
      for (std::uint64_t i = first; i < first + kDeltaBatch && i < kDeltaRows; ++i) {
        sql::Row row;
        row["id"] = JsonValue(static_cast<std::int64_t>(i));
        row["v"] = JsonValue(static_cast<std::int64_t>(i * 7));
        row["name"] = JsonValue("user-" + std::to_string(i % 9973));
        rows.emplace(std::move(row), static_cast<EventTime>(i));
      }
      auto arrow = batcher.build(rows);
      if (!arrow) std::abort();
      // Only the columnar form is kept; the rows it was built from go away with this pass. The row
      // count is passed along because the loops add up batch.size() to find the version
      // boundaries.
      out.emplace_back(std::move(arrow), rows.size(), Batch<sql::Row>::Materializer{});
    }
    return out;
  }();
  return batches;
}

void BM_DeltaRowSink(benchmark::State& state) {
  bench::RegisterConnectors();
  const auto& batches = DeltaBatches();
  int run = 0;
  for (auto _ : state) {
    // Each iteration writes to a directory of its own, delta-0 then delta-1, so the table log
    // starts from nothing every time. A second registration starts at delta-0 again, which works
    // because the directory is removed below.
    const auto root = Scratch() / ("delta-" + std::to_string(run++));
    auto sink = bench::SinkOf<sql::Row>("delta_row_sink", "row",
                                        {{"path", root.string()}, {"schema_columns", kDeltaSchema}});
    const auto t0 = std::chrono::steady_clock::now();
    sink->open();
    std::uint64_t rows = 0;
    std::uint64_t checkpoint = 0;
    for (const auto& batch : batches) {
      sink->on_data(batch);
      rows += batch.size();
      // Barriers follow batches 1000, 2000 and so on to 10,000, with checkpoint ids 1 to 10. The
      // tenth falls on the last row, so close() finds no rows after the last barrier.
      if (rows % kRowsPerVersion == 0) sink->on_barrier(CheckpointBarrier{++checkpoint, false, {}});
    }
    sink->close();
    Record(state, "delta", double(kDeltaRows), bench::Since(t0));
    // Removal comes after Record(), so it is not timed, and the scratch directory holds only one
    // run's files at a time.
    std::filesystem::remove_all(root);
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(kDeltaRows), benchmark::Counter::kIsIterationInvariantRate);
}

// FileWriter writing the same record batches, one file per 10^6 rows, with
// the sink's writer properties.
void BM_ParquetFileWriterReference(benchmark::State& state) {
  const auto& batches = DeltaBatches();
  int run = 0;
  for (auto _ : state) {
    const auto dir = Scratch() / ("files-" + std::to_string(run++));
    std::filesystem::create_directories(dir);
    columnar::fs::LocalFileSystem fs;
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t rows = 0;
    int file = 0;
    std::shared_ptr<columnar::io::OutputStream> stream;
    std::unique_ptr<columnar::parquet::arrow::FileWriter> writer;
    for (const auto& batch : batches) {
      // A file is opened only when a batch is there to go into it, so no empty eleventh file
      // follows the last row.
      if (!writer) {
        stream = *fs.OpenOutputStream((dir / ("f" + std::to_string(file++) + ".parquet")).string());
        auto properties =
            columnar::parquet::WriterProperties::Builder().compression(columnar::Compression::ZSTD)->build();
        auto arrow_properties = columnar::parquet::ArrowWriterProperties::Builder().store_schema()->build();
        writer = std::move(*columnar::parquet::arrow::FileWriter::Open(*batch.arrow->schema(),
                                                                        columnar::default_memory_pool(), stream,
                                                                        properties, arrow_properties));
      }
      if (!writer->WriteRecordBatch(*batch.arrow).ok()) std::abort();
      rows += batch.size();
      // The second condition closes a shorter last file if the total is ever no multiple of
      // kRowsPerVersion: 2,500,000 rows would end with a file of 500,000.
      if (rows % kRowsPerVersion == 0 || rows == kDeltaRows) {
        // The writer closes first, because a Parquet footer is written at close and still needs
        // the open stream. Both closes fall inside the timed span.
        if (!writer->Close().ok() || !stream->Close().ok()) std::abort();
        writer.reset();
        stream.reset();
      }
    }
    Record(state, "filewriter", double(kDeltaRows), bench::Since(t0));
    std::filesystem::remove_all(dir);
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(kDeltaRows), benchmark::Counter::kIsIterationInvariantRate);
}

// The references run before and after the sinks, in the order of these lines. As Runs() is keyed
// by name, the fold has the best of six iterations against three for the upsert sink, and the
// delta pair has four each.
BENCHMARK(BM_UpsertFoldIntoOrderedMap)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertSinkInMemoryState)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertFoldIntoOrderedMap)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParquetFileWriterReference)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaRowSink)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParquetFileWriterReference)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaRowSink)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  auto& r = Runs();
  const auto rate = [](const Totals& t) { return t.rows / t.seconds; };
  if (r.contains("upsert") && r.contains("fold")) {
    // Both entries hold the same number of rows, so dividing the fold's rate by the sink's gives
    // the sink's time over the fold's: 1 s against 2.5 s prints 2.50. Lower is better here, while
    // in the next ratio higher is.
    std::printf("%-60s %.2f (target <= 3)\n", "upsert sink time / ordered_map fold time",
                rate(r["fold"]) / rate(r["upsert"]));
  }
  if (r.contains("delta") && r.contains("filewriter")) {
    std::printf("%-60s %.2f (target >= 0.8)\n", "delta_row_sink rows/s / FileWriter rows/s",
                rate(r["delta"]) / rate(r["filewriter"]));
  }
  // With an error_code, a failed removal does not throw, and the exit code stays 0.
  std::error_code ec;
  std::filesystem::remove_all(Scratch(), ec);
  return 0;
}
