// The OVER aggregate operator given record batches and its output columns:
// for every kind of frame and function the rows it releases are those the
// row route releases from the same batches, in the same order; and a
// checkpoint taken while batch rows wait stores what the row route stores,
// from which a restored run goes on as an uninterrupted one.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "columnar/builder.h"
#include "common/keeping_backend.h"
#include "memory/memory_budget.h"
#include "sql/rows/row_schema.h"
#include "state/in_memory_state_backend.h"
#include "support/registered_ops.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::over {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;

// Both tests build the operator by this kind name and run it over equal input twice: once without
// output columns, which is the row route, and once with the columns from output_columns(). The row
// route's lines are the expected ones, so the comparisons fix no result by hand.
constexpr char kOverKind[] = "over_aggregate_row";

// A field left empty becomes a null in its column. `id` must have a value and differs for each row
// of batched_input(), so a line of output can be traced to the one input row it came from.
struct BatchBid {
  std::optional<std::int64_t> k;
  std::optional<std::int64_t> ts;
  std::optional<std::int64_t> v;
  std::int64_t id;
};

// One batch with the routing key the planner's key stage adds and a text
// column no output reads; a stray batch has a column more, which the output
// columns do not name.
std::shared_ptr<columnar::RecordBatch> bid_batch(const std::vector<BatchBid>& bids, bool stray = false) {
  // `times` and `ts` take the same value: `times` is handed to typed_batch() apart from the named
  // columns, `ts` is the column that the operator's time_column parameter names.
  columnar::Int64Builder times, k, ts, v, id, key;
  columnar::StringBuilder tag, note;
  const auto put = [](columnar::Int64Builder& b, std::optional<std::int64_t> x) {
    EXPECT_TRUE((x ? b.Append(*x) : b.AppendNull()).ok());
  };
  for (const BatchBid& b : bids) {
    put(times, b.ts);
    put(k, b.k);
    put(ts, b.ts);
    put(v, b.v);
    put(id, b.id);
    // A row without a k counts as 0 here, so it shares the routing key of k = 0, while k = 3 gets
    // 23757. The k column itself keeps the null.
    put(key, b.k.value_or(0) * 7919);
    EXPECT_TRUE(tag.Append("bid-" + std::to_string(b.id)).ok());
    EXPECT_TRUE(note.Append("stray").ok());
  }
  std::vector<std::pair<std::string, std::shared_ptr<columnar::Array>>> columns = {
      {"k", *k.Finish()},     {"ts", *ts.Finish()},    {"v", *v.Finish()},
      {"id", *id.Finish()},   {"tag", *tag.Finish()},  {"__key", *key.Finish()}};
  // `note` is filled on every call but attached only here, so a plain batch has six named columns
  // and a stray one seven.
  if (stray) columns.emplace_back("note", *note.Finish());
  return sql::testing::typed_batch(*times.Finish(), std::move(columns));
}

// Seven partitions and rows without one, times out of order by up to 30 ms
// with equal times, rows the watermark has passed and rows without a time,
// in batches of 25, every fourth followed by a watermark 50 behind the
// latest; with strays, every third batch is a stray one.
std::vector<StreamElement<sql::Row>> batched_input(bool strays = false) {
  // Each run builds its own input, so equal calls must give equal elements. The fixed seed does
  // that, as the standard prescribes the sequence of mt19937; the draws are reduced with % because
  // the results of the library's distributions may differ between implementations. A draw added,
  // removed or moved shifts the values after it.
  std::mt19937 random(20240611);
  std::vector<StreamElement<sql::Row>> out;
  std::int64_t base = 0;
  for (int b = 0; b < 16; ++b) {
    std::vector<BatchBid> bids;
    for (int i = 0; i < 25; ++i) {
      base += static_cast<std::int64_t>(random() % 8);
      BatchBid bid{std::nullopt, std::nullopt, std::nullopt, b * 25 + i};
      if (random() % 9 != 0) bid.k = static_cast<std::int64_t>(random() % 7);
      // The time lies 0 to 30 below a base that grows by 0 to 7 a row: a base of 100 gives a time
      // from 70 to 100, so a row can tie with earlier rows or come before them.
      if (random() % 40 != 0) bid.ts = base - static_cast<std::int64_t>(random() % 31);
      if (random() % 10 != 0) bid.v = static_cast<std::int64_t>(random() % 100);
      bids.push_back(bid);
    }
    out.push_back(columnar(bid_batch(bids, strays && b % 3 == 1)));
    // Sixteen batches and four watermarks make 20 elements, with the watermarks at index 4, 9, 14
    // and 19; the checkpoint test's cut depends on these positions. At 50 behind the base the
    // watermark stays below the newest rows, which lie at most 30 behind it, so some still wait
    // when it arrives.
    if (b % 4 == 3) out.push_back(wm(base - 50));
  }
  return out;
}

