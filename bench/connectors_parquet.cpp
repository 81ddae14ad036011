// The Parquet connectors, each beside a reference doing the same work in the
// same run, over 10^7 rows of every layout-1 type (nulls included):
// - parquet_row_source into a sink that counts columnar batches, against a
//   batch loop of the Parquet FileReader over the same file, and against
//   DuckDB's read_parquet on one thread computing an aggregate of every column;
// - parquet_row_sink and parquet_row_2pc_sink with a checkpoint every 10^6
//   rows (each staged, flushed and committed for the exactly-once sink),
//   against the FileWriter writing the same batches to one file;
// - the int64 kinds the same way over an int64 file.
// Files go to /dev/shm when it exists, so the figures measure the engine
// rather than the disk. The run ends with the ratios the targets name.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/operator_registry.h"
#include "columnar/builder.h"
#include "columnar/decimal.h"
#include "columnar/file.h"
#include "columnar/parquet/reader.h"
#include "columnar/parquet/writer.h"
#include "columnar/record_batch.h"
#include "core/arrow_batcher.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "plugin/plugin.h"
#include "plugin/sql_install.h"
#include "runtime/dag.h"
#include "runtime/base/emitter.h"
#include "runtime/local_executor.h"
#include "connector_jobs.h"
#include "run_benchmarks.h"
#include "scratch_dir.h"
#include "sql/rows/row.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_schema.h"
#include "state/in_memory_state_backend.h"
#include "support/duckdb.h"

