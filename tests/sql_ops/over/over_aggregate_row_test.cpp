// The OVER aggregate operator built by its registered kind: the parameters
// it refuses, the same output from each place its partitions can live, what
// a release emits at once, the rows it drops, and the byte form of a
// partition, and the ring its rows wait and stay in.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "memory/memory_budget.h"
#include "sql/rows/row_json_codec.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/over/over_aggregate_row.h"
#include "sql_ops/over/ring.h"
#include "state/keyed_state.h"
#include "state/remote_read_backend.h"
#include "support/async_driven.h"
#include "support/operator_cases.h"
#include "support/registered_ops.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::over {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;
using config::JsonValue;

// Tests the operator from the outside in. Factory cases build it by this kind name and compare the
// exception. The layout tests send one generated input through whole job graphs and hold each run
// against a plain in-memory run, so the reference comes from the operator itself and not from a
// written table. The asynchronous cases drive a single operator step by step and read its
// partitions back from the backend with the operator's own codec. The last two tests use no
// operator graph: one encodes and damages a partition state by hand, the other runs the ring
// beside a deque.
constexpr char kKind[] = "over_aggregate_row";

// Names no partition column, so tests that use it put their rows into a single partition.
Params with_outputs(const std::string& outputs) { return {{"time_column", "ts"}, {"outputs", outputs}}; }

