// Parquet write and read of 10^7 rows (int64, double, utf8 of 0-20 bytes),
// ZSTD (both sides at one level) and uncompressed, beside DuckDB in the same
// run (its shared library from tests/interop's npm packages, on one
// thread). Reading decodes every column and sums it on both sides: ours
// over the batches of the file reader, DuckDB's in a query that sums the
// same columns of read_parquet (nothing is stored in a table). Files go to
// /dev/shm when it exists, so both sides measure encoding and decoding
// rather than the disk. The run ends with the ratios of our times to
// DuckDB's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include "columnar/api.h"
#include "columnar/file.h"
#include "columnar/parquet/reader.h"
#include "columnar/parquet/writer.h"
#include "support/duckdb.h"
#include "run_benchmarks.h"

namespace {

using namespace rivul::columnar;
namespace duck = rivul::interop;

// Compares Parquet writing and reading by this library with DuckDB on the same generated rows. The
// rows are built once, on first use, and then shared: our writer takes them from memory, DuckDB
// from a table loaded out of a file we wrote. Each benchmark stores its mean time under a text
// name in a shared map. After the benchmarks finish, main looks up matching pairs of names, prints
// their ratios and deletes the files.
constexpr int64_t kRows = 10'000'000;
// 65,536 rows per batch gives 153 batches, the last holding the remaining 38,528 rows.
constexpr int64_t kBatch = 64 * 1024;
// Our writer's default level, and DuckDB's when asked for it.
constexpr int kZstdLevel = 1;

struct Data {
  std::shared_ptr<Schema> schema;
  RecordBatchVector batches;
  int64_t bytes = 0;  // the values' bytes: 8 + 8 + the string's length per row
  std::string dir;
};

// Advances the caller's state and returns a mixed copy of it, so successive calls give successive
// numbers and one seed always gives the same data. The unsigned additions and multiplications rely
// on wrapping modulo 2^64.
uint64_t SplitMix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The first call generates all rows and creates the directory, and later calls return the same
// object. That first call has to happen outside a timed section.
const Data& Rows() {
  static const Data data = [] {
    Data d;
    d.schema = schema({field("i", int64()), field("d", float64()), field("s", utf8())});
    uint64_t seed = 42;
    for (int64_t start = 0; start < kRows; start += kBatch) {
      const int64_t n = std::min(kBatch, kRows - start);
      Int64Builder ints;
      DoubleBuilder doubles;
      StringBuilder strings;
      ints.Reserve(n).Abort();
      doubles.Reserve(n).Abort();
      strings.Reserve(n).Abort();
      char text[21];
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t r = SplitMix(seed);
        ints.UnsafeAppend(int64_t(r % 1'000'000'000'000));
        // Dropping 11 bits leaves 53, the precision of a double, so scaling by 2^-53 gives an
        // exact value in [0, 1).
        doubles.UnsafeAppend(double(SplitMix(seed) >> 11) * 0x1.0p-53);
        // The top five bits give 0 to 31, and the remainder brings that to 0 to 20: 25 becomes 4,
        // for example. Lengths 0 to 10 therefore come up twice as often as 11 to 20. The longest
        // fits the 21-byte `text`.
        const int len = int(r >> 59) % 21;
        for (int k = 0; k < len; ++k) text[k] = char('a' + (SplitMix(seed) % 26));
        // The reservation above was given a row count, not a number of characters, so strings go
        // through the checked append.
        strings.Append(text, len).Abort();
        d.bytes += 16 + len;
      }
      d.batches.push_back(RecordBatch::Make(d.schema, n,
                                            {ints.Finish().ValueOrDie(), doubles.Finish().ValueOrDie(),
                                             strings.Finish().ValueOrDie()}));
    }
    // The process id in the name keeps simultaneous runs from overwriting each other's files.
    d.dir = (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::filesystem::temp_directory_path().string()) +
            "/rivul_bench_parquet_" + std::to_string(::getpid());
    std::filesystem::create_directories(d.dir);
    return d;
  }();
  return data;
}

std::string OurFile(Compression::type codec) {
  return Rows().dir + (codec == Compression::ZSTD ? "/ours_zstd.parquet" : "/ours_plain.parquet");
}

std::string DuckFile(Compression::type codec) {
  return Rows().dir + (codec == Compression::ZSTD ? "/duck_zstd.parquet" : "/duck_plain.parquet");
}

// Writes all batches to the fixed path for this codec, so a later call reuses the same name. It
// serves both as a timed body and as preparation for reads.
void WriteOurs(Compression::type codec) {
  const Data& d = Rows();
  auto sink = io::FileOutputStream::Open(OurFile(codec)).ValueOrDie();
  auto props = parquet::WriterProperties::Builder().compression(codec)->compression_level(kZstdLevel)->build();
  auto writer = parquet::arrow::FileWriter::Open(*d.schema, default_memory_pool(), sink, props).ValueOrDie();
  for (const auto& b : d.batches) writer->WriteRecordBatch(*b).Abort();
  // The writer is closed before the sink because a Parquet file ends with its footer, which still
  // has to go through the open sink.
  writer->Close().Abort();
  sink->Close().Abort();
}