// The output columns the planner gives: the input columns, then each output.
std::string output_columns(const std::vector<std::pair<std::string, std::shared_ptr<columnar::DataType>>>& outputs) {
  std::vector<sql::RowColumn> columns = {{"k", columnar::int64()}, {"ts", columnar::int64()},
                                         {"v", columnar::int64()}, {"id", columnar::int64()},
                                         {"tag", columnar::utf8()}};
  for (const auto& [name, type] : outputs) {
    // An output named like an input column takes over that column's place and sets its type: an
    // output `v` leaves five columns, an output `s` makes a sixth. Appending it regardless would
    // give two columns of one name.
    bool replaced = false;
    for (auto& c : columns) {
      if (c.name == name) {
        c.type = type;
        replaced = true;
      }
    }
    if (!replaced) columns.push_back({name, type});
  }
  return sql::serialize_row_schema(columns, sql::RowLayout::typed_timestamps);
}

Params columnar_params(const std::string& outputs, const std::string& columns, bool partitioned = true) {
  Params p = {{"time_column", "ts"}, {"outputs", outputs}};
  if (partitioned) p["partition_columns"] = "k";
  // An empty schema leaves both parameters out, and that absence is what selects the row route in
  // these tests.
  if (!columns.empty()) {
    p["columnar_output"] = columns;
    p["row_layout"] = "2";
  }
  return p;
}

// The lines with the rows each watermark released grouped by their
// partition, in the order they left within it: the order across partitions
// is free.
std::vector<std::string> by_partition(std::vector<std::string> lines) {
  // Takes the text from the key up to the next comma or brace, so {"id":4,"k":3,"s":10} yields
  // "k":3. The text serves only to order lines; a line without the key yields an empty string and
  // sorts first.
  const auto partition = [](const std::string& line) {
    const std::size_t at = line.find("\"k\":");
    return at == std::string::npos ? std::string() : line.substr(at, line.find_first_of(",}", at) - at);
  };
  // Each stretch between watermark lines is sorted by itself and the watermark lines keep their
  // places, so a row released by a different watermark still shows up as a difference. The sort
  // has to be stable, since the release order within a partition is part of what is compared.
  for (auto from = lines.begin(); from != lines.end();) {
    const auto to = std::find_if(from, lines.end(), [](const std::string& l) { return l.starts_with("watermark"); });
    std::stable_sort(from, to, [&](const std::string& a, const std::string& b) { return partition(a) < partition(b); });
    // The last stretch may have no watermark line after it; stepping past the end iterator would
    // then be undefined.
    from = to == lines.end() ? to : to + 1;
  }
  return lines;
}

// With `columnar` false it looks for a batch that left as rows instead. A run that released
// nothing gives false either way.
bool any_batch_out(const GraphRun<sql::Row>& run, bool columnar = true) {
  for (const auto& b : run.sink->batches) {
    if (b.is_columnar() == columnar) return true;
  }
  return false;
}