TEST(OverAggregateRowFactory, RefusesEachBadParameterWithItsText) {
  // A case expects one of three results: an exact message, an exact exception type, or success
  // when both are unset. If a type is given it decides and the message is not compared.
  const struct {
    const char* title;
    Params params;
    std::string error;  // empty: built
    const std::type_info* type = nullptr;  // of an error without a text of ours
  } cases[] = {
      {"no time column", {{"outputs", "[]"}}, "over_aggregate_row: 'time_column' param is required"},
      {"an empty time column", {{"time_column", ""}, {"outputs", "[]"}},
       "over_aggregate_row: 'time_column' param is required"},
      {"no outputs", {{"time_column", "ts"}}, "over_aggregate_row: 'outputs' param is required"},
      {"empty outputs", with_outputs(""), "over_aggregate_row: 'outputs' param is required"},
      {"outputs that are no JSON", with_outputs("[{"), "", &typeid(config::ParseError)},
      {"outputs that are an object", with_outputs(R"({"name":"n","fn":"count"})"),
       "over_aggregate_row: 'outputs' must be a JSON array"},
      {"an entry that is a number", with_outputs("[1]"), "over_aggregate_row: output entry must be an object"},
      {"an entry without fn", with_outputs(R"([{"name":"n"}])"), "JsonValue::at: missing key 'fn'"},
      {"a name that is a number", with_outputs(R"([{"name":1,"fn":"count"}])"), "",
       &typeid(std::bad_variant_access)},
      {"a function that is not one", with_outputs(R"([{"name":"sd","fn":"stddev","input_column":"v"}])"),
       "over_aggregate_row: output 'sd': unknown function 'stddev'"},
      {"a function in capitals", with_outputs(R"([{"name":"s","fn":"SUM","input_column":"v"}])"),
       "over_aggregate_row: output 's': unknown function 'SUM'"},
      {"a lag of 0 rows", with_outputs(R"([{"name":"p","fn":"lag","input_column":"v","lag_offset":0}])"),
       "over_aggregate_row: output 'p': 'lag_offset' must be at least 1, got 0"},
      {"a lag of 0.9 rows, read as 0",
       with_outputs(R"([{"name":"p","fn":"lag","input_column":"v","lag_offset":0.9}])"),
       "over_aggregate_row: output 'p': 'lag_offset' must be at least 1, got 0"},
      {"a frame mode of 3", with_outputs(R"([{"name":"s","fn":"sum","input_column":"v","frame_mode":3}])"),
       "over_aggregate_row: output 's': 'frame_mode' must be 0, 1 or 2, got 3"},
      {"a negative frame start",
       with_outputs(R"([{"name":"s","fn":"sum","input_column":"v","frame_mode":1,"frame_start":-1}])"),
       "over_aggregate_row: output 's': 'frame_start' must not be negative, got -1"},
      {"no outputs at all", with_outputs("[]"), ""},
      {"a lag offset given as text, which keeps 1",
       with_outputs(R"([{"name":"p","fn":"lag","input_column":"v","lag_offset":"0"}])"), ""},
      {"a lag offset of 0 on an output that is no lag",
       with_outputs(R"([{"name":"s","fn":"sum","input_column":"v","lag_offset":0}])"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The factory reports a refused parameter by throwing, so reaching the line after the call
    // means the operator was built.
    try {
      (void)operator_of(kKind, c.params);
      // Passes only for a case that expects neither a text nor a type; a bad parameter that is
      // accepted fails here.
      EXPECT_TRUE(c.error.empty() && c.type == nullptr) << "built";
    } catch (const std::exception& e) {
      if (c.type != nullptr) {
        // typeid on a reference to a polymorphic object gives its dynamic type, so the match is
        // exact and a class derived from the expected one would fail.
        EXPECT_EQ(typeid(e), *c.type) << e.what();
      } else {
        // A case meant to build has an empty text, so an exception with a message fails here and
        // shows that message.
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

// Input of seven partitions (and rows without one), times out of order by
// up to 30 ms, equal times, rows the watermark has passed and rows without a
// time, in batches of 25, every fourth followed by a watermark 50 behind
// the latest, and at the end the end of input.
std::vector<StreamElement<sql::Row>> generated_input() {
  // The standard fixes the numbers this engine gives for a seed, and taking remainders avoids the
  // distributions, whose results differ between libraries. Each call therefore returns the same
  // elements, which lets two runs be compared line by line. Adding or moving a draw changes all
  // the data after it.
  std::mt19937 random(20240521);
  std::vector<StreamElement<sql::Row>> out;
  std::int64_t base = 0;
  for (int b = 0; b < 16; ++b) {
    Batch<sql::Row>::Rows rows;
    for (int i = 0; i < 25; ++i) {
      // The base advances by 0 to 7 per row and never falls; the disorder comes only from what is
      // subtracted below.
      base += static_cast<std::int64_t>(random() % 8);
      JsonValue::Object row;
      // About one row in nine lacks the partition column altogether, which is not the same input
      // as a column holding null.
      if (random() % 9 != 0) row["k"] = JsonValue(static_cast<std::int64_t>(random() % 7));
      // The time lies 0 to 30 below the base, so the first rows can have negative times: a base of
      // 5 less 30 gives -25. About one row in forty gets no time.
      if (random() % 40 != 0) row["ts"] = JsonValue(base - static_cast<std::int64_t>(random() % 31));
      const auto v = random() % 10;
      if (v == 0) {
        // An explicit null, so that count over the column and count over rows can differ.
        row["v"] = JsonValue();
      } else if (v == 1) {
        // Multiples of a quarter, such as 37 / 4 = 9.25, are exact in binary. Sums of them carry
        // no rounding error, so the printed results can be compared as text.
        row["v"] = JsonValue(static_cast<double>(random() % 100) / 4);
      } else {
        row["v"] = JsonValue(static_cast<std::int64_t>(random() % 100));
      }
      // Unique over the whole input, 0 to 399, so each output line can be traced to one input row.
      row["id"] = JsonValue(static_cast<std::int64_t>(b * 25 + i));
      rows.push_back(record(sql::row_columns_from_json(std::move(row))));
    }
    out.push_back(StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(rows))));
    // Follows batches 3, 7, 11 and 15, so up to 100 rows arrive between two watermarks. The layout
    // test relies on such releases exceeding 64 rows.
    if (b % 4 == 3) out.push_back(wm(base - 50));
  }
  out.push_back(wm(Watermark::kEndOfInput));
  return out;
}

// Puts outputs with different frames and needs on one partition: whole-history aggregates, frames
// of mode 1 and mode 2, lags of different depth, and first and last values. One run thus exercises
// the aggregate states, the history, the first row and the frame rows together.
const Params kEveryOutput = {
    {"time_column", "ts"},
    {"partition_columns", "k"},
    {"outputs",
     R"([{"name":"s","fn":"sum","input_column":"v"},{"name":"n","fn":"count"},{"name":"nv","fn":"count","input_column":"v"},)"
     R"({"name":"a3","fn":"avg","input_column":"v","frame_mode":1,"frame_start":3},)"
     R"({"name":"lo40","fn":"min","input_column":"v","frame_mode":2,"frame_start":40},)"
     R"({"name":"hi","fn":"max","input_column":"v"},)"
     R"({"name":"vs2","fn":"array_agg","input_column":"v","frame_mode":1,"frame_start":2},)"
     R"({"name":"p1","fn":"lag","input_column":"v"},{"name":"p3","fn":"lag","input_column":"id","lag_offset":3},)"
     R"({"name":"f","fn":"first_value","input_column":"v"},{"name":"l","fn":"last_value","input_column":"id"}])"}};

// Where a run keeps its partitions.
struct Layout {
  const char* title;
  std::uint64_t budget;  // 0: none
  bool spill_dir;        // RIVUL_SQL_SPILL_DIR set
};

// Runs the operator once under the given layout. The caller can take a share of the budget through
// budget_out and read its peak and remaining use after the run; with a budget of 0 it receives a
// null pointer.
GraphRun<sql::Row> run_placed(const Layout& p, std::vector<StreamElement<sql::Row>> input, const Params& params,
                              const std::filesystem::path& spill, std::shared_ptr<MemoryBudget>* budget_out = nullptr) {
  // Declared before the operator is built and alive until the function returns, so the setting
  // covers both the construction and the run.
  rivul::testing::ScopedEnv dir("RIVUL_SQL_SPILL_DIR",
                                p.spill_dir ? std::optional<std::string>(spill.string()) : std::nullopt);
  auto budget = p.budget != 0 ? std::make_shared<MemoryBudget>(p.budget, "over") : nullptr;
  if (budget_out != nullptr) *budget_out = budget;
  return run_rows(std::move(input), {operator_of(kKind, params)},
                  [&](JobConfig& config, const std::vector<OperatorId>&) { config.memory_budget = budget; });
}

// Sizes in the order in which the sink received the batches, which shows how a release was cut up.
std::vector<std::size_t> batch_sizes(const GraphRun<sql::Row>& run) {
  std::vector<std::size_t> sizes;
  for (const auto& b : run.sink->batches) sizes.push_back(b.size());
  return sizes;
}

TEST(OverAggregateRowLayouts, InMemoryUnderABudgetAndInEntryListsGiveOneOutput) {
  rivul::testing::TempDir spill;
  const Layout in_memory{"in memory", 0, false};
  const Layout working_set{"the working set under a budget", std::uint64_t{1} << 30, false};
  // Both budgets are 1 GiB, far more than 400 small rows need, so they measure charges without
  // refusing any. The two layouts differ only in the spill directory.
  const Layout entries{"the entry lists", std::uint64_t{1} << 30, true};

  std::shared_ptr<MemoryBudget> none;
  // The reference run. Its budget is 0, so the pointer comes back null and is not looked at again.
  const auto expected_run = run_placed(in_memory, generated_input(), kEveryOutput, spill.path(), &none);
  ASSERT_TRUE(expected_run.errors.empty()) << expected_run.errors.front().second;
  const std::vector<std::string> expected = lines(expected_run);
  // Most of the 400 rows must come out, or the comparisons below could agree on nearly empty
  // output.
  ASSERT_GT(expected.size(), 350u);
  // Rows without a time and rows behind the watermark.
  ASSERT_GT(expected_run.dropped.at(0), 10u);

  for (const Layout& p : {working_set, entries}) {
    SCOPED_TRACE(p.title);
    std::shared_ptr<MemoryBudget> budget;
    const auto run = run_placed(p, generated_input(), kEveryOutput, spill.path(), &budget);
    ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
    EXPECT_EQ(lines(run), expected);
    EXPECT_EQ(run.dropped, expected_run.dropped);
    // A peak above zero shows that state was charged at all; without it, the zero use checked next
    // would also hold for an operator that ignores the budget.
    EXPECT_GT(budget->peak(), 0u) << "nothing was charged";
    // Whatever the run charged must have been given back by its end. The budget is still alive
    // here because the test holds a share of it.
    EXPECT_EQ(budget->used(), 0u);
    const auto sizes = batch_sizes(run);
    // The entry lists emit 64 rows at a time; in memory a release is one batch.
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()) <= 64, p.spill_dir);
  }
  EXPECT_TRUE(std::filesystem::is_empty(spill.path())) << "a spill directory stayed";
}

TEST(OverAggregateRowLayouts, EntryListsEmitAReleaseOf150RowsIn64_64And22BeforeTheWatermark) {
  rivul::testing::TempDir spill;
  Batch<sql::Row>::Rows rows;
  // Times 0 to 149 over three partitions of 50 rows each. As 50 is below 64, full batches of 64
  // can only come from collecting rows across partitions.
  for (int i = 0; i < 150; ++i) {
    rows.push_back(record(row_from(R"({"k":)" + std::to_string(i % 3) + R"(,"ts":)" + std::to_string(i) + "}")));
  }
  std::vector<StreamElement<sql::Row>> input;
  input.push_back(StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(rows))));
  // Lies above all the times, so the 150 rows fall due in one release.
  input.push_back(wm(1000));
  const Params params = {{"time_column", "ts"}, {"partition_columns", "k"}, {"outputs", R"([{"name":"n","fn":"count"}])"}};
  const auto run = run_placed({"entries", std::uint64_t{1} << 30, true}, std::move(input), params, spill.path());
  ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
  EXPECT_EQ(batch_sizes(run), (std::vector<std::size_t>{64, 64, 22}));
  // Only the first four entries count, since more may follow at the end of the run. The watermark
  // must come after the last, short batch, or rows would arrive downstream behind the watermark
  // that released them.
  const std::vector<std::string> log(run.sink->log.begin(), run.sink->log.begin() + 4);
  EXPECT_EQ(log, (std::vector<std::string>{"data", "data", "data", "watermark:1000"}));
}