// The sums both sides compute: of the integers, the doubles and the
// strings' lengths in bytes.
struct Sums {
  int64_t rows = 0;
  // Values below 10^12 average about 5 * 10^11, so ten million of them add up to about 5 * 10^18,
  // under the int64 limit of about 9.2 * 10^18. More rows or larger values could overflow it.
  int64_t ints = 0;
  double doubles = 0;
  int64_t bytes = 0;
};

// Reads every row group and adds up every value, so that no column's decoding can be left out of
// the time.
Sums ReadOurs(const std::string& path) {
  auto reader = parquet::arrow::OpenFile(io::ReadableFile::Open(path).ValueOrDie()).ValueOrDie();
  std::vector<int> groups(size_t(reader->num_row_groups()));
  for (size_t g = 0; g < groups.size(); ++g) groups[g] = int(g);
  auto batches = reader->GetRecordBatchReader(groups).ValueOrDie();
  Sums sums;
  for (;;) {
    auto b = batches->Next().ValueOrDie();
    if (b == nullptr) break;
    const int64_t n = b->num_rows();
    const auto& ints = *b->column_data(0);
    const auto& doubles = *b->column_data(1);
    const auto& strings = *b->column_data(2);
    // The loop below reads the raw value buffers without looking at validity, so it is only
    // correct for columns without nulls.
    if (ints.null_count > 0 || doubles.null_count > 0 || strings.null_count > 0) std::abort();  // none written
    const int64_t* i = ints.GetValues<int64_t>(1);
    const double* d = doubles.GetValues<double>(1);
    // String offsets have n + 1 entries, and row k spans o[k] to o[k + 1]. Offsets 0, 3, 3 mean
    // lengths 3 and 0.
    const int32_t* o = strings.GetValues<int32_t>(1);
    for (int64_t k = 0; k < n; ++k) {
      sums.ints += i[k];
      sums.doubles += d[k];
      sums.bytes += o[k + 1] - o[k];
    }
    sums.rows += n;
  }
  return sums;
}

// Returns null when the library cannot be obtained, and callers must test for that. The outcome is
// kept either way, so setup is tried once. Errors in the setup queries are printed and do not stop
// the run.
duck::DuckDb* Duck() {
  static duck::DuckDb* db = [] {
    std::string error;
    duck::DuckDb* d = duck::DuckDb::Get(&error);
    if (d == nullptr) return d;
    auto run = [&](const std::string& sql) {
      d->Query(sql, &error);
      if (!error.empty()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), error.c_str());
    };
    run("SET threads = 1");
    // The same rows, loaded from the file we write (outside any timing).
    WriteOurs(Compression::UNCOMPRESSED);
    // Copying the rows into a table means DuckDB's timed writes start from its own storage and do
    // not include reading Parquet.
    run("CREATE TABLE src AS SELECT * FROM read_parquet('" + OurFile(Compression::UNCOMPRESSED) + "')");
    return d;
  }();
  return db;
}

// Needs Duck() to be non-null, since it is dereferenced without a test. A failing query ends the
// process, so its time never reaches the results.
duck::Table Sql(const std::string& sql) {
  std::string error;
  auto rows = Duck()->Query(sql, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), error.c_str());
    std::abort();
  }
  return rows;
}

const char* CodecName(Compression::type codec) { return codec == Compression::ZSTD ? "zstd" : "uncompressed"; }

// Gives "(FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 1)" for ZSTD. The level is left out
// for uncompressed files.
std::string DuckCopyOptions(Compression::type codec) {
  return std::string("(FORMAT parquet, COMPRESSION ") + CodecName(codec) +
         (codec == Compression::ZSTD ? ", COMPRESSION_LEVEL " + std::to_string(kZstdLevel) : std::string()) + ")";
}

// Mean seconds per iteration by benchmark name. Measure fills it and main reads it, so the names
// built in both places must match to the letter.
std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> s;
  return s;
}

template <typename F>
void Measure(benchmark::State& state, const std::string& name, F&& body) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // A second run under the same name replaces the earlier mean.
  Seconds()[name] = total / double(state.iterations());
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * Rows().bytes);
}

void BM_WriteOurs(benchmark::State& state) {
  const auto codec = Compression::type(state.range(0));
  // Generates the rows now if no earlier benchmark has, so the first timed write doesn't include
  // it.
  Rows();
  Measure(state, std::string("write ") + CodecName(codec) + " ours", [&] { WriteOurs(codec); });
  state.counters["file_MB"] = double(std::filesystem::file_size(OurFile(codec))) / 1e6;
}

