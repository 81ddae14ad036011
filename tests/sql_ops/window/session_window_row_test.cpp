// The session window through its registered kind: sessions that grow, merge
// and fire, late rows, on every route a batch can take (rows, Arrow batches
// folded from their columns or from narrowed rows, the partitioned layout),
// how merged sessions combine their aggregates, what its checkpoints hold,
// and its refusals at build time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/task.h"
#include "common/error_of.h"
#include "common/keeping_backend.h"
#include "common/log_lines.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "expr/agg_function_registry.h"
#include "json/json.h"
#include "metrics/metrics_registry.h"
#include "sql/rows/row_json_codec.h"
#include "sql_ops/window/session_state.h"
#include "sql_ops/window/window_value_cell.h"
#include "state/in_memory_state_backend.h"
#include "state/remote_read_backend.h"
#include "sql/support/rows.h"
#include "support/registered_ops.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::session_window {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using config::JsonValue;
using Params = std::map<std::string, std::string>;

// Tests tell this list from the next by its address, not by its text: the route test compares the
// pointer with kAllAggs to decide whether the expected row has a "vs" field. A route given an
// equal string of its own would therefore be checked without that field.
constexpr char kAllAggs[] =
    R"([{"name":"n","fn":"count"},{"name":"total","fn":"sum","input_column":"v"},)"
    R"({"name":"vs","fn":"array_agg","input_column":"v"}])";
// Aggregates the columnar fold reads straight from the columns.
constexpr char kColumnAggs[] = R"([{"name":"n","fn":"count"},{"name":"total","fn":"sum","input_column":"v"}])";

// Map insertion leaves keys that are already present alone, so an entry in `more` wins over the
// default of the same name. Passing {{"gap_ms", "3"}}, for example, would give a gap of 3 and keep
// the other three defaults. The aggregates text is copied into the map.
Params session_params(const char* aggregates, Params more = {}) {
  more.insert({{"time_column", "ts"}, {"gap_ms", "10"}, {"group_keys", "k"}, {"aggregates", aggregates}});
  return more;
}

// The key is a borrowed pointer, which is enough because each list is built from string literals
// and copied into the column builders.
struct Bid {
  const char* k;
  std::int64_t ts;
  std::int64_t v;
};

// One Arrow batch of bids, with a column no aggregate reads.
std::shared_ptr<columnar::RecordBatch> bids(const std::vector<Bid>& list) {
  // `times` and `ts` receive the same number for each bid: the first is handed to typed_batch on
  // its own, apart from the named columns, the second is the ordinary column that the time_column
  // param names. They have to agree, or the operator's input would carry two different times for
  // one row.
  columnar::Int64Builder times, ts, v;
  columnar::StringBuilder k, extra;
  for (const Bid& b : list) {
    EXPECT_TRUE(times.Append(b.ts).ok());
    EXPECT_TRUE(ts.Append(b.ts).ok());
    EXPECT_TRUE(v.Append(b.v).ok());
    EXPECT_TRUE(k.Append(b.k).ok());
    EXPECT_TRUE(extra.Append("x").ok());
  }
  // The "extra" column is in neither the group key nor an aggregate. It still has to show up in
  // the payload of a late report, which proves that the report is made from the whole row and not
  // from the columns the fold needs.
  return sql::testing::typed_batch(*times.Finish(),
                                   {{"k", *k.Finish()}, {"ts", *ts.Finish()}, {"v", *v.Finish()}, {"extra", *extra.Finish()}});
}

StreamElement<sql::Row> barrier(std::uint64_t id) { return StreamElement<sql::Row>(CheckpointBarrier{id}); }

// The entries of the session slots and lists a checkpoint holds, as "<slot>|<key>".
std::vector<std::string> stored_sessions(const rivul::testing::KeepingBackend& kept, std::uint64_t checkpoint,
                                         OperatorId op) {
  // The checkpoint is loaded into a fresh backend, so what is listed is what the snapshot holds
  // and not what the running job has in its state now. The id must be one of a barrier the run has
  // passed, since the kept snapshot is dereferenced without a check.
  InMemoryStateBackend restored;
  restored.restore(*kept.kept(checkpoint), KeyGroupRange{});
  std::vector<std::string> keys;
  restored.scan(op, [&](std::string_view key, std::string_view) {
    // A stored key has one byte in front of its slot name, so the name starts at index 1 and ends
    // before the first bar. For "session" the bar stands at index 8 and substr(1, 7) yields the
    // name. Keys without a bar, such as those of other kinds of entry, are passed over.
    const std::size_t bar = key.find('|');
    if (bar == std::string_view::npos || key.size() < 2) return;
    const std::string_view slot = key.substr(1, bar - 1);
    if (slot == "session" || slot.starts_with("sesswin.")) keys.emplace_back(key.substr(1));
  });
  // Sorting makes the result independent of the order in which the backend scans, so callers can
  // compare it with a literal list.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Gap 10, lateness 5: the rows at 100, 110, 121 and 115 are one session
// [100, 121], ending at 131 with event time 130, due at 136; under the
// watermark 125 a row at 90 still joins it while one at 50 is late. The
// same on each route, and the group leaves every store once it fired.
TEST(SessionWindowRow, ASessionGrowsMergesAndFiresAndALateRowIsReportedOnEveryRoute) {
  struct Route {
    const char* name;
    bool columnar;
    bool partitioned;
    const char* aggregates;
  };
  // The aggregates choose between the two Arrow folds: the list with array_agg goes through
  // narrowed rows, the one without it is folded from the columns. The partitioned flag adds the
  // spill directory and the memory limit set further down.
  const Route routes[] = {
      {"rows", false, false, kAllAggs},
      {"Arrow batches folded from their columns", true, false, kColumnAggs},
      {"Arrow batches folded from narrowed rows", true, false, kAllAggs},
      {"rows into the partitioned layout", false, true, kAllAggs},
      {"Arrow batches into the partitioned layout", true, true, kAllAggs},
  };
  // In the first batch 110 joins 100, because a distance equal to the gap still touches, while 121
  // is 11 away and opens a session of its own. The row at 115 then lies within 10 of both and
  // merges them. At watermark 125 the row at 90 ends at 100 and would be late by itself; it
  // survives because it touches the session starting at 100. The row at 50 touches nothing.
  const std::vector<std::shared_ptr<columnar::RecordBatch>> batches = {
      bids({{"a", 100, 1}, {"a", 110, 2}, {"a", 121, 3}, {"a", 115, 4}}), bids({{"a", 90, 5}}), bids({{"a", 50, 6}})};
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    // Both forms are made from the same batch, so a difference between routes can't come from the
    // data.
    const auto data = [&](std::size_t i) { return route.columnar ? columnar(batches[i]) : row_form(batches[i]); };
    // The directory is declared before the variable that names it, so it is destroyed after it,
    // and after the run and the check that it is empty.
    rivul::testing::TempDir spill;
    rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR",
                                        route.partitioned ? std::optional<std::string>(spill.path().string()) : std::nullopt);
    auto backend = std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
    CollectingQueue queue;
    std::vector<OperatorId> ids;
    // The position of the barriers matters. Barrier 1 comes after the last data and before the
    // session is due, so its checkpoint must hold the session; barrier 2 comes after watermark 136
    // has fired it, so that checkpoint must hold nothing. Watermark 135 sits one short of the due
    // time and shows that the session does not leave early.
    const auto run = run_rows({data(0), wm(125), data(1), data(2), barrier(1), wm(135), wm(136), barrier(2)},
                              {operator_of("session_window_row",
                                           session_params(route.aggregates, {{"allowed_lateness_ms", "5"},
                                                                             {"late_records_to_dlq", "true"}}))},
                              [&](JobConfig& config, const std::vector<OperatorId>& stage_ids) {
                                config.state_backend = backend;
                                config.dead_letter_queue = &queue;
                                // The partitioned layout is asked for by the spill directory
                                // together with a memory limit; the limit is large, so these few
                                // rows do not come near it. The operator's id is known from the
                                // moment the job is configured, which is why the limit is set in
                                // this callback and the ids are copied out for reading the
                                // checkpoints later.
                                if (route.partitioned) config.operator_memory_limits[stage_ids.at(0)] = 1 << 30;
                                ids = stage_ids;
                              });
    ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
    // The values stand in the order they were folded: 1 and 2 from the first session, 3 from the
    // one merged into it, then the bridging 4 and the row at 90. Their sum is the 15 and their
    // number the 5 expected in every route.
    const std::string values = route.aggregates == kAllAggs ? R"(,"vs":[1,2,3,4,5])" : "";
    EXPECT_EQ(lines(run),
              (std::vector<std::string>{"watermark 125", "watermark 135",
                                        R"(@130 {"k":"a","n":5,"total":15)" + values +
                                            R"(,"window_end":131,"window_start":90})",
                                        "watermark 136"}));
    // The counter has one entry per stage, and this job has one stage. The drop is counted even
    // though the row also goes to the dead-letter queue.
    EXPECT_EQ(run.dropped, std::vector<std::uint64_t>{1});
    if (route.columnar) { EXPECT_EQ(run.materialized, 0u) << "a columnar batch took the row path"; }
    const auto reports = queue.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].payload, R"({"extra":"x","k":"a","ts":50,"v":6})");
    EXPECT_EQ(reports[0].error, "late record dropped: session fired and purged");
    EXPECT_EQ(reports[0].origin, "sql_session_window");
    EXPECT_EQ(reports[0].stage, "operator");

    const std::vector<std::string> before = stored_sessions(*backend, 1, ids.at(0));
    if (route.partitioned) {
      const std::vector<std::string> expected = {"sesswin.entries.groups|\"a\"", "sesswin.entries.rows|3:\"a\":0"};
      // The entries of the "sesswin.values" slots are taken out before the comparison, so this
      // pins the group entry and the row entry of the partitioned layout but not how the aggregate
      // values are stored.
      std::vector<std::string> entries = before;
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [](const std::string& k) { return k.starts_with("sesswin.values"); }),
                    entries.end());
      EXPECT_EQ(entries, expected);
    } else {
      // The layout in memory keeps a group under a single key, whatever number of sessions it has,
      // so one entry is expected here.
      EXPECT_EQ(before, std::vector<std::string>{"session|\"a\""});
    }
    EXPECT_EQ(stored_sessions(*backend, 2, ids.at(0)), std::vector<std::string>{}) << "the fired group stayed";
    EXPECT_TRUE(std::filesystem::is_empty(spill.path())) << "a spill directory stayed";
  }
}

