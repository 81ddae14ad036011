// The semi and anti join operator in memory, its output dropped: a null-aware
// NOT IN and an IN over 10^6 left rows and 10^5 right keys. Half the right
// keys come first, then the left rows in batches of 10^4 (a quarter of them
// meet a right key), then the other half, which retracts (NOT IN) or emits
// (IN) the left rows stored under them. Beside each, a hand loop doing the
// same work: the key text of each row, a hash map of right counts and of
// stored left rows, the output row without its key; for IN a probe of a hash
// set of right keys. DuckDB's time for the same query over the same rows,
// with one thread, is beside both.
// Counters: "rows_per_s" (ours, input rows), "ref_rows_per_s", "vs_ref" (our
// rows/s over the reference's), "duckdb_ms", "ms" (ours), "rows_out".

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "expr/column_lookup.h"
#include "json/string_hash.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/join/semi_join_row.h"
#include "side_by_side.h"
#include "sql_ops/key_text.h"
#include "support/duckdb.h"

namespace {

using namespace rivul;  // NOLINT(google-build-using-namespace)
using sql::Row;

constexpr std::int64_t kLeftRows = 1'000'000;
constexpr std::int64_t kRightKeys = 100'000;
constexpr std::int64_t kBatchRows = 10'000;
// Left keys spread over this many values: a quarter of the rows meet a key.
constexpr std::int64_t kLeftKeys = 4 * kRightKeys;

config::InternedName name(const char* n) { return config::InternedName::intern(n); }

std::int64_t left_key(std::int64_t i) { return (i * 7919) % kLeftKeys; }

Batch<Row>::Rows left_batch(std::int64_t first) {
  static const auto id = name("id"), k = name("k"), v = name("v");
  Batch<Row>::Rows rows;
  rows.reserve(kBatchRows);
  for (std::int64_t i = first; i < first + kBatchRows; ++i) {
    Row row;
    row.reserve(3);
    row[id] = config::JsonValue(i);
    row[k] = config::JsonValue(left_key(i));
    row[v] = config::JsonValue(i % 100);
    rows.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
  }
  return rows;
}

// Right keys 0, 4, 8, ...: the even ones first, the odd ones after the left rows.
Batch<Row>::Rows right_batch(std::int64_t first, std::int64_t parity) {
  static const auto k = name("k");
  Batch<Row>::Rows rows;
  rows.reserve(kBatchRows);
  for (std::int64_t i = first; i < first + kBatchRows; ++i) {
    Row row;
    row[k] = config::JsonValue(4 * (2 * i + parity));
    rows.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
  }
  return rows;
}

// The reference: the same state and output, without wildcards or budgets.
class HandLoop {
 public:
  HandLoop(bool anti, bool set_only) : anti_(anti), set_only_(set_only), key_("k") {}

  std::size_t left(Batch<Row>::Rows& rows) {
    Batch<Row>::Rows out;
    for (auto& record : rows) {
      text_.clear();
      sql_ops::append_key_text(text_, *operators::row_cell(record.value, key_));
      const bool matched = set_only_ ? keys_.contains(text_) : counts_.contains(text_);
      const bool emitted = anti_ != matched;
      if (emitted) out.push_back(output(record.value, "insert"));
      auto it = lefts_.find(text_);
      if (it == lefts_.end()) it = lefts_.emplace(text_, std::vector<Entry>{}).first;
      it->second.push_back(Entry{std::move(record.value), emitted});
    }
    benchmark::DoNotOptimize(out.data());
    return out.size();
  }

  std::size_t right(const Batch<Row>::Rows& rows) {
    Batch<Row>::Rows out;
    for (const auto& record : rows) {
      text_.clear();
      sql_ops::append_key_text(text_, *operators::row_cell(record.value, key_));
      bool first = false;
      if (set_only_) {
        first = keys_.insert(text_).second;
      } else {
        first = counts_[text_]++ == 0;
      }
      if (!first) continue;
      auto it = lefts_.find(text_);
      if (it == lefts_.end()) continue;
      for (Entry& entry : it->second) {
        if (entry.emitted != anti_) continue;
        entry.emitted = !anti_;
        out.push_back(output(entry.row, anti_ ? "delete" : "insert"));
      }
    }
    benchmark::DoNotOptimize(out.data());
    return out.size();
  }

