// The memory a stateful SQL operator holds per row it keeps, beside the
// binary size of those rows' values (8 bytes a number, a string's bytes),
// over 10^6 generated bids (about 88 value bytes each) given as row batches
// of 10^4:
// - top_n_18: q18's last bid per bidder and auction (10^5 partitions of one);
// - top_n_19: q19's ten highest bids per auction (10^4 partitions of ten);
// - equi_join: every bid held on the left side under its auction (no right
//   row arrives, so every bid waits for one);
// - interval_join: every bid held on the left side under its auction (no
//   watermark, so none expires);
// - group_by, group_by_columnar: the bids by bidder and auction (10^5
//   groups), their count and the sum and largest of their prices, given as
//   rows or as record batches (the route of a query over a file): a group is
//   the held row, its values its two key cells and three aggregates;
// - tumble_window: the same aggregates by bidder and auction over tumbling
//   windows of 10 s (no watermark, so none fires): a group's window is the
//   held row, its values its key cells, aggregates, start and end;
// - session_window: q11's sessions, count(*) per bidder with a gap of 10 s
//   (no watermark): a session is the held row, its values its key cell,
//   count, start and end;
// - last_n: q6's average over each bid and its 10 preceding ones per
//   auction (10^4 partitions of eleven);
// - over: a ROWS frame per auction over every bid, all waiting for a
//   watermark that never comes;
// - set_op: INTERSECT ALL's left side compared on bidder and auction (10^5
//   buckets, each holding its first bid; no right row), over an in-memory
//   backend, which would hold what the operator writes back;
// - semi_join: every bid held on the left side of IN under its auction (no
//   right row);
// - over_frames: the ROWS frame of "over" with every bid released by a
//   watermark after the last: each auction keeps its frame's 11 latest
//   rows (10^4 partitions of eleven).
// Counters: "bytes_per_held_row" (the process's heap in use and the state
// slabs' pages after the run, less before it, per row or group held),
// "value_bytes_per_row",
// "vs_values" (their ratio; the target is at most 2) and "held_rows".

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_rows.h"
#include "columnar/memory_pool.h"
#include "columnar/type.h"
#include "operators/build_context.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row_columnar_output.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/aggregate/aggregate_row.h"
#include "sql_ops/join/equi_join_row.h"
#include "sql_ops/join/interval_join_row.h"
#include "sql_ops/join/semi_join_row.h"
#include "sql_ops/over/last_n_agg_row.h"
#include "sql_ops/over/over_aggregate_row.h"
#include "sql_ops/setops/set_op_row.h"
#include "sql_ops/state_slab.h"
#include "sql_ops/topn/top_n_per_key_row.h"
#include "sql_ops/window/session_window_row.h"
#include "sql_ops/window/window_row.h"
#include "state/in_memory_state_backend.h"