// Where the sessions live in a run.
enum class Mode { memory, spilling, partitioned, async };

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::memory: return "in memory";
    case Mode::spilling: return "in memory, spilling";
    case Mode::partitioned: return "partitioned";
    case Mode::async: return "asynchronously read";
  }
  // Reached for a value outside the enumerators, as the switch has no default; a new mode without
  // a case here would be shown without a name.
  return "";
}

// Runs one session window stage over the input in the given mode, with a backend made anew for
// each call so that no state passes from one run to the next. The queue may be null, in which case
// none is configured and late rows are just dropped. The input is taken by value, because callers
// play the same elements again in another mode.
GraphRun<sql::Row> run_in(Mode mode, std::vector<StreamElement<sql::Row>> input, const Params& values,
                          DeadLetterQueue* queue = nullptr) {
  rivul::testing::TempDir spill;
  rivul::testing::ScopedEnv spill_dir(
      "RIVUL_SQL_SPILL_DIR", mode == Mode::partitioned ? std::optional<std::string>(spill.path().string()) : std::nullopt);
  // Where the working set spills without a spill directory.
  rivul::testing::ScopedEnv temp_dir("TMPDIR", spill.path().string());
  auto run = run_rows(std::move(input), {operator_of("session_window_row", values)},
                      [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                        if (queue != nullptr) config.dead_letter_queue = queue;
                        switch (mode) {
                          case Mode::memory: config.state_backend = std::make_shared<InMemoryStateBackend>(); break;
                          case Mode::spilling:
                            config.state_backend = std::make_shared<InMemoryStateBackend>();
                            // A limit this low makes the working set outgrow its memory within a
                            // few batches, while the state backend stays the in-memory one.
                            // Raising it could turn the spilling runs into plain in-memory runs
                            // that still pass.
                            config.operator_memory_limits[ids.at(0)] = 20000;
                            break;
                          case Mode::partitioned:
                            config.state_backend = std::make_shared<InMemoryStateBackend>();
                            // A high limit combined with the spill directory set above selects the
                            // partitioned layout. Without the directory the same limit would leave
                            // the run on the in-memory path.
                            config.operator_memory_limits[ids.at(0)] = 1 << 30;
                            break;
                          case Mode::async:
                            config.state_backend =
                                std::make_shared<RemoteReadBackend>(std::make_shared<InMemoryRemotePool>(), 1, 0);
                            break;
                        }
                      });
  // Checked after the run has ended and while the directory still exists: the stage must have
  // removed its own files by then, before the destructor of the TempDir could hide that it did
  // not.
  EXPECT_TRUE(std::filesystem::is_empty(spill.path())) << "a spill directory stayed";
  return run;
}

// The list is a by-value parameter, so its rows can be moved into the records without touching the
// caller's copy. The rows stay in one batch, which matters to the callers that need two rows to
// arrive together.
StreamElement<sql::Row> row_batch(std::vector<sql::Row> list) {
  Batch<sql::Row>::Rows records;
  for (sql::Row& r : list) records.push_back(record(std::move(r)));
  return StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(records)));
}

// A user-defined sum, with or without a merge closure.
struct SumUdaf {
  // Registers the function under its name in the process-wide registry, and the destructor takes
  // it out again. The object therefore has to live as long as any job that names the function, and
  // two live objects must not share a name.
  SumUdaf(std::string name, bool merges) : name_(std::move(name)) {
    AggFunctionRegistry::Entry e;
    e.init = [] { return JsonValue(std::int64_t{0}); };
    e.accumulate = [](JsonValue acc, const AggFunctionRegistry::Arguments& args) {
      return JsonValue(acc.as_int() + args.at(0).as_int());
    };
    e.finalize = [](const JsonValue& acc) { return acc; };
    // Without `merges` the closure stays unset. Building the job and accumulating still work then;
    // the failure comes when two sessions have to be combined.
    if (merges) e.merge = [](JsonValue a, JsonValue b) { return JsonValue(a.as_int() + b.as_int()); };
    AggFunctionRegistry::global().register_function(name_, std::move(e));
  }
  ~SumUdaf() { AggFunctionRegistry::global().remove(name_); }
  std::string name_;
};