namespace {

using namespace rivul;
using bench::SourceOf;
using bench::SinkOf;
using bench::RunJob;

// Measures Parquet reading and writing through the registered connectors and through direct
// reader, writer and DuckDB loops over the same rows. Prebuilt batches from Rows() feed the sinks
// and the reference writer, and InputFile() writes them once to the scratch directory for the
// reading side. Each timed run goes to Report(), which adds it to the totals in Rates() under a
// name. After the benchmarks, main() divides pairs of those totals, so the names it looks up must
// match the ones passed to Report().
constexpr std::int64_t kRows = 10'000'000;
// 10000000 rows make 153 batches: 152 full ones and a last one of 38528 rows.
constexpr std::int64_t kBatchRows = 65536;
constexpr std::uint64_t kCheckpointRows = 1'000'000;
// The batch schema puts an int64 time column ahead of these eight, so m, the seventh here, is
// field 7 there and l is field 8.
constexpr const char* kSchema = "id:i64;b:bool;i:i32;f:f32;d:f64;s:str;m:dec_10_2;l:list_f32";

using bench::Since;

// The directory is made on the first call and its path kept, so main() may remove it only after
// the last benchmark has run.
std::filesystem::path Scratch() {
  static const std::filesystem::path dir = bench::MakeScratchDir("rivul-bench-parquet");
  return dir;
}

const ArrowBatcher<sql::Row>& RowBatcher() {
  static const ArrowBatcher<sql::Row> batcher =
      sql::make_row_columnar_arrow_batcher(sql::parse_row_schema(kSchema, sql::RowLayout::text_timestamps));
  return batcher;
}

// One batch of kBatchRows rows in the row layout, starting at row `first`.
std::shared_ptr<columnar::RecordBatch> RowBatch(std::int64_t first) {
  // Taken from the batcher that later parses these batches, so the builders below have to follow
  // its field order and types.
  const auto schema = RowBatcher().schema();
  columnar::Int64Builder times, ids;
  columnar::BooleanBuilder bools;
  columnar::Int32Builder ints;
  columnar::FloatBuilder floats;
  columnar::DoubleBuilder doubles;
  columnar::StringBuilder texts;
  columnar::Decimal128Builder decimals(schema->field(7)->type());
  columnar::ListBuilder lists(columnar::default_memory_pool(), std::make_shared<columnar::FloatBuilder>(),
                              schema->field(8)->type());
  // This is the FloatBuilder handed to the list builder above; values appended to it belong to the
  // list opened last.
  auto& items = *static_cast<columnar::FloatBuilder*>(lists.value_builder());
  // Each column gets exactly one entry per row, null or not; otherwise the arrays would differ in
  // length from the kBatchRows given to Make().
  for (std::int64_t r = first; r < first + kBatchRows; ++r) {
    // Rows 3, 10, 17 and so on have b, f and s null together.
    const bool null = r % 7 == 3;
    times.Append(r).Abort();
    // Spreads the ids so that they do not rise with the row: row 1 gives 654435747, row 2 gives
    // 308871487. The product stays far below the int64 limit for these row numbers.
    ids.Append(r * 2654435761 % 1000000007).Abort();
    (null ? bools.AppendNull() : bools.Append(r % 3 == 0)).Abort();
    ints.Append(std::int32_t(r % 100000)).Abort();
    (null ? floats.AppendNull() : floats.Append(float(r) * 0.25f)).Abort();
    doubles.Append(double(r) / 7).Abort();
    (null ? texts.AppendNull() : texts.Append("user-" + std::to_string(r % 9973))).Abort();
    // The decimal is built from its unscaled integer: at scale 2, row 1234 holds 12.34.
    decimals.Append(columnar::Decimal128(r % 100000000)).Abort();
    // A null list differs from an empty one, and both occur: row 5 is null, row 4 is empty, and
    // row 7 holds 0.5, null, 2.5.
    if (r % 11 == 5) {
      lists.AppendNull().Abort();
    } else {
      lists.Append().Abort();
      for (std::int64_t k = 0; k < r % 4; ++k) (k == 1 ? items.AppendNull() : items.Append(float(k) + 0.5f)).Abort();
    }
  }
  columnar::ArrayVector arrays(9);
  times.Finish(&arrays[0]).Abort();
  ids.Finish(&arrays[1]).Abort();
  bools.Finish(&arrays[2]).Abort();
  ints.Finish(&arrays[3]).Abort();
  floats.Finish(&arrays[4]).Abort();
  doubles.Finish(&arrays[5]).Abort();
  texts.Finish(&arrays[6]).Abort();
  decimals.Finish(&arrays[7]).Abort();
  lists.Finish(&arrays[8]).Abort();
  return columnar::RecordBatch::Make(schema, kBatchRows, std::move(arrays));
}

// The two-column counterpart of RowBatch(): a time that is null in one row of seven, and a
// scattered value.
std::shared_ptr<columnar::RecordBatch> Int64Batch(std::int64_t first) {
  columnar::Int64Builder times, values;
  for (std::int64_t r = first; r < first + kBatchRows; ++r) {
    (r % 7 == 3 ? times.AppendNull() : times.Append(r)).Abort();
    values.Append(r * 2654435761 % 1000000007).Abort();
  }
  columnar::ArrayVector arrays(2);
  times.Finish(&arrays[0]).Abort();
  values.Finish(&arrays[1]).Abort();
  return columnar::RecordBatch::Make(int64_arrow_batcher().schema(), kBatchRows, std::move(arrays));
}

// The batches the sinks and the reference writer take: 16 distinct ones
// repeated up to kRows rows (the last cut short).
struct Input {
  std::vector<std::shared_ptr<columnar::RecordBatch>> distinct;
  // Expects a multiple of kBatchRows. Row 1048576 is batch 16 and wraps to the first; row 9961472
  // is batch 152, which takes entry 8 and keeps only its first 38528 rows.
  std::shared_ptr<columnar::RecordBatch> at(std::int64_t first) const {
    auto b = distinct[std::size_t(first / kBatchRows) % distinct.size()];
    return first + kBatchRows <= kRows ? b : b->Slice(0, kRows - first);
  }
};

// Both sets are static locals above the return, so the first call builds both whichever one is
// asked for. Callers therefore make that call before starting their clock.
const Input& Rows(bool int64) {
  static const Input rows = [] {
    Input in;
    for (int k = 0; k < 16; ++k) in.distinct.push_back(RowBatch(k * kBatchRows));
    return in;
  }();
  static const Input ints = [] {
    Input in;
    for (int k = 0; k < 16; ++k) in.distinct.push_back(Int64Batch(k * kBatchRows));
    return in;
  }();
  return int64 ? ints : rows;
}

// Sets the compression of the reference writer's output, and so also of the input files that the
// sources, the FileReader loop and DuckDB have to decompress.
std::shared_ptr<columnar::parquet::WriterProperties> WriterProps() {
  return columnar::parquet::WriterProperties::Builder().compression(columnar::Compression::ZSTD)->build();
}

// The reference writer: every batch into one file through the FileWriter,
// the Arrow schema stored as the sinks store it.
void WriteWithFileWriter(const std::filesystem::path& path, bool int64) {
  const Input& in = Rows(int64);
  auto out = columnar::io::FileOutputStream::Open(path.string()).ValueOrDie();
  auto arrow_props = columnar::parquet::ArrowWriterProperties::Builder().store_schema()->build();
  auto writer = columnar::parquet::arrow::FileWriter::Open(*in.distinct[0]->schema(), columnar::default_memory_pool(),
                                                           out, WriterProps(), arrow_props)
                    .ValueOrDie();
  for (std::int64_t first = 0; first < kRows; first += kBatchRows) writer->WriteRecordBatch(*in.at(first)).Abort();
  // Closing the writer puts the Parquet footer at the end of the file, so it has to come before
  // the stream is closed.
  writer->Close().Abort();
  out->Close().Abort();
}

// Writes the file only if it is not there yet, so later benchmarks reuse it. The callers fetch the
// path ahead of their timing, which keeps the writing out of the figures.
std::filesystem::path InputFile(bool int64) {
  const auto path = Scratch() / (int64 ? "ints.parquet" : "rows.parquet");
  if (!std::filesystem::exists(path)) WriteWithFileWriter(path, int64);
  return path;
}

struct Totals {
  double rows = 0;
  double seconds = 0;
};

std::map<std::string, Totals>& Rates() {
  static std::map<std::string, Totals> rates;
  return rates;
}

// Call once per iteration, since it also sets that iteration's time. The counter is given one
// iteration's rows, and the library scales it by the iteration count.
void Report(benchmark::State& state, const std::string& name, double rows, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["rows_per_s"] = benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate);
  Totals& t = Rates()[name];
  // Summing before dividing weights slow runs by their length: 10^7 rows in 1, 1 and 2 seconds
  // give 7.5 million rows/s, not the 8.3 million that averaging the three rates would.
  t.rows += rows;
  t.seconds += seconds;
}

