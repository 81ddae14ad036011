// Key extraction and key-group routing per record, as a hash output group
// does it, beside loops that only hash the same keys (the floor the routing
// cannot go below). 1024 keys per iteration, 4 branches; items/s is records.
//
// - BM_HashOnly_Int64: key_group_of_int64 of each key, nothing else.
// - BM_RowRouting_Int64: the selector of a hash group over records: the
//   registered "int64"/"identity" extractor (a std::function), the key group
//   and the branch of each record.
// - BM_HashOnlyBatch_Int64: key_groups_of_int64 over the key array at once.
// - BM_ColumnarRouting_Int64: the columnar path up to the cut: a columnar
//   extractor reading the Arrow "value" column into keys, their key groups
//   at once and one branch per row.
// - BM_HashOnly_String / BM_RowRouting_String: the same for 16-byte string
//   keys through the "string"/"identity" extractor (the string key hash).
// - BM_RowRouting_SqlRow: SQL rows of four columns through the "row"/
//   "row_key" extractor the SQL layer registers (a search for "__key"), the
//   key group and the branch; its reference is BM_HashOnly_Int64, the same keys.
// - BM_ColumnarRouting_SqlRow: an Arrow row batch with an int64 "__key"
//   column through the registered columnar "row_key", the key groups at once
//   and one branch per row; its reference is BM_HashOnlyBatch_Int64.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/key_extractor_registry.h"
#include "columnar/array.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "core/arrow_batcher.h"
#include "core/key_group.h"
#include "core/string_key_hash.h"
#include "plugin/plugin.h"
#include "plugin/sql_install.h"
#include "runtime/key_routing.h"
#include "sql/rows/row.h"

namespace {

using rivul::Batch;
using rivul::Record;
using rivul::Records;

constexpr std::size_t kKeys = 1024;
constexpr std::uint32_t kBranches = 4;

std::vector<std::int64_t> int_keys() {
  std::vector<std::int64_t> keys;
  for (std::size_t i = 0; i < kKeys; ++i) keys.push_back(static_cast<std::int64_t>(i * 7919) - 4000000);
  return keys;
}

std::vector<std::string> string_keys() {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kKeys; ++i) keys.push_back("customer-" + std::to_string(1000000 + i));
  return keys;
}

