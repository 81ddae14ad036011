// The line connectors, each beside a hand-written loop doing the same work
// in the same run:
// - 256 MiB of JSON lines through file_json_source (the job on the local
//   executor, rows counted by a sink) against a loop of read(2), memchr and
//   parse_object;
// - the same size of text through file_text_source into file_text_sink
//   against a loop of read(2), memchr and write(2) through a 64 KiB buffer;
// - 2.4*10^7 lines into file_2pc_sink_string checkpointing every 10^6 lines
//   (each checkpoint staged, flushed to disk and committed) against the same
//   lines into file_text_sink;
// - one JSON line of 100 MiB and one of 1 GiB (an object whose string member
//   holds nearly all of it) through file_json_source, that member kept or
//   projected away, with the peak memory the run adds, against read(2) of the
//   same file into one buffer.
// Files go to /dev/shm when it exists, so the figures measure the engine
// rather than the disk (fsync there returns at once). The run ends with the
// ratios the targets name.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/operator_registry.h"
#include "json/json.h"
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
#include "state/in_memory_state_backend.h"

namespace {

using namespace rivul;
using bench::SourceOf;
using bench::SinkOf;
using bench::RunJob;

constexpr std::size_t kInputBytes = 256u << 20;
constexpr std::uint64_t kCheckpointLines = 1'000'000;
constexpr std::uint64_t kSinkLines = 24'000'000;

using bench::Since;

std::filesystem::path Scratch() {
  static const std::filesystem::path dir = bench::MakeScratchDir("rivul-bench-lines");
  return dir;
}

void WriteInput(const std::filesystem::path& path, bool json) {
  if (std::filesystem::exists(path)) return;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::string line;
  std::size_t written = 0;
  for (std::uint64_t i = 0; written < kInputBytes; ++i) {
    line.clear();
    if (json) {
      line += "{\"id\":" + std::to_string(i) + ",\"name\":\"user-" + std::to_string(i % 9973) +
              "\",\"price\":" + std::to_string(i % 1000) + ".25,\"ok\":" + (i % 3 ? "true" : "false") +
              ",\"tags\":[1,2,3]}\n";
    } else {
      line += "2026-01-01T00:00:00 event " + std::to_string(i) + " from host-" + std::to_string(i % 97) + "\n";
    }
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
}

std::filesystem::path JsonInput() {
  const auto path = Scratch() / "in.jsonl";
  WriteInput(path, true);
  return path;
}

std::filesystem::path TextInput() {
  const auto path = Scratch() / "in.txt";
  WriteInput(path, false);
  return path;
}

// Items, bytes and seconds summed over every iteration of a benchmark, so
// the closing ratios are those of the whole run, not of its last iteration.
struct Totals {
  double items = 0;
  double bytes = 0;
  double seconds = 0;
};

std::map<std::string, Totals>& Rates() {
  static std::map<std::string, Totals> rates;
  return rates;
}

template <typename T>
class CountingSink final : public Sink<T> {
 public:
  void on_data(const Batch<T>& batch) override { rows += batch.rows().size(); }
  std::string name() const override { return "count"; }
  std::uint64_t rows = 0;
};

void Report(benchmark::State& state, const std::string& name, double items, double bytes, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["items_per_s"] = benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  Totals& t = Rates()[name];
  t.items += items;
  t.bytes += bytes;
  t.seconds += seconds;
}

// ---------------------------------------------------------------- JSON source

void BM_JsonSource(benchmark::State& state) {
  bench::RegisterConnectors();
  const auto input = JsonInput();
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink<sql::Row>>();
    const auto t0 = std::chrono::steady_clock::now();
    RunJob<sql::Row>(SourceOf<sql::Row>("file_json_source", "row", {{"path", input.string()}}), sink);
    Report(state, "json_source", double(sink->rows), double(std::filesystem::file_size(input)), Since(t0));
  }
}

// The reference: the same lines found by memchr in blocks of read(2) and
// parsed by parse_object, the objects dropped.
void BM_JsonReadMemchrParseLoop(benchmark::State& state) {
  const auto input = JsonInput();
  std::vector<char> buffer(256 * 1024);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(input.c_str(), O_RDONLY);
    std::string carry;
    std::uint64_t rows = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      const char* p = buffer.data();
      const char* end = p + n;
      while (const void* nl = std::memchr(p, '\n', std::size_t(end - p))) {
        const char* e = static_cast<const char*>(nl);
        std::string_view line(p, std::size_t(e - p));
        if (!carry.empty()) {
          carry.append(line);
          line = carry;
        }
        if (auto object = config::parse_object(line)) {
          benchmark::DoNotOptimize(object);
          ++rows;
        }
        carry.clear();
        p = e + 1;
      }
      carry.append(p, std::size_t(end - p));
    }
    ::close(fd);
    Report(state, "json_loop", double(rows), double(std::filesystem::file_size(input)), Since(t0));
  }
}

