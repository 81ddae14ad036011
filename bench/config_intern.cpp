// Interning and FlatMap lookups: an intern hit must take no lock and allocate
// nothing; a lookup by string view must allocate nothing. Allocations are
// counted by replacing the global operator new in this binary.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "json/intern_table.h"
#include "json/json.h"

// The replaced operators pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Measures name interning and map lookups while counting heap allocations and intern-table locks.
// The replaced allocation operators bump a per-thread counter on every path that allocates.
// Benchmarks prepare their data first, then take a snapshot of both counters, run the loop and
// report the differences per operation. Being thread-local, the allocation counter needs no
// synchronisation and leaves out other threads' work.
thread_local std::uint64_t t_allocations = 0;
}

void* operator new(std::size_t n) {
  ++t_allocations;
  // malloc(0) may return null, which would be mistaken for running out of memory, so at least one
  // byte is requested.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, which does the counting, so an array allocation counts once.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using rivul::config::FlatMap;
using rivul::config::InternedName;
using rivul::config::JsonValue;

const char* const kColumns[] = {"order_id", "customer_id", "created_at", "amount", "currency",
                                "status", "shipping_address_line_1", "region", "sku", "quantity",
                                "discount", "tax", "warehouse", "carrier", "tracking_number", "note"};
constexpr std::size_t kColumnCount = sizeof(kColumns) / sizeof(kColumns[0]);

// Allocations of the calling thread and intern-table lock acquisitions (of
// all threads) per iteration.
struct Counting {
  // The initialisers take the snapshot at the moment of construction, so a Counting must be
  // created after setup and right before the timed loop.
  std::uint64_t allocations = t_allocations;
  std::uint64_t locks = rivul::config::detail::process_intern_table().locked_calls();
  void report(benchmark::State& state) const {
    const double iters = double(state.iterations());
    state.counters["allocs/op"] =
        benchmark::Counter(double(t_allocations - allocations) / iters, benchmark::Counter::kAvgThreads);
    // The lock count covers all threads, so each thread sees the others' locks too and divides by
    // the thread count. With 4 threads, 100 iterations each and 400 locks, each reports 400 / 100
    // / 4 = 1, and averaging keeps it at 1.
    state.counters["locks/op"] = benchmark::Counter(
        double(rivul::config::detail::process_intern_table().locked_calls() - locks) / iters / state.threads(),
        benchmark::Counter::kAvgThreads);
  }
};

void BM_InternHit(benchmark::State& state) {
  std::vector<std::string> texts(kColumns, kColumns + kColumnCount);
  // Interning all names up front means the loop below only meets names already in the table.
  for (const auto& t : texts) InternedName::intern(t);
  // Threads start at different names, so they don't all begin on the same entry.
  std::size_t i = state.thread_index();
  Counting count;
  for (auto _ : state) {
    benchmark::DoNotOptimize(InternedName::intern(texts[i++ % kColumnCount]));
  }
  count.report(state);
}
BENCHMARK(BM_InternHit)->Threads(1)->Threads(4);

template <typename Map>
Map make_row() {
  typename Map::container_type entries;
  for (const char* c : kColumns) {
    // The key type decides at compile time how an entry is made, so one function builds rows for
    // both kinds of map.
    if constexpr (std::is_same_v<typename Map::key_type, InternedName>)
      entries.emplace_back(InternedName::intern(c), JsonValue(1));
    else
      entries.emplace_back(c, JsonValue(1));
  }
  return Map::from_entries(std::move(entries));
}

template <typename Map>
void BM_FlatMapFind(benchmark::State& state) {
  const Map row = make_row<Map>();
  std::vector<std::string> keys(kColumns, kColumns + kColumnCount);
  // With 16 present names and this one, one lookup in 17 is a miss.
  keys.push_back("absent_column");
  std::size_t i = 0;
  Counting count;
  for (auto _ : state) {
    // The view points into `keys`, so the benchmark itself creates no string that would show up in
    // the allocation count.
    const std::string_view key = keys[i++ % keys.size()];
    benchmark::DoNotOptimize(row.find(key));
  }
  count.report(state);
}
BENCHMARK_TEMPLATE(BM_FlatMapFind, FlatMap<JsonValue, std::string>);
BENCHMARK_TEMPLATE(BM_FlatMapFind, FlatMap<JsonValue, InternedName>);

void BM_RowSubscriptByName(benchmark::State& state) {
  auto row = make_row<FlatMap<JsonValue, InternedName>>();
  std::vector<InternedName> names;
  for (const char* c : kColumns) names.push_back(InternedName::intern(c));
  std::size_t i = 0;
  Counting count;
  // Every name used here is already in the row, so the subscript finds an existing entry each
  // time.
  for (auto _ : state) benchmark::DoNotOptimize(&row[names[i++ % names.size()]]);
  count.report(state);
}
BENCHMARK(BM_RowSubscriptByName);

}  // namespace

BENCHMARK_MAIN();