void BM_HashOnly_Int64(benchmark::State& state) {
  const auto keys = int_keys();
  for (auto _ : state) {
    unsigned sum = 0;
    for (std::int64_t k : keys) sum += rivul::key_group_of_int64(k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_HashOnly_Int64);

// The int64 keys as records through the selector that `make` builds over the
// registered "int64"/"identity" extractor.
template <typename MakeSelector>
void route_int64_records(benchmark::State& state, MakeSelector make) {
  Records<std::int64_t> records;
  for (std::int64_t k : int_keys()) records.push_back(Record<std::int64_t>{k, std::nullopt, std::nullopt});
  auto key = rivul::cluster::KeyExtractorRegistry::default_instance().find<std::int64_t>("int64", "identity");
  const auto selector = make(std::move(key));
  for (auto _ : state) {
    int sum = 0;
    for (const auto& r : records) sum += selector(r.value);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
}

void BM_RowRouting_Int64(benchmark::State& state) {
  route_int64_records(state, [](rivul::KeyFn<std::int64_t> key) {
    return rivul::make_hash_selector<std::int64_t>(std::move(key), kBranches);
  });
}
BENCHMARK(BM_RowRouting_Int64);

// The selector of a hash group that a hot cutover can rescale: the same
// routing over the live branch count of its gate, read at every record.
void BM_CutoverRouting_Int64(benchmark::State& state) {
  route_int64_records(state, [](rivul::KeyFn<std::int64_t> key) {
    return rivul::make_cutover_hash_selector<std::int64_t>(std::move(key),
                                                           std::make_shared<rivul::GroupCutoverGate>(kBranches));
  });
}
BENCHMARK(BM_CutoverRouting_Int64);

void BM_HashOnlyBatch_Int64(benchmark::State& state) {
  const auto keys = int_keys();
  std::vector<std::uint8_t> groups(kKeys);
  for (auto _ : state) {
    rivul::key_groups_of_int64(keys.data(), keys.size(), groups.data());
    benchmark::DoNotOptimize(groups.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_HashOnlyBatch_Int64);

// The columnar path up to the cut: the batch's keys, then one branch per row.
template <typename T>
void route_columnar(benchmark::State& state, const rivul::ColumnarKeyFn<T>& keys_of, const Batch<T>& batch) {
  for (auto _ : state) {
    std::optional<std::vector<std::int64_t>> keys = keys_of(batch);
    const std::vector<int> targets = rivul::key_group_targets(keys->data(), keys->size(), kBranches);
    benchmark::DoNotOptimize(targets.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
}

void BM_ColumnarRouting_Int64(benchmark::State& state) {
  Records<std::int64_t> records;
  for (std::int64_t k : int_keys()) records.push_back(Record<std::int64_t>{k, std::nullopt, std::nullopt});
  const auto rb = rivul::int64_arrow_batcher().build(Batch<std::int64_t>(records));
  const Batch<std::int64_t> batch(rb, kKeys, {});
  const rivul::ColumnarKeyFn<std::int64_t> keys_of =
      [](const Batch<std::int64_t>& b) -> std::optional<std::vector<std::int64_t>> {
    const rivul::columnar::Int64Array column(b.arrow->column_data(1));
    return std::vector<std::int64_t>(column.raw_values(), column.raw_values() + column.length());
  };
  route_columnar(state, keys_of, batch);
}
BENCHMARK(BM_ColumnarRouting_Int64);

void BM_HashOnly_String(benchmark::State& state) {
  const auto keys = string_keys();
  for (auto _ : state) {
    unsigned sum = 0;
    for (const auto& k : keys) {
      sum += rivul::key_group_of_int64(static_cast<std::int64_t>(rivul::string_key_hash(k)));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_HashOnly_String);

void BM_RowRouting_String(benchmark::State& state) {
  Records<std::string> records;
  for (auto& k : string_keys()) records.push_back(Record<std::string>{k, std::nullopt, std::nullopt});
  auto key = rivul::cluster::KeyExtractorRegistry::default_instance().find<std::string>("string", "identity");
  const auto selector = rivul::make_hash_selector<std::string>(std::move(key), kBranches);
  for (auto _ : state) {
    int sum = 0;
    for (const auto& r : records) sum += selector(r.value);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_RowRouting_String);

const rivul::cluster::KeyExtractorRegistry& sql_installed() {
  static const bool installed = [] {
    rivul::plugin::PluginRegistry registry;
    rivul::sql::install(registry);
    return true;
  }();
  (void)installed;
  return rivul::cluster::KeyExtractorRegistry::default_instance();
}

void BM_RowRouting_SqlRow(benchmark::State& state) {
  using rivul::config::JsonValue;
  std::vector<rivul::sql::Row> rows;
  for (std::int64_t k : int_keys()) {
    rivul::sql::Row row;
    row["amount"] = JsonValue(2.5);
    row["customer"] = JsonValue(std::string("customer-7"));
    row["id"] = JsonValue(k + 1);
    row["__key"] = JsonValue(k);
    rows.push_back(std::move(row));
  }
  auto key = sql_installed().find<rivul::sql::Row>("row", "row_key");
  const auto selector = rivul::make_hash_selector<rivul::sql::Row>(std::move(key), kBranches);
  for (auto _ : state) {
    int sum = 0;
    for (const auto& r : rows) sum += selector(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_RowRouting_SqlRow);

void BM_ColumnarRouting_SqlRow(benchmark::State& state) {
  namespace col = rivul::columnar;
  const auto keys = int_keys();
  col::Int64Builder key_column;
  col::DoubleBuilder amounts;
  for (std::int64_t k : keys) {
    (void)key_column.Append(k);
    (void)amounts.Append(2.5);
  }
  auto rb = col::RecordBatch::Make(
      col::schema({col::field("__key", col::int64()), col::field("amount", col::float64())}),
      static_cast<std::int64_t>(kKeys), col::ArrayVector{*key_column.Finish(), *amounts.Finish()});
  const Batch<rivul::sql::Row> batch(rb, kKeys, {});
  const auto keys_of = sql_installed().find_columnar<rivul::sql::Row>("row", "row_key");
  route_columnar(state, keys_of, batch);
}
BENCHMARK(BM_ColumnarRouting_SqlRow);

}  // namespace

BENCHMARK_MAIN();