namespace {

using namespace rivul;  // NOLINT(google-build-using-namespace)
using Row = sql::Row;
using Rows = Batch<Row>::Rows;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kBatchRows = 10'000;
constexpr std::size_t kTop = 10;
constexpr std::size_t kLastN = 11;

// The columnar pool keeps freed batch buffers for reuse (up to 16 MiB): they
// are handed back first, since no operator holds them. The state slabs' pages
// are mapped apart from the heap.
std::uint64_t heap_in_use() {
  columnar::system_memory_pool()->ReleaseUnused();
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd + sql_ops::StateSlab::mapped_bytes();
}

std::uint64_t value_bytes(const Row& row) {
  std::uint64_t n = 0;
  for (const auto& [column, cell] : row) {
    n += cell.kind() == config::JsonValue::string_kind ? cell.get<std::string>().size() : 8;
  }
  return n;
}

// What an operator holds at the end, found by a hand loop over the bids.
struct Held {
  std::uint64_t rows = 0;
  std::uint64_t value_bytes = 0;
};

// Every batch of bids, made anew for each pass.
void each_batch(const std::function<void(Rows&&)>& fn) {
  std::uint64_t seed = 42;
  for (std::int64_t first = 0; first < kRows; first += kBatchRows) fn(bench::bid_rows(first, kBatchRows, seed));
}

// The rows of the top-N partitions by (bidder, auction) for q18 (the latest
// bid, times rising) or by auction for q19 (the ten highest prices, the
// earlier bid first at one price).
Held top_n_held(bool dedup) {
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::pair<std::int64_t, std::uint64_t>>> kept;
  const std::size_t keep = dedup ? 1 : kTop;
  each_batch([&](Rows&& rows) {
    for (const auto& record : rows) {
      const Row& row = record.value;
      const std::int64_t auction = row.at("auction").get<std::int64_t>();
      const std::int64_t bidder = dedup ? row.at("bidder").get<std::int64_t>() : 0;
      const std::int64_t rank = dedup ? row.at("date_time").get<std::int64_t>() : row.at("price").get<std::int64_t>();
      auto& top = kept[{bidder, auction}];
      auto at = std::find_if(top.begin(), top.end(), [&](const auto& k) { return dedup ? k.first <= rank : k.first < rank; });
      top.insert(at, {rank, value_bytes(row)});
      if (top.size() > keep) top.pop_back();
    }
  });
  Held held;
  for (const auto& [key, top] : kept) {
    held.rows += top.size();
    for (const auto& k : top) held.value_bytes += k.second;
  }
  return held;
}

// The latest kLastN bids of each auction (times rise with the bids).
Held last_n_held() {
  std::map<std::int64_t, std::vector<std::uint64_t>> kept;
  each_batch([&](Rows&& rows) {
    for (const auto& record : rows) {
      auto& last = kept[record.value.at("auction").get<std::int64_t>()];
      last.push_back(value_bytes(record.value));
      if (last.size() > kLastN) last.erase(last.begin());
    }
  });
  Held held;
  for (const auto& [key, last] : kept) {
    held.rows += last.size();
    for (const std::uint64_t n : last) held.value_bytes += n;
  }
  return held;
}

// The first bid of each bidder and auction.
Held first_bids_held() {
  std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> first;
  each_batch([&](Rows&& rows) {
    for (const auto& record : rows) {
      const Row& row = record.value;
      first.try_emplace({row.at("bidder").get<std::int64_t>(), row.at("auction").get<std::int64_t>()}, value_bytes(row));
    }
  });
  Held held;
  for (const auto& [key, bytes] : first) {
    ++held.rows;
    held.value_bytes += bytes;
  }
  return held;
}

Held all_bids_held() {
  Held held;
  each_batch([&](Rows&& rows) {
    for (const auto& record : rows) {
      ++held.rows;
      held.value_bytes += value_bytes(record.value);
    }
  });
  return held;
}

Held groups_held() {
  std::set<std::pair<std::int64_t, std::int64_t>> groups;
  each_batch([&](Rows&& rows) {
    for (const auto& record : rows) {
      groups.emplace(record.value.at("bidder").get<std::int64_t>(), record.value.at("auction").get<std::int64_t>());
    }
  });
  return Held{groups.size(), groups.size() * (2 + 3) * 8};
}

constexpr std::int64_t kWindowMs = 10'000;

Held windows_held() {
  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> windows;
  each_batch([&](Rows&& rows) {
    for (const auto& record : rows) {
      const Row& row = record.value;
      windows.emplace(row.at("bidder").get<std::int64_t>(), row.at("auction").get<std::int64_t>(),
                      row.at("date_time").get<std::int64_t>() / kWindowMs);
    }
  });
  return Held{windows.size(), windows.size() * (2 + 3 + 2) * 8};
}

// Times rise, so a bidder's bid opens a session when it comes past the gap
// after the bidder's last one.
Held sessions_held() {
  std::map<std::int64_t, std::int64_t> last;
  std::uint64_t sessions = 0;
  each_batch([&](Rows&& rows) {
    for (const auto& record : rows) {
      const std::int64_t t = record.value.at("date_time").get<std::int64_t>();
      const auto [at, first] = last.try_emplace(record.value.at("bidder").get<std::int64_t>(), t);
      if (first || t > at->second + kWindowMs) ++sessions;
      at->second = t;
    }
  });
  return Held{sessions, sessions * (1 + 1 + 2) * 8};
}

const char* const kGroupByAggregates =
    R"([{"name":"n","fn":"count"},{"name":"total","fn":"sum","input_column":"price"},)"
    R"({"name":"high","fn":"max","input_column":"price"}])";

enum Case : int {
  top_n_18,
  top_n_19,
  equi_join,
  interval_join,
  group_by,
  group_by_columnar,
  tumble_window,
  session_window,
  last_n,
  over,
  set_op,
  semi_join,
  over_frames
};

// The bids' record batch, as a file source gives them.
StreamElement<Row> columnar_element(Rows&& rows) {
  static const std::vector<sql::RowColumn> columns = {
      {"auction", columnar::int64()}, {"bidder", columnar::int64()},  {"channel", columnar::utf8()},
      {"date_time", columnar::int64()}, {"extra", columnar::utf8()}, {"price", columnar::int64()},
      {"url", columnar::utf8()}};
  sql::RowColumnarOutput batch(columns);
  std::vector<const config::JsonValue*> cells(columns.size());
  for (const auto& record : rows) {
    for (std::size_t c = 0; c < columns.size(); ++c) cells[c] = &record.value.at(columns[c].name);
    if (!batch.try_append_row(cells, std::nullopt)) throw std::logic_error("a bid does not fit its columns");
  }
  const auto rb = batch.finish(false);
  return StreamElement<Row>::data(Batch<Row>(rb, static_cast<std::uint64_t>(rb->num_rows()), sql::row_materialize_fn()));
}

// range(0): the Case.
void BM_HeldBytesPerRow(benchmark::State& state) {
  const auto which = static_cast<Case>(state.range(0));
  const Held held = which == top_n_18   ? top_n_held(true)
                    : which == top_n_19 ? top_n_held(false)
                    : which == tumble_window ? windows_held()
                    : which == session_window ? sessions_held()
                    : which == last_n || which == over_frames ? last_n_held()
                    : which == set_op   ? first_bids_held()
                    : which == group_by || which == group_by_columnar ? groups_held()
                                        : all_bids_held();
  double held_bytes = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const std::uint64_t before = heap_in_use();
    std::int64_t emitted = 0;
    Emitter<Row> out = bench::counting_output(emitted);
    const auto t0 = std::chrono::steady_clock::now();
    // The operator is made, fed and weighed inside one scope: what it holds
    // goes with it.
    const auto weigh = [&](auto op, auto feed) {
      op->open();
      each_batch([&](Rows&& rows) {
        feed(*op, which == group_by_columnar ? columnar_element(std::move(rows))
                                             : StreamElement<Row>::data(Batch<Row>(std::move(rows))));
      });
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      held_bytes = double(heap_in_use() - before);
    };
    bool left_columns = false;
    const auto one_input = [&](auto& op, StreamElement<Row>&& e) {
      if (which == group_by_columnar && op.process_columnar(e, out)) return;
      left_columns = left_columns || which == group_by_columnar;
      op.process(std::move(e), out);
    };
    const auto left_input = [&](auto& op, StreamElement<Row>&& e) { op.process_element1(e, out); };
    switch (which) {
      case top_n_18:
        weigh(sql_ops::make_top_n_per_key_row(plugin::BuildContext{{{"partition_columns", "bidder,auction"},
                                                                    {"sort_columns", "date_time"},
                                                                    {"sort_descending", "1"},
                                                                    {"count", "1"}}}),
              one_input);
        break;
      case top_n_19:
        weigh(sql_ops::make_top_n_per_key_row(plugin::BuildContext{{{"partition_columns", "auction"},
                                                                    {"sort_columns", "price,date_time"},
                                                                    {"sort_descending", "1,0"},
                                                                    {"count", std::to_string(kTop)}}}),
              one_input);
        break;
      case equi_join:
        weigh(sql_ops::make_equi_join_row(plugin::BuildContext{{{"left_key_column", "auction"},
                                                                {"right_key_column", "id"},
                                                                {"left_alias", "b"},
                                                                {"right_alias", "a"}}}),
              left_input);
        break;
      case interval_join:
        weigh(sql_ops::make_interval_join_row(plugin::BuildContext{{{"left_key_column", "auction"},
                                                                    {"right_key_column", "id"},
                                                                    {"left_ts_column", "date_time"},
                                                                    {"right_ts_column", "date_time"},
                                                                    {"left_alias", "B"},
                                                                    {"right_alias", "A"},
                                                                    {"lower_offset_ms", "-1000"},
                                                                    {"upper_offset_ms", "1000"}}}),
              left_input);
        break;
      case group_by:
      case group_by_columnar:
        weigh(sql_ops::make_aggregate_row(plugin::BuildContext{{{"group_keys", "bidder,auction"},
                                                                {"aggregates", kGroupByAggregates},
                                                                {"insert_only", "true"}}}),
              one_input);
        break;
      case tumble_window:
        weigh(sql_ops::make_window_row(plugin::BuildContext{{{"time_column", "date_time"},
                                                             {"size_ms", std::to_string(kWindowMs)},
                                                             {"group_keys", "bidder,auction"},
                                                             {"aggregates", kGroupByAggregates}}},
                                       sql::WindowKind::tumble),
              one_input);
        break;
      case session_window:
        weigh(sql_ops::make_session_window_row(plugin::BuildContext{{{"time_column", "date_time"},
                                                                     {"gap_ms", std::to_string(kWindowMs)},
                                                                     {"group_keys", "bidder"},
                                                                     {"aggregates", R"([{"name":"n","fn":"count"}])"}}}),
              one_input);
        break;
      case last_n:
        weigh(sql_ops::make_last_n_agg_row(plugin::BuildContext{
                  {{"partition_columns", "auction"},
                   {"order_column", "date_time"},
                   {"outputs", R"([{"name":"avg_price","fn":"avg","input_column":"price","frame_start":10}])"}}}),
              one_input);
        break;
      case over:
      case over_frames: {
        std::int64_t fed = 0;
        weigh(sql_ops::make_over_aggregate_row(plugin::BuildContext{
                  {{"partition_columns", "auction"},
                   {"time_column", "date_time"},
                   {"outputs",
                    R"([{"name":"s","fn":"sum","input_column":"price","frame_mode":1,"frame_start":10}])"}}}),
              [&](auto& op, StreamElement<Row>&& e) {
                one_input(op, std::move(e));
                if (which == over_frames && ++fed == kRows / kBatchRows) {
                  op.process(StreamElement<Row>(Watermark{std::numeric_limits<std::int64_t>::max() / 2, false}), out);
                }
              });
        break;
      }
      case set_op: {
        // Its buckets are a cache of keyed state.
        InMemoryStateBackend backend;
        RuntimeContext ctx;
        ctx.state_backend = &backend;
        auto op = sql_ops::make_set_op_row(
            plugin::BuildContext{{{"all", "true"}, {"left_columns", "bidder,auction"}, {"right_columns", "bidder,auction"}}});
        op->set_context(&ctx);
        weigh(std::move(op), left_input);
        break;
      }
      case semi_join:
        weigh(sql_ops::make_semi_join_row(
                  plugin::BuildContext{{{"left_key_column", "auction"}, {"right_key_column", "id"}}}),
              left_input);
        break;
    }
    if (left_columns) state.SkipWithError("a batch left the columnar route");
  }
  static const char* const kNames[] = {"top_n_18",       "top_n_19",          "equi_join",     "interval_join",
                                       "group_by",       "group_by_columnar", "tumble_window", "session_window",
                                       "last_n",         "over",              "set_op",        "semi_join",
                                       "over_frames"};
  state.SetLabel(kNames[which]);
  state.counters["bytes_per_held_row"] = held_bytes / double(held.rows);
  state.counters["value_bytes_per_row"] = double(held.value_bytes) / double(held.rows);
  state.counters["vs_values"] = held_bytes / double(held.value_bytes);
  state.counters["held_rows"] = double(held.rows);
}
BENCHMARK(BM_HeldBytesPerRow)
    ->DenseRange(top_n_18, over_frames)
    ->ArgName("operator")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