// Sessions at 1 and at 20 (gap 10), bridged by a row at 10 into one.
TEST(SessionWindowRow, MergedSessionsCombineTheirAggregatesInEveryMode) {
  using sql::testing::dec;
  using sql::testing::row_of;
  const SumUdaf merging("test_session_sum", true);
  const SumUdaf lone("test_session_lone_sum", false);
  // Row 1 makes the session [1, 1], rows 20 and 30 make [20, 30] since they are exactly one gap
  // apart. Row 10 reaches 11 on the left side and 20 on the right, so it joins all of them into
  // [1, 30], which ends at 40. Watermark 5 lies before the first end, 11, and fires nothing; the
  // last watermark fires the merged session.
  const auto bridged = [](JsonValue first, JsonValue second, JsonValue bridge) {
    return std::vector<StreamElement<sql::Row>>{row_batch({row_of({{"k", JsonValue(1)}, {"ts", JsonValue(1)}, {"v", first}})}),
                                                row_batch({row_of({{"k", JsonValue(1)}, {"ts", JsonValue(20)}, {"v", second}}),
                                                           row_of({{"k", JsonValue(1)}, {"ts", JsonValue(30)}, {"v", second}})}),
                                                wm(5),
                                                row_batch({row_of({{"k", JsonValue(1)}, {"ts", JsonValue(10)}, {"v", bridge}})}),
                                                wm(std::numeric_limits<std::int64_t>::max())};
  };
  struct Case {
    const char* title;
    const char* aggregates;
    std::vector<StreamElement<sql::Row>> input;
    std::string result;  // the one session's row, or the job's error
  };
  // The second value counts twice, as two rows carry it. That gives 2 + 3 + 3 + 2 = 10 for the
  // sum, two distinct values, and a median of 2.5 between 2 and 3; the user-defined sum is 2 + 3 +
  // 3 + 4 = 12. The array keeps the order of merging, a, c, c, b, whereas string_agg lists its
  // values sorted, a+b+c+c.
  const Case cases[] = {
      {"array_agg lists the earliest session's values, then the merged one's, then the bridging row's",
       R"([{"name":"vs","fn":"array_agg","input_column":"v"},{"name":"s","fn":"string_agg","input_column":"v","separator":"+"}])",
       bridged(JsonValue("a"), JsonValue("c"), JsonValue("b")), R"({"k":1,"s":"a+b+c+c","vs":["a","c","c","b"],"window_end":40,"window_start":1})"},
      {"min of the decimal 0.25 merged into the double 0.5 is 0.25", R"([{"name":"lo","fn":"min","input_column":"v"}])",
       bridged(JsonValue(0.5), dec("0.25"), JsonValue(7)), R"({"k":1,"lo":"\u00010.25","window_end":40,"window_start":1})"},
      {"max of the double 0.5 merged into the decimal 0.25 is 0.5", R"([{"name":"hi","fn":"max","input_column":"v"}])",
       bridged(dec("0.25"), JsonValue(0.5), JsonValue(0)), R"({"hi":0.5,"k":1,"window_end":40,"window_start":1})"},
      {"sums, counts and distinct counts add up",
       R"([{"name":"n","fn":"count"},{"name":"t","fn":"sum","input_column":"v"},{"name":"d","fn":"count","input_column":"v","distinct":true},{"name":"p","fn":"percentile","input_column":"v","percentile":0.5}])",
       bridged(JsonValue(2), JsonValue(3), JsonValue(2)), R"({"d":2,"k":1,"n":4,"p":2.5,"t":10,"window_end":40,"window_start":1})"},
      {"a user-defined aggregate merges through its merge closure",
       R"([{"name":"u","fn":"test_session_sum","input_column":"v"}])", bridged(JsonValue(2), JsonValue(3), JsonValue(4)),
       R"({"k":1,"u":12,"window_end":40,"window_start":1})"},
      {"one without a merge closure fails once a session that accumulated it is merged",
       R"([{"name":"u","fn":"test_session_lone_sum","input_column":"v"}])",
       bridged(JsonValue(2), JsonValue(3), JsonValue(4)),
       "UDAF 'test_session_lone_sum' used in a SESSION window but has no merge closure; register a merge closure or "
       "use it only with TUMBLE/HOP/CUMULATE/GROUP BY"},
      {"a DISTINCT one cannot merge",
       R"([{"name":"u","fn":"test_session_sum","input_column":"v","distinct":true}])",
       bridged(JsonValue(2), JsonValue(3), JsonValue(4)),
       "DISTINCT test_session_sum cannot merge SESSION windows (cross-session dedup is not possible over an opaque "
       "accumulator); use TUMBLE/HOP/CUMULATE/GROUP BY"},
  };
  for (const Mode mode : {Mode::memory, Mode::partitioned, Mode::async}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ": " + c.title);
      const auto run = run_in(mode, c.input, session_params(c.aggregates));
      // An expected row is a JSON object and starts with a brace, an expected error message does
      // not, so the first character tells which outcome the case wants. A new error text that
      // begins with a brace would be taken for a row.
      if (c.result.starts_with("{")) {
        ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
        // The event time is the window end less one, 40 - 1 = 39. The final watermark at the
        // maximum has no line of its own in the expected output.
        EXPECT_EQ(lines(run), (std::vector<std::string>{"watermark 5", "@39 " + c.result}));
      } else {
        // The message is compared in full, and it has to be the same in each mode: the refusal may
        // not depend on where the sessions are kept.
        ASSERT_EQ(run.errors.size(), 1u);
        EXPECT_EQ(run.errors[0].second, c.result);
      }
    }
  }
}