// Counts rows without building them: a columnar batch stays columnar.
template <typename T>
class CountingSink final : public Sink<T> {
 public:
  void on_data(const Batch<T>& batch) override { rows += batch.size(); }
  std::string name() const override { return "count"; }
  std::uint64_t rows = 0;
};

// ------------------------------------------------------------------ sources

template <typename T>
void SourceBench(benchmark::State& state, bool int64) {
  // The connectors must be registered before SourceOf() looks one up by kind and channel.
  bench::RegisterConnectors();
  const auto input = InputFile(int64);
  std::map<std::string, std::string> params{{"path", input.string()}};
  if (!int64) params["schema_columns"] = kSchema;
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink<T>>();
    const auto t0 = std::chrono::steady_clock::now();
    // Building the source lies inside the timed part, as opening the file does in
    // FileReaderLoop(). The parameters are passed by value, so the map stays intact for the next
    // iteration.
    RunJob<T>(SourceOf<T>(int64 ? "parquet_int64_source" : "parquet_row_source", int64 ? "int64" : "row", params),
              sink);
    const double seconds = Since(t0);
    // A source that dropped or repeated rows would otherwise post a wrong rate, because Report()
    // is given kRows and not the count.
    if (std::int64_t(sink->rows) != kRows) std::abort();
    Report(state, int64 ? "int64_source" : "row_source", double(kRows), seconds);
  }
}

void BM_RowSource(benchmark::State& state) { SourceBench<sql::Row>(state, false); }
void BM_Int64Source(benchmark::State& state) { SourceBench<std::int64_t>(state, true); }

// The reference: the FileReader's batches of every row group, counted.
void FileReaderLoop(benchmark::State& state, bool int64) {
  const auto input = InputFile(int64);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reader =
        columnar::parquet::arrow::OpenFile(columnar::io::ReadableFile::Open(input.string()).ValueOrDie()).ValueOrDie();
    reader->set_batch_size(kBatchRows);
    // Lists the row groups 0 to n - 1, so the reader below covers the whole file.
    std::vector<int> groups(std::size_t(reader->num_row_groups()));
    for (std::size_t g = 0; g < groups.size(); ++g) groups[g] = int(g);
    auto batches = reader->GetRecordBatchReader(groups).ValueOrDie();
    std::int64_t rows = 0;
    for (;;) {
      auto b = batches->Next().ValueOrDie();
      // A null batch marks the end of the file.
      if (b == nullptr) break;
      rows += b->num_rows();
    }
    const double seconds = Since(t0);
    if (rows != kRows) std::abort();
    Report(state, int64 ? "int64_reader" : "row_reader", double(kRows), seconds);
  }
}