TEST(OverAggregateRowColumnar, BatchesGiveTheRowsOfTheRowRouteForEveryFrameAndFunction) {
  const auto i64 = columnar::int64();
  const auto f64 = columnar::float64();
  const struct {
    const char* title;
    const char* outputs;
    std::vector<std::pair<std::string, std::shared_ptr<columnar::DataType>>> types;
    bool partitioned;
    bool strays;
    bool columns_out;  // some release leaves as a record batch
    bool rows_kept;  // some batch is read as rows
  } cases[] = {
      {"running sum, counts and avg",
       R"([{"name":"s","fn":"sum","input_column":"v"},{"name":"n","fn":"count"},)"
       R"({"name":"nv","fn":"count","input_column":"v"},{"name":"a","fn":"avg","input_column":"v"}])",
       {{"s", i64}, {"n", i64}, {"nv", i64}, {"a", f64}}, true, false, true, false},
      {"a running min and max", R"([{"name":"lo","fn":"min","input_column":"v"},{"name":"hi","fn":"max","input_column":"v"}])",
       {{"lo", i64}, {"hi", i64}}, true, false, true, false},
      {"a ROWS frame", R"([{"name":"a3","fn":"avg","input_column":"v","frame_mode":1,"frame_start":3}])",
       {{"a3", f64}}, true, false, true, false},
      {"a RANGE frame", R"([{"name":"lo40","fn":"min","input_column":"v","frame_mode":2,"frame_start":40}])",
       {{"lo40", i64}}, true, false, true, false},
      {"lags of 1 and 3 rows",
       R"([{"name":"p1","fn":"lag","input_column":"v"},{"name":"p3","fn":"lag","input_column":"id","lag_offset":3}])",
       {{"p1", i64}, {"p3", i64}}, true, false, true, false},
      {"first_value and last_value",
       R"([{"name":"f","fn":"first_value","input_column":"v"},{"name":"l","fn":"last_value","input_column":"id"}])",
       {{"f", i64}, {"l", i64}}, true, false, true, false},
      {"a list, which a text column does not hold exactly, leaves as a row between record batches",
       R"([{"name":"s","fn":"sum","input_column":"v"},)"
       R"({"name":"vs2","fn":"array_agg","input_column":"v","frame_mode":1,"frame_start":2}])",
       {{"s", i64}, {"vs2", columnar::utf8()}}, true, false, true, false},
      {"an output named like an input column", R"([{"name":"v","fn":"sum","input_column":"v"}])", {{"v", i64}},
       true, false, true, false},
      {"one partition", R"([{"name":"s","fn":"sum","input_column":"v"},{"name":"p1","fn":"lag","input_column":"v"}])",
       {{"s", i64}, {"p1", i64}}, false, false, true, false},
      {"rows of stray batches released among batch rows",
       R"([{"name":"s","fn":"sum","input_column":"v"},{"name":"f","fn":"first_value","input_column":"tag"}])",
       {{"s", i64}, {"f", columnar::utf8()}}, true, true, true, true},
  };
  // Zero means no budget at all, not a budget of zero: the run then gets a null pointer.
  for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1} << 30}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.title) + (budget != 0 ? ", under a budget" : ""));
      const auto run = [&](bool columns) {
        std::shared_ptr<MemoryBudget> limit = budget != 0 ? std::make_shared<MemoryBudget>(budget, "over") : nullptr;
        auto r = run_rows(batched_input(c.strays),
                          {operator_of(kOverKind, columnar_params(c.outputs, columns ? output_columns(c.types) : "",
                                                          c.partitioned))},
                          [&](JobConfig& config, const std::vector<OperatorId>&) { config.memory_budget = limit; });
        // Whatever the run reserved must be given back by its end. The test keeps its own pointer
        // to the budget so that it can still be read here.
        if (limit != nullptr) { EXPECT_EQ(limit->used(), 0u); }
        return r;
      };
      const auto by_rows = run(false);
      const auto by_columns = run(true);
      ASSERT_TRUE(by_rows.errors.empty()) << by_rows.errors.front().second;
      ASSERT_TRUE(by_columns.errors.empty()) << by_columns.errors.front().second;
      // Shows that the row route really read the batches as rows; otherwise the comparison below
      // could set the columnar route against itself.
      EXPECT_GT(by_rows.materialized, 0u);
      EXPECT_EQ(any_batch_out(by_columns), c.columns_out);
      // Two cases end in a text column: the list and the first_value of `tag`. Leaving out the
      // stray case singles out the list, whose run must release rows besides its record batches.
      if (c.types.back().second->id() == columnar::Type::STRING && !c.strays) {
        EXPECT_TRUE(any_batch_out(by_columns, false)) << "no list left as a row";
      }
      EXPECT_EQ(by_columns.materialized > 0, c.rows_kept);
      const std::vector<std::string> expected = by_partition(lines(by_rows));
      // The input has 400 rows, so two runs that both lost most of them cannot pass as equal.
      ASSERT_GT(expected.size(), 300u);
      EXPECT_EQ(by_partition(lines(by_columns)), expected);
      EXPECT_EQ(by_columns.dropped, by_rows.dropped);
      EXPECT_GT(by_rows.dropped.at(0), 5u) << "rows without a time and rows behind the watermark";
    }
  }
}

StreamElement<sql::Row> barrier_at(std::uint64_t id) { return StreamElement<sql::Row>(CheckpointBarrier{id}); }

// The lines of what reached the sink before the barrier.
std::vector<std::string> lines_before_barrier(const GraphRun<sql::Row>& run, std::uint64_t id) {
  GraphRun<sql::Row> before;
  before.sink = std::make_shared<KeepingSink<sql::Row>>();
  std::size_t batch = 0;
  // The log has an entry for watermarks and barriers too, while `batches` holds only the data, so
  // the batch index moves on "data" entries alone. Without the barrier in the log the whole run is
  // copied.
  for (const std::string& entry : run.sink->log) {
    if (entry == "barrier:" + std::to_string(id)) break;
    before.sink->log.push_back(entry);
    if (entry == "data") before.sink->batches.push_back(run.sink->batches.at(batch++));
  }
  return lines(before);
}