// Generated rows of eight int64 keys and a null one, times that wander back
// now and then (some late), two batches forms: every route and every mode
// gives the same rows, reports the same late rows and drops the same.
TEST(SessionWindowRow, EveryRouteAndModeGivesTheSameSessions) {
  // The seed is fixed and the numbers are reduced with %, not with a standard distribution. The
  // generator's sequence is laid down by the C++ standard while that of the distributions is not,
  // so the rows are the same on every platform. Adding or reordering a draw below changes all rows
  // after it.
  std::mt19937_64 random(11);
  std::vector<std::shared_ptr<columnar::RecordBatch>> batches;
  std::vector<std::int64_t> marks;
  std::int64_t now = 0;
  for (int b = 0; b < 16; ++b) {
    columnar::Int64Builder times, ts, k, v;
    columnar::StringBuilder tag, extra;
    std::int64_t latest = 0;
    for (int i = 0; i < 37; ++i) {
      now += static_cast<std::int64_t>(random() % 9);
      // About one row in ten steps back by 40 to 79 from the running clock, which itself does not
      // move back. With a gap of 10, that is far enough to fall behind the watermark of an earlier
      // batch, yet such a row may still touch a live session of its key and join it.
      const std::int64_t t = random() % 10 == 0 ? now - 40 - static_cast<std::int64_t>(random() % 40) : now;
      latest = std::max(latest, t);
      EXPECT_TRUE(times.Append(t).ok());
      EXPECT_TRUE(ts.Append(t).ok());
      // One key in thirteen or so is null, which forms a group like the other eight. The null
      // values in the next column make count(v) differ from the plain count, so a fold that
      // ignores the validity of a cell is noticed.
      EXPECT_TRUE((random() % 13 == 0 ? k.AppendNull() : k.Append(static_cast<std::int64_t>(random() % 8))).ok());
      EXPECT_TRUE((random() % 11 == 0 ? v.AppendNull() : v.Append(static_cast<std::int64_t>(random() % 50))).ok());
      EXPECT_TRUE(tag.Append(std::string(1, static_cast<char>('a' + random() % 5))).ok());
      EXPECT_TRUE(extra.Append("x").ok());
    }
    batches.push_back(sql::testing::typed_batch(*times.Finish(), {{"k", *k.Finish()},
                                                                  {"ts", *ts.Finish()},
                                                                  {"v", *v.Finish()},
                                                                  {"tag", *tag.Finish()},
                                                                  {"extra", *extra.Finish()}}));
    // The watermark trails the newest time of its batch by 20, twice the gap. The youngest
    // sessions thus stay open into the next batch and can grow there, and the older ones fire.
    marks.push_back(latest - 20);
  }
  // The first `n` batches, each followed by its watermark.
  const auto input = [&](bool arrow, std::size_t n) {
    std::vector<StreamElement<sql::Row>> out;
    for (std::size_t b = 0; b < n; ++b) {
      out.push_back(arrow ? columnar(batches[b]) : row_form(batches[b]));
      out.push_back(wm(marks[b]));
    }
    out.push_back(wm(std::numeric_limits<std::int64_t>::max()));
    return out;
  };
  // Aggregates folded from the columns, and all the others.
  const std::string columns =
      R"([{"name":"n","fn":"count"},{"name":"nv","fn":"count","input_column":"v"},)"
      R"({"name":"s","fn":"sum","input_column":"v"},{"name":"a","fn":"avg","input_column":"v"},)"
      R"({"name":"lo","fn":"min","input_column":"v"},{"name":"hi","fn":"max","input_column":"v"},)"
      R"({"name":"sd","fn":"stddev","input_column":"v"}])";
  const std::string others =
      R"([{"name":"n","fn":"count"},{"name":"d","fn":"count","input_column":"v","distinct":true},)"
      R"({"name":"tags","fn":"string_agg","input_column":"tag","separator":","},)"
      R"({"name":"vs","fn":"array_agg","input_column":"v"},{"name":"p","fn":"percentile","input_column":"v","percentile":0.5},)"
      R"({"name":"q","fn":"approx_percentile","input_column":"v","percentile":0.9},)"
      R"({"name":"dt","fn":"string_agg","input_column":"tag","separator":"+","distinct":true}])";
  // A spilled set and the partitioned layout read and write a file for
  // every group, element or cell they touch: they play the first batches
  // only, beside the same in memory.
  constexpr std::size_t kAll = 16, kFew = 4, kFewest = 2;
  // The order of the entries counts. For each pair of aggregates and batch count, the first run
  // sets the expected result for the later ones, and in each case that first run is the one with
  // plain rows in memory. An entry placed before it would become the reference itself.
  const struct {
    const char* title;
    Mode mode;
    bool arrow;
    const std::string* aggregates;
    std::size_t batches;
  } runs[] = {
      {"rows", Mode::memory, false, &columns, kAll},
      {"Arrow batches folded from their columns", Mode::memory, true, &columns, kAll},
      {"rows, asynchronously read", Mode::async, false, &columns, kAll},
      {"rows", Mode::memory, false, &columns, kFew},
      {"Arrow batches into the partitioned layout", Mode::partitioned, true, &columns, kFew},
      {"rows", Mode::memory, false, &others, kAll},
      {"Arrow batches folded from narrowed rows", Mode::memory, true, &others, kAll},
      {"rows", Mode::memory, false, &others, kFew},
      {"rows, spilling", Mode::spilling, false, &others, kFew},
      {"Arrow batches, spilling", Mode::spilling, true, &others, kFew},
      {"rows, asynchronously read", Mode::async, false, &others, kAll},
      {"rows", Mode::memory, false, &others, kFewest},
      {"rows into the partitioned layout", Mode::partitioned, false, &others, kFewest},
  };
  // Keyed by the address of the aggregates string, which works because the runs point at the two
  // strings above and both outlive the map.
  std::map<std::pair<const std::string*, std::size_t>, std::vector<std::string>> expected;
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string(r.title) + (r.aggregates == &columns ? " (aggregates from columns), " : ", ") +
                 std::to_string(r.batches) + " batches");
    CollectingQueue queue;
    const auto run = run_in(r.mode, input(r.arrow, r.batches), session_params(r.aggregates->c_str(), {{"late_records_to_dlq", "true"}}),
                            &queue);
    ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
    std::vector<std::string> got = lines(run);
    // Watermark lines are removed and the rest sorted before comparing, so this checks which rows
    // come out and with what contents. The order between sessions is left to other tests, since a
    // run that waits for reads may emit in another order.
    got.erase(std::remove_if(got.begin(), got.end(), [](const std::string& l) { return l.starts_with("watermark"); }),
              got.end());
    std::sort(got.begin(), got.end());
    // Appended after the sort, so the two counts keep the last two places. The check on late
    // reports below reads the line before the last and relies on it.
    got.push_back("late reports " + std::to_string(queue.reports().size()));
    got.push_back("dropped " + std::to_string(run.dropped.at(0)));
    if (r.arrow && r.mode != Mode::partitioned) { EXPECT_EQ(run.materialized, 0u) << "a batch took the row path"; }
    // try_emplace inserts when the pair is new and otherwise leaves the stored result as it is, so
    // `first` marks the reference run.
    auto [it, first] = expected.try_emplace(std::pair(r.aggregates, r.batches), got);
    if (first) {
      // Guards against a comparison of nearly empty results: with 16 batches there must be more
      // than 64 lines. The next check demands that the long input really produced late rows, as
      // otherwise equal counts of zero would prove nothing about them.
      EXPECT_GT(got.size(), r.batches * 4);
      if (r.batches == kAll) { EXPECT_NE(got[got.size() - 2], "late reports 0"); }
    } else {
      EXPECT_EQ(got, it->second);
    }
  }
}

