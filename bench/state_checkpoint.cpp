// Checkpoint persist and restore of the file-backed backend with 10^6 keys,
// and the share of persist time spent in fsync.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "state/checkpoint_integrity.h"
#include "state/crc32c.h"
#include "state/file_state_backend.h"

namespace {

constexpr std::size_t kKeys = 1'000'000;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rivul-bench-ckpt-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// 10^6 keyed entries of one operator: "<group>count|<8-byte key>" -> 8 bytes.
void fill(rivul::StateBackend& b) {
  std::string key = "?count|12345678";
  char value[8];
  for (std::uint64_t i = 0; i < kKeys; ++i) {
    std::memcpy(key.data() + 7, &i, 8);
    key[0] = static_cast<char>(rivul::key_group_of(key.data() + 7, 8));
    const std::uint64_t v = i * 31;
    std::memcpy(value, &v, 8);
    b.put(1, key, std::string_view(value, 8));
  }
}

void set_fsync(bool on) { ::setenv("RIVUL_STATE_FSYNC", on ? "1" : "0", 1); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Serializing the live state at the barrier (stage thread).
void BM_Capture(benchmark::State& state) {
  BenchDir dir;
  rivul::FileBackedStateBackend b(dir.path());
  fill(b);
  std::uint64_t id = 1;
  for (auto _ : state) benchmark::DoNotOptimize(b.capture(id++));
  state.counters["keys"] = kKeys;
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);

// Writing payload and sidecar (snapshot worker), with fsync on (1) or off (0).
void BM_Persist(benchmark::State& state) {
  BenchDir dir;
  rivul::FileBackedStateBackend b(dir.path());
  fill(b);
  const rivul::CaptureHandle handle = b.capture(1);
  set_fsync(state.range(0) != 0);
  std::uint64_t id = 1;
  for (auto _ : state) {
    rivul::CaptureHandle h{id, handle.bytes};
    const auto t0 = std::chrono::steady_clock::now();
    b.persist(std::move(h));
    state.SetIterationTime(seconds_since(t0));
    state.PauseTiming();
    b.purge_checkpoint(id++);
    state.ResumeTiming();
  }
  state.counters["payload_MB"] = static_cast<double>(handle.bytes.size()) / 1e6;
}
BENCHMARK(BM_Persist)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

// A whole checkpoint (capture + persist) with fsync on, and the share of it
// spent in the two fsyncs: the same persist is timed with and without them.
void BM_CheckpointFsyncShare(benchmark::State& state) {
  BenchDir dir;
  rivul::FileBackedStateBackend b(dir.path());
  fill(b);
  std::uint64_t id = 1;
  double with = 0, without = 0, total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    rivul::CaptureHandle h = b.capture(id);
    rivul::CaptureHandle copy{id + 1, h.bytes};
    set_fsync(true);
    const auto t1 = std::chrono::steady_clock::now();
    b.persist(std::move(h));
    const double persist_with = seconds_since(t1);
    const double checkpoint = seconds_since(t0);
    state.SetIterationTime(checkpoint);
    state.PauseTiming();
    set_fsync(false);
    const auto t2 = std::chrono::steady_clock::now();
    b.persist(std::move(copy));
    without += seconds_since(t2);
    with += persist_with;
    total += checkpoint;
    b.purge_checkpoint(id);
    b.purge_checkpoint(id + 1);
    id += 2;
    state.ResumeTiming();
  }
  state.counters["fsync_share_of_checkpoint"] = total > 0 ? (with - without) / total : 0;
  state.counters["fsync_share_of_persist"] = with > 0 ? (with - without) / with : 0;
}
BENCHMARK(BM_CheckpointFsyncShare)->UseManualTime()->Unit(benchmark::kMillisecond);

// Restore of a checkpoint from its file: verification (CRC-32C) and load.
void BM_Restore(benchmark::State& state) {
  BenchDir dir;
  set_fsync(false);
  {
    rivul::FileBackedStateBackend b(dir.path());
    fill(b);
    b.snapshot(1);
  }
  for (auto _ : state) {
    auto r = std::make_unique<rivul::FileBackedStateBackend>(dir.path());
    r->restore(rivul::Snapshot{1, {}}, rivul::KeyGroupRange{});
    state.PauseTiming();
    r.reset();  // freeing 10^6 entries is not part of the restore
    state.ResumeTiming();
  }
  state.counters["keys"] = kKeys;
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond);

// The integrity check alone: reading the payload and its CRC-32C.
void BM_VerifyPayload(benchmark::State& state) {
  BenchDir dir;
  set_fsync(false);
  rivul::FileBackedStateBackend b(dir.path());
  fill(b);
  b.snapshot(1);
  const auto path = b.path_for(1);
  for (auto _ : state) {
    if (rivul::state::verify_checkpoint(path).status != rivul::state::CheckpointStatus::valid)
      state.SkipWithError("checkpoint does not verify");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_VerifyPayload)->Unit(benchmark::kMillisecond);

// CRC-32C throughput: 0 the table, 1 the SSE4.2 instruction.
void BM_Crc32c(benchmark::State& state) {
  const bool hardware = state.range(0) != 0;
  if (hardware && !rivul::state::detail::crc32c_hardware_available()) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  std::vector<unsigned char> buf(1 << 20);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hardware ? rivul::state::detail::crc32c_extend_hardware(0, buf.data(), buf.size())
                                      : rivul::state::detail::crc32c_extend_table(0, buf.data(), buf.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_Crc32c)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