void BM_WriteDuckDb(benchmark::State& state) {
  const auto codec = Compression::type(state.range(0));
  if (Duck() == nullptr) {
    state.SkipWithError("DuckDB is not installed: run npm ci in tests/interop");
    return;
  }
  const std::string sql = "COPY src TO '" + DuckFile(codec) + "' " + DuckCopyOptions(codec);
  Measure(state, std::string("write ") + CodecName(codec) + " duckdb", [&] { Sql(sql); });
  state.counters["file_MB"] = double(std::filesystem::file_size(DuckFile(codec))) / 1e6;
}

// state.range(1): 0 reads our file, 1 DuckDB's.
std::string FileToRead(benchmark::State& state, Compression::type codec) {
  if (state.range(1) == 0) {
    WriteOurs(codec);
    return OurFile(codec);
  }
  Sql("COPY src TO '" + DuckFile(codec) + "' " + DuckCopyOptions(codec));
  return DuckFile(codec);
}

// Builds names such as "read zstd (our file) ours", the form that main puts together again for its
// lookup.
std::string ReadName(benchmark::State& state, Compression::type codec, const char* who) {
  return std::string("read ") + CodecName(codec) + (state.range(1) == 0 ? " (our file) " : " (DuckDB's file) ") + who;
}

void BM_ReadOurs(benchmark::State& state) {
  const auto codec = Compression::type(state.range(0));
  // DuckDB is required even for our reader, because half of the argument combinations read a file
  // that DuckDB writes.
  if (Duck() == nullptr) {
    state.SkipWithError("DuckDB is not installed: run npm ci in tests/interop");
    return;
  }
  const std::string path = FileToRead(state, codec);
  Measure(state, ReadName(state, codec, "ours"), [&] {
    Sums sums = ReadOurs(path);
    benchmark::DoNotOptimize(sums);
    if (sums.rows != kRows) std::abort();
  });
}

void BM_ReadDuckDb(benchmark::State& state) {
  const auto codec = Compression::type(state.range(0));
  if (Duck() == nullptr) {
    state.SkipWithError("DuckDB is not installed: run npm ci in tests/interop");
    return;
  }
  const std::string path = FileToRead(state, codec);
  // The same sums, from the same file.
  const std::string sql = "SELECT count(*), sum(i), sum(d), sum(strlen(s)) FROM read_parquet('" + path + "')";
  const Sums ours = ReadOurs(path);
  const auto check = Sql(sql);
  // Row count, integer sum and string bytes must agree exactly before anything is timed. The sum
  // of doubles is not compared, since floating-point addition depends on the order of the terms.
  if (check.size() != 1 || check[0][0] != std::to_string(ours.rows) || check[0][1] != std::to_string(ours.ints) ||
      check[0][3] != std::to_string(ours.bytes)) {
    std::fprintf(stderr, "DuckDB's sums differ from ours\n");
    std::abort();
  }
  Measure(state, ReadName(state, codec, "duckdb"), [&] { Sql(sql); });
}

#define RIVUL_PARQUET_WRITE(fn) \
  BENCHMARK(fn)->Arg(Compression::ZSTD)->Arg(Compression::UNCOMPRESSED)->Iterations(3)->Unit(benchmark::kMillisecond)
// The product runs each codec against each file origin, four combinations per reader.
#define RIVUL_PARQUET_READ(fn)                                                                       \
  BENCHMARK(fn)                                                                                      \
      ->ArgsProduct({{Compression::ZSTD, Compression::UNCOMPRESSED}, {0, 1}})                        \
      ->Iterations(3)                                                                                \
      ->Unit(benchmark::kMillisecond)

RIVUL_PARQUET_WRITE(BM_WriteOurs);
RIVUL_PARQUET_WRITE(BM_WriteDuckDb);
RIVUL_PARQUET_READ(BM_ReadOurs);
RIVUL_PARQUET_READ(BM_ReadDuckDb);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  // Our time over DuckDB's (targets: write within 3x, read within 2x).
  for (const char* what : {"write zstd", "write uncompressed", "read zstd (our file)", "read uncompressed (our file)",
                           "read zstd (DuckDB's file)", "read uncompressed (DuckDB's file)"}) {
    // A pair is printed only when both sides were recorded, so filtered or skipped benchmarks
    // simply have no line. Ours at 900 ms against 600 ms prints a ratio of 1.50.
    const auto ours = Seconds().find(std::string(what) + " ours");
    const auto theirs = Seconds().find(std::string(what) + " duckdb");
    if (ours != Seconds().end() && theirs != Seconds().end())
      std::printf("%-36s ours %8.1f ms, DuckDB %8.1f ms: ratio %.2f\n", what, ours->second * 1e3,
                  theirs->second * 1e3, ours->second / theirs->second);
  }
  // With an error code passed in, a failed removal does not throw and the exit status stays 0.
  std::error_code ec;
  std::filesystem::remove_all(Rows().dir, ec);
  return 0;
}