// With an output schema, a firing of many sessions leaves as one record
// batch, and one of few as rows; from a session whose key cell the columns
// cannot hold (a null), the rest of the firing follows as rows. Either way
// the rows and their order are those of a run without the schema.
TEST(SessionWindowRow, AFiringLeavesAsARecordBatchWhereItsColumnsHoldTheCells) {
  // `forms` holds one letter for each batch the sink gets from a single firing, c for a record
  // batch and r for rows. "cr" thus means that the sessions ahead of the null key leave as columns
  // and those from it onward as rows.
  const struct {
    const char* title;
    int keys;
    int null_key;  // the key made null, or -1
    const char* forms;
  } cases[] = {
      {"many sessions", 70, -1, "c"},
      {"few sessions", 5, -1, "r"},
      {"a null key among many", 70, 40, "cr"},
  };
  // A sum's cell is made as any other; counts, bounds and an int64 key
  // from Arrow batches go into the columns as they are.
  const struct {
    const char* aggregates;
    const char* schema;
  } outputs[] = {
      {kColumnAggs, "k:i64;n:i64;total:i64;window_start:i64;window_end:i64"},
      {R"([{"name":"n","fn":"count"}])", "k:i64;n:i64;window_start:i64;window_end:i64"},
  };
  for (const auto& c : cases) {
    // Two sessions per key; the later ones fire at the second watermark.
    std::vector<std::shared_ptr<columnar::RecordBatch>> batches;
    // The first round has times 0 to 6 and ends at 10 to 16, the second 1000 to 1006 and ends at
    // 1010 to 1016. Watermark 500 falls between them and 2000 after both, which makes two firings
    // with one session of each key. The modulo spreads the keys over seven ends, so many sessions
    // tie and their order is tested too.
    for (int round = 0; round < 2; ++round) {
      columnar::Int64Builder times, k, ts, v;
      for (int k_value = 0; k_value < c.keys; ++k_value) {
        const std::int64_t t = 1000 * round + k_value % 7;
        EXPECT_TRUE(times.Append(t).ok());
        EXPECT_TRUE((k_value == c.null_key ? k.AppendNull() : k.Append(k_value)).ok());
        EXPECT_TRUE(ts.Append(t).ok());
        EXPECT_TRUE(v.Append(k_value).ok());
      }
      batches.push_back(
          sql::testing::typed_batch(*times.Finish(), {{"k", *k.Finish()}, {"ts", *ts.Finish()}, {"v", *v.Finish()}}));
    }
    for (const bool arrow : {false, true}) {
      for (const auto& o : outputs) {
        SCOPED_TRACE(std::string(c.title) + (arrow ? ", Arrow batches, " : ", rows, ") + o.aggregates);
        std::vector<StreamElement<sql::Row>> input;
        for (const auto& batch : batches) input.push_back(arrow ? columnar(batch) : row_form(batch));
        input.push_back(wm(500));
        input.push_back(wm(2000));
        // The plain run is the reference for content and order, the other one differs from it by
        // the columnar_output param alone.
        const auto plain = run_in(Mode::memory, input, session_params(o.aggregates));
        const auto batched = run_in(Mode::memory, input, session_params(o.aggregates, {{"columnar_output", o.schema}}));
        ASSERT_TRUE(batched.errors.empty()) << batched.errors.front().second;
        EXPECT_EQ(lines(batched), lines(plain));
        // Two sessions per key and the two watermark lines: 142 for 70 keys, 12 for 5. This keeps
        // the equality above from passing on output that lacks sessions on both sides.
        EXPECT_EQ(lines(plain).size(), std::size_t(2 * c.keys + 2));
        std::string forms;
        for (const auto& b : batched.sink->batches) forms += b.is_columnar() ? 'c' : 'r';
        // The pattern is expected twice, once per firing, so "cr" becomes "crcr": a null key met
        // in the first firing does not keep the second from starting with a record batch again.
        EXPECT_EQ(forms, std::string(c.forms) + c.forms);
      }
    }
  }
}

// Many sessions of a few ends fired by one watermark leave in the order a
// firing whose ends lie far apart gives them: the same rows follow one that
// ends long before them, whether the ends are put in order by their digits
// or, spread too wide for that, by comparing them.
TEST(SessionWindowRow, ManySessionsOfFewEndsLeaveInTheOrderOfAnyFiring) {
  // Builds 600 keys at times 1000 to 1002, so 200 sessions share each of the ends 1010, 1011 and
  // 1012. The optional extra row goes into the same batch ahead of any watermark, so it is not
  // late however far back it lies, and the single watermark at 2000 fires everything together.
  const auto input = [](std::optional<std::int64_t> far) {
    Batch<sql::Row>::Rows records;
    if (far) records.push_back(record(row_from(R"({"k":"far","ts":)" + std::to_string(*far) + R"(,"v":1})")));
    for (int k = 0; k < 600; ++k) {
      const std::string row = R"({"k":"k)" + std::to_string(k) + R"(","ts":)" + std::to_string(1000 + k % 3) +
                              R"(,"v":)" + std::to_string(k) + "}";
      records.push_back(record(row_from(row)));
    }
    return std::vector<StreamElement<sql::Row>>{StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(records))),
                                                wm(2000)};
  };
  const auto few_ends = run_in(Mode::memory, input(std::nullopt), session_params(kColumnAggs));
  ASSERT_TRUE(few_ends.errors.empty()) << few_ends.errors.front().second;
  // The two distances stretch the range of ends within one firing to about a hundred thousand and
  // to about 2^40, while the run without the far row has ends just 2 apart.
  for (const std::int64_t far : {std::int64_t{-100000}, -(std::int64_t{1} << 40)}) {
    SCOPED_TRACE(far);
    const auto far_apart = run_in(Mode::memory, input(far), session_params(kColumnAggs));
    std::vector<std::string> expected = lines(far_apart);
    // The 600 sessions, the far one and the watermark line make 602. Since the far session ends
    // first it must be the first line; for -100000 that is event time -99991 and window end
    // -99990. Once it is removed, the rest has to match line for line, ties included.
    ASSERT_EQ(expected.size(), 602u);
    EXPECT_EQ(expected.front(), "@" + std::to_string(far + 9) + R"( {"k":"far","n":1,"total":1,"window_end":)" +
                                    std::to_string(far + 10) + R"(,"window_start":)" + std::to_string(far) + "}");
    expected.erase(expected.begin());
    EXPECT_EQ(lines(few_ends), expected);
  }
}

// Late rows of several groups in one batch reach the dead-letter queue in
// the order of the batch, from rows as from an Arrow batch folded from its
// columns, which folds a group's rows together.
TEST(SessionWindowRow, LateRowsAreReportedInTheOrderOfTheirBatch) {
  const auto first = bids({{"a", 100, 1}, {"b", 100, 2}});
  // `v` rises along the batch, so it doubles as the row's position. Row 300 is on time. The row at
  // 105 would have touched a's session at 100, but watermark 150 has fired that one, so it is late
  // as well. The last row belongs to c, whose session at 300 is much too far away to take it in.
  const auto late = bids({{"b", 10, 3}, {"c", 300, 4}, {"a", 20, 5}, {"b", 30, 6}, {"a", 105, 7}, {"c", 5, 8}});
  for (const bool arrow : {false, true}) {
    SCOPED_TRACE(arrow ? "Arrow batches" : "rows");
    CollectingQueue queue;
    const auto data = [&](const auto& b) { return arrow ? columnar(b) : row_form(b); };
    const auto run = run_rows({data(first), wm(150), data(late)},
                              {operator_of("session_window_row", session_params(kColumnAggs, {{"late_records_to_dlq", "true"}}))},
                              [&](JobConfig& config, const std::vector<OperatorId>&) {
                                config.state_backend = std::make_shared<InMemoryStateBackend>();
                                config.dead_letter_queue = &queue;
                              });
    ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
    std::vector<std::int64_t> reported;
    for (const auto& report : queue.reports()) reported.push_back(config::parse(report.payload).at("v").as_int());
    // Reports made group by group, in order of first appearance, would read 3, 6, 8, 5, 7. The
    // expected order can therefore come about only if the late rows are put back in batch order
    // after the fold.
    EXPECT_EQ(reported, (std::vector<std::int64_t>{3, 5, 6, 7, 8}));
    if (arrow) { EXPECT_EQ(run.materialized, 0u) << "a columnar batch took the row path"; }
  }
}