// Every entry of the operator's state in a checkpoint, by key.
std::map<std::string, std::string> stored_entries(const Snapshot& snapshot, OperatorId op) {
  // The backend ends with this function, so the entries are copied into strings of their own. The
  // map orders them by key, which makes two checkpoints comparable whatever order scan() visits
  // them in.
  InMemoryStateBackend backend;
  backend.restore(snapshot, KeyGroupRange{});
  std::map<std::string, std::string> out;
  backend.scan(op, [&](std::string_view key, std::string_view value) { out.emplace(key, value); });
  return out;
}

TEST(OverAggregateRowColumnar, ACheckpointAmidTheRouteStoresWhatTheRowRouteStoresAndARestoredRunGoesOn) {
  const char* outputs =
      R"([{"name":"s","fn":"sum","input_column":"v"},{"name":"p1","fn":"lag","input_column":"v"},)"
      R"({"name":"a2","fn":"avg","input_column":"v","frame_mode":1,"frame_start":1}])";
  const std::string schema =
      output_columns({{"s", columnar::int64()}, {"p1", columnar::int64()}, {"a2", columnar::float64()}});
  std::vector<StreamElement<sql::Row>> input = batched_input();
  // After the second watermark, with the rows of two batches waiting.
  const std::size_t cut = 12;
  // Index 9 is the second watermark, so a cut at 12 puts the barrier behind batches 8 and 9, at
  // index 10 and 11, and ahead of batch 10. The assertion stops the test if the input's layout
  // changes.
  ASSERT_EQ(input.at(cut - 3).kind(), StreamElement<sql::Row>::kWatermark);
  const auto run_to = [&](std::vector<StreamElement<sql::Row>> elements, const std::string& out_columns,
                          std::shared_ptr<StateBackend> backend, std::optional<Snapshot> restore,
                          OperatorId* op = nullptr) {
    return run_rows(std::move(elements), {operator_of(kOverKind, columnar_params(outputs, out_columns))},
                    [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                      config.state_backend = std::move(backend);
                      if (restore) {
                        config.restore_snapshot = std::move(*restore);
                        config.restore_from_checkpoint_id = 1;
                      }
                      if (op != nullptr) *op = ids.at(0);
                    });
  };
  std::vector<StreamElement<sql::Row>> with_barrier(input.begin(), input.begin() + cut);
  with_barrier.push_back(barrier_at(1));
  with_barrier.insert(with_barrier.end(), input.begin() + cut, input.end());

  std::map<std::string, std::string> stored_by[2];
  std::vector<std::string> whole_by[2];
  for (const bool columns : {false, true}) {
    SCOPED_TRACE(columns ? "batch rows" : "rows");
    // The run goes on after the barrier and its state with it, so the snapshot of checkpoint 1 is
    // kept aside to be read afterwards.
    auto kept = std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
    OperatorId op{};
    const auto whole = run_to(with_barrier, columns ? schema : "", kept, std::nullopt, &op);
    ASSERT_TRUE(whole.errors.empty()) << whole.errors.front().second;
    EXPECT_EQ(any_batch_out(whole), columns);
    const std::optional<Snapshot> snapshot = kept->kept(1);
    ASSERT_TRUE(snapshot.has_value());
    // The flag doubles as the index: 0 holds the row route's entries, 1 those of the batch rows.
    stored_by[columns] = stored_entries(*snapshot, op);
    whole_by[columns] = by_partition(lines(whole));

    // Restored from the checkpoint, the rest of the input.
    const auto rest = run_to(std::vector<StreamElement<sql::Row>>(input.begin() + cut, input.end()),
                             columns ? schema : "", std::make_shared<InMemoryStateBackend>(), snapshot);
    ASSERT_TRUE(rest.errors.empty()) << rest.errors.front().second;
    // What left before the barrier, followed by what the restored run released, must equal the
    // uninterrupted run: a lost waiting row would be missing here and one released twice would
    // appear twice. The join lies between the second and third watermarks, so by_partition() sorts
    // the rows on both sides of it as one stretch.
    std::vector<std::string> resumed = lines_before_barrier(whole, 1);
    ASSERT_FALSE(resumed.empty());
    for (std::string& line : lines(rest)) resumed.push_back(std::move(line));
    EXPECT_EQ(by_partition(resumed), whole_by[columns]);
  }
  // Two empty maps would also be equal, so the checkpoint must first be shown to hold something.
  EXPECT_GT(stored_by[0].size(), 3u);
  EXPECT_EQ(stored_by[1], stored_by[0]) << "the checkpoint differs from the row route's";
  EXPECT_EQ(whole_by[1], whole_by[0]);
}

}  // namespace
}  // namespace rivul::sql_ops::over
