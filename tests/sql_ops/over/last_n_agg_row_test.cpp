// The last-N aggregate built by its registered kind: the parameters it
// refuses, a retraction over an input not marked as a changelog, one
// changelog from every place its partitions live, emptied partitions leaving
// the stored state, and stored state it must refuse rather than drop.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cluster/operator_registry.h"
#include "columnar/builder.h"
#include "common/scoped_env.h"
#include "common/sql_installed.h"
#include "common/temp_dir.h"
#include "memory/memory_budget.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/over/last_n_agg_row.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "support/operator_cases.h"
#include "support/line_file_job.h"
#include "support/row_graph.h"
#include "test_paths.h"

namespace rivul::sql_ops::last_n {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;
using config::JsonValue;

// The name is used both to look the operator up in the registry and, spelled out, at the head of
// the error texts expected below.
constexpr char kKind[] = "last_n_agg_row";
// A frame_start of 2 takes in the newest row by order value and the two before it, so up to three
// rows: v of 8, 4 and 0 average to 4.0.
constexpr char kOutputs[] = R"([{"name":"a","fn":"avg","input_column":"v","frame_start":2}])";

// Goes through the registry rather than the class, so the parameters are checked as they are when
// a job is built; a bad one comes out as an exception from factory->build. The kinds must be
// installed before the lookup, or it finds no factory.
RowOp build(Params values) {
  rivul::testing::install_sql_once();
  const auto factory = cluster::OperatorRegistry::default_instance().find_operator(kKind, "row", "row");
  if (!factory) throw std::runtime_error("no operator kind last_n_agg_row");
  // The cast is not checked at run time. It holds because the factory was looked up for the
  // channels "row" to "row".
  return std::static_pointer_cast<Operator<sql::Row, sql::Row>>(factory->build({std::move(values), 0, 1}));
}

// Changes only what the backend says about itself; storage is that of InMemoryStateBackend. An
// operator that asks takes its asynchronous path, and tests can still read the stored entries
// directly.
class AsyncReadingBackend final : public InMemoryStateBackend {
 public:
  bool supports_async_get() const override { return true; }
};

// Takes the rows by value and moves them on, so callers can hand over a vector they no longer need
// or pass a copy of one they reuse.
StreamElement<sql::Row> batch_of(std::vector<sql::Row> rows) {
  Batch<sql::Row>::Rows records;
  for (auto& r : rows) records.push_back(record(std::move(r)));
  return StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(records)));
}

// Works on its own copy, so a test can send a row as an insert and then the same row, otherwise
// unchanged, as its retraction.
sql::Row with_kind(sql::Row row, const char* kind) {
  sql::set_row_kind(row, kind);
  return row;
}

// Turns each output row into its kind, a space and the row's text, as in: update_after
// {"a":3.0,"k":1}. The kind has to be read before its column is erased, and the erase keeps it
// from showing up a second time inside the text.
std::vector<std::string> changelog(const GraphRun<sql::Row>& run) {
  std::vector<std::string> out;
  for (const auto& r : run.sink->records()) {
    sql::Row row = r.value;
    const std::string kind = sql::row_kind_of(row);
    row.erase(sql::kRowKindColumn);
    out.push_back(kind + " " + text(row));
  }
  return out;
}