// Arrow batches of an int64 key column, folded from the columns in memory:
// sessions that fired make room for the next ones, of other keys, and a
// checkpoint holds each session with its key cell. Keys 1 and 2 fire at 200;
// then 3 and 1 open new sessions, 3 twice, merged by a bridging row.
TEST(SessionWindowRow, SessionsOfAnInt64KeyColumnAreStoredWithTheirKeyCell) {
  // Each value is ten times its key, so the total of a session tells both its key and its number
  // of rows: 90 is three rows of key 3.
  const auto batch = [](const std::vector<std::pair<std::int64_t, std::int64_t>>& key_and_time) {
    columnar::Int64Builder times, k, ts, v;
    for (const auto& [key, t] : key_and_time) {
      EXPECT_TRUE(times.Append(t).ok());
      EXPECT_TRUE(k.Append(key).ok());
      EXPECT_TRUE(ts.Append(t).ok());
      EXPECT_TRUE(v.Append(key * 10).ok());
    }
    return columnar(sql::testing::typed_batch(*times.Finish(), {{"k", *k.Finish()}, {"ts", *ts.Finish()}, {"v", *v.Finish()}}));
  };
  auto backend = std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
  std::vector<OperatorId> ids;
  // Rows 300 and 320 of key 3 are 20 apart and open two sessions; row 310 touches both and leaves
  // a single one, [300, 320], ending at 330. Key 1 comes back after its first session has fired
  // and must start with fresh sums, n = 1 and total = 10. The barrier stands before watermark 400,
  // so both open sessions are in its checkpoint.
  const auto run = run_rows({batch({{1, 100}, {2, 100}, {1, 105}}), wm(200),
                             batch({{3, 300}, {1, 301}, {3, 320}, {3, 310}}), barrier(1), wm(400)},
                            {operator_of("session_window_row", session_params(kColumnAggs))},
                            [&](JobConfig& config, const std::vector<OperatorId>& stage_ids) {
                              config.state_backend = backend;
                              ids = stage_ids;
                            });
  ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
  EXPECT_EQ(run.materialized, 0u) << "a columnar batch took the row path";
  EXPECT_EQ(lines(run), (std::vector<std::string>{
                            R"(@109 {"k":2,"n":1,"total":20,"window_end":110,"window_start":100})",
                            R"(@114 {"k":1,"n":2,"total":20,"window_end":115,"window_start":100})",
                            "watermark 200",
                            R"(@310 {"k":1,"n":1,"total":10,"window_end":311,"window_start":301})",
                            R"(@329 {"k":3,"n":3,"total":90,"window_end":330,"window_start":300})",
                            "watermark 400",
                        }));
  InMemoryStateBackend restored;
  restored.restore(*backend->kept(1), KeyGroupRange{});
  std::vector<std::string> stored;
  restored.scan(ids.at(0), [&](std::string_view key, std::string_view value) {
    // The first byte is skipped as in stored_sessions, and entries that are not session maps are
    // left out, since the codec below would not fit them.
    if (!key.substr(1).starts_with("session|")) return;
    const auto sessions =
        sql::session_map_codec().decode(std::as_bytes(std::span<const char>(value.data(), value.size())));
    ASSERT_TRUE(sessions.has_value());
    // The map is ordered by session start, and a stored session's row holds just the key cell. Key
    // 3 must give one entry, at 300: a second one at 320 would mean that the merge left the
    // absorbed session behind in the state.
    for (const auto& [start, session] : *sessions) {
      stored.push_back(std::to_string(start) + " " + JsonValue(sql::to_json_object(session.row)).serialize());
    }
  });
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{R"(300 {"k":3})", R"(301 {"k":1})"}));
}

// A queue that refuses the report: the row is dropped all the same, the
// refusal counted, and logged once.
TEST(SessionWindowRow, ARefusedLateReportIsCountedAndLoggedOnce) {
  struct RefusingQueue final : DeadLetterQueue {
    void report(const BadRecord&) override { throw std::runtime_error("queue full"); }
  } queue;
  MetricsRegistry metrics;
  std::vector<OperatorId> ids;
  // Taken before the run starts, so the count of log lines at the end leaves out earlier ones of
  // the same logger.
  const std::int64_t since = rivul::testing::wall_ms();
  const auto run = run_rows(
      {rows({R"({"k":"a","ts":100})"}), wm(200), rows({R"({"k":"a","ts":1})", R"({"k":"b","ts":2})"})},
      {operator_of("session_window_row", session_params(kColumnAggs, {{"late_records_to_dlq", "true"}}))},
      [&](JobConfig& config, const std::vector<OperatorId>& stage_ids) {
        config.dead_letter_queue = &queue;
        config.metrics = &metrics;
        ids = stage_ids;
      });
  // The exception thrown by the queue must not escape into the job: a refused report costs the
  // report, not the run.
  ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
  // The rows have no "v" column at all, so the sum has seen no value and is null, while count
  // still gives 1.
  EXPECT_EQ(lines(run), (std::vector<std::string>{R"(@109 {"k":"a","n":1,"total":null,"window_end":110,"window_start":100})",
                                                  "watermark 200"}));
  const std::string op = std::to_string(ids.at(0).value());
  // Both rows behind watermark 200 are late and each is refused, so the counter stands at 2,
  // whereas the log has one line for the pair. The metric name contains the operator's id, which
  // is why the ids are captured during configuration.
  EXPECT_EQ(metrics.counter("session_window_row." + op + ".late_report_failures_total").value(), 2u);
  EXPECT_EQ(rivul::testing::count_logged(since, "sql.session_window", "refused a late row"), 1u);
}