void BM_RowFileReaderLoop(benchmark::State& state) { FileReaderLoop(state, false); }
void BM_Int64FileReaderLoop(benchmark::State& state) { FileReaderLoop(state, true); }

// DuckDB on one thread reading the same file, every column aggregated so
// every column is decoded.
void BM_RowDuckDbReadParquet(benchmark::State& state) {
  std::string error;
  interop::DuckDb* db = interop::DuckDb::Get(&error);
  if (db == nullptr) {
    // Returning before the loop leaves row_duckdb out of Rates(), and main() then prints no ratio
    // for it.
    state.SkipWithError("DuckDB is not installed: run npm ci in tests/interop");
    return;
  }
  (void)db->Query("SET threads = 1", &error);
  const std::string sql = "SELECT count(*), max(id), max(b::INTEGER), max(i), max(f), max(d), max(length(s)), max(m), "
                          "max(len(l)) FROM read_parquet('" +
                          InputFile(false).string() + "')";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const interop::Table rows = db->Query(sql, &error);
    const double seconds = Since(t0);
    // The result comes back as text, so the count is compared with "10000000".
    if (!error.empty() || rows.size() != 1 || rows[0][0] != std::to_string(kRows)) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), error.c_str());
      std::abort();
    }
    Report(state, "row_duckdb", double(kRows), seconds);
  }
}

// -------------------------------------------------------------------- sinks

// The batches of Rows(), columnar, with a checkpoint barrier every
// kCheckpointRows rows.
template <typename T>
class BatchGenerator final : public Source<T> {
 public:
  // Only a reference to the input is kept, so it must outlive the source; the static sets behind
  // Rows() do.
  BatchGenerator(const Input& input, ArrowBatcher<T> batcher) : input_(input), batcher_(std::move(batcher)) {}

  // Emits one batch per call. Once the rows are used up, it sends the end-of-input watermark and
  // returns false.
  bool produce(Emitter<T>& out) override {
    if (next_ >= kRows) {
      (void)out.emit_watermark(Watermark{Watermark::kEndOfInput, false});
      return false;
    }
    auto batch = batcher_.parse(*input_.at(next_));
    // The size is read before the batch is moved away below. The short last batch brings next_ to
    // exactly kRows, which ends the run.
    next_ += std::int64_t(batch->size());
    (void)out.emit_data(std::move(*batch));
    // A barrier follows the batch that reaches or crosses a multiple of kCheckpointRows: the first
    // comes after 16 batches, at 1048576 rows, and the tenth after the last batch. A batch is
    // smaller than that interval, so the number rises by at most one and no checkpoint id is
    // skipped.
    if (std::uint64_t(next_) / kCheckpointRows != checkpoint_) {
      checkpoint_ = std::uint64_t(next_) / kCheckpointRows;
      // The base class depends on T, so the inherited method is found only through this->.
      this->enqueue_barrier(CheckpointBarrier{checkpoint_, false, {}});
    }
    return true;
  }
  bool is_bounded() const override { return true; }
  std::string name() const override { return "batches"; }

 private:
  const Input& input_;
  ArrowBatcher<T> batcher_;
  std::int64_t next_ = 0;
  std::uint64_t checkpoint_ = 0;
};

template <typename T>
void SinkBench(benchmark::State& state, const std::string& name, const std::string& kind, bool int64) {
  bench::RegisterConnectors();
  const auto dir = Scratch() / name;
  // Fetched ahead of the loop so that building the batches is not charged to the first iteration.
  const Input& input = Rows(int64);
  for (auto _ : state) {
    // The previous iteration's output is deleted before the clock starts, so each run begins with
    // no files of its own.
    std::filesystem::remove_all(dir);
    std::map<std::string, std::string> params{{"path", dir.string()}};
    if (!int64) params["schema_columns"] = kSchema;
    auto sink = SinkOf<T>(kind, int64 ? "int64" : "row", params);
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    // The worker's part: every acknowledged checkpoint is committed.
    config.on_checkpoint_ack = [sink](CheckpointId id, bool ok, const std::string&) {
      // A failed checkpoint is not committed. The callback holds its own reference to the sink,
      // which keeps it alive for as long as the configuration exists.
      if (ok) sink->on_commit(id.value());
    };
    ArrowBatcher<T> batcher;
    // The two batchers have different types, so only the branch that fits T may be compiled. The
    // assignment copies the shared row batcher, and the move below leaves the original untouched.
    if constexpr (std::is_same_v<T, sql::Row>) {
      batcher = RowBatcher();
    } else {
      batcher = int64_arrow_batcher();
    }
    const auto t0 = std::chrono::steady_clock::now();
    RunJob<T>(std::make_shared<BatchGenerator<T>>(input, std::move(batcher)), sink, std::move(config));
    Report(state, name, double(kRows), Since(t0));
  }
}

