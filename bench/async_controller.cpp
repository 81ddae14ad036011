// The asynchronous execution controller's cost per record: a million records
// over 1000 keys, each reading and writing its key's counter in the in-memory
// backend, once with plain get + put and once as one controller task per
// record that awaits get_async before its put. The difference of the two
// time_per_record figures is the controller's overhead per record, and so is
// the difference of their allocs_per_record (every operator new counted).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "allocation_counter.h"
#include "async/task.h"
#include "runtime/base/async_execution_controller.h"
#include "state/in_memory_state_backend.h"


namespace rivul {
namespace {

constexpr std::size_t kRecords = 1'000'000;
constexpr std::size_t kKeys = 1000;
constexpr std::size_t kPollEvery = 1024;
constexpr std::uint64_t kCapacity = 6000;
const OperatorId kOp{7};

// Keyed-state keys: a key-group byte, then the key's number.
std::vector<std::string> make_keys() {
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) {
    keys.push_back(std::string(1, static_cast<char>(i % 128)) + "key-" + std::to_string(i));
  }
  return keys;
}

std::int64_t decode(const std::optional<StateBackend::Bytes>& bytes) {
  std::int64_t n = 0;
  if (bytes && bytes->size() == sizeof n) std::memcpy(&n, bytes->data(), sizeof n);
  return n;
}

void store(InMemoryStateBackend& backend, std::string_view key, std::int64_t n) {
  char raw[sizeof n];
  std::memcpy(raw, &n, sizeof n);
  backend.put(kOp, key, std::string_view(raw, sizeof raw));
}

void check_total(benchmark::State& state, const InMemoryStateBackend& backend, const std::vector<std::string>& keys,
                 std::int64_t rounds) {
  std::int64_t total = 0;
  for (const auto& k : keys) total += decode(backend.get(kOp, k));
  if (total != rounds * static_cast<std::int64_t>(kRecords)) state.SkipWithError("lost updates");
}

void report(benchmark::State& state, std::uint64_t allocations_before) {
  const auto records = static_cast<double>(state.iterations()) * static_cast<double>(kRecords);
  state.counters["allocs_per_record"] =
      static_cast<double>(bench::allocations() - allocations_before) / records;
  // Inverted rate: seconds per record, printed with its unit (ns).
  state.counters["time_per_record"] =
      benchmark::Counter(records, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRecords));
}

void BM_SyncGetPut(benchmark::State& state) {
  const std::vector<std::string> keys = make_keys();
  InMemoryStateBackend backend;
  const std::uint64_t allocations = bench::allocations();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRecords; ++i) {
      const std::string& key = keys[i % kKeys];
      store(backend, key, decode(backend.get(kOp, key)) + 1);
    }
  }
  check_total(state, backend, keys, state.iterations());
  report(state, allocations);
}
BENCHMARK(BM_SyncGetPut)->Unit(benchmark::kMillisecond);

async::Task<void> update(InMemoryStateBackend& backend, std::string_view key) {
  const std::optional<StateBackend::Bytes> value = co_await backend.get_async(kOp, key);
  store(backend, key, decode(value) + 1);
}

void BM_ControllerGetAsyncPut(benchmark::State& state) {
  const std::vector<std::string> keys = make_keys();
  InMemoryStateBackend backend;
  const std::uint64_t allocations = bench::allocations();
  for (auto _ : state) {
    AsyncExecutionController controller(kCapacity);
    for (std::size_t i = 0; i < kRecords; ++i) {
      const std::string* key = &keys[i % kKeys];
      InMemoryStateBackend* b = &backend;
      // Two pointers: small enough for the factory to hold without allocating.
      if (!controller.submit(*key, [b, key] { return update(*b, *key); })) {
        state.SkipWithError("controller refused a record");
        return;
      }
      if ((i + 1) % kPollEvery == 0) controller.poll();
    }
    controller.drain();
  }
  check_total(state, backend, keys, state.iterations());
  report(state, allocations);
}
BENCHMARK(BM_ControllerGetAsyncPut)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rivul

BENCHMARK_MAIN();