// Each case states the full error text, and an empty text stands for a build that succeeds. The
// last case also shows that an empty name between two commas in partition_columns is accepted.
TEST(LastNAggRowFactory, RefusesEachBadParameterWithItsText) {
  const struct {
    const char* title;
    Params params;
    std::string error;  // empty: built
  } cases[] = {
      {"no order column", {{"outputs", kOutputs}}, "last_n_agg_row: 'order_column' param is required"},
      {"an empty order column", {{"order_column", ""}, {"outputs", kOutputs}},
       "last_n_agg_row: 'order_column' param is required"},
      {"no outputs", {{"order_column", "ts"}}, "last_n_agg_row: 'outputs' param is required"},
      {"outputs that are an object", {{"order_column", "ts"}, {"outputs", R"({"name":"n","fn":"count"})"}},
       "last_n_agg_row: 'outputs' must be a JSON array"},
      {"an entry that is a number", {{"order_column", "ts"}, {"outputs", "[1]"}},
       "last_n_agg_row: output entry must be an object"},
      {"an entry without fn", {{"order_column", "ts"}, {"outputs", R"([{"name":"n"}])"}},
       "JsonValue::at: missing key 'fn'"},
      {"a function the aggregates do not know",
       {{"order_column", "ts"}, {"outputs", R"([{"name":"m","fn":"median","input_column":"v"}])"}},
       "aggregate 'm': unknown aggregate function 'median'"},
      {"a well-formed operator", {{"order_column", "ts"}, {"outputs", kOutputs}, {"partition_columns", "k,,j"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    try {
      build(c.params);
      // Reached only when nothing was thrown, so a case that expects an error fails here, while a
      // well-formed case that throws fails in the handler, where its text is compared with the
      // empty one.
      EXPECT_EQ(c.error, "") << "built";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The first row gives an average of 2.0 and the second (2 + 4) / 2 = 3.0, so the second input row
// puts out two rows: the old result, then the new one.
TEST(LastNAggRowChangelog, AChangeLeavesAsBeforeAndAfterInOneBatchAndARetractionNeedsAMarkedInput) {
  const Params values = {{"order_column", "ts"}, {"partition_columns", "k"}, {"outputs", kOutputs}};
  const auto run = run_rows({batch_of({row_of({{"k", 1}, {"ts", 1}, {"v", 2}}), row_of({{"k", 1}, {"ts", 2}, {"v", 4}})})},
                            {build(values)});
  ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
  EXPECT_EQ(changelog(run), (std::vector<std::string>{"insert {\"a\":2.0,\"k\":1}", "update_before {\"a\":2.0,\"k\":1}",
                                                      "update_after {\"a\":3.0,\"k\":1}"}));
  // Both input rows came in one batch and their three output rows must leave in one as well; a
  // before and its after are not split between batches here.
  ASSERT_EQ(run.sink->batches.size(), 1u);
  for (const auto& r : run.sink->records()) EXPECT_FALSE(r.event_time.has_value());

  // The same row is inserted first, so the retraction would find its match. The refusal can then
  // only come from the missing changelog_input parameter, not from a row that is not there.
  for (const char* kind : {"delete", "update_before"}) {
    SCOPED_TRACE(kind);
    const sql::Row row = row_of({{"k", 1}, {"ts", 1}, {"v", 2}});
    const auto refused = run_rows({batch_of({row}), batch_of({with_kind(row, kind)})}, {build(values)});
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_EQ(refused.errors[0].second,
              "last_n_agg_row: a retraction reached a last-N aggregate whose input is not marked as a changelog");
  }
}

// Rows over 13 partitions with retractions of earlier ones, in batches of
// about 50, and at the end every live row of partition 0 retracted.
std::vector<StreamElement<sql::Row>> changelog_input() {
  // The row depends on n alone, so calling this again with the same n rebuilds the exact row to
  // retract. Order values jump about: n = 1 gives ts 62 and n = 2 gives ts 27. Within a partition
  // no two of the 600 rows share a ts, since n would have to differ by 13 * 97 = 1261.
  const auto row = [](std::int64_t n) {
    return row_of({{"k", n % 13}, {"ts", (n * 7919) % 97}, {"v", n}, {"pad", std::string(30, 'x')}});
  };
  std::vector<StreamElement<sql::Row>> out;
  std::vector<sql::Row> rows;
  // Numbers of the rows of partition 0 not yet retracted, kept so that the last batch can empty
  // exactly that partition.
  std::vector<std::int64_t> live_in_0;
  for (std::int64_t i = 0; i < 600; ++i) {
    rows.push_back(row(i));
    if (i % 13 == 0) live_in_0.push_back(i);
    // Each third step takes back the row from two steps before: i = 2 deletes row 0, i = 5 sends
    // an update_before for row 3. That row has been sent by then, so a retraction does not run
    // ahead of its insert. Over 600 steps this makes 200 retractions, half of each kind.
    if (i % 3 == 2) {
      rows.push_back(with_kind(row(i - 2), i % 2 == 0 ? "delete" : "update_before"));
      // Does nothing when row i - 2 belongs to another partition. Of the 47 rows of partition 0,
      // the 16 whose number is a multiple of 39 go this way, which leaves 31 for the end.
      std::erase(live_in_0, i - 2);
    }
    // A step adds one row or two and the size is checked after both, so a batch has 50 or 51 rows
    // and a retraction stays in the batch of the row sent just before it.
    if (rows.size() >= 50) {
      out.push_back(batch_of(std::move(rows)));
      rows.clear();
    }
  }
  // These deletes come last in the input, so the final one empties partition 0 and the changelog
  // has to end with a delete.
  for (const std::int64_t i : live_in_0) rows.push_back(with_kind(row(i), "delete"));
  out.push_back(batch_of(std::move(rows)));
  return out;
}

// Plays one input through five settings that differ in budget, spill directory and backend, and
// asks for the same lines in the same order from each. The plain in-memory layout comes first in
// the table because its lines become the reference for the others.
TEST(LastNAggRowLayouts, InMemoryInAWorkingSetInThePartitionedListsAndOnAnAsynchronousBackendGiveOneChangelog) {
  rivul::testing::TempDir dir;
  const Params values = {{"order_column", "ts"}, {"partition_columns", "k"}, {"changelog_input", "true"},
                         {"outputs", kOutputs}};
  const struct {
    const char* name;
    std::uint64_t budget;  // 0: none
    bool spill_dir;
    bool async_reads;
  } layouts[] = {
      {"in memory", 0, false, false},
      {"a working set within its budget", 1 << 20, false, false},
      {"the partitioned lists", 1 << 20, true, false},
      {"in memory on an asynchronous backend", 0, false, true},
      {"a working set spilled on an asynchronous backend", 8192, true, true},
  };
  std::vector<std::string> expected;
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // The variable has to be in place before run_rows opens the operator, and it lasts for one
    // layout only, so a layout without a directory does not inherit that of the one before.
    rivul::testing::ScopedEnv spill("RIVUL_SQL_SPILL_DIR",
                                    layout.spill_dir ? std::optional<std::string>(dir.path().string()) : std::nullopt);
    std::shared_ptr<StateBackend> backend = layout.async_reads ? std::make_shared<AsyncReadingBackend>()
                                                               : std::make_shared<InMemoryStateBackend>();
    // The memory limit is kept by operator id, and the ids are known only once the graph has been
    // built, hence the callback. The graph has one operator, at index 0.
    const auto run = run_rows(changelog_input(), {build(values)}, [&](JobConfig& config, const std::vector<OperatorId>& ids) {
      config.state_backend = backend;
      if (layout.budget > 0) config.operator_memory_limits[ids.at(0)] = layout.budget;
    });
    ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
    const std::vector<std::string> lines = changelog(run);
    // The lists emit once a record brings the output to 64 rows.
    if (layout.spill_dir && !layout.async_reads) {
      // One record adds at most a before and an after. An output of 62 rows grows to 64 and is
      // emitted; one of 63 has not reached the mark yet and grows to 65, the largest size
      // possible.
      for (const auto& b : run.sink->batches) EXPECT_LE(b.size(), 65u);
    }
    // Only the first layout gets here. The length check keeps the comparison from passing on an
    // output that is empty or nearly so.
    if (expected.empty()) {
      expected = lines;
      ASSERT_GT(expected.size(), 400u);
      // rfind with position 0 looks for the text at the very start only, so this is a test of the
      // prefix.
      EXPECT_EQ(expected.back().rfind("delete {", 0), 0u) << expected.back();
    }
    EXPECT_EQ(lines, expected);
  }
}

// A checkpoint writes every changed partition to "lastn" and erases the
// emptied ones; an operator opened on it goes on from there.
TEST(LastNAggRowState, ACheckpointKeepsLivePartitionsAndDropsEmptiedOnes) {
  for (const bool async_reads : {false, true}) {
    SCOPED_TRACE(async_reads ? "asynchronous backend" : "synchronous backend");
    std::unique_ptr<InMemoryStateBackend> backend =
        async_reads ? std::make_unique<AsyncReadingBackend>() : std::make_unique<InMemoryStateBackend>();
    // The context and the operators hold plain pointers to what is declared above them, so the
    // backend and the context must outlive both operators. The operator id must be the same for
    // both operators and for the direct reads, as it is part of where the state is stored.
    RuntimeContext ctx;
    ctx.state_backend = backend.get();
    ctx.operator_id = OperatorId(4);
    const Params values = {{"order_column", "ts"}, {"partition_columns", "k"}, {"changelog_input", "true"},
                           {"outputs", kOutputs}};
    std::vector<std::string> seen;
    // The kind column stays in the text here, which is why the expected lines below contain
    // __row_kind.
    Emitter<sql::Row> out([&](StreamElement<sql::Row> e) {
      if (e.is_data()) {
        for (const auto& r : e.batch().rows()) seen.push_back(text(r.value));
      }
      return true;
    });
    // Reads the slot past the operator, with the operator's own codec, and gives each partition as
    // its key and its number of kept rows: "2:2" is partition 2 with two rows. It shows only what
    // a checkpoint has written, so snapshot_timers comes before each call.
    const auto stored = [&] {
      std::vector<std::string> keys;
      KeyedState<std::string, sql::LastNPartState>(*backend, ctx.operator_id, "lastn", string_codec(),
                                                   sql::last_n_part_state_codec())
          .scan([&](const std::string& key, const sql::LastNPartState& state) {
            keys.push_back(key + ":" + std::to_string(state.rows.size()));
          });
      return keys;
    };
    const RowOp first = build(values);
    first->set_context(&ctx);
    first->open();
    first->process(batch_of({row_of({{"k", 1}, {"ts", 1}, {"v", 2}}), row_of({{"k", 2}, {"ts", 1}, {"v", 8}}),
                             row_of({{"k", 2}, {"ts", 2}, {"v", 4}})}),
                   out);
    first->snapshot_timers(*backend, ctx.operator_id, "");
    EXPECT_EQ(stored(), (std::vector<std::string>{"1:1", "2:2"}));
    // This was the only row of partition 1. The next checkpoint has to erase the entry, not just
    // leave out writing it, or the "1:1" of the checkpoint before would remain.
    first->process(batch_of({with_kind(row_of({{"k", 1}, {"ts", 1}, {"v", 2}}), "delete")}), out);
    first->snapshot_timers(*backend, ctx.operator_id, "");
    EXPECT_EQ(stored(), std::vector<std::string>{"2:2"});

    // Drops the lines of the first operator. What follows must come from the restored one alone,
    // which knows only what the backend holds.
    seen.clear();
    const RowOp restored = build(values);
    restored->set_context(&ctx);
    restored->open();
    restored->process(batch_of({row_of({{"k", 2}, {"ts", 3}, {"v", 0}}), row_of({{"k", 1}, {"ts", 5}, {"v", 1}})}),
                      out);
    // Partition 2 was stored with v of 8 and 4 and its last result 6.0, so a row with v 0 retracts
    // 6.0 and gives (8 + 4 + 0) / 3 = 4.0. Without the stored result there would be no
    // update_before. Partition 1 was erased, so its row starts afresh as an insert.
    EXPECT_EQ(seen, (std::vector<std::string>{"{\"__row_kind\":\"update_before\",\"a\":6.0,\"k\":2}",
                                              "{\"__row_kind\":\"update_after\",\"a\":4.0,\"k\":2}",
                                              "{\"__row_kind\":\"insert\",\"a\":1.0,\"k\":1}"}));
  }
}

using Cell = std::optional<JsonValue>;  // nullopt: a null slot
// One batch of input, written so that it can be built in either form. Only v may be a null slot:
// the helpers read k and ts without asking whether they are there. When kinds is not empty it must
// have one entry for each row.
struct ColumnarStep {
  bool columnar;
  std::vector<std::array<Cell, 3>> rows;  // k, ts, v
  std::vector<const char*> kinds = {};    // each row's, or none at all
};
Cell int_cell(std::int64_t v) { return Cell(JsonValue(v)); }
Cell real_cell(double v) { return Cell(JsonValue(v)); }

// The steps given as record batches (those marked so) and as rows: every
// cut, a checkpoint and a restore in between, gives the changelog and the
// stored state of the steps given as rows without a cut.
void expect_batches_give_what_rows_give(const Params& values, std::span<const ColumnarStep> steps);

// Frames of different lengths over one partition: with v of 4, 6 and 8 in order, the average is 18
// / 3 = 6.0, the sum covers only the last two and is 14, and the count is 3.
const char kColumnarOutputs[] = R"([{"name":"a","fn":"avg","input_column":"v","frame_start":2},)"
                                R"({"name":"s","fn":"sum","input_column":"v","frame_start":1},)"
                                R"({"name":"n","fn":"count","input_column":"","frame_start":2}])";

// Record batches of int64 and double columns are read column by column;
// a batch of another shape, a batch of rows, a checkpoint in between or a
// partition of rows that batches reach again must not show: every cut gives
// the changelog and the stored state of the same input given as rows
// without a cut.
TEST(LastNAggRowColumnar, RecordBatchesGiveTheChangelogAndTheStoredStateOfRows) {
  // After the first batch partition 1 has v of 4, 6 and 8 at ts 10, 20 and 30. The row at ts 25
  // with v 3 then goes between the last two and pushes ts 10 out of the longest frame, for an
  // average of (6 + 3 + 8) / 3.
  const Params values = {{"order_column", "ts"}, {"partition_columns", "k"}, {"outputs", kColumnarOutputs}};
  const auto i = int_cell;
  const auto d = real_cell;
  const ColumnarStep steps[] = {
      // A partition fills up; the next rows go inside it, below it, and at
      // its end with an equal order value.
      {true, {{i(1), i(10), i(4)}, {i(1), i(20), i(6)}, {i(2), i(5), i(1)}, {i(1), i(30), i(8)}}},
      {true, {{i(1), i(25), i(3)}, {i(1), i(1), i(9)}, {i(2), i(5), i(7)}, {i(1), i(30), i(8)}}},
      // Rows reach partitions kept column by column.
      {false, {{i(1), i(40), i(2)}, {i(2), i(6), i(3)}}},
      {true, {{i(1), i(50), i(5)}, {i(2), i(7), i(2)}, {i(3), i(1), i(1)}, {i(3), i(2), i(1)}}},
      // Doubles where the first batches had integers, then a null: as rows.
      {true, {{i(3), i(3), d(1.5)}, {i(4), i(1), d(2.0)}}},
      {true, {{i(4), i(2), Cell()}, {i(5), i(1), i(3)}}},
      {true, {{i(5), i(2), i(4)}, {i(4), i(3), i(1)}, {i(6), i(9), i(9)}, {i(6), i(8), i(1)}}},
  };
  expect_batches_give_what_rows_give(values, steps);
}

// Over a changelog every live row is kept, past the largest frame, and a
// retraction takes out the first kept row of its text: the newest, one
// inside or behind the frame, one of equal order values, the only one, one
// that is not kept, doubles among them; in batches, in rows and across both.
TEST(LastNAggRowColumnar, RetractionsInRecordBatchesGiveTheChangelogAndTheStoredStateOfRows) {
  // Shows why rows behind the frame must be kept. Partition 1 first holds ts 10, 20, 25 and 30,
  // with ts 10 outside the frame. Retracting ts 30 brings ts 10 back in, for an average of (4 + 6
  // + 3) / 3. The row at ts 35 with v 9 pushes it out again: (6 + 3 + 9) / 3 = 6.0.
  const Params values = {
      {"order_column", "ts"}, {"partition_columns", "k"}, {"outputs", kColumnarOutputs}, {"changelog_input", "true"}};
  const auto i = int_cell;
  const auto d = real_cell;
  const ColumnarStep steps[] = {
      {true,
       {{i(1), i(10), i(4)}, {i(1), i(20), i(6)}, {i(2), i(5), i(1)}, {i(1), i(30), i(8)}, {i(1), i(25), i(3)}},
       {"insert", "insert", "insert", "insert", "insert"}},
      {true,
       {{i(1), i(30), i(8)}, {i(1), i(35), i(9)}, {i(1), i(10), i(4)}, {i(2), i(5), i(1)}, {i(1), i(99), i(1)}},
       {"update_before", "update_after", "delete", "delete", "delete"}},
      // Rows reach partitions kept column by column, and batches then reach
      // partitions of rows holding more rows than a frame.
      {false, {{i(1), i(40), i(2)}, {i(1), i(20), i(6)}, {i(1), i(45), i(1)}}, {"insert", "delete", "insert"}},
      {true,
       {{i(1), i(5), i(7)}, {i(3), i(1), i(1)}, {i(3), i(1), i(2)}, {i(3), i(1), i(1)}, {i(3), i(1), i(1)},
        {i(1), i(25), i(3)}},
       {"insert", "insert", "insert", "insert", "update_before", "update_before"}},
      {true, {{i(5), i(2), d(1.5)}, {i(5), i(2), d(2.5)}, {i(5), i(2), d(2.5)}, {i(5), i(2), d(1.5)}},
       {"insert", "insert", "update_before", "delete"}},
      {true, {{i(5), i(1), d(0.5)}, {i(3), i(1), d(1.0)}}, {"insert", "insert"}},
  };
  expect_batches_give_what_rows_give(values, steps);
}

void expect_batches_give_what_rows_give(const Params& values, std::span<const ColumnarStep> steps) {
  using Step = ColumnarStep;
  // Both forms of a step take the row key from here, so they agree on it. Different k give
  // different keys, and a key is not equal to its k: k = 1 gives 38.
  const auto key_of = [](const Cell& k) { return JsonValue(k->get<std::int64_t>() * 31 + 7); };
  const auto rows_of = [&](const Step& step) {
    std::vector<sql::Row> rows;
    for (std::size_t r = 0; r < step.rows.size(); ++r) {
      const auto& [k, ts, v] = step.rows[r];
      // A null slot becomes a column that is present and null, to match the null entry in the
      // record batch; the column is not left out.
      sql::Row row = row_of({{"__key", key_of(k)}, {"k", *k}, {"ts", *ts}, {"v", v.value_or(JsonValue())}});
      rows.push_back(step.kinds.empty() ? std::move(row) : with_kind(std::move(row), step.kinds[r]));
    }
    return rows;
  };
  const auto record_batch_of = [&](const Step& step) {
    columnar::Int64Builder times, keys, ks, tss, ints;
    columnar::DoubleBuilder reals;
    // A column of a record batch has one type, so a single double makes the whole v column double.
    // The steps do not mix integers and doubles in one batch, so the values stay what they are in
    // the row form.
    const bool real = std::any_of(step.rows.begin(), step.rows.end(), [](const auto& r) {
      return r[2] && r[2]->kind() == JsonValue::double_kind;
    });
    for (const auto& [k, ts, v] : step.rows) {
      // Each column gets one entry per row, as the columns of a batch must be equally long. Of
      // ints and reals only the one in use is filled and finished.
      EXPECT_TRUE(times.Append(0).ok());
      EXPECT_TRUE(keys.Append(key_of(k).get<std::int64_t>()).ok());
      EXPECT_TRUE(ks.Append(k->get<std::int64_t>()).ok());
      EXPECT_TRUE(tss.Append(ts->get<std::int64_t>()).ok());
      if (!v) {
        EXPECT_TRUE((real ? reals.AppendNull() : ints.AppendNull()).ok());
      } else if (real) {
        EXPECT_TRUE(reals.Append(v->get<double>()).ok());
      } else {
        EXPECT_TRUE(ints.Append(v->get<std::int64_t>()).ok());
      }
    }
    const auto finish = [](columnar::ArrayBuilder& b) {
      auto array = b.Finish();
      EXPECT_TRUE(array.ok());
      return *array;
    };
    std::shared_ptr<columnar::Array> value_array = real ? finish(reals) : finish(ints);
    std::vector<std::pair<std::string, std::shared_ptr<columnar::Array>>> columns = {
        {"k", finish(ks)}, {"ts", finish(tss)}, {"v", value_array}, {std::string(sql::kRowKeyColumn), finish(keys)}};
    // The kind column is added only for steps that state kinds, just as rows_of leaves plain rows
    // unmarked.
    if (!step.kinds.empty()) {
      columnar::StringBuilder kinds;
      for (const char* kind : step.kinds) EXPECT_TRUE(kinds.Append(kind).ok());
      columns.emplace_back(std::string(sql::kRowKindColumn), finish(kinds));
    }
    return sql::testing::typed_batch(finish(times), columns);
  };

  // The operator keeps a pointer to ctx, and ctx one to the backend, so a Run must not be copied
  // or moved once opened; the helpers take it by reference. Members are destroyed from the last to
  // the first, so the operator goes before what it points to.
  struct Run {
    InMemoryStateBackend backend;
    RuntimeContext ctx;
    RowOp op;
    std::vector<std::string> lines;
  };
  const auto open = [&](Run& run, InMemoryStateBackend* from) {
    // The state has to be in the backend before op->open() below, which is where the operator
    // picks it up. Restoring from a snapshot gives this run a backend of its own, apart from that
    // of the run it continues.
    if (from != nullptr) run.backend.restore(from->snapshot(CheckpointId(1)), KeyGroupRange{});
    run.ctx.state_backend = &run.backend;
    run.ctx.operator_id = OperatorId(4);
    run.op = build(values);
    run.op->set_context(&run.ctx);
    run.op->open();
  };
  const auto play = [&](Run& run, const Step& step, bool as_batch) {
    Emitter<sql::Row> out([&](StreamElement<sql::Row> e) {
      if (e.is_data()) {
        for (const auto& r : e.batch().rows()) run.lines.push_back(text(r.value));
      }
      return true;
    });
    if (as_batch && step.columnar) {
      const auto element = StreamElement<sql::Row>::data(
          Batch<sql::Row>(record_batch_of(step), step.rows.size(), sql::row_materialize_fn()));
      ASSERT_TRUE(run.op->supports_columnar());
      // True means that the batch was taken column by column. On false the same element is given
      // to process, so process_columnar must not have emitted or stored any of it, or its rows
      // would count twice.
      if (run.op->process_columnar(element, out)) return;
      run.op->process(element, out);
    } else {
      run.op->process(batch_of(rows_of(step)), out);
    }
  };
  // Takes a checkpoint first, so calling this changes the backend and is not just a look at it.
  // The states are compared as encoded bytes, so the order of the kept rows and the last result
  // count too.
  const auto stored = [](Run& run) {
    run.op->snapshot_timers(run.backend, run.ctx.operator_id, "");
    std::map<std::string, std::string> out;
    const Codec<sql::LastNPartState> codec = sql::last_n_part_state_codec();
    KeyedState<std::string, sql::LastNPartState>(run.backend, run.ctx.operator_id, "lastn", string_codec(), codec)
        .scan([&](const std::string& key, const sql::LastNPartState& state) {
          const Bytes bytes = codec.encode(state);
          out[key] = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
    return out;
  };

  // The reference: rows alone, the stored state after every step.
  Run rows;
  open(rows, nullptr);
  std::vector<std::map<std::string, std::string>> stored_after;
  for (const Step& step : steps) {
    play(rows, step, false);
    stored_after.push_back(stored(rows));
  }
  ASSERT_GT(rows.lines.size(), 30u);
  // The cut also takes the value after the last step: seven steps make eight cuts. At cut 0 the
  // second run starts from an empty backend, and at the last cut it restores and has nothing left
  // to play.
  for (std::size_t cut = 0; cut <= std::size(steps); ++cut) {
    SCOPED_TRACE("a checkpoint and a restore before step " + std::to_string(cut));
    Run first;
    open(first, nullptr);
    for (std::size_t s = 0; s < cut; ++s) play(first, steps[s], true);
    // The call to stored is also the checkpoint that the second run is restored from. Without it
    // the first run's changes would not be in the backend, so it has to come before the second run
    // is opened.
    if (cut > 0) { EXPECT_EQ(stored(first), stored_after[cut - 1]); }
    Run second;
    open(second, &first.backend);
    // The second run goes on writing behind the lines of the first, so that the two together can
    // be compared with the reference, which was not cut.
    second.lines = first.lines;
    for (std::size_t s = cut; s < std::size(steps); ++s) {
      play(second, steps[s], true);
      EXPECT_EQ(stored(second), stored_after[s]) << "after step " << s;
    }
    EXPECT_EQ(second.lines, rows.lines);
  }
}

// A job of record batches, as the planner's source gives them with a
// schema: checkpointed mid-stream, cancelled and restored, in memory, into
// the partitioned lists and over a backend that reads asynchronously, it
// writes what an uninterrupted run writes.
TEST(LastNAggRowRestore, AJobOfRecordBatchesRestoredMidStreamWritesWhatAWholeRunWrites) {
  rivul::testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  rivul::testing::TempDir dir;
  const auto in = dir.path() / "in.jsonl";
  {
    std::ofstream file(in);
    for (int i = 0; i < 24; ++i) {
      // Gives 24 rows, eight for each of three partitions, with order values out of sequence: i =
      // 5 writes k 2, ts 35 % 11 = 2 and v 25 % 17 = 8.
      file << "{\"k\":" << i % 3 << ",\"ts\":" << (i * 7) % 11 << ",\"v\":" << i * i % 17 << "}\n";
    }
  }
  const Params values = {{"order_column", "ts"},
                         {"partition_columns", "k"},
                         {"outputs", R"([{"name":"a","fn":"avg","input_column":"v","frame_start":2},)"
                                     R"({"name":"m","fn":"max","input_column":"v","frame_start":1}])"}};
  // The aggregate is the second of the two operators, so its id is at index 1 of stages. The id is
  // kept because config_for needs it to set up the state of that operator. The index must follow
  // if an operator is put in front.
  struct Job : LineFileJob {
    OperatorId last_n{};
    Job(const std::filesystem::path& in, const std::filesystem::path& out, const Params& values)
        : LineFileJob(in, out, {{"row_compute_key", {{"columns", "k"}}}, {"last_n_agg_row", values}},
                      {{"schema_columns", "k:i64;ts:i64;v:i64"}}),
          last_n(stages.at(1)) {}
  };
  {
    Job whole(in, dir.path() / "whole.jsonl", values);
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    run_whole(whole, std::move(config));
  }
  // Sorted lines compare which rows were written and how often, not in which order.
  const std::vector<std::string> expected = sorted_lines(dir.path() / "whole.jsonl");
  ASSERT_GT(expected.size(), 20u);
  const RestoreCase cases[] = {
      {"in memory", kInMemory, kInMemory},
      {"in memory, restored into the partitioned lists", kInMemory, kPartitioned},
      {"over a backend that reads asynchronously", kAsyncRead, kAsyncRead},
  };
  for (const auto& c : cases) {
    // The title names the pair of places: c.first is where the interrupted run keeps its state and
    // c.second where the restored one does. Only the middle case changes place in between.
    SCOPED_TRACE(c.title);
    RunPlace setup;
    // c is a reference into the array, so its address gives the index. Each case gets its own
    // state directory and output file and does not see the checkpoint of another.
    setup.state = dir.path() / (std::string("state-") + std::to_string(&c - cases));
    const auto out = dir.path() / (std::string("restored-") + std::to_string(&c - cases) + ".jsonl");
    {
      // Declared before the job and so destroyed after it: the settings hold for as long as the
      // job exists.
      RunSettings settings(c.first, setup);
      Job first(in, out, values);
      checkpoint_and_cancel(first, config_for(c.first, setup, first.last_n), 5);
      // A fatal assertion inside a helper ends only the helper. Without this return the test would
      // go on to restore from a checkpoint that may not have been written.
      if (HasFatalFailure()) return;
    }
    // The interrupted run must have written something, or the restored run could produce the whole
    // output by itself and the test would say nothing about going on mid-stream.
    EXPECT_FALSE(sorted_lines(out).empty());
    {
      RunSettings settings(c.second, setup);
      Job restored(in, out, values);
      JobConfig config = config_for(c.second, setup, restored.last_n);
      restore_from(config, 1);
      run_whole(restored, std::move(config));
    }
    // Both runs wrote to the same file, so a row lost at the cut and a row written twice would
    // each show up as a difference.
    EXPECT_EQ(sorted_lines(out), expected);
  }
}

TEST(LastNAggRowState, StoredStateThatDoesNotDecodeFailsTheOpen) {
  const Params values = {{"order_column", "ts"}, {"outputs", kOutputs}};
  // Builds a stored partition by hand: the number of rows, each row as its length and text, then a
  // flag byte of 1 with the length and text of the last result. Without a prior not even the flag
  // is written, which leaves the value incomplete.
  const auto part = [](const std::vector<std::string>& rows, std::optional<std::string> prior) {
    std::string out;
    // Four bytes, lowest first: 14, the length of the row {"ts":1,"v":1}, becomes 0e 00 00 00.
    const auto u32 = [&](std::size_t n) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    };
    u32(rows.size());
    for (const std::string& row : rows) {
      u32(row.size());
      out += row;
    }
    if (prior) {
      out.push_back('\x01');
      u32(prior->size());
      out += *prior;
    }
    return out;
  };
  // The cuts fall in different fields. Ten bytes are the count, the row's length and 2 of its 14
  // bytes. With a prior the rows take 4 + 4 + 14 = 22 bytes and the flag one more, so 26 bytes end
  // inside the prior's length, one byte short. The first case gives its size because a zero byte
  // would otherwise end the string.
  const struct {
    const char* what;
    std::string value;
  } cases[] = {
      {"three bytes", std::string("\x01\x00\x00", 3)},
      {"rows without the prior flag", part({R"({"ts":1,"v":1})"}, std::nullopt)},
      {"a row cut short", part({R"({"ts":1,"v":1})"}, std::nullopt).substr(0, 10)},
      {"a row that is not an object", part({"[1]"}, std::string(R"({"a":1.0})"))},
      {"a prior cut short", part({R"({"ts":1,"v":1})"}, std::string(R"({"a":1.0})")).substr(0, 26)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto backend = std::make_shared<InMemoryStateBackend>();
    // The run has no input, so the error must come from opening the operator and not from a row
    // that asks for the partition.
    const auto run = run_rows({}, {build(values)}, [&](JobConfig& config, const std::vector<OperatorId>& ids) {
      // The string codec puts the bytes in as they are; the operator's own codec could not write a
      // damaged value. This happens in the callback because the operator's id is needed and the
      // job has not started.
      KeyedState<std::string, std::string>(*backend, ids.at(0), "lastn", string_codec(), string_codec())
          .put("p", c.value);
      config.state_backend = backend;
    });
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0].second, damaged_state_text("lastn", "p"));
  }
}

// The operator driven by hand over a backend that outlives it.
struct Driven {
  // budget 0: none and no spill directory.
  Driven(StateBackend* backend, std::uint64_t budget, const Params& values) : op(build(values)) {
    // The backend may be null, for a run that keeps its state in memory only and takes no
    // checkpoint.
    ctx.state_backend = backend;
    ctx.operator_id = OperatorId(4);
    if (budget > 0) {
      ctx.memory_budget = std::make_shared<MemoryBudget>(budget, "test");
      // The operator has been built by now, in the initializer list, but not opened. The tests
      // call open after this constructor, when budget and directory are both in place.
      spill.emplace("RIVUL_SQL_SPILL_DIR", dir.path().string());
    }
    op->set_context(&ctx);
  }
  void checkpoint() { op->snapshot_timers(*ctx.state_backend, ctx.operator_id, ""); }
  bool has_marker(const std::string& list) const {
    return ctx.state_backend->get(ctx.operator_id, StateBackend::prefix_operator_key_(list + ".format")).has_value();
  }
  // Writes the marker alone and no list contents, which is enough to make open believe that a list
  // is stored.
  void mark(const std::string& list) const {
    ctx.state_backend->put(ctx.operator_id, StateBackend::prefix_operator_key_(list + ".format"), "1");
  }
  // Reads the values as plain strings, so it lists the keys without depending on how a partition
  // is encoded.
  std::vector<std::string> slot_keys() const {
    std::vector<std::string> keys;
    KeyedState<std::string, std::string>(*ctx.state_backend, ctx.operator_id, "lastn", string_codec(), string_codec())
        .scan([&](const std::string& key, const std::string&) { keys.push_back(key); });
    return keys;
  }

  // The order of the members matters: the variable is put back before the directory it names is
  // removed, and the operator goes before the context it points to. The emitter captures this, so
  // a Driven must stay where it was made.
  rivul::testing::TempDir dir;
  std::optional<rivul::testing::ScopedEnv> spill;
  RuntimeContext ctx;
  RowOp op;
  std::vector<std::string> lines;
  Emitter<sql::Row> out{[this](StreamElement<sql::Row> e) {
    if (e.is_data()) {
      for (const auto& r : e.batch().rows()) lines.push_back(text(r.value));
    }
    return true;
  }};
};

// From here on this name hides the state mode of the same name that the restore test above uses.
// Moving the constant above that test would change what the name means there.
const Params kPartitioned = {{"order_column", "ts"}, {"partition_columns", "k"}, {"changelog_input", "true"},
                             {"outputs", kOutputs}};

// What open makes of the list markers found, the backend and a budget with
// a spill directory: the lists (their markers written at the checkpoint and
// nothing in "lastn"), the keyed slot, or a refusal.
TEST(LastNAggRowOpen, TheLayoutFollowsTheStoredMarkersTheBackendAndTheBudget) {
  // Stored markers decide before the budget does: both markers give the lists even without one.
  // With nothing stored, the lists need a budget, a spill directory and a synchronous backend
  // together. One marker without the other is refused in each combination listed.
  const struct {
    const char* title;
    bool entries_marker, prior_marker, async_reads, budget_and_spill_dir;
    std::string expected;  // "lists", "slot" or the error
  } cases[] = {
      {"nothing stored, no budget", false, false, false, false, "slot"},
      {"nothing stored, a budget and a spill directory", false, false, false, true, "lists"},
      {"a budget and a spill directory on an asynchronous backend", false, false, true, true, "slot"},
      {"both markers, no budget", true, true, false, false, "lists"},
      {"both markers on an asynchronous backend", true, true, true, false,
       "SQL_SPILL_ERROR: entry partitions require a synchronous backend"},
      {"the entries marker alone", true, false, false, false, "SQL_SPILL_ERROR: missing last-N prior state format"},
      {"the entries marker alone with a budget", true, false, false, true,
       "SQL_SPILL_ERROR: inconsistent last-N state format"},
      {"the prior marker alone", false, true, false, false, "SQL_SPILL_ERROR: inconsistent last-N state format"},
      {"the prior marker alone with a budget", false, true, false, true,
       "SQL_SPILL_ERROR: inconsistent last-N state format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::unique_ptr<InMemoryStateBackend> backend =
        c.async_reads ? std::make_unique<AsyncReadingBackend>() : std::make_unique<InMemoryStateBackend>();
    Driven d(backend.get(), c.budget_and_spill_dir ? std::uint64_t{1} << 30 : 0, kPartitioned);
    if (c.entries_marker) d.mark("lastn.entries");
    if (c.prior_marker) d.mark("lastn.prior");
    // The row and the checkpoint are needed as well as open, since the markers and the slot entry
    // that tell the layouts apart are written only at the checkpoint.
    try {
      d.op->open();
      d.op->process(batch_of({row_of({{"k", 1}, {"ts", 1}, {"v", 2}})}), d.out);
      d.checkpoint();
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.expected);
      continue;
    }
    EXPECT_EQ(d.lines, std::vector<std::string>{"{\"__row_kind\":\"insert\",\"a\":2.0,\"k\":1}"});
    const bool lists = d.has_marker("lastn.entries") && d.has_marker("lastn.prior");
    // A case that expects an error but runs through also fails here, as neither "lists" nor "slot"
    // equals its error text.
    EXPECT_EQ(lists ? "lists" : "slot", c.expected);
    EXPECT_EQ(d.slot_keys().empty(), lists);
  }
}

// A checkpoint of the keyed slot is moved into the lists when the next run
// has a budget and a spill directory (one so small that the lists keep
// their elements on disk); its checkpoint leaves nothing in "lastn", and a
// run after it keeps the lists without a budget. The three runs write what
// one uninterrupted run writes.
TEST(LastNAggRowState, TheKeyedSlotMovesIntoTheListsAndTheNextCheckpointErasesIt) {
  const auto part = [](std::int64_t from, std::int64_t to) {
    std::vector<sql::Row> rows;
    for (std::int64_t i = from; i < to; ++i) {
      rows.push_back(row_of({{"k", i % 3}, {"ts", (i * 7) % 11}, {"v", i}}));
      // Each fourth step deletes the row from two steps before, rebuilt with the same formulas: i
      // = 3 takes back k 1, ts 7, v 1. The ranges used start at multiples of four, so a part
      // retracts only rows of its own.
      if (i % 4 == 3) rows.push_back(with_kind(row_of({{"k", (i - 2) % 3}, {"ts", ((i - 2) * 7) % 11}, {"v", i - 2}}), "delete"));
    }
    return rows;
  };
  // Partition 3 lives in the first run only: its row is retracted in the second.
  const std::vector<sql::Row> first = [&] {
    auto rows = part(0, 12);
    // The rows of part have k of 0 to 2, so partition 3 exists through this one row, and
    // retracting it in the second run empties the partition.
    rows.push_back(row_of({{"k", 3}, {"ts", 0}, {"v", 9}}));
    return rows;
  }();
  const std::vector<sql::Row> second = [&] {
    auto rows = part(12, 24);
    rows.push_back(with_kind(row_of({{"k", 3}, {"ts", 0}, {"v", 9}}), "delete"));
    return rows;
  }();
  const std::vector<sql::Row> third = part(24, 40);

  // The reference has no backend, no budget and no checkpoint: one operator sees all three
  // batches.
  Driven whole(nullptr, 0, kPartitioned);
  whole.op->open();
  for (const auto* rows : {&first, &second, &third}) whole.op->process(batch_of(*rows), whole.out);

  InMemoryStateBackend backend;
  std::vector<std::string> lines;
  {
    Driven run(&backend, 0, kPartitioned);
    run.op->open();
    run.op->process(batch_of(first), run.out);
    run.checkpoint();
    EXPECT_EQ(run.slot_keys(), (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_FALSE(run.has_marker("lastn.entries"));
    lines = run.lines;
  }
  {
    Driven run(&backend, 4096, kPartitioned);
    run.op->open();
    run.op->process(batch_of(second), run.out);
    // All four entries must still be there, partition 3 included. The list markers are written
    // only at the checkpoint, so a restart before it would open on the slot and needs it whole.
    EXPECT_EQ(run.slot_keys().size(), 4u) << "erased before the checkpoint";
    run.checkpoint();
    EXPECT_EQ(run.slot_keys(), std::vector<std::string>{});
    EXPECT_TRUE(run.has_marker("lastn.entries"));
    EXPECT_TRUE(run.has_marker("lastn.prior"));
    lines.insert(lines.end(), run.lines.begin(), run.lines.end());
  }
  {
    // Each Driven has its own temporary directory, and that of the second run is gone by now. The
    // lists must therefore be complete in the backend, where the markers alone select them, as
    // this run has neither budget nor directory.
    Driven run(&backend, 0, kPartitioned);
    run.op->open();
    run.op->process(batch_of(third), run.out);
    run.checkpoint();
    EXPECT_EQ(run.slot_keys(), std::vector<std::string>{});
    lines.insert(lines.end(), run.lines.begin(), run.lines.end());
  }
  ASSERT_GT(whole.lines.size(), 40u);
  // Compared in order, so the move between layouts may neither lose a partition's last result nor
  // change the sequence of the output.
  EXPECT_EQ(lines, whole.lines);
}

// The OVER family's cases, both operators', with the state under a budget on disk or behind
// asynchronous reads, and restored from one of those or memory into another.
TEST(OverFamilyModes, EveryCaseGivesItsOutputInEveryModeAndAcrossModes) {
  // The callback hands the lines back as they are, without sorting or dropping any before they are
  // compared.
  expect_in_every_state_mode(std::filesystem::path(RIVUL_SOURCE_DIR) / "tests/sql_ops/over/cases.txt",
                             [](const std::vector<std::string>& lines) { return lines; });
}

}  // namespace
}  // namespace rivul::sql_ops::last_n
