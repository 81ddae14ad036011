// The equi join operator, inner, in memory, its output dropped: 10^5 auction
// rows on the right, then 10^6 bid rows on the left, each bid meeting its
// auction, as row batches of 10^4 rows; beside a hand loop that does the
// same work: the key text of each row, a hash-map insert of each row under
// its key, the probe of the other side, and the joined row built in output
// order. Each batch is built untimed, then given to both in turn.
// Counters: "ns_per_row" (ours, per input row), "ref_ns_per_row",
// "vs_ref" (our time over the reference's), "rows_per_s", "ref_rows_per_s",
// "pairs_out".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "expr/column_lookup.h"
#include "json/string_hash.h"
#include "sql_ops/join/equi_join_row.h"
#include "side_by_side.h"
#include "sql_ops/key_text.h"

namespace {

using namespace rivul;  // NOLINT(google-build-using-namespace)
using sql::Row;

constexpr std::int64_t kAuctions = 100'000;
constexpr std::int64_t kBids = 1'000'000;
constexpr std::int64_t kBatchRows = 10'000;

using rivul::bench::next_random;

config::InternedName name(const char* n) { return config::InternedName::intern(n); }

Batch<Row>::Rows auction_batch(std::int64_t first) {
  static const auto id = name("id"), seller = name("seller"), category = name("category");
  Batch<Row>::Rows rows;
  rows.reserve(kBatchRows);
  for (std::int64_t i = first; i < first + kBatchRows; ++i) {
    Row row;
    row.reserve(3);
    row[category] = config::JsonValue(i % 20);
    row[id] = config::JsonValue(i);
    row[seller] = config::JsonValue(i % 5000);
    rows.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
  }
  return rows;
}

Batch<Row>::Rows bid_batch(std::uint64_t& seed) {
  static const auto auction = name("auction"), bidder = name("bidder"), price = name("price");
  Batch<Row>::Rows rows;
  rows.reserve(kBatchRows);
  for (std::int64_t i = 0; i < kBatchRows; ++i) {
    const std::uint64_t r = next_random(seed);
    Row row;
    row.reserve(3);
    row[auction] = config::JsonValue(static_cast<std::int64_t>(r % kAuctions));
    row[bidder] = config::JsonValue(static_cast<std::int64_t>(r % 7919));
    row[price] = config::JsonValue(static_cast<std::int64_t>(r % 10'000));
    rows.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
  }
  return rows;
}

// The reference: both sides kept by key text, each bid probing the auctions
// and building its joined row, cell by cell in output-name order.
class HandLoop {
 public:
  HandLoop() : bid_key_("auction"), auction_key_("id") {
    // Output names with the sides' prefixes, already in name order.
    const std::pair<const char*, const char*> plan[] = {{"a_category", "category"}, {"a_id", "id"},
                                                        {"a_seller", "seller"},     {"b_auction", "auction"},
                                                        {"b_bidder", "bidder"},     {"b_price", "price"}};
    for (const auto& [out, in] : plan) {
      out_.push_back(name(out));
      columns_.emplace_back(in);
      from_bid_.push_back(std::string(out).starts_with("b_"));
    }
  }

  void auctions(Batch<Row>::Rows& rows) {
    for (auto& record : rows) {
      key_.clear();
      sql_ops::append_key_text(key_, *operators::row_cell(record.value, auction_key_));
      auto it = auctions_.find(key_);
      if (it == auctions_.end()) it = auctions_.emplace(key_, std::vector<Row>{}).first;
      it->second.push_back(std::move(record.value));
    }
  }

  std::size_t bids(Batch<Row>::Rows& rows) {
    Batch<Row>::Rows out;
    for (auto& record : rows) {
      key_.clear();
      sql_ops::append_key_text(key_, *operators::row_cell(record.value, bid_key_));
      auto it = bids_.find(key_);
      if (it == bids_.end()) it = bids_.emplace(key_, std::vector<Row>{}).first;
      it->second.push_back(std::move(record.value));
      const Row& bid = it->second.back();
      const auto partners = auctions_.find(key_);
      if (partners == auctions_.end()) continue;
      for (const Row& auction : partners->second) {
        Row::container_type cells;
        cells.reserve(out_.size() + 1);
        for (std::size_t c = 0; c < out_.size(); ++c) {
          cells.emplace_back(out_[c], *operators::row_cell(from_bid_[c] ? bid : auction, columns_[c]));
        }
        out.push_back(Record<Row>{Row::from_entries(std::move(cells)), std::nullopt, std::nullopt});
      }
    }
    benchmark::DoNotOptimize(out.data());
    return out.size();
  }

 private:
  using Side = std::unordered_map<std::string, std::vector<Row>, TransparentStringHash, std::equal_to<>>;
  operators::ColumnHandle bid_key_;
  operators::ColumnHandle auction_key_;
  std::vector<config::InternedName> out_;
  std::vector<operators::ColumnHandle> columns_;
  std::vector<bool> from_bid_;
  std::string key_;
  Side auctions_;
  Side bids_;
};

void BM_EquiJoinVsHandLoop(benchmark::State& state) {
  double own = 0, ref = 0;
  std::int64_t pairs = 0, reference_pairs = 0;
  for (auto _ : state) {
    auto op = sql_ops::make_equi_join_row(plugin::BuildContext{{{"left_key_column", "auction"},
                                                                {"right_key_column", "id"},
                                                                {"left_alias", "b"},
                                                                {"right_alias", "a"},
                                                                {"left_columns", "auction,bidder,price"},
                                                                {"right_columns", "id,seller,category"}}});
    op->open();
    std::int64_t emitted = 0;
    Emitter<Row> out = rivul::bench::counting_output(emitted);
    HandLoop reference;
    std::int64_t reference_out = 0;
    bench::SideBySide timed;
    for (std::int64_t first = 0; first < kAuctions; first += kBatchRows) {
      auto batch = StreamElement<Row>::data(Batch<Row>(auction_batch(first)));
      Batch<Row>::Rows copy = batch.batch().records;
      timed.run([&] { op->process_element2(batch, out); }, [&] { reference.auctions(copy); });
    }
    std::uint64_t seed = 42;
    for (std::int64_t n = 0; n < kBids; n += kBatchRows) {
      auto batch = StreamElement<Row>::data(Batch<Row>(bid_batch(seed)));
      Batch<Row>::Rows copy = batch.batch().records;
      timed.run([&] { op->process_element1(batch, out); },
            [&] { reference_out += static_cast<std::int64_t>(reference.bids(copy)); });
    }
    own += timed.ours;
    ref += timed.theirs;
    state.SetIterationTime(timed.ours);
    pairs = emitted;
    reference_pairs = reference_out;
  }
  if (pairs != reference_pairs || pairs != kBids) state.SkipWithError("different pair counts");
  const double n = double(state.iterations()) * double(kAuctions + kBids);
  state.counters["ns_per_row"] = own * 1e9 / n;
  state.counters["ref_ns_per_row"] = ref * 1e9 / n;
  state.counters["vs_ref"] = own / ref;
  state.counters["rows_per_s"] = n / own;
  state.counters["ref_rows_per_s"] = n / ref;
  state.counters["pairs_out"] = double(pairs);
}
BENCHMARK(BM_EquiJoinVsHandLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
