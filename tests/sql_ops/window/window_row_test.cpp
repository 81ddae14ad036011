// The window operator through its registered kinds, beside its cases in
// window/cases.txt (where rows fall, when windows fire, what is dropped and
// reported late): its refusals at build time, the form of its output, what
// its checkpoints hold, and its memory account.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster/operator_registry.h"
#include "common/error_of.h"
#include "common/keeping_backend.h"
#include "common/scoped_env.h"
#include "common/sql_installed.h"
#include "json/json.h"
#include "runtime/base/timer_service.h"
#include "runtime/dead_letter.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql/support/failing_pool.h"
#include "test_paths.h"
#include "sql_ops/window/window_row.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_read_backend.h"
#include "support/async_driven.h"
#include "support/operator_cases.h"
#include "support/registered_ops.h"
#include "support/row_graph.h"

namespace rivul::sql_ops {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using config::JsonValue;
using Params = std::map<std::string, std::string>;

// The extremes of event time. A watermark at kWindowMax closes the input of several tests below,
// as no window end lies beyond it, so whatever is still open fires. The lines compared afterwards
// list no watermark line for it.
constexpr std::int64_t kWindowMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kWindowMax = std::numeric_limits<std::int64_t>::max();
// One aggregate that needs no input column: it counts the rows of a window into output column n.
constexpr char kCount[] = R"([{"name":"n","fn":"count"}])";

RowOp window_of(const std::string& kind, const Params& values) { return operator_of(kind, values); }

// Builds the line expected for a fired window without group keys. The row's event time is the last
// millisecond inside the window, end - 1, and the columns stand in name order: window_row(0, 100,
// 1) gives @99 with n 1, window_end 100 and window_start 0. An end at the minimum is kept as it
// is, since subtracting 1 from it would overflow a signed integer.
std::string window_row(std::int64_t start, std::int64_t end, std::int64_t n) {
  return "@" + std::to_string(end == kWindowMin ? kWindowMin : end - 1) + " {\"n\":" + std::to_string(n) +
         ",\"window_end\":" + std::to_string(end) + ",\"window_start\":" + std::to_string(start) + "}";
}

// Each case builds one operator from the shared base values with a few changes and compares the
// exact message, or the empty string when the operator is expected to build.
TEST(WindowRow, TheFactoryRefusesWhatIsNoWindow) {
  // The text expected for malformed aggregates is taken from the JSON parser itself, given the
  // same input as the case below. A change of the parser's wording then does not break this test;
  // only an operator that alters or replaces the message does.
  const std::string parse_error = rivul::testing::error_of([] { (void)config::parse("["); });
  // The message of std::bad_variant_access, obtained by asking a variant that holds an int for its
  // string. Its wording belongs to the standard library in use, so it is produced here rather than
  // spelled out. The case whose aggregate name is the number 1 expects it.
  const std::string wrong_kind =
      rivul::testing::error_of([] { (void)std::get<std::string>(std::variant<int, std::string>(1)); });
  // Valid for all three kinds at once, so a case names only what it changes. A tumbling window
  // does not look at slide_ms, which is why its case with a slide of 0 still builds.
  const Params base = {{"time_column", "ts"}, {"size_ms", "10"}, {"slide_ms", "5"}, {"step_ms", "5"},
                       {"aggregates", kCount}};
  // Marks a key to be taken out, as opposed to one set to the empty string; both are tried for
  // time_column and aggregates. The loop compares it with a std::string, so by content and not by
  // address.
  constexpr char kAbsent[] = "<absent>";
  struct Case {
    const char* kind;
    Params changes;  // over base; kAbsent removes the key
    std::string error;  // empty: it builds
  };
  const std::string no_time = "window_row: 'time_column' param is required";
  const std::string no_size = "window_row: 'size_ms' must be > 0";
  const std::string no_aggs = "window_row: 'aggregates' param is required";
  const std::string not_array = "window_row: 'aggregates' must be a JSON array";
  const std::string hop = "window_row: HOP needs 0 < slide_ms <= size_ms";
  const std::string cumulate = "window_row: CUMULATE needs step > 0 and size divisible by step";
  // Cases with two faults pin the order of the checks: time column, then size, then aggregates,
  // then slide. The size is read leniently, so " +60000ms" builds, while "ms" and a number too
  // large for 64 bits are refused like 0. A slide equal to the size is allowed and 11 over 10 is
  // not; a step of 7000 leaves 4000 over in 60000 and is refused.
  const Case cases[] = {
      {"tumbling_window_row", {}, ""},
      {"tumbling_window_row", {{"time_column", kAbsent}}, no_time},
      {"tumbling_window_row", {{"time_column", ""}, {"size_ms", "0"}}, no_time},
      {"tumbling_window_row", {{"size_ms", "0"}}, no_size},
      {"tumbling_window_row", {{"size_ms", "-5"}}, no_size},
      {"tumbling_window_row", {{"size_ms", "ms"}}, no_size},
      {"tumbling_window_row", {{"size_ms", kAbsent}}, no_size},
      {"tumbling_window_row", {{"size_ms", "env://RIVUL_TEST_WINDOW_SIZE"}}, no_size},
      {"tumbling_window_row", {{"size_ms", "99999999999999999999"}}, no_size},
      {"tumbling_window_row", {{"size_ms", " +60000ms"}}, ""},
      {"tumbling_window_row", {{"size_ms", "0"}, {"aggregates", kAbsent}}, no_size},
      {"tumbling_window_row", {{"aggregates", kAbsent}}, no_aggs},
      {"tumbling_window_row", {{"aggregates", ""}}, no_aggs},
      {"tumbling_window_row", {{"aggregates", "["}}, parse_error},
      {"tumbling_window_row", {{"aggregates", "{}"}}, not_array},
      {"tumbling_window_row", {{"aggregates", "[1]"}}, "window_row: aggregate entry must be an object"},
      {"tumbling_window_row", {{"aggregates", R"([{"fn":"count"}])"}}, "JsonValue::at: missing key 'name'"},
      {"tumbling_window_row", {{"aggregates", R"([{"name":"n"}])"}}, "JsonValue::at: missing key 'fn'"},
      {"tumbling_window_row", {{"aggregates", R"([{"name":1,"fn":"count"}])"}}, wrong_kind},
      {"tumbling_window_row", {{"aggregates", R"([{"name":"m","fn":"median","input_column":"v"}])"}},
       "aggregate 'm': unknown aggregate function 'median'"},
      {"tumbling_window_row", {{"aggregates", R"([{"name":"p","fn":"percentile","input_column":"v","percentile":2}])"}},
       "aggregate 'p': percentile fraction must be within [0, 1], got 2"},
      {"tumbling_window_row", {{"aggregates", "[]"}}, ""},
      {"tumbling_window_row", {{"slide_ms", "0"}}, ""},
      {"hopping_window_row", {}, ""},
      {"hopping_window_row", {{"slide_ms", "10"}}, ""},
      {"hopping_window_row", {{"slide_ms", kAbsent}}, hop},
      {"hopping_window_row", {{"slide_ms", "0"}}, hop},
      {"hopping_window_row", {{"slide_ms", "11"}}, hop},
      {"hopping_window_row", {{"slide_ms", "0"}, {"aggregates", "{}"}}, not_array},
      {"cumulate_window_row", {}, ""},
      {"cumulate_window_row", {{"size_ms", "60000"}, {"step_ms", "7000"}}, cumulate},
      {"cumulate_window_row", {{"step_ms", kAbsent}}, cumulate},
      {"cumulate_window_row", {{"step_ms", "0"}}, cumulate},
  };
  rivul::testing::ScopedEnv size("RIVUL_TEST_WINDOW_SIZE", "60000");
  for (const Case& c : cases) {
    // A fresh copy for each case, so that no change or removal reaches the next one.
    Params values = base;
    std::string shown;
    for (const auto& [key, value] : c.changes) {
      shown += " " + key + "=" + value;
      if (value == kAbsent) {
        values.erase(key);
      } else {
        values[key] = value;
      }
    }
    SCOPED_TRACE(std::string(c.kind) + shown);
    // Stays empty when nothing is thrown, so the one comparison after the try block covers both
    // outcomes: a refusal that does not come, and a build that fails unexpectedly.
    std::string error;
    try {
      // Construction is inside the try block because the refusals are thrown while the operator is
      // built, before any row is seen. An operator that does build must carry the kind it was
      // registered under as its name.
      const RowOp op = window_of(c.kind, values);
      EXPECT_EQ(op->name(), c.kind);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

// A window row of group key k under the columnar output schema below.
std::string keyed_row(std::int64_t k, std::int64_t start) {
  // The windows of that schema are 10 ms long, so start + 9 is the event time end - 1. For
  // example, keyed_row(7, 20) is stamped @29 and ends at 30.
  return "@" + std::to_string(start + 9) + " {\"k\":" + std::to_string(k) + ",\"n\":1,\"window_end\":" +
         std::to_string(start + 10) + ",\"window_start\":" + std::to_string(start) + "}";
}

// The column names and types in columnar_output have to cover the group key, the aggregate and
// both window bounds. Tests that group by a further column replace group_keys and columnar_output
// together.
const Params kColumnar = {{"time_column", "ts"},
                          {"size_ms", "10"},
                          {"group_keys", "k"},
                          {"aggregates", kCount},
                          {"columnar_output", "k:i64;n:i64;window_start:i64;window_end:i64"}};

TEST(WindowRow, SmallFiringsGoOutAsRowsAndLargeOnesAsOneColumnarBatch) {
  // 69 firings of one row each: four columnar, then 64 as rows, then
  // columnar again.
  std::vector<StreamElement<sql::Row>> input;
  std::vector<std::string> expected;
  // Row i falls at the start of window [10i, 10i + 10), and the watermark that follows equals that
  // window's end. Every pair of elements therefore causes exactly one firing with one row in it.
  for (int i = 0; i < 69; ++i) {
    const std::string row = "{\"k\":7,\"ts\":" + std::to_string(10 * i) + "}";
    input.push_back(rows({row.c_str()}));
    input.push_back(wm(10 * i + 10));
    expected.push_back(keyed_row(7, 10 * i));
    expected.push_back("watermark " + std::to_string(10 * i + 10));
  }
  const auto run = run_rows(std::move(input), {window_of("tumbling_window_row", kColumnar)});
  ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
  EXPECT_EQ(lines(run), expected);
  std::string forms;
  // One letter per batch that reached the sink, 'c' for columnar and 'r' for rows. The compared
  // lines read the same in either form, so the switch between forms shows only here. The expected
  // string has 4 + 64 + 1 = 69 letters, one per firing.
  for (const auto& b : run.sink->batches) forms += b.is_columnar() ? 'c' : 'r';
  EXPECT_EQ(forms, "cccc" + std::string(64, 'r') + "c");

  // A firing of 64 rows or more stays columnar.
  std::vector<StreamElement<sql::Row>> wide;
  // Six rounds are enough to tell large firings from small ones: with one row per firing the fifth
  // batch would already have gone out as rows.
  for (int round = 0; round < 6; ++round) {
    Batch<sql::Row>::Rows records;
    for (int k = 0; k < 64; ++k) {
      const std::string row = "{\"k\":" + std::to_string(k) + ",\"ts\":" + std::to_string(10 * round) + "}";
      records.push_back(record(row_from(row)));
    }
    wide.push_back(StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(records))));
    wide.push_back(wm(10 * round + 10));
  }
  const auto large = run_rows(std::move(wide), {window_of("tumbling_window_row", kColumnar)});
  // Asserted before the loop, which would pass without checking anything if no batch had arrived.
  ASSERT_EQ(large.sink->batches.size(), 6u);
  for (const auto& b : large.sink->batches) EXPECT_TRUE(b.is_columnar());
}

// The rows arrive with keys 3, 2, 1 and leave in key order, so the one that does not fit comes
// second, after a row that did fit the columns.
TEST(WindowRow, AKeyTheColumnsCannotHoldSendsTheRestOfTheFiringAsRowsInOrder) {
  Params values = kColumnar;
  values["group_keys"] = "k,j";
  values["columnar_output"] = "k:i64;j:i64;n:i64;window_start:i64;window_end:i64";
  // Key texts 1|1, 2| and 3|3 fire in that order; the null j of the second
  // fits no columnar row.
  const auto run = run_rows({rows({R"({"k":3,"j":3,"ts":1})", R"({"k":2,"j":null,"ts":2})", R"({"k":1,"j":1,"ts":3})"}),
                             wm(10)},
                            {window_of("tumbling_window_row", values)});
  ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
  // The firing stays one batch and that batch is in row form as a whole. The first row, though it
  // fits the schema, does not go ahead in a columnar batch of its own, and no row is lost or
  // repeated.
  ASSERT_EQ(run.sink->batches.size(), 1u);
  EXPECT_FALSE(run.sink->batches[0].is_columnar());
  const std::string bounds = R"(,"n":1,"window_end":10,"window_start":0})";
  EXPECT_EQ(lines(run), (std::vector<std::string>{"@9 {\"j\":1,\"k\":1" + bounds, "@9 {\"j\":null,\"k\":2" + bounds,
                                                  "@9 {\"j\":3,\"k\":3" + bounds, "watermark 10"}));
}

// Text and integer key cells go into the columnar batch as the rows hold
// them, a text that needs an escape among them (its row goes in between
// rows whose cells are written in place, before and after it).
TEST(WindowRow, TextAndIntegerKeysFillTheColumnarBatchAsTheRowsHoldThem) {
  // The first key column is text here and the second an integer, so both kinds of cell are filled
  // in each row. The arrival order differs from the firing order a, c, say "b", z, and the two
  // rows of a and 1 fold into one with n 2.
  Params values = kColumnar;
  values["group_keys"] = "k,j";
  values["columnar_output"] = "k:str;j:i64;n:i64;window_start:i64;window_end:i64";
  const auto run = run_rows({rows({R"({"k":"say \"b\"","j":3,"ts":1})", R"({"k":"c","j":2,"ts":2})",
                                   R"({"k":"a","j":1,"ts":3})", R"({"k":"z","j":4,"ts":5})",
                                   R"({"k":"a","j":1,"ts":4})"}),
                             wm(10)},
                            {window_of("tumbling_window_row", values)});
  ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
  ASSERT_EQ(run.sink->batches.size(), 1u);
  // Without this check the comparison of lines could also be met by a batch in row form, and the
  // test would say nothing about the columns.
  EXPECT_TRUE(run.sink->batches[0].is_columnar());
  const std::string bounds = R"(,"window_end":10,"window_start":0})";
  EXPECT_EQ(lines(run), (std::vector<std::string>{R"(@9 {"j":1,"k":"a","n":2)" + bounds,
                                                  R"(@9 {"j":2,"k":"c","n":1)" + bounds,
                                                  R"(@9 {"j":3,"k":"say \"b\"","n":1)" + bounds,
                                                  R"(@9 {"j":4,"k":"z","n":1)" + bounds, "watermark 10"}));
}