// ------------------------------------------------------------- a long line

std::filesystem::path LongLineInput(std::size_t mib) {
  const auto path = Scratch() / ("line-" + std::to_string(mib) + "MiB.jsonl");
  if (std::filesystem::exists(path)) return path;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  const std::string head = "{\"id\":1,\"s\":\"";
  const std::string tail = "\"}\n";
  std::fwrite(head.data(), 1, head.size(), f);
  const std::string chunk(1 << 20, 'x');
  std::size_t left = (mib << 20) - head.size() - tail.size();
  while (left > 0) {
    const std::size_t n = std::min(left, chunk.size());
    std::fwrite(chunk.data(), 1, n, f);
    left -= n;
  }
  std::fwrite(tail.data(), 1, tail.size(), f);
  std::fclose(f);
  return path;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKib(const std::string& field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field.c_str(), field.size()) == 0 && line[field.size()] == ':') {
      kib = std::atol(line + field.size() + 1);
    }
  }
  if (f != nullptr) std::fclose(f);
  return kib;
}

// Peak memory a run added to the process: the high-water mark is set back to
// the current resident size first.
template <typename F>
double PeakAddedBytes(F&& run) {
  const long before = StatusKib("VmRSS");
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  run();
  return double(StatusKib("VmHWM") - before) * 1024.0;
}

std::map<std::string, double>& PeakBytes() {
  static std::map<std::string, double> peaks;
  return peaks;
}

// The line's table as a query declares it: its string column read into the
// rows (kept), or left out by the query's projection (projected away).
const char* const kLongLineLayouts[] = {"kept", "projected"};

void BM_JsonLongLine(benchmark::State& state) {
  bench::RegisterConnectors();
  const auto mib = static_cast<std::size_t>(state.range(0));
  const bool projected = state.range(1) != 0;
  const auto input = LongLineInput(mib);
  const double bytes = double(std::filesystem::file_size(input));
  const std::string name = std::string("long_line_") + kLongLineLayouts[projected] + "_" + std::to_string(mib);
  std::map<std::string, std::string> params{{"path", input.string()}, {"schema_columns", "id:i64;s:str"}};
  if (projected) params["projected_columns"] = "id";
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink<sql::Row>>();
    double seconds = 0;
    const double peak = PeakAddedBytes([&] {
      const auto t0 = std::chrono::steady_clock::now();
      RunJob<sql::Row>(SourceOf<sql::Row>("file_json_source", "row", params), sink);
      seconds = Since(t0);
    });
    if (sink->rows != 1) std::abort();
    state.counters["peak_MiB"] = peak / double(1 << 20);
    state.counters["peak_per_line"] = peak / bytes;
    PeakBytes()[name] = std::max(PeakBytes()[name], peak);
    Report(state, name, 1, bytes, seconds);
  }
}