// State read asynchronously that holds one read back: the first of group
// `hold` after a read of group `after` (from the start, when that is empty)
// waits until a read of another group comes, or a few seconds pass, while
// the stage takes the elements behind it.
class HoldingBackend final : public InMemoryStateBackend {
 public:
  // With no `after` group the backend starts armed, so the very first read of the held group
  // waits. Otherwise it starts in `waiting` and a read of `after` must come first. The stored key
  // made from an empty name is never looked for, because that check applies to the waiting state
  // alone.
  HoldingBackend(const std::string& after, const std::string& hold)
      : after_(stored_key(after)), hold_(stored_key(hold)), state_(after.empty() ? State::armed : State::waiting) {}
  ~HoldingBackend() override {
    // The thread uses the mutex, the condition variable and the state of this object, so it has to
    // end before they go. Destroying a std::thread that is still joinable would also terminate the
    // process.
    if (releaser_.joinable()) releaser_.join();
  }
  bool supports_async_get() const override { return true; }
  void set_async_resume_scheduler(std::function<void(std::coroutine_handle<>)> scheduler) override {
    std::lock_guard lock(mu_);
    scheduler_ = std::move(scheduler);
  }
  async::Task<std::vector<std::optional<Bytes>>> get_many_async(
      OperatorId op, const std::vector<std::string>& keys) const override {
    // The wait comes before the values are read. A held read therefore returns what the state
    // contains when it is resumed, not what it contained when it was issued.
    if (holds_(keys)) co_await Held{this};
    std::vector<std::optional<Bytes>> values;
    for (const std::string& key : keys) values.push_back(get(op, key));
    co_return values;
  }

 private:
  enum class State { waiting, armed, holding, done };
  // A stored key ends with the group's key text.
  static std::string stored_key(const std::string& group) { return "\"" + group + "\""; }
  static bool reads(const std::vector<std::string>& keys, const std::string& group) {
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k.ends_with(group); });
  }
  // Moves the state along for each read and says whether this one must wait. The states go one
  // way, from waiting through armed and holding to done, so at most one read is held in the life
  // of a backend. This matters to releaser_, which can be assigned a thread once and not again
  // while joinable.
  bool holds_(const std::vector<std::string>& keys) const {
    std::lock_guard lock(mu_);
    const bool of_held = reads(keys, hold_);
    if (state_ == State::armed && of_held) {
      state_ = State::holding;
      return true;
    }
    // The first read that has no key of the held group releases the waiting one. A further read of
    // the held group does not, and goes through itself without waiting.
    if (state_ == State::holding && !of_held) {
      state_ = State::done;
      cv_.notify_all();
    }
    // Tested last, so the read that arms the backend is never held itself, even if it also
    // contains a key of the held group; the next read of that group is the earliest to wait.
    if (state_ == State::waiting && reads(keys, after_)) state_ = State::armed;
    return false;
  }
  struct Held {
    const HoldingBackend* backend;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      // The lock covers the copy of the scheduler and the assignment of the thread. The new thread
      // needs the same mutex before it can go on, so the coroutine cannot be resumed until this
      // function is done with the backend.
      std::lock_guard lock(backend->mu_);
      backend->releaser_ = std::thread([b = backend, handle, resume = backend->scheduler_] {
        {
          // This scope ends before resume is called, so the mutex is free by then. The coroutine
          // may go on to another read, which takes the same mutex, and std::mutex must not be
          // locked twice by one thread.
          std::unique_lock wait(b->mu_);
          // The predicate is checked before waiting, so a release that came earlier is not missed.
          // The time limit keeps a run from hanging when no other group is ever read; the held
          // read then simply continues after five seconds.
          b->cv_.wait_for(wait, std::chrono::seconds(5), [&] { return b->state_ == State::done; });
        }
        resume(handle);
      });
    }
    void await_resume() const noexcept {}
  };

  std::string after_;
  std::string hold_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Mutable, like the mutex, the condition variable and the thread, because get_many_async is
  // const and still has to advance the state and start the releaser.
  mutable State state_;
  mutable std::thread releaser_;
  std::function<void(std::coroutine_handle<>)> scheduler_;
};

// Asynchronously a row or a timer may wait for its read while the stage
// takes the elements behind it; what fires is still what fires in memory.
// Gap 10: a watermark at 10 fires the sessions at 0.
TEST(SessionWindowRow, ARowOrTimerWaitingForItsReadFiresWhatTheWatermarksBeforeItFire) {
  const std::int64_t end = std::numeric_limits<std::int64_t>::max();
  // In the first case b's row at 5 ends at 15 and is not late at watermark 10, so b must give two
  // sessions of one row each, not [0, 5] with two. In the second, b at 12 and 15 must come out as
  // one session ending at 25 with total 6; firing it at the early end 22 would lose the 4.
  const struct {
    const char* title;
    std::string after;
    std::string hold;
    std::vector<StreamElement<sql::Row>> input;
  } cases[] = {
      // b at 5 comes after the watermark that fires b's session at 0, which
      // waits behind a's read: it opens a session of its own.
      {"a row after a watermark that waits for a row before it",
       "",
       "a",
       {rows({R"({"k":"b","ts":0,"v":1})"}), rows({R"({"k":"a","ts":0,"v":2})"}), wm(10),
        rows({R"({"k":"b","ts":5,"v":3})"}), wm(end)}},
      // The watermark at 10 fires b's session at 0; its timer's read waits
      // past the watermark at 30, which would fire b's session at 12 before
      // b at 15 extends it.
      {"a timer waiting for its read while a later watermark comes",
       "a",
       "b",
       {rows({R"({"k":"b","ts":0,"v":1})", R"({"k":"b","ts":12,"v":2})"}), rows({R"({"k":"a","ts":5,"v":3})"}), wm(10),
        rows({R"({"k":"b","ts":15,"v":4})"}), wm(30), rows({R"({"k":"c","ts":0,"v":5})"}), wm(end)}},
  };
  // Leaves out the watermark lines and sorts the rows, because holding a read back may change when
  // a row leaves relative to the others. What must stay the same is the set of sessions and their
  // contents.
  const auto fired = [](const GraphRun<sql::Row>& run) {
    std::vector<std::string> got = lines(run);
    got.erase(std::remove_if(got.begin(), got.end(), [](const std::string& l) { return l.starts_with("watermark"); }),
              got.end());
    std::sort(got.begin(), got.end());
    return got;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto in_memory = run_in(Mode::memory, c.input, session_params(kAllAggs));
    ASSERT_TRUE(in_memory.errors.empty()) << in_memory.errors.front().second;
    // Each case gets a new backend, as a used one has passed its single hold and would not hold
    // anything any more.
    const auto held = run_rows(c.input, {operator_of("session_window_row", session_params(kAllAggs))},
                               [&](JobConfig& config, const std::vector<OperatorId>&) {
                                 config.state_backend = std::make_shared<HoldingBackend>(c.after, c.hold);
                               });
    ASSERT_TRUE(held.errors.empty()) << held.errors.front().second;
    EXPECT_EQ(fired(held), fired(in_memory));
  }
}