TEST(WindowRow, AColumnarBatchThatCannotBeFinishedFailsTheStage) {
  // The requests one appended row makes, counted on an output of the same
  // schema; every later one, those of the batch's finish, is refused.
  sql::testing::FailingPool counting;
  {
    const auto schema = sql::parse_row_schema(kColumnar.at("columnar_output"), sql::RowLayout::text_timestamps);
    sql::RowColumnarOutput probe(schema, &counting);
    // The schema has four integer columns, so a single value can stand in all four cells. The
    // values do not matter, only the requests that appending one row makes.
    const JsonValue one(1);
    const std::vector<const JsonValue*> cells(4, &one);
    ASSERT_TRUE(probe.try_append_row(cells, 9));
  }
  sql::testing::FailingPool pool;
  // The pool under test grants exactly as many requests as the probe made. The single row of the
  // run below can then be appended, and the next request, made when the batch is finished, is the
  // first to be refused.
  pool.allow = counting.requests;
  rivul::testing::install_sql_once();
  // One row and one watermark give one firing of one row, which matches what the probe measured.
  // The operator is built directly through make_window_row because window_of has no argument for a
  // pool.
  const auto run = run_rows({rows({R"({"k":1,"ts":1})"}), wm(10)},
                            {make_window_row(params(kColumnar), sql::WindowKind::tumble, &pool)});
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_TRUE(run.errors[0].second.starts_with("row columnar output: ")) << run.errors[0].second;
  EXPECT_NE(run.errors[0].second.find("refused for the test"), std::string::npos) << run.errors[0].second;
  // Shows that a request beyond the allowance was really made, so the error comes from the refusal
  // and not from something earlier. With the finish failed, nothing of the batch may reach the
  // sink.
  EXPECT_GT(pool.requests, pool.allow);
  EXPECT_TRUE(run.sink->batches.empty());
}