 private:
  struct Entry {
    Row row;
    bool emitted;
  };
  static Record<Row> output(const Row& row, const char* kind) {
    Row copy = row;
    copy.erase(sql::kRowKeyColumn);
    sql::set_row_kind(copy, kind);
    return Record<Row>{std::move(copy), std::nullopt, std::nullopt};
  }

  bool anti_;
  bool set_only_;
  operators::ColumnHandle key_;
  std::string text_;
  std::unordered_map<std::string, std::int64_t, TransparentStringHash, std::equal_to<>> counts_;
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> keys_;
  std::unordered_map<std::string, std::vector<Entry>, TransparentStringHash, std::equal_to<>> lefts_;
};

// DuckDB's time for the query over the same rows, one thread.
double duckdb_seconds(bool anti, std::string* error) {
  auto* db = interop::DuckDb::Get(error);
  if (db == nullptr) return 0;
  static bool made = false;
  if (!made) {
    db->Query("SET threads = 1", error);
    db->Query("CREATE OR REPLACE TABLE l AS SELECT range AS id, (range * 7919) % " + std::to_string(kLeftKeys) +
                  " AS k, range % 100 AS v FROM range(" + std::to_string(kLeftRows) + ")",
              error);
    db->Query("CREATE OR REPLACE TABLE r AS SELECT range * 4 AS k FROM range(" + std::to_string(kRightKeys) + ")",
              error);
    if (!error->empty()) return 0;
    made = true;
  }
  const std::string query = std::string("SELECT count(*), sum(v) FROM l WHERE k ") + (anti ? "NOT IN" : "IN") +
                            " (SELECT k FROM r)";
  db->Query(query, error);  // warm
  const auto t0 = std::chrono::steady_clock::now();
  db->Query(query, error);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(benchmark::State& state, bool anti) {
  double own = 0, ref = 0;
  std::int64_t emitted = 0, reference_emitted = 0;
  for (auto _ : state) {
    auto op = sql_ops::make_semi_join_row(plugin::BuildContext{
        {{"anti", anti ? "1" : "0"}, {"null_aware", "1"}, {"left_key_column", "k"}, {"right_key_column", "k"}}});
    op->open();
    std::int64_t out_rows = 0;
    Emitter<Row> out = bench::counting_output(out_rows);
    HandLoop reference(anti, !anti);
    std::int64_t reference_out = 0;
    bench::SideBySide timed;
    const auto rights = [&](std::int64_t parity) {
      for (std::int64_t first = 0; first < kRightKeys / 2; first += kBatchRows) {
        auto batch = StreamElement<Row>::data(Batch<Row>(right_batch(first, parity)));
        const Batch<Row>::Rows copy = batch.batch().records;
        timed.run([&] { op->process_element2(batch, out); },
              [&] { reference_out += std::int64_t(reference.right(copy)); });
      }
    };
    rights(0);
    for (std::int64_t first = 0; first < kLeftRows; first += kBatchRows) {
      auto batch = StreamElement<Row>::data(Batch<Row>(left_batch(first)));
      Batch<Row>::Rows copy = batch.batch().records;
      timed.run([&] { op->process_element1(batch, out); }, [&] { reference_out += std::int64_t(reference.left(copy)); });
    }
    rights(1);
    own += timed.ours;
    ref += timed.theirs;
    state.SetIterationTime(timed.ours);
    emitted = out_rows;
    reference_emitted = reference_out;
  }
  if (emitted != reference_emitted) state.SkipWithError("different output counts");
  const double n = double(state.iterations()) * double(kLeftRows + kRightKeys);
  std::string error;
  const double duck = duckdb_seconds(anti, &error);
  state.counters["rows_per_s"] = n / own;
  state.counters["ref_rows_per_s"] = n / ref;
  state.counters["vs_ref"] = ref / own;
  state.counters["ms"] = own * 1e3 / double(state.iterations());
  state.counters["duckdb_ms"] = error.empty() ? duck * 1e3 : -1;
  state.counters["rows_out"] = double(emitted);
  if (!error.empty()) state.SetLabel("DuckDB: " + error);
}

void BM_NullAwareNotInVsHandLoop(benchmark::State& state) { run(state, true); }
void BM_InVsHashSetProbe(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_NullAwareNotInVsHandLoop)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InVsHashSetProbe)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