// The reference: the file read whole into one buffer of its size.
void BM_LongLineRead(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const auto input = LongLineInput(mib);
  const auto size = std::filesystem::file_size(input);
  const std::string name = "long_read_" + std::to_string(mib);
  for (auto _ : state) {
    double seconds = 0;
    const double peak = PeakAddedBytes([&] {
      const auto t0 = std::chrono::steady_clock::now();
      std::unique_ptr<char[]> whole(new char[size]);
      const int fd = ::open(input.c_str(), O_RDONLY);
      std::size_t got = 0;
      for (ssize_t n; got < size && (n = ::read(fd, whole.get() + got, size - got)) > 0;) got += std::size_t(n);
      ::close(fd);
      if (got != size) std::abort();
      benchmark::DoNotOptimize(whole.get());
      seconds = Since(t0);
    });
    PeakBytes()[name] = std::max(PeakBytes()[name], peak);
    Report(state, name, 1, double(size), seconds);
  }
}

// ------------------------------------------------------------- text to text

void BM_TextSourceToTextSink(benchmark::State& state) {
  bench::RegisterConnectors();
  const auto input = TextInput();
  const auto out = Scratch() / "text-out.txt";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    RunJob<std::string>(SourceOf<std::string>("file_text_source", "string", {{"path", input.string()}}),
                        SinkOf<std::string>("file_text_sink", "string", {{"path", out.string()}}));
    const double seconds = Since(t0);
    if (std::filesystem::file_size(out) != std::filesystem::file_size(input)) std::abort();
    Report(state, "text_job", 0, double(std::filesystem::file_size(input)), seconds);
  }
}

// The reference: lines found by memchr in blocks of read(2), each copied
// with its newline into a 64 KiB buffer that write(2) empties when full.
void BM_TextReadMemchrWriteLoop(benchmark::State& state) {
  const auto input = TextInput();
  const auto out = Scratch() / "loop-out.txt";
  std::vector<char> buffer(256 * 1024);
  std::string pending;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int in = ::open(input.c_str(), O_RDONLY);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string carry;
    auto put = [&](std::string_view line) {
      if (pending.size() + line.size() + 1 > 64 * 1024) {
        if (::write(fd, pending.data(), pending.size()) < 0) std::abort();
        pending.clear();
      }
      pending.append(line);
      pending.push_back('\n');
    };
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
      const char* p = buffer.data();
      const char* end = p + n;
      while (const void* nl = std::memchr(p, '\n', std::size_t(end - p))) {
        const char* e = static_cast<const char*>(nl);
        if (carry.empty()) {
          put(std::string_view(p, std::size_t(e - p)));
        } else {
          carry.append(p, std::size_t(e - p));
          put(carry);
          carry.clear();
        }
        p = e + 1;
      }
      carry.append(p, std::size_t(end - p));
    }
    if (!pending.empty() && ::write(fd, pending.data(), pending.size()) < 0) std::abort();
    pending.clear();
    ::close(fd);
    ::close(in);
    Report(state, "text_loop", 0, double(std::filesystem::file_size(input)), Since(t0));
  }
}

// ------------------------------------------------- exactly-once against plain

// Lines made as they are emitted, 1024 per batch, with a checkpoint barrier
// every kCheckpointLines lines.
class LineGenerator final : public Source<std::string> {
 public:
  bool produce(Emitter<std::string>& out) override {
    if (next_ >= kSinkLines) {
      (void)out.emit_watermark(Watermark{Watermark::kEndOfInput, false});
      return false;
    }
    Batch<std::string>::Rows rows(1024);
    for (auto& r : rows) r.value = "2026-01-01T00:00:00 event " + std::to_string(next_++) + " from a host";
    (void)out.emit_data(Batch<std::string>(std::move(rows)));
    if (next_ % kCheckpointLines < 1024) enqueue_barrier(CheckpointBarrier{++checkpoint_, false, {}});
    return true;
  }
  bool is_bounded() const override { return true; }
  std::string name() const override { return "lines"; }