TEST(OverAggregateRowLayouts, AWorkingSetChargeTheBudgetRefusesFailsTheStage) {
  rivul::testing::TempDir spill;
  Batch<sql::Row>::Rows rows;
  // The input has no watermark, so the rows of this one partition gather as they arrive. A budget
  // of 4096 bytes leaves about 20 bytes for each of the 200 rows.
  for (int i = 0; i < 200; ++i) rows.push_back(record(row_from(R"({"ts":)" + std::to_string(i) + "}")));
  std::vector<StreamElement<sql::Row>> input;
  input.push_back(StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(rows))));
  const auto run = run_placed({"a small budget", 4096, false}, std::move(input),
                              with_outputs(R"([{"name":"n","fn":"count"}])"), spill.path());
  // Fatal on a mismatch, because the next line indexes the first error.
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_NE(run.errors[0].second.find("MEMORY_LIMIT_EXCEEDED"), std::string::npos) << run.errors[0].second;
}

// Over a backend that reads asynchronously through a thread of its own,
// the partitions read and written per row and released by their timers give
// the rows of the in-memory run; only the order among partitions of one
// release may differ.
TEST(OverAggregateRowLayouts, AsynchronouslyReadPartitionsGiveTheRowsOfTheInMemoryRun) {
  // Needed only as an argument of run_placed; with spill_dir false its path is never put into the
  // environment.
  rivul::testing::TempDir spill;
  const auto expected_run = run_placed({"in memory", 0, false}, generated_input(), kEveryOutput, spill.path());
  ASSERT_TRUE(expected_run.errors.empty()) << expected_run.errors.front().second;
  const auto run = run_rows(generated_input(), {operator_of(kKind, kEveryOutput)},
                            [](JobConfig& config, const std::vector<OperatorId>&) {
                              config.state_backend =
                                  std::make_shared<RemoteReadBackend>(std::make_shared<InMemoryRemotePool>(), 1, 0);
                            });
  ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
  EXPECT_EQ(rows_unordered_between_marks(lines(run)), rows_unordered_between_marks(lines(expected_run)));
  EXPECT_EQ(run.dropped, expected_run.dropped);
}