TEST(WindowRow, AGroupLargerThanTheBudgetFailsTheStage) {
  // Takes the variable out for the length of the test, so that a value in the surrounding
  // environment cannot decide whether the budget is exceeded.
  rivul::testing::ScopedEnv no_spill("RIVUL_SQL_SPILL_DIR", std::nullopt);
  const Params values = {{"time_column", "ts"},
                         {"size_ms", "1000"},
                         {"aggregates", R"([{"name":"all","fn":"string_agg","input_column":"v","separator":","}])"}};
  // Distinct values kept apart in one group's one window: past 64 KiB soon.
  std::vector<StreamElement<sql::Row>> input;
  // The leading number makes each text distinct, and all rows share time 1 and have no group key,
  // so they gather in window [0, 1000) of one group. 200 texts of about 1000 bytes are roughly 200
  // KB, about three times the budget.
  for (int i = 0; i < 200; ++i) {
    const std::string row = "{\"ts\":1,\"v\":\"" + std::to_string(i) + std::string(1000, 'x') + "\"}";
    input.push_back(rows({row.c_str()}));
  }
  // Would fire the window if all rows had been folded. The sink staying empty shows that the stage
  // failed without emitting a partial result.
  input.push_back(wm(kWindowMax));
  const auto run = run_rows(std::move(input), {window_of("tumbling_window_row", values)},
                            [](JobConfig& config, const std::vector<OperatorId>& ids) {
                              // The limit is set for this operator alone, by its id. 64 * 1024 is
                              // the 65536 that the error text must name.
                              config.operator_memory_limits[ids.at(0)] = 64 * 1024;
                            });
  ASSERT_EQ(run.errors.size(), 1u);
  const std::string& error = run.errors[0].second;
  EXPECT_TRUE(error.starts_with("MEMORY_LIMIT_EXCEEDED budget=")) << error;
  EXPECT_NE(error.find("category=state"), std::string::npos) << error;
  EXPECT_NE(error.find("limit=65536"), std::string::npos) << error;
  EXPECT_TRUE(run.sink->batches.empty());
}