TEST(SessionWindowRow, TheFactoryRefusesWhatIsNoSessionWindow) {
  // The parser's own message is obtained by giving it the same broken text, so the case below
  // checks that the factory passes the error on unchanged, without fixing the wording here.
  const std::string parse_error = rivul::testing::error_of([] { (void)config::parse("["); });
  const Params base = session_params(R"([{"name":"n","fn":"count"}])");
  constexpr char kAbsent[] = "<absent>";
  const std::string no_time = "session_window_row: 'time_column' param is required";
  const std::string no_gap = "session_window_row: 'gap_ms' must be > 0";
  const std::string no_aggs = "session_window_row: 'aggregates' param is required";
  const std::string entry = "session_window_row: aggregate entry needs string 'name' and 'fn'";
  // Each entry lists changes to a valid set of params and the error they lead to, where an empty
  // error means that the operator is built. A missing gap, zero, a negative number and text
  // without digits share one message, while " 10ms" is taken: a leading blank and trailing letters
  // are tolerated. An empty array of aggregates is valid, an empty string is not.
  const std::pair<Params, std::string> cases[] = {
      {{}, ""},
      {{{"time_column", kAbsent}}, no_time},
      {{{"time_column", ""}}, no_time},
      {{{"gap_ms", kAbsent}}, no_gap},
      {{{"gap_ms", "0"}}, no_gap},
      {{{"gap_ms", "-3"}}, no_gap},
      {{{"gap_ms", "ten"}}, no_gap},
      {{{"gap_ms", " 10ms"}}, ""},
      {{{"aggregates", kAbsent}}, no_aggs},
      {{{"aggregates", ""}}, no_aggs},
      {{{"aggregates", "["}}, parse_error},
      {{{"aggregates", "{}"}}, "session_window_row: 'aggregates' must be JSON array"},
      {{{"aggregates", "[]"}}, ""},
      {{{"aggregates", "[1]"}}, entry},
      {{{"aggregates", R"([{"fn":"count"}])"}}, entry},
      {{{"aggregates", R"([{"name":"n","fn":7}])"}}, entry},
      {{{"aggregates", R"([{"name":"m","fn":"median","input_column":"v"}])"}},
       "aggregate 'm': unknown aggregate function 'median'"},
      {{{"allowed_lateness_ms", "-5"}, {"late_records_to_dlq", "TRUE"}}, ""},
  };
  for (const auto& [changes, error] : cases) {
    Params values = base;
    std::string shown;
    for (const auto& [key, value] : changes) {
      shown += " " + key + "=" + value;
      // The marker stands for a param that is left out, which is a different case from one that is
      // present with an empty value.
      if (value == kAbsent) {
        values.erase(key);
      } else {
        values[key] = value;
      }
    }
    SCOPED_TRACE(shown);
    std::string got;
    try {
      // When construction succeeds `got` stays empty and matches an empty expected error. A case
      // that should fail but builds is thus caught by the same comparison after the try block.
      EXPECT_EQ(operator_of("session_window_row", values)->name(), "session_window_row");
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, error);
  }
}

TEST(SessionMapCodec, DecodingKeepsWhatIsWholeAndRefusesTheRest) {
  const Codec<sql::SessionMap> codec = sql::session_map_codec();
  sql::SessionMap sessions;
  // The map key repeats the session's start. The negative start checks that signed times survive
  // the codec, and the second session, with equal start and end and no accumulators, checks the
  // smallest one.
  sql::Session& s = sessions[-5];
  s.start = -5;
  s.end = 40;
  s.row = sql::testing::row_of({{"k", JsonValue(2.0)}, {"q", JsonValue()}});
  s.accs.resize(2);
  s.accs[1].count = 3;
  s.accs[1].extras().array_values.push_back(JsonValue("x"));
  sessions[100].start = 100;
  sessions[100].end = 100;
  const Bytes bytes = codec.encode(sessions);
  const auto back = codec.decode(bytes);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at(-5).end, 40);
  // The key 2.0 must come back as a double and not as the integer 2, and the null cell must still
  // be there rather than be dropped from the row.
  EXPECT_EQ(sql::testing::text(back->at(-5).row), R"({"k":2.0,"q":null})") << "kinds survive";
  EXPECT_EQ(back->at(-5).accs.at(1).count, 3);
  EXPECT_EQ(back->at(-5).accs.at(1).extras_read().array_values.size(), 1u);
  EXPECT_TRUE(back->at(100).accs.empty());

  const auto decodes = [&](const Bytes& b) { return codec.decode(b).has_value(); };
  // An empty map is written as four zero bytes and read back as an empty map, not as a failure.
  // Three bytes are too short even for that and are refused.
  EXPECT_EQ(codec.encode({}), Bytes(4));
  EXPECT_TRUE(codec.decode(Bytes(4))->empty());
  EXPECT_FALSE(decodes(Bytes(3)));
  // Cutting inside the first session has to fail the whole decode; a map with fewer sessions than
  // were written would be silent loss of state.
  Bytes cut(bytes.begin(), bytes.begin() + 16);  // one session's start and end and no more
  EXPECT_FALSE(decodes(cut));
  Bytes trailing = bytes;
  trailing.push_back(std::byte{7});
  EXPECT_TRUE(decodes(trailing));
}

TEST(WindowValueCellCodec, DecodingKeepsWhatIsWholeAndRefusesTheRest) {
  const Codec<sql::WindowValueCell> codec = sql::window_value_cell_codec();
  // The key ends in a control character and the window end is negative, so the round trip shows
  // that neither needs special treatment.
  const sql::WindowValueCell cell{-7, 3, "k\x1F", JsonValue(2.0), 9};
  Bytes bytes = codec.encode(cell);
  const auto back = codec.decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->window_end, -7);
  EXPECT_EQ(back->agg_index, 3u);
  EXPECT_EQ(back->key, "k\x1F");
  EXPECT_TRUE(back->value.is<double>()) << "kinds survive";
  EXPECT_EQ(back->multiplicity, 9);
  bytes.push_back(std::byte{1});
  EXPECT_TRUE(codec.decode(bytes).has_value()) << "trailing bytes are ignored";
  // One byte was appended above, so taking two off the end leaves the encoding one byte short of
  // complete, and it must be refused.
  EXPECT_FALSE(codec.decode(Bytes(bytes.begin(), bytes.end() - 2)).has_value());
  // A cell counts how often its value occurs, so a count below one describes nothing stored. The
  // codec still writes such a cell; it is on decoding that it is refused.
  for (const std::int64_t multiplicity : {std::int64_t{0}, std::int64_t{-1}}) {
    sql::WindowValueCell none = cell;
    none.multiplicity = multiplicity;
    EXPECT_FALSE(codec.decode(codec.encode(none)).has_value()) << multiplicity;
  }
}

// A merge adds the counts of the value multisets; one that would pass their
// range fails rather than wrap.
TEST(SessionMerge, ACountPastItsRangeFails) {
  const std::vector<sql::AggSpec> aggs = {sql::make_agg_spec("s", "string_agg", "v")};
  sql::Session into, from;
  into.accs.resize(1);
  from.accs.resize(1);
  // "x" starts at the largest 32-bit count. The first merge brings only "y", so no two counts are
  // added and it succeeds with two values. The second brings one more "x", and 2147483647 + 1 no
  // longer fits.
  into.accs[0].extras().value_keys["x"] = std::numeric_limits<std::int32_t>::max();
  from.accs[0].extras().value_keys["y"] = 1;
  sql::merge_session_into(into, from, aggs, false);
  EXPECT_EQ(into.accs[0].extras_read().value_keys.size(), 2u);
  from.accs[0].extras().value_keys["x"] = 1;
  EXPECT_EQ(rivul::testing::error_of([&] { sql::merge_session_into(into, from, aggs, false); }),
            "SQL_STATE_ERROR: aggregate multiplicity overflow");
}

}  // namespace
}  // namespace rivul::sql_ops::session_window