// The pending keys of the partition stored under `key`, "<time>,<sequence>".
std::vector<std::string> stored_pending(StateBackend& backend, OperatorId op, const std::string& key) {
  KeyedState<std::string, sql::OverPartState> slot(backend, op, "over", string_codec(),
                                                   sql::OverAggregateRowOp::part_state_codec());
  std::vector<std::string> out;
  // A partition that was never stored and one whose rows have all left both give an empty list;
  // the cases tell them apart by the number of writes.
  if (auto state = slot.get(key)) {
    state->pending.for_each([&](const sql::OverPendingRows::Key& k, const sql::Row&) {
      out.push_back(std::to_string(k.first) + "," + std::to_string(k.second));
    });
  }
  return out;
}

// Asynchronously each row joins its partition's pending rows under the
// partition's own sequence and registers a timer at its time; a partition's
// timer task releases its rows up to the latest due time.
TEST(OverAggregateRowAsync, RowsWaitInTheirPartitionAndLeaveByItsTimers) {
  const Params values = {{"time_column", "ts"}, {"partition_columns", "k"},
                         {"outputs", R"([{"name":"n","fn":"count"}])"}};
  // The partition key is the JSON text of the column value, so the quotes belong to it in the
  // backend and in the timers alike.
  const std::string p = "\"p\"";
  const struct {
    const char* title;
    std::function<void(AsyncDriven&)> steps;
    std::vector<std::string> pending;  // of partition p when the steps are done
    std::vector<std::string> timers;
    // Each admitted row writes its partition once, and so does a timer task that finds a stored
    // partition. A dropped row writes nothing.
    std::size_t writes;
    std::vector<std::string> lines;
  } cases[] = {
      {"times 5, 3 and 5 wait as (5, 0), (3, 1) and (5, 2), each time with its timer",
       [](AsyncDriven& d) { d.rows({R"({"k":"p","ts":5,"id":1})", R"({"k":"p","ts":3,"id":2})", R"({"k":"p","ts":5,"id":3})"}); },
       {"3,1", "5,0", "5,2"}, {"3 " + p, "5 " + p}, 3, {}},
      {"their timers up to 5 release them as 3, the first 5, the third",
       [](AsyncDriven& d) {
         d.rows({R"({"k":"p","ts":5,"id":1})", R"({"k":"p","ts":3,"id":2})", R"({"k":"p","ts":5,"id":3})"});
         // Timers 3 and 5 are both due, yet one task serves them: three writes for the rows and
         // one for the release make 4. The two rows at time 5 count 2 and 3, so equal times are
         // still taken row by row, by sequence.
         d.watermark(5);
       },
       {}, {}, 4,
       {R"(@0 {"id":2,"k":"p","n":1,"ts":3})", R"(@0 {"id":1,"k":"p","n":2,"ts":5})",
        R"(@0 {"id":3,"k":"p","n":3,"ts":5})"}},
      {"a row at the watermark is dropped and one above it admitted; an idle watermark fires nothing",
       [](AsyncDriven& d) {
         d.watermark(5);
         d.rows({R"({"k":"p","ts":5})", R"({"k":"p","ts":6})"});
         // Time 6 is below 10, but the watermark is idle, so the row and its timer stay.
         d.watermark(10, true);
       },
       {"6,0"}, {"6 " + p}, 1, {}},
      {"a timer task for a stored partition writes it back with nothing due",
       [](AsyncDriven& d) {
         d.rows({R"({"k":"p","ts":8})"});
         // Time 4 is below the row's 8, so nothing leaves. The partition is written all the same,
         // which makes two writes with the one for the row.
         d.fire({4}, "\"p\"");
       },
       {"8,0"}, {"8 " + p}, 2, {}},
      {"a timer task for a partition never written emits and writes nothing",
       [](AsyncDriven& d) { d.fire({4}, "\"q\""); }, {}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh driver per case, so stored state, timers and write counts start from nothing.
    AsyncDriven driven(operator_of(kKind, values));
    c.steps(driven);
    EXPECT_EQ(stored_pending(driven.backend, driven.ctx.operator_id, p), c.pending);
    EXPECT_EQ(driven.timers(), c.timers);
    EXPECT_EQ(driven.backend.writes().size(), c.writes);
    EXPECT_EQ(driven.lines, c.lines);
  }
}

// The byte form of a partition: what decodes, and what it gives back.
TEST(OverPartState, DecodesItsOwnFormAndNothingCutShortOrDamaged) {
  const auto codec = sql::OverAggregateRowOp::part_state_codec();
  sql::OverPartState state;
  // Only the first of the two states is updated, so the form also has to carry an untouched one.
  state.aggs.resize(2);
  const sql::AggSpec sum = sql::make_agg_spec("s", "sum", "v");
  sql::update_agg(state.aggs[0], sum, row_from(R"({"v":4})"));
  state.set_first_row(row_from(R"({"v":4,"x":2.0})"));
  state.push_history(row_from(R"({"v":4})"));
  // Added out of order, and with the lower sequence on the later time. The front key must become
  // (10, 5), which shows that time is compared before sequence.
  state.add_pending({20, 3}, row_from(R"({"ts":20,"v":"b"})"));
  state.add_pending({10, 5}, row_from(R"({"ts":10,"v":"a"})"));
  state.push_frame_row(5, row_from(R"({"ts":5})"));
  state.next_seq = 9;
  const Bytes bytes = codec.encode(state);

  const auto back = codec.decode(bytes);
  ASSERT_TRUE(back.has_value());
  // Encoding again and comparing bytes covers all the encoded fields at once; the checks below
  // name a few so that a failure is easier to read.
  EXPECT_EQ(codec.encode(*back), bytes);
  EXPECT_EQ(text(*back->first_row), R"({"v":4,"x":2.0})") << "a double keeps its kind";
  ASSERT_EQ(back->pending.size(), 2u);
  EXPECT_EQ(back->pending.front_key(), (sql::OverPendingRows::Key{10, 5}));
  EXPECT_EQ(back->next_seq, 9u);
  EXPECT_EQ(sql::finalize_agg(back->aggs[0], sum), JsonValue(std::int64_t{4}));
  // The byte form has no field for this total, as the hand-built form below shows, so decoding has
  // to work it out from the rows.
  EXPECT_EQ(back->row_bytes, state.row_bytes);

  Bytes longer = bytes;
  longer.push_back(std::byte{7});
  EXPECT_TRUE(codec.decode(longer).has_value()) << "bytes after the end are ignored";
  // Tries each proper prefix, the empty one included. The form ends in the 8-byte next sequence,
  // so losing even the last byte must be noticed.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(codec.decode(std::span<const std::byte>(bytes.data(), n)).has_value()) << "cut to " << n;
  }

  // One pending row whose text is replaced; the rest of the form as above.
  const auto with_pending_text = [&](const std::string& row_text, bool twice) {
    Bytes out;
    detail::append_u32_le(out, 0);      // no states
    out.push_back(std::byte{0});        // no first row
    detail::append_u32_le(out, 0);      // no history
    detail::append_u32_le(out, twice ? 2 : 1);
    for (int i = 0; i < (twice ? 2 : 1); ++i) {
      // Time 10 and sequence 1, the same for both entries when twice is set, which gives a
      // duplicate key with two different rows.
      detail::append_le(out, std::uint64_t{10});
      detail::append_le(out, std::uint64_t{1});
      const std::string t = i == 0 ? row_text : R"({"second":true})";
      detail::append_u32_le(out, static_cast<std::uint32_t>(t.size()));
      for (const char ch : t) out.push_back(static_cast<std::byte>(ch));
    }
    detail::append_u32_le(out, 0);      // no frame rows
    // The next sequence, 2, stays above the stored sequence 1.
    detail::append_le(out, std::uint64_t{2});
    return out;
  };
  EXPECT_FALSE(codec.decode(with_pending_text("not json", false)).has_value());
  EXPECT_FALSE(codec.decode(with_pending_text("[1,2]", false)).has_value()) << "a row is an object";
  const auto twice = codec.decode(with_pending_text(R"({"first":true})", true));
  ASSERT_TRUE(twice.has_value());
  ASSERT_EQ(twice->pending.size(), 1u);
  // take_pending changes the state and the decoded one is const, so it runs on a copy.
  sql::OverPartState copy = *twice;
  EXPECT_EQ(text(copy.take_pending()), R"({"first":true})") << "of one key the first row stays";
}