TEST(WindowRow, TheWatermarkComesBackFromItsSlotWhenTheSlotHoldsAllNineBytes) {
  const Params values = {{"time_column", "ts"}, {"size_ms", "100"}, {"aggregates", kCount}};
  // Builds the stored form of a watermark: eight bytes of time in little-endian order, then one
  // byte telling whether a watermark was seen. A smaller size cuts bytes off the end, so size 8
  // keeps the time whole and loses only the flag.
  const auto mark = [](std::int64_t t, std::uint8_t seen, std::size_t size = 9) {
    Bytes bytes(9);
    detail::write_i64_le(bytes.data(), t);
    bytes[8] = std::byte{seen};
    bytes.resize(size);
    return std::string(detail::as_chars(bytes));
  };
  const std::string prefixed = StateBackend::prefix_operator_key_("winrow.wm");
  // The late flag tells whether the stored watermark is expected to count. If it does, the row at
  // 50 meets a watermark of 100, the end of its window [0, 100), and is dropped. If the slot is
  // short or its flag is 0, the row opens the window as on a fresh start.
  const struct {
    const char* title;
    std::string key;
    std::string value;
    bool late;
  } cases[] = {
      {"under the operator-state key", prefixed, mark(100, 1), true},
      {"under the bare key", "winrow.wm", mark(100, 1), true},
      {"eight bytes", prefixed, mark(100, 1, 8), false},
      {"a watermark never seen", prefixed, mark(100, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto backend = std::make_shared<InMemoryStateBackend>();
    const auto run = run_rows({rows({R"({"ts":50})"}), wm(kWindowMax)}, {window_of("tumbling_window_row", values)},
                              [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                                // Written under the stage's own operator id before the job starts,
                                // so the operator finds the slot when it opens its state.
                                backend->put(ids.at(0), c.key, c.value);
                                config.state_backend = backend;
                              });
    ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
    // The output and the drop count are checked together: a restored watermark gives no row and
    // one drop, an ignored one gives the window with n 1 and no drop. An empty output alone would
    // not show that the row was counted.
    EXPECT_EQ(lines(run), c.late ? std::vector<std::string>{} : std::vector<std::string>{window_row(0, 100, 1)});
    EXPECT_EQ(run.dropped, std::vector<std::uint64_t>{c.late ? 1u : 0u});
  }
}

TEST(WindowRow, ARestoredEventTimeTimerFiresItsWindowAlsoOnAnIdleWatermark) {
  const Params values = {{"time_column", "ts"}, {"size_ms", "10"}, {"group_keys", "k"},
                         {"allowed_lateness_ms", "5"}, {"aggregates", kCount}};
  auto backend = std::make_shared<InMemoryStateBackend>();
  // Both groups have a row in [0, 10), but only a has a restored timer. The idle watermark at 15
  // fires a through that timer and leaves b, whose window comes out only with the last watermark,
  // after the idle one has been passed on.
  const auto run = run_rows({rows({R"({"k":"a","ts":1})", R"({"k":"b","ts":2})"}), wm(15, true), wm(kWindowMax)},
                            {window_of("tumbling_window_row", values)},
                            [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                              // Due at the window's end plus the lateness, under the group's key.
                              TimerService timers;
                              // 15 is the end 10 plus the lateness 5. The key is the group key as
                              // JSON text, so the quotes are part of it; without them the timer
                              // would name another group.
                              timers.register_event_time_timer(15, "\"a\"");
                              detail::snapshot_timer_service(timers, *backend, ids.at(0), "");
                              config.state_backend = backend;
                            });
  ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
  const std::string bounds = R"(,"n":1,"window_end":10,"window_start":0})";
  EXPECT_EQ(lines(run), (std::vector<std::string>{"@9 {\"k\":\"a\"" + bounds, "watermark 15 idle",
                                                  "@9 {\"k\":\"b\"" + bounds}));
}

// Also when one watermark fires several windows of a group and leaves its
// later ones: those stay, in the state and for the next watermark.
TEST(WindowRow, AGroupLeavesTheStateOnceAllItsWindowsFired) {
  // Tumbling: the first watermark, 10, ends a's only window and a goes, while b in [10, 20) stays.
  // Hopping by 5: a's rows at 1 and 3 lie in the windows ending at 5 and 10, its row at 12 in
  // those ending at 15 and 20. Watermark 10 fires the first two, so a must still be stored at the
  // second checkpoint.
  const Params tumble = {{"time_column", "ts"}, {"size_ms", "10"}, {"group_keys", "k"}, {"aggregates", kCount}};
  Params hop = tumble;
  hop["slide_ms"] = "5";
  // Functions rather than backends, so that each case starts with an empty one of its own and no
  // state carries over between cases.
  const std::pair<const char*, std::function<std::shared_ptr<StateBackend>()>> backends[] = {
      {"in memory", [] { return std::make_shared<InMemoryStateBackend>(); }},
      {"read asynchronously", [] { return std::make_shared<RemoteReadBackend>(nullptr, 1, 0); }},
  };
  const struct {
    const char* kind;
    const Params* values;
    std::initializer_list<const char*> input;
    std::vector<std::string> kept_at_1;  // the groups in the state before any watermark
    std::vector<std::string> kept_at_2;  // and after the first
    std::vector<std::string> fired;      // the rows out, in order
  } cases[] = {
      {"tumbling_window_row", &tumble, {R"({"k":"a","ts":1})", R"({"k":"b","ts":12})"}, {"\"a\"", "\"b\""}, {"\"b\""},
       {R"(@9 {"k":"a","n":1,"window_end":10,"window_start":0})",
        R"(@19 {"k":"b","n":1,"window_end":20,"window_start":10})"}},
      {"hopping_window_row", &hop, {R"({"k":"a","ts":1})", R"({"k":"a","ts":3})", R"({"k":"a","ts":12})"}, {"\"a\""}, {"\"a\""},
       {R"(@4 {"k":"a","n":2,"window_end":5,"window_start":-5})", R"(@9 {"k":"a","n":2,"window_end":10,"window_start":0})",
        R"(@14 {"k":"a","n":1,"window_end":15,"window_start":5})",
        R"(@19 {"k":"a","n":1,"window_end":20,"window_start":10})"}},
  };
  for (const auto& c : cases) {
    for (const auto& [what, make] : backends) {
      SCOPED_TRACE(std::string(c.kind) + ", " + what);
      // Wraps the backend under test and keeps what each checkpoint held, so the slots can be read
      // per checkpoint id once the run is over.
      auto backend = std::make_shared<rivul::testing::KeepingBackend>(make());
      std::vector<OperatorId> ids;
      const auto barrier = [](std::uint64_t id) { return StreamElement<sql::Row>(CheckpointBarrier{id}); };
      // A barrier stands before the first watermark and after each one, so checkpoints 1, 2 and 3
      // show the state before any firing, after the first and after the second.
      const auto run = run_rows({rows(c.input), barrier(1), wm(10), barrier(2), wm(20), barrier(3)},
                                {window_of(c.kind, *c.values)},
                                [&](JobConfig& config, const std::vector<OperatorId>& stage_ids) {
                                  config.state_backend = backend;
                                  // The operator's id is known only inside this callback. It is
                                  // copied out because the checkpoints are looked up by it after
                                  // the run.
                                  ids = stage_ids;
                                });
      ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
      EXPECT_EQ(window_slot_keys(*backend, 1, ids.at(0)), c.kept_at_1);
      EXPECT_EQ(window_slot_keys(*backend, 2, ids.at(0)), c.kept_at_2);
      EXPECT_TRUE(window_slot_keys(*backend, 3, ids.at(0)).empty());
      std::vector<std::string> fired;
      for (const std::string& line : lines(run)) {
        // Row lines begin with '@', watermark lines do not. Only the rows and their order matter
        // here.
        if (line.front() == '@') fired.push_back(line);
      }
      EXPECT_EQ(fired, c.fired);
    }
  }
}

// Asynchronously a fold writes the key cells of the windows it read back as
// their stored text. Whatever the cells (plain or not, a key column absent),
// and with a later batch opening windows before the stored ones, a
// checkpoint holds the bytes the synchronous one holds, and the windows
// fire as they do synchronously.
TEST(WindowRowAsync, StoredKeyCellsAreWrittenBackAsTheSynchronousCheckpointHoldsThem) {
  // Rows at 12 fall in the windows ending at 15, 20 and 25, and rows at 3 in those ending at 5, 10
  // and 15. The window ending at 15 takes rows of both batches, so the second fold has to update a
  // stored window as well as add two before it.
  const Params hop = {{"time_column", "ts"}, {"size_ms", "15"},          {"slide_ms", "5"},
                      {"group_keys", "k,j"}, {"allowed_lateness_ms", "20"}, {"aggregates", kCount}};
  // Members of a JSON object without the braces, so that a timestamp can be appended. They cover
  // escapes, text outside ASCII, null, booleans, a negative number, a fraction, a missing k, and
  // an integer above 2^53 that a double would not hold exactly.
  const std::vector<std::string> keys = {
      R"("k":1,"j":"x")",       R"("k":"a\"b\\c","j":null)",       R"("k":"\u00e9t\u00e9","j":true)",
      R"("k":-7,"j":false)",    R"("k":1234567890123456789,"j":1.5)", R"("j":"only j")",
  };
  const auto batch = [&](std::int64_t ts) {
    Batch<sql::Row> rows_of;
    for (const std::string& key : keys) rows_of.emplace(row_from("{" + key + ",\"ts\":" + std::to_string(ts) + "}"));
    return StreamElement<sql::Row>::data(std::move(rows_of));
  };
  const auto barrier = [](std::uint64_t id) { return StreamElement<sql::Row>(CheckpointBarrier{id}); };
  struct Run {
    std::vector<std::pair<std::string, std::string>> stored;
    std::vector<std::string> lines;
  };
  const auto run_over = [&](std::shared_ptr<StateBackend> inner) {
    auto backend = std::make_shared<rivul::testing::KeepingBackend>(std::move(inner));
    std::vector<OperatorId> ids;
    // The second batch's rows at 3 open windows ending at 5 and 10 before
    // the stored ones ending at 15, 20 and 25.
    const auto run = run_rows({batch(12), barrier(1), batch(3), barrier(2), wm(100)},
                              {window_of("hopping_window_row", hop)},
                              [&](JobConfig& config, const std::vector<OperatorId>& stage_ids) {
                                config.state_backend = backend;
                                ids = stage_ids;
                              });
    // EXPECT and not ASSERT: the fatal macros return without a value, which does not compile in a
    // lambda that returns a Run.
    EXPECT_TRUE(run.errors.empty()) << run.errors.front().second;
    // Checkpoint 2 is taken after the second batch and before the watermark, so it holds every
    // group with windows written by both folds.
    return Run{window_slot(*backend, 2, ids.at(0)), lines(run)};
  };
  const Run in_memory = run_over(std::make_shared<InMemoryStateBackend>());
  const Run async = run_over(std::make_shared<RemoteReadBackend>(nullptr, 1, 0));
  // One entry per group. This keeps the comparison below from passing on two empty slots.
  ASSERT_EQ(in_memory.stored.size(), keys.size());
  EXPECT_EQ(async.stored, in_memory.stored);
  EXPECT_EQ(async.lines, in_memory.lines);
}

// The writes of slot "win", each "put|erase <group key>".
std::vector<std::string> window_writes(const WriteLoggingBackend& backend) {
  std::vector<std::string> out;
  for (const std::string& write : backend.writes()) {
    // Writes to other slots are left out. Of the rest the verb with its space is kept and joined
    // to what follows the four characters "win|", so the operator id and slot name do not show up
    // in the expected values.
    const auto slot = write.find("win|");
    if (slot != std::string::npos) out.push_back(write.substr(0, write.find(' ') + 1) + write.substr(slot + 4));
  }
  return out;
}

// Asynchronously each row reads its group's windows, folds itself in and
// writes them back, registering a timer at end + lateness for each window
// it opens; a group's timer task fires the windows of its due times.
TEST(WindowRowAsync, RowsAndTimersReadAndWriteTheirGroupsWindows) {
  // No lateness is given, so a window's timer is due at its end. Late rows go to the dead letter
  // queue, which lets the last case count them.
  const Params tumble10 = {{"time_column", "ts"}, {"size_ms", "10"}, {"group_keys", "k"},
                           {"late_records_to_dlq", "true"}, {"aggregates", kCount}};
  Params hop = tumble10;
  // With size 15, slide 5 and lateness 5, a row at 12 lies in the windows ending at 15, 20 and 25,
  // whose timers are due at 20, 25 and 30.
  hop["size_ms"] = "15";
  hop["slide_ms"] = "5";
  hop["allowed_lateness_ms"] = "5";
  const std::string a = "\"a\"";
  const struct {
    const char* title;
    const char* kind;
    const Params* values;
    std::function<void(AsyncDriven&)> steps;
    std::vector<std::string> timers;  // registered when the steps are done
    std::vector<std::string> writes;
    std::vector<std::string> lines;
    std::size_t late = 0;  // rows reported
  } cases[] = {
      {"two rows of one group in one batch are folded in their order by one task, which writes once",
       "tumbling_window_row", &tumble10,
       [](AsyncDriven& d) { d.rows({R"({"k":"a","ts":1})", R"({"k":"a","ts":3})"}); }, {"10 " + a}, {"put " + a},
       {}},
      {"rows of one group in two batches run one after the other, the second in the window the first opened",
       "tumbling_window_row", &tumble10,
       [](AsyncDriven& d) {
         d.rows({R"({"k":"a","ts":1})"});
         // Group a comes second in this batch, and its row must find the window that the first
         // batch wrote. The result n 2 shows that neither write replaced the other.
         d.rows({R"({"k":"b","ts":2})", R"({"k":"a","ts":3})"});
         d.watermark(10);
       },
       {}, {"put " + a, "put \"b\"", "put " + a, "erase " + a, "erase \"b\""},
       {R"(@9 {"k":"a","n":2,"window_end":10,"window_start":0})", R"(@9 {"k":"b","n":1,"window_end":10,"window_start":0})"}},
      {"a hopping row opens three windows and registers three timers at their ends plus the lateness",
       "hopping_window_row", &hop, [](AsyncDriven& d) { d.rows({R"({"k":"a","ts":12})"}); },
       {"20 " + a, "25 " + a, "30 " + a}, {"put " + a}, {}},
      {"a group whose windows all fired leaves the slot", "tumbling_window_row", &tumble10,
       [](AsyncDriven& d) {
         d.rows({R"({"k":"a","ts":1})", R"({"k":"a","ts":3})"});
         d.watermark(10);
       },
       {}, {"put " + a, "erase " + a}, {R"(@9 {"k":"a","n":2,"window_end":10,"window_start":0})"}},
      {"a timer for a group never written emits and writes nothing", "tumbling_window_row", &tumble10,
       [](AsyncDriven& d) { d.fire({10}, "\"z\""); }, {}, {}, {}},
      {"a timer whose window fired already, and an idle watermark, fire nothing and write nothing",
       "hopping_window_row", &hop,
       [](AsyncDriven& d) {
         d.rows({R"({"k":"a","ts":12})"});
         // Fires the window ending at 15, due at 15 + 5. The group still has two windows, so it is
         // written again with those and not erased: that is the second put.
         d.watermark(20);
         // The same due time once more for a window that is already gone. A second firing would
         // show as a repeated line, a rewrite of the group as a third put.
         d.fire({20}, "\"a\"");
         // 40 is past both remaining due times, 25 and 30, yet an idle watermark leaves their
         // timers registered.
         d.watermark(40, true);
       },
       {"25 " + a, "30 " + a}, {"put " + a, "put " + a}, {R"(@14 {"k":"a","n":1,"window_end":15,"window_start":0})"}},
      {"a row whose every window ends at or before the watermark less the lateness is reported, with no write",
       "hopping_window_row", &hop,
       [](AsyncDriven& d) {
         // Set before the row arrives. The row at 19 lies in windows ending at 20, 25 and 30, all
         // at or below 40 - 5 = 35, so no window can take it and it is reported once. A window
         // ending after 35 would have kept it.
         d.watermark(40);
         d.rows({R"({"k":"a","ts":19})"});
       },
       {}, {}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Declared before the driven operator, which keeps a pointer to it, and so destroyed after it.
    CollectingQueue queue;
    AsyncDriven driven(window_of(c.kind, *c.values));
    driven.ctx.dead_letter_queue = &queue;
    c.steps(driven);
    EXPECT_EQ(driven.timers(), c.timers);
    // The exact list of writes also catches needless ones, such as a write per row where one per
    // task is enough.
    EXPECT_EQ(window_writes(driven.backend), c.writes);
    EXPECT_EQ(driven.lines, c.lines);
    EXPECT_EQ(queue.reports().size(), c.late);
  }
}

// The stage hands each batch over, and the rows go with it to the tasks; a
// batch only lent to the operator is folded the same and keeps its rows.
TEST(WindowRowAsync, ALentBatchIsFoldedAsAHandedOverOneAndKeepsItsRows) {
  const Params tumble10 = {{"time_column", "ts"}, {"size_ms", "10"}, {"group_keys", "k"}, {"aggregates", kCount}};
  Batch<sql::Row> batch;
  for (const char* row : {R"({"k":"a","ts":1})", R"({"k":"b","ts":2})", R"({"k":"a","ts":3})"}) {
    batch.emplace(row_from(row));
  }
  // Copies the batch, so it has to come before the move below. The element is const and passed as
  // an lvalue, which means the operator may read its rows but not take them.
  const auto lent_element = StreamElement<sql::Row>::data(batch);
  AsyncDriven lent(window_of("tumbling_window_row", tumble10));
  AsyncDriven given(window_of("tumbling_window_row", tumble10));
  lent.op->process_async(lent_element, lent.out, lent.controller);
  given.op->process_async(StreamElement<sql::Row>::data(std::move(batch)), given.out, given.controller);
  // Lets the pending folds finish on both sides before the watermark comes.
  lent.drain();
  given.drain();
  lent.watermark(10);
  given.watermark(10);
  const std::vector<std::string> expected = {R"(@9 {"k":"a","n":2,"window_end":10,"window_start":0})",
                                             R"(@9 {"k":"b","n":1,"window_end":10,"window_start":0})"};
  EXPECT_EQ(lent.lines, expected);
  EXPECT_EQ(given.lines, expected);
  // Rows that had been moved away would still leave three entries, so the text of one is checked
  // as well. The last row is the second of group a, folded after another row of the same group.
  ASSERT_EQ(lent_element.batch().rows().size(), 3u);
  EXPECT_EQ(text(lent_element.batch().rows()[2].value), R"({"k":"a","ts":3})");
}

// Over asynchronous reads, which complete in any order, the windows a
// watermark fires leave before it as one batch, in the order of the
// synchronous firing (by end, then group key text), columnar under an output
// schema when the firing is large.
TEST(WindowRowAsync, AWatermarksWindowsLeaveAsOneBatchAsTheyDoSynchronously) {
  Params hop = {{"time_column", "ts"}, {"size_ms", "15"}, {"slide_ms", "5"}, {"group_keys", "k"},
                {"aggregates", kCount}};
  Params columnar = kColumnar;
  // Keys run from the highest to 1, so arrival order is never the expected order. With 12 keys the
  // order by text also differs from that by number: 10, 11 and 12 come before 2.
  const auto keys_down = [](int keys, std::int64_t ts) {
    Batch<sql::Row>::Rows records;
    for (int k = keys; k > 0; --k) {
      records.push_back(record(row_from("{\"k\":" + std::to_string(k) + ",\"ts\":" + std::to_string(ts) + "}")));
    }
    return StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(records)));
  };
  // Rows at 3 open windows ending at 5, 10 and 15, and rows at 11 those ending at 15, 20 and 25.
  // In the second case watermark 10 fires the ends 5 and 10 before the rows at 11 arrive, and
  // these are not late, as their earliest window ends at 15. The tumbling case fires 70 rows per
  // watermark, above the 64 of a large firing.
  const struct {
    const char* title;
    const char* kind;
    const Params* values;
    std::vector<StreamElement<sql::Row>> input;
    std::string forms;  // of the batches, 'c' columnar, 'r' rows
  } cases[] = {
      {"hopping windows of several ends per group, one watermark firing them all", "hopping_window_row", &hop,
       {keys_down(12, 3), keys_down(5, 11), wm(kWindowMax)}, "r"},
      {"hopping windows fired by two watermarks", "hopping_window_row", &hop,
       {keys_down(12, 3), wm(10), keys_down(5, 11), wm(kWindowMax)}, "rr"},
      {"a large firing under an output schema", "tumbling_window_row", &columnar,
       {keys_down(70, 1), keys_down(70, 12), wm(10), wm(kWindowMax)}, "cc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto in_memory =
        run_rows(c.input, {window_of(c.kind, *c.values)}, [](JobConfig& config, const std::vector<OperatorId>&) {
          config.state_backend = std::make_shared<InMemoryStateBackend>();
        });
    const auto async =
        run_rows(c.input, {window_of(c.kind, *c.values)}, [](JobConfig& config, const std::vector<OperatorId>&) {
          config.state_backend = std::make_shared<RemoteReadBackend>(nullptr, 4, 0);
        });
    ASSERT_TRUE(in_memory.errors.empty()) << in_memory.errors.front().second;
    ASSERT_TRUE(async.errors.empty()) << async.errors.front().second;
    // The synchronous run supplies the expected output, so content and order are not spelled out
    // here. Lines do not show where one batch ends and the next begins, hence the separate check
    // of the forms: one letter per firing watermark.
    EXPECT_EQ(lines(async), lines(in_memory));
    std::string forms;
    for (const auto& b : async.sink->batches) forms += b.is_columnar() ? 'c' : 'r';
    EXPECT_EQ(forms, c.forms);
  }
}

// The window family's cases with the windows under a budget on disk or
// behind asynchronous reads, and restored from one of those or memory into
// another. The partitioned layouts fire in the order of their lists: the
// rows between two marks compare as a set.
TEST(WindowFamilyModes, EveryCaseGivesItsOutputInEveryModeAndAcrossModes) {
  // The cases are read from the shared file, so one added there is also run in these modes without
  // a change here.
  expect_in_every_state_mode(std::filesystem::path(RIVUL_SOURCE_DIR) / "tests/sql_ops/window/cases.txt",
                             rows_unordered_between_marks, true);
}

}  // namespace
}  // namespace rivul::sql_ops
