// Spill store: put and get throughput in MB/s for 4 KiB and 64 KiB values,
// beside the same files written and read with plain open/write/rename and
// open/read (no digest, no checks) in the same directory layout.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/private_files.h"
#include "sql/rows/spill_store.h"

namespace {

// Times the spill store and a bare file-per-key layout over the same 256 keys and value sizes, so
// the gap between them is the price of what the store adds. The put benchmarks cycle through the
// keys, so after the first round they replace existing values, while the get benchmarks write
// every key before their timed loop. All directories lie under one private base, made on first use
// and removed by main after the last benchmark.
constexpr std::size_t kKeys = 256;

// The middle part puts the keys into 16 groups: key 17 is "2:g1:17" and key 33 is "2:g1:33".
std::string key_of(std::size_t i) { return "2:g" + std::to_string(i % 16) + ":" + std::to_string(i); }

std::filesystem::path bench_base() {
  static const std::filesystem::path base =
      rivul::make_private_directory(std::filesystem::temp_directory_path(), "rivul-bench-spill-");
  return base;
}

void BM_SpillPut(benchmark::State& state) {
  rivul::sql::SpillStore store(bench_base().native());
  const std::vector<std::byte> value(static_cast<std::size_t>(state.range(0)), std::byte{7});
  std::size_t i = 0;
  for (auto _ : state) store.put(key_of(i++ % kKeys), value);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}

void BM_SpillGet(benchmark::State& state) {
  rivul::sql::SpillStore store(bench_base().native());
  const std::vector<std::byte> value(static_cast<std::size_t>(state.range(0)), std::byte{7});
  for (std::size_t k = 0; k < kKeys; ++k) store.put(key_of(k), value);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.get(key_of(i++ % kKeys)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}

// The reference: one file per key in 16 subdirectories, no digest, no checks.
std::filesystem::path plain_path(const std::filesystem::path& root, std::size_t i) {
  // The two parts agree for an index past kKeys because 16 divides 256: index 300 gives 12/44, and
  // 44 % 16 is 12 again. A counter that keeps growing thus returns to the same 256 files.
  return root / std::to_string(i % 16) / std::to_string(i % kKeys);
}

void plain_write(const std::filesystem::path& path, const std::vector<std::byte>& value) {
  // The value is written under a second name and renamed over the final one, so the path holds the
  // old value or the whole new one, not a part. Nothing here is synced to disk.
  const std::string temporary = path.native() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) std::abort();
  ::close(fd);
  ::rename(temporary.c_str(), path.c_str());
}

std::filesystem::path plain_root() {
  const auto root = rivul::make_private_directory(bench_base(), "plain-");
  // plain_write creates no directories, so the 16 that plain_path can name must exist before the
  // first write.
  for (int d = 0; d < 16; ++d) std::filesystem::create_directory(root / std::to_string(d));
  return root;
}

void BM_PlainFilePut(benchmark::State& state) {
  const auto root = plain_root();
  const std::vector<std::byte> value(static_cast<std::size_t>(state.range(0)), std::byte{7});
  std::size_t i = 0;
  for (auto _ : state) plain_write(plain_path(root, i++), value);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
  std::filesystem::remove_all(root);
}

void BM_PlainFileGet(benchmark::State& state) {
  const auto root = plain_root();
  const std::vector<std::byte> value(static_cast<std::size_t>(state.range(0)), std::byte{7});
  for (std::size_t k = 0; k < kKeys; ++k) plain_write(plain_path(root, k), value);
  std::size_t i = 0;
  for (auto _ : state) {
    const int fd = ::open(plain_path(root, i++).c_str(), O_RDONLY);
    // The buffer is allocated inside the loop, so its cost counts as part of each read.
    std::vector<std::byte> out(value.size());
    if (::read(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::abort();
    ::close(fd);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
  std::filesystem::remove_all(root);
}

// Wall time: file-system calls wait off the CPU.
BENCHMARK(BM_SpillPut)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_PlainFilePut)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_SpillGet)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_PlainFileGet)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(bench_base());
  return 0;
}