 private:
  std::uint64_t next_ = 0;
  std::uint64_t checkpoint_ = 0;
};

void RunSinkJob(benchmark::State& state, const std::string& name, std::shared_ptr<Sink<std::string>> sink) {
  JobConfig config;
  config.state_backend = std::make_shared<InMemoryStateBackend>();
  // The worker's part: every acknowledged checkpoint is committed.
  config.on_checkpoint_ack = [sink](CheckpointId id, bool ok, const std::string&) {
    if (ok) sink->on_commit(id.value());
  };
  const auto t0 = std::chrono::steady_clock::now();
  RunJob<std::string>(std::make_shared<LineGenerator>(), sink, std::move(config));
  Report(state, name, double(kSinkLines), 0, Since(t0));
}

void BM_TextSinkLines(benchmark::State& state) {
  bench::RegisterConnectors();
  const auto out = Scratch() / "plain.txt";
  for (auto _ : state) {
    // Removed untimed, as the exactly-once run's directory is: truncating the
    // last run's file at open would be charged to this one.
    std::filesystem::remove(out);
    RunSinkJob(state, "text_sink", SinkOf<std::string>("file_text_sink", "string", {{"path", out}}));
  }
}

void BM_TwoPhaseCommitSinkLines(benchmark::State& state) {
  bench::RegisterConnectors();
  const auto dir = Scratch() / "2pc";
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    RunSinkJob(state, "2pc_sink", SinkOf<std::string>("file_2pc_sink_string", "string", {{"dir", dir.string()}}));
    if (std::filesystem::exists(dir / "staging" / "sub0-pending.tmp")) std::abort();
  }
}

BENCHMARK(BM_JsonSource)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReadMemchrParseLoop)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSourceToTextSink)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextReadMemchrWriteLoop)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSinkLines)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoPhaseCommitSinkLines)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLongLine)
    ->ArgsProduct({{100, 1024}, {0, 1}})
    ->ArgNames({"MiB", "projected"})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLineRead)->Arg(100)->Arg(1024)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  auto& r = Rates();
  auto ratio = [&](const char* what, const std::string& ours, const std::string& ref, bool bytes, double target) {
    if (!r.contains(ours) || !r.contains(ref)) return;
    auto rate = [bytes](const Totals& t) { return (bytes ? t.bytes : t.items) / t.seconds; };
    std::printf("%-58s %.2f (target >= %.1f)\n", what, rate(r[ours]) / rate(r[ref]), target);
  };
  ratio("file_json_source rows/s / read+memchr+parse_object loop", "json_source", "json_loop", false, 0.7);
  ratio("file_text_source -> file_text_sink MB/s / read+memchr+write", "text_job", "text_loop", true, 0.4);
  ratio("file_2pc_sink_string lines/s / file_text_sink lines/s", "2pc_sink", "text_sink", false, 0.7);
  for (const char* mib : {"100", "1024"}) {
    for (const char* layout : kLongLineLayouts) {
      const std::string ours = std::string("long_line_") + layout + "_" + mib;
      const std::string ref = std::string("long_read_") + mib;
      if (!r.contains(ours) || !r.contains(ref)) continue;
      const double line = r[ours].bytes / 2;  // two iterations
      std::printf("one %s MiB JSON line, its column %s: %.0f MB/s (target >= 50), %.2f x read(2)'s MB/s; peak %.0f "
                  "MiB = %.2f x the line (target about 2; read(2) %.2f x)\n",
                  mib, layout, r[ours].bytes / r[ours].seconds / 1e6,
                  (r[ours].bytes / r[ours].seconds) / (r[ref].bytes / r[ref].seconds),
                  PeakBytes()[ours] / double(1 << 20), PeakBytes()[ours] / line, PeakBytes()[ref] / line);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(Scratch(), ec);
  return 0;
}