void BM_RowRollingSink(benchmark::State& state) {
  SinkBench<sql::Row>(state, "row_sink", "parquet_row_sink", false);
}
void BM_RowExactlyOnceSink(benchmark::State& state) {
  SinkBench<sql::Row>(state, "row_2pc_sink", "parquet_row_2pc_sink", false);
}
void BM_Int64RollingSink(benchmark::State& state) {
  SinkBench<std::int64_t>(state, "int64_sink", "parquet_int64_sink", true);
}

void FileWriterBench(benchmark::State& state, bool int64) {
  // Called for its side effect: the batches are built here and not inside the first timed write.
  Rows(int64);
  const auto path = Scratch() / (int64 ? "writer_ints.parquet" : "writer_rows.parquet");
  for (auto _ : state) {
    std::filesystem::remove(path);
    const auto t0 = std::chrono::steady_clock::now();
    WriteWithFileWriter(path, int64);
    Report(state, int64 ? "int64_writer" : "row_writer", double(kRows), Since(t0));
  }
}

void BM_RowFileWriter(benchmark::State& state) { FileWriterBench(state, false); }
void BM_Int64FileWriter(benchmark::State& state) { FileWriterBench(state, true); }

// The iteration count is fixed at 3, so each benchmark that runs adds 3 x 10^7 rows to its totals.
#define RIVUL_PARQUET_BENCH(f) BENCHMARK(f)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond)
RIVUL_PARQUET_BENCH(BM_RowSource);
RIVUL_PARQUET_BENCH(BM_RowFileReaderLoop);
RIVUL_PARQUET_BENCH(BM_RowDuckDbReadParquet);
RIVUL_PARQUET_BENCH(BM_Int64Source);
RIVUL_PARQUET_BENCH(BM_Int64FileReaderLoop);
RIVUL_PARQUET_BENCH(BM_RowRollingSink);
RIVUL_PARQUET_BENCH(BM_RowExactlyOnceSink);
RIVUL_PARQUET_BENCH(BM_RowFileWriter);
RIVUL_PARQUET_BENCH(BM_Int64RollingSink);
RIVUL_PARQUET_BENCH(BM_Int64FileWriter);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  auto& r = Rates();
  auto ratio = [&](const char* what, const std::string& ours, const std::string& ref, double target) {
    // A benchmark filtered out or skipped leaves no entry. Testing first also matters because
    // r[...] would insert an empty one and divide zero by zero.
    if (!r.contains(ours) || !r.contains(ref)) return;
    auto rate = [](const Totals& t) { return t.rows / t.seconds; };
    std::printf("%-62s %.2f (target >= %.1f)\n", what, rate(r[ours]) / rate(r[ref]), target);
  };
  // The targets are only printed beside the ratios; missing one does not change the exit code. A
  // source at 9 million rows/s against a reader at 10 million prints 0.90.
  ratio("parquet_row_source rows/s / FileReader batch loop", "row_source", "row_reader", 0.8);
  ratio("parquet_row_source rows/s / DuckDB read_parquet, 1 thread", "row_source", "row_duckdb", 0.5);
  ratio("parquet_row_sink rows/s / FileWriter, one file", "row_sink", "row_writer", 0.8);
  ratio("parquet_row_2pc_sink rows/s / FileWriter, one file", "row_2pc_sink", "row_writer", 0.7);
  ratio("parquet_int64_source rows/s / FileReader batch loop", "int64_source", "int64_reader", 0.8);
  ratio("parquet_int64_sink rows/s / FileWriter, one file", "int64_sink", "int64_writer", 0.8);
  std::error_code ec;
  // With an error code passed in, a failed removal is reported there and not thrown, so the
  // program still returns 0.
  std::filesystem::remove_all(Scratch(), ec);
  return 0;
}