TEST(OverRing, HoldsWhatADequeHoldsThroughGrowthAroundTheEndCopiesAndMoves) {
  sql::Ring<std::string> ring;
  std::deque<std::string> expected;
  // Compares by index and by iteration, since both have to follow the wrap. The size check is
  // fatal within the lambda, so no index is read past the end of a shorter ring.
  const auto same = [&](const sql::Ring<std::string>& r, const char* when) {
    ASSERT_EQ(r.size(), expected.size()) << when;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r[i], expected[i]) << when << " at " << i;
    std::size_t i = 0;
    for (const std::string& v : r) EXPECT_EQ(v, expected[i++]) << when;
  };
  // Long values, so that a slot moved or destroyed twice shows.
  const auto value = [](int i) { return std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  int next = 0;
  // Rounds of pushes and fewer pops: the front moves round the ring, and
  // the ring grows while its rows wrap past the end.
  for (int round = 0; round < 12; ++round) {
    // Round r pushes 3 + r and pops 2 + r / 2, so round 0 leaves 1 row, round 1 leaves 3 and round
    // 2 leaves 5. The ring is never empty at the end of a round, as front and back require, and
    // holds 48 rows after the last.
    for (int i = 0; i < 3 + round; ++i) {
      ring.push_back(value(next));
      // The counter advances only in this second push, so both containers get the same value.
      expected.push_back(value(next++));
    }
    for (int i = 0; i < 2 + round / 2; ++i) {
      EXPECT_EQ(ring.front(), expected.front());
      ring.pop_front();
      expected.pop_front();
    }
    EXPECT_EQ(ring.back(), expected.back());
    same(ring, "after a round");
  }
  sql::Ring<std::string> copy = ring;
  same(copy, "copied");
  sql::Ring<std::string> moved = std::move(copy);
  same(moved, "moved");
  // The ring promises more than a valid state after a move: the source must be empty.
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
  while (!moved.empty()) moved.pop_front();
  // A ring drained to nothing must take rows again, wherever its front had got to.
  moved.push_back("again");
  EXPECT_EQ(moved.front(), "again");
  // The copy's rows were moved on and popped, so the original keeps its content only if copying
  // duplicated the rows and shared no storage.
  same(ring, "the original after its copy went");
}

}  // namespace
}  // namespace rivul::sql_ops::over
