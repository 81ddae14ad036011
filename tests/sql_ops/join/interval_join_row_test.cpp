// The interval join of rows as a job graph built by kind name: both inputs
// filled before the graph starts, so the stage's turns (one element of each
// input per turn, the left first) fix the order in which the join sees them.
// Every case runs whole, and cut by a checkpoint and a restore before each
// turn, with its buffers in memory, under a budget, in the partitioned lists
// and in a backend that reads asynchronously, and restored from memory into
// the other places.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cluster/dag_builder_registry.h"
#include "common/keeping_backend.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/codec.h"
#include "memory/memory_budget.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "sql_ops/join/interval_join_row.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_read_backend.h"
#include "support/planted_state.h"
#include "support/registered_ops.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::interval_join {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Element = StreamElement<sql::Row>;
using Script = std::vector<Element>;
using Params = std::map<std::string, std::string>;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kBudget = std::uint64_t{1} << 30;

// Takes the join's turn for its input without changing anything.
Element pad() { return wm(kMin); }
Element idle() { return wm(0, true); }

// Bounds -50 and 100 on key k and time t, aliases L and R.
Params join_params(Params overrides = {}) {
  Params p = {{"left_key_column", "k"},   {"right_key_column", "k"}, {"left_ts_column", "t"},
              {"right_ts_column", "t"},   {"left_alias", "L"},       {"right_alias", "R"},
              {"lower_offset_ms", "-50"}, {"upper_offset_ms", "100"}, {"left_columns", "k,t"},
              {"right_columns", "k,t"}};
  for (auto& [name, value] : overrides) p[name] = value;
  return p;
}

// Where a run keeps its buffers.
struct Mode {
  std::string name;
  bool async = false;
  std::uint64_t budget = 0;
  bool spill_dir = false;  // with a budget: the partitioned lists
};

const Mode kInMemory{"in memory"};
const Mode kUnderBudget{"under a budget", false, kBudget};
const Mode kPartitioned{"partitioned", false, kBudget, true};
const Mode kAsync{"asynchronous", true};

struct JoinRun {
  std::vector<std::string> lines;  // as a case file writes them
  std::uint64_t dropped = 0;
  std::vector<LocalExecutor::StageError> errors;
};

using Configure = std::function<void(JobConfig&, OperatorId)>;

std::shared_ptr<BoundedChannel<Element>> filled(const Script& script) {
  auto channel = std::make_shared<BoundedChannel<Element>>(256);
  for (const Element& e : script) channel->push(e);
  channel->close(false);
  return channel;
}

// One run of the join over both scripts, its sink's elements as lines up to
// the barrier `stop` when given.
JoinRun run_once(const Params& params, const Script& left, const Script& right, const Mode& mode,
                 std::shared_ptr<StateBackend> backend, std::optional<Snapshot> restore,
                 std::optional<std::uint64_t> stop = std::nullopt, const Configure& configure = {}) {
  rivul::testing::install_sql_once();
  rivul::testing::TempDir spill;
  rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR",
                                      mode.spill_dir ? std::optional<std::string>(spill.path().string()) : std::nullopt);
  Dag dag(64);
  const auto builder = cluster::DagBuilderRegistry::default_instance().find("interval_join_row");
  if (!builder) throw std::runtime_error("interval_join_row has no graph builder");
  const cluster::DagOpHandle added =
      (*builder)(dag, {StageHandle<sql::Row>{filled(left), 0}, StageHandle<sql::Row>{filled(right), 0}},
                 sql_ops::testing::params(params));
  const OperatorId id = dag.runners()[added.stage_index].id;
  auto sink = std::make_shared<KeepingSink<sql::Row>>();
  dag.add_sink<sql::Row>(std::any_cast<StageHandle<sql::Row>>(added.handle), sink);
  MetricsRegistry metrics;
  JobConfig config;
  config.metrics = &metrics;
  config.state_backend = std::move(backend);
  config.restore_snapshot = std::move(restore);
  if (mode.budget != 0) config.memory_budget = std::make_shared<MemoryBudget>(mode.budget, "join");
  if (configure) configure(config, id);
  JoinRun run;
  {
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.run();
    run.errors = executor.operator_errors();
  }
  run.dropped = metrics.counter(metrics::op_metric_name(metrics::op_measure::records_dropped_total, id.value())).value();
  std::size_t batch = 0;
  for (const std::string& entry : sink->log) {
    if (entry == "data") {
      for (const auto& r : sink->batches.at(batch++).rows()) {
        EXPECT_FALSE(r.event_time) << "an output row carries an event time";
        run.lines.push_back("+I " + text(r.value));
      }
    } else if (entry.starts_with("watermark:")) {
      std::string w = entry.substr(10);
      const bool is_idle = w.ends_with(":idle");
      if (is_idle) w.resize(w.size() - 5);
      if (w == std::to_string(kMax)) w = "max";
      run.lines.push_back("watermark " + w + (is_idle ? " idle" : ""));
    } else if (entry.starts_with("barrier:") && stop && entry == "barrier:" + std::to_string(*stop)) {
      break;
    }
  }
  return run;
}

std::shared_ptr<rivul::testing::KeepingBackend> backend_for(const Mode& mode) {
  if (mode.async) {
    return std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<RemoteReadBackend>(nullptr, 1, 0));
  }
  return std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
}

// Only watermarks that advance, as an operator downstream takes them: a
// restored run forwards again what the first run reached.
std::vector<std::string> advancing(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::optional<std::int64_t> high;
  for (const std::string& line : lines) {
    if (line.starts_with("watermark ")) {
      std::string t = line.substr(10);
      t = t.substr(0, t.find(' '));
      const std::int64_t at = t == "max" ? kMax : std::stoll(t);
      if (high && at <= *high) continue;
      high = at;
    }
    out.push_back(line);
  }
  return out;
}

// As rows run as tasks, rows of other keys, and the watermarks after them,
// may pass one another where their tasks run at the same time; a row never
// leaves after a watermark it came before. The difference of `actual` from
// that, or nothing: the same watermarks and rows, and before each watermark
// at least the rows `expected` has before it.
std::optional<std::string> task_order_difference(const std::vector<std::string>& actual,
                                                 const std::vector<std::string>& expected) {
  const auto watermarks = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.starts_with("watermark")) out.push_back(line);
    }
    return out;
  };
  if (watermarks(actual) != watermarks(expected)) return "other watermarks";
  std::multiset<std::string> seen;
  std::multiset<std::string> due;
  auto a = actual.begin();
  for (auto e = expected.begin();; ++e) {
    if (e != expected.end() && !e->starts_with("watermark")) {
      due.insert(*e);
      continue;
    }
    for (; a != actual.end() && !a->starts_with("watermark"); ++a) seen.insert(*a);
    if (!std::includes(seen.begin(), seen.end(), due.begin(), due.end())) {
      return "a row comes out after " + (e == expected.end() ? std::string("the end") : *e);
    }
    if (e == expected.end()) break;
    if (a != actual.end()) ++a;
  }
  if (seen != due) return "other rows";
  return std::nullopt;
}

std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "\n  " + line;
  return out;
}

// The lines of the whole run, or of a run cut by checkpoint 1 before turn
// `cut` and a run restored from it.
std::vector<std::string> run_join(const Params& params, const Script& left, const Script& right,
                                  std::optional<std::size_t> cut = std::nullopt, const Mode& first = kInMemory,
                                  const Mode& restored = kInMemory) {
  if (!cut) {
    JoinRun run = run_once(params, left, right, first, backend_for(first), std::nullopt);
    for (const auto& [stage, error] : run.errors) ADD_FAILURE() << stage << ": " << error;
    return advancing(run.lines);
  }
  const auto part = [](const Script& s, std::size_t from, std::size_t to) {
    return Script(s.begin() + static_cast<std::ptrdiff_t>(std::min(from, s.size())),
                  s.begin() + static_cast<std::ptrdiff_t>(std::min(to, s.size())));
  };
  Script left_before = part(left, 0, *cut);
  Script right_before = part(right, 0, *cut);
  const Element barrier{CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned}};
  left_before.push_back(barrier);
  right_before.push_back(barrier);
  const auto kept = backend_for(first);
  JoinRun before = run_once(params, left_before, right_before, first, kept, std::nullopt, 1);
  for (const auto& [stage, error] : before.errors) ADD_FAILURE() << stage << ": " << error;
  const std::optional<Snapshot> snapshot = kept->kept(1);
  if (!snapshot) {
    ADD_FAILURE() << "checkpoint 1 was not taken";
    return {};
  }
  JoinRun after = run_once(params, part(left, *cut, left.size()), part(right, *cut, right.size()), restored,
                           backend_for(restored), snapshot);
  for (const auto& [stage, error] : after.errors) ADD_FAILURE() << stage << ": " << error;
  before.lines.insert(before.lines.end(), after.lines.begin(), after.lines.end());
  return advancing(before.lines);
}

struct JoinCase {
  std::string title;
  Params params;
  Script left;
  Script right;
  std::vector<std::string> output;
  std::uint64_t dropped = 0;
};

const std::vector<JoinCase>& cases() {
  static const std::vector<JoinCase> all = {
      {"a left row meets the right rows buffered before it in their arrival order; a double time counts "
       "truncated toward zero",
       join_params(),
       {pad(), rows({R"({"k":1,"t":500.9})"})},
       {rows({R"({"k":1,"t":551})", R"({"k":1,"t":400})", R"({"k":1,"t":450})", R"({"k":1,"t":399})"})},
       {R"(+I {"L_k":1,"L_t":500.9,"R_k":1,"R_t":400})", R"(+I {"L_k":1,"L_t":500.9,"R_k":1,"R_t":450})",
        "watermark max"}},
      {"with bounds 0 and 0 only equal times join",
       join_params({{"lower_offset_ms", "0"}, {"upper_offset_ms", "0"}}),
       {rows({R"({"k":1,"t":500})"})},
       {rows({R"({"k":1,"t":499})", R"({"k":1,"t":500})", R"({"k":1,"t":501})"})},
       {R"(+I {"L_k":1,"L_t":500,"R_k":1,"R_t":500})", "watermark max"}},
      {"watermark 540 expires left rows below 490 and right rows below 440, the left side's outer rows first",
       join_params({{"join_type", "full_outer"}}),
       {rows({R"({"k":1,"t":489})", R"({"k":2,"t":490})"}), wm(540)},
       {rows({R"({"k":3,"t":439})", R"({"k":4,"t":440})"}), wm(540)},
       {R"(+I {"L_k":1,"L_t":489,"R_k":null,"R_t":null})", R"(+I {"L_k":null,"L_t":null,"R_k":3,"R_t":439})",
        "watermark 540", R"(+I {"L_k":2,"L_t":490,"R_k":null,"R_t":null})",
        R"(+I {"L_k":null,"L_t":null,"R_k":4,"R_t":440})", "watermark max"}},
      {"an idle watermark expires nothing: a left row behind the watermark waits for the next one",
       join_params({{"join_type", "left_outer"}}),
       {wm(540), rows({R"({"k":1,"t":300})"}), idle(), wm(600)},
       {wm(540), pad(), idle(), wm(600)},
       {"watermark 540", R"(+I {"L_k":1,"L_t":300,"R_k":null,"R_t":null})", "watermark 600", "watermark max"}},
      {"a right outer row leaves at its expiry with the left side's columns null; a matched right row never does",
       join_params({{"join_type", "right_outer"}}),
       {rows({R"({"k":1,"t":500})"}), wm(1000)},
       {rows({R"({"k":1,"t":450})", R"({"k":2,"t":450})"}), wm(1000)},
       {R"(+I {"L_k":1,"L_t":500,"R_k":1,"R_t":450})", R"(+I {"L_k":null,"L_t":null,"R_k":2,"R_t":450})",
        "watermark 1000", "watermark max"}},
      {"integer key 7 meets double 7.0 and decimal 7.00, not the string \"7\"; null and missing keys meet nothing",
       join_params(),
       {rows({R"({"k":7,"t":500})", R"({"k":null,"t":500})", R"({"t":500})"})},
       {rows({R"({"k":7.0,"t":500})", R"({"k":"\u00017.00","t":500})", R"({"k":"7","t":500})",
              R"({"k":null,"t":500})", R"({"t":500})"})},
       {R"(+I {"L_k":7,"L_t":500,"R_k":7.0,"R_t":500})", R"(+I {"L_k":7,"L_t":500,"R_k":"\u00017.00","R_t":500})",
        "watermark max"}},
      {"a left row without a time, or without a key, in a left outer join comes out at once as an outer row; a "
       "right row without a time is dropped and counted",
       join_params({{"join_type", "left_outer"}}),
       {rows({R"({"k":1,"t":"500"})", R"({"k":null,"t":500})"}), wm(100)},
       {rows({R"({"k":1})"}), wm(100)},
       {R"(+I {"L_k":1,"L_t":"500","R_k":null,"R_t":null})", R"(+I {"L_k":null,"L_t":500,"R_k":null,"R_t":null})",
        "watermark 100", "watermark max"},
       1},
      {"a joined row holds every column of both rows, the right one's under equal aliases; an outer row's nulls "
       "are the other side's listed columns, split at commas",
       join_params({{"join_type", "left_outer"}, {"right_alias", "L"}, {"right_columns", ",a,,b, c"}}),
       {rows({R"({"k":1,"t":500,"x":"left","y":1})", R"({"k":2,"t":500,"b":3})"})},
       {rows({R"({"k":1,"t":500,"x":"right"})"})},
       {R"(+I {"L_k":1,"L_t":500,"L_x":"right","L_y":1})",
        R"(+I {"L_ c":null,"L_a":null,"L_b":null,"L_k":2,"L_t":500})", "watermark max"}},
  };
  return all;
}

TEST(IntervalJoinRow, EveryCaseGivesItsOutputWholeAndCutByACheckpointInEveryMode) {
  const struct {
    const Mode& first;
    const Mode& restored;
    bool whole;  // also run whole, and cut before every turn
  } modes[] = {
      {kInMemory, kInMemory, true},     {kUnderBudget, kUnderBudget, true}, {kPartitioned, kPartitioned, true},
      {kAsync, kAsync, true},           {kInMemory, kPartitioned, false},   {kInMemory, kAsync, false},
      {kAsync, kInMemory, false},
  };
  for (const JoinCase& c : cases()) {
    SCOPED_TRACE(c.title);
    const std::size_t turns = std::max(c.left.size(), c.right.size());
    for (const auto& mode : modes) {
      SCOPED_TRACE(mode.first.name + ", restored " + mode.restored.name);
      const auto check = [&](const std::vector<std::string>& lines, const std::string& run) {
        if (!mode.first.async && !mode.restored.async) {
          EXPECT_EQ(lines, c.output) << run;
        } else if (const auto difference = task_order_difference(lines, c.output)) {
          ADD_FAILURE() << run << ": " << *difference << "; expected:" << listed(c.output) << "\ngot:" << listed(lines);
        }
      };
      if (mode.whole) check(run_join(c.params, c.left, c.right, std::nullopt, mode.first), "whole");
      for (std::size_t cut = mode.whole ? 0 : turns / 2; cut <= turns; ++cut) {
        check(run_join(c.params, c.left, c.right, cut, mode.first, mode.restored),
              "cut before turn " + std::to_string(cut));
        if (!mode.whole) break;
      }
    }
    const JoinRun whole = run_once(c.params, c.left, c.right, kInMemory, nullptr, std::nullopt);
    EXPECT_EQ(whole.dropped, c.dropped) << "rows counted as dropped";
  }
}

// Stored state that does not decode fails the open with the one
// damaged-state text, in each place that reads it.
TEST(IntervalJoinRow, StoredStateItCannotReadFailsTheOpen) {
  const struct {
    const char* title;
    const Mode& mode;
    std::function<void(StateBackend&, OperatorId)> plant;
    std::string error;
  } cases[] = {
      {"a buffered row without a time", kInMemory,
       [&](StateBackend& b, OperatorId op) { plant_slot(b, op, "ijL", "1", R"([{"m":false,"r":{"k":1}}])"); },
       "SQL_STATE_ERROR: slot 'ijL' holds an entry that does not decode (key '1')"},
      {"a buffered row without a time, met by the partitioned lists' migration", kPartitioned,
       [&](StateBackend& b, OperatorId op) { plant_slot(b, op, "ijL", "1", R"([{"m":false,"r":{"k":1}}])"); },
       "SQL_STATE_ERROR: slot 'ijL' holds an entry that does not decode (key '1')"},
      {"a buffered row that is no object, read asynchronously", kAsync,
       [&](StateBackend& b, OperatorId op) { plant_slot(b, op, "ijR", "\"a\"", R"([{"m":false,"r":5,"t":1}])"); },
       "SQL_STATE_ERROR: slot 'ijR' holds an entry that does not decode (key '\"a\"')"},
      {"a list that is no JSON", kUnderBudget,
       [&](StateBackend& b, OperatorId op) { plant_slot(b, op, "ijR", "2", "[{"); },
       "SQL_STATE_ERROR: slot 'ijR' holds an entry that does not decode (key '2')"},
      {"a list element that does not decode", kPartitioned,
       [&](StateBackend& b, OperatorId op) {
         plant_marker(b, op, "interval.left.entries.format");
         plant_marker(b, op, "interval.right.entries.format");
         plant_slot(b, op, "interval.left.entries.rows", "1:1:0", "[1]");
       },
       "SQL_STATE_ERROR: slot 'interval.left.entries.rows' holds an entry that does not decode (key '1:1:0')"},
      {"the lists of one side only", kPartitioned,
       [&](StateBackend& b, OperatorId op) { plant_marker(b, op, "interval.right.entries.format"); },
       "SQL_SPILL_ERROR: inconsistent interval entry format"},
      {"the lists on a backend that reads asynchronously", kAsync,
       [&](StateBackend& b, OperatorId op) {
         plant_marker(b, op, "interval.left.entries.format");
         plant_marker(b, op, "interval.right.entries.format");
       },
       "SQL_SPILL_ERROR: entry partitions require a synchronous backend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const JoinRun run = run_once(join_params(), {}, {}, c.mode, backend_for(c.mode), std::nullopt, std::nullopt,
                                 [&](JobConfig& config, OperatorId op) {
                                   // Planted as a checkpoint the run restores.
                                   InMemoryStateBackend planted;
                                   c.plant(planted, op);
                                   config.restore_snapshot = planted.snapshot(CheckpointId(1));
                                   config.restore_from_checkpoint_id = 1;
                                 });
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0].second, c.error);
  }
}

// Under a budget and without a spill directory the buffers stay in memory,
// each key charged to the budget: buffers past it fail the stage.
TEST(IntervalJoinRow, BuffersLargerThanTheBudgetFailTheStage) {
  Script left;
  for (int i = 0; i < 100; ++i) {
    const std::string row = "{\"k\":1,\"t\":" + std::to_string(i) + ",\"v\":\"" + std::string(1000, 'x') + "\"}";
    left.push_back(rows({row.c_str()}));
  }
  const JoinRun run = run_once(join_params(), left, {}, Mode{"under 64 KiB", false, 64 * 1024}, backend_for(kInMemory),
                               std::nullopt);
  ASSERT_EQ(run.errors.size(), 1u);
  const std::string& error = run.errors[0].second;
  EXPECT_TRUE(error.starts_with("MEMORY_LIMIT_EXCEEDED budget=")) << error;
  EXPECT_NE(error.find("category=state"), std::string::npos) << error;
}

TEST(IntervalJoinRow, TheFactoryRefusesWhatIsNoIntervalJoin) {
  rivul::testing::install_sql_once();
  const auto builder = cluster::DagBuilderRegistry::default_instance().find("interval_join_row");
  ASSERT_TRUE(builder);
  const auto build = [&](const Params& values) {
    Dag dag(64);
    const auto channel = [] { return StageHandle<sql::Row>{filled({}), 0}; };
    (*builder)(dag, {channel(), channel()}, params(values));
  };
  const struct {
    Params params;
    std::string error;  // empty: built
  } cases[] = {
      {join_params({{"join_type", "INNER"}}), "interval_join_row: unknown join_type 'INNER'"},
      {join_params({{"join_type", "left"}}), "interval_join_row: unknown join_type 'left'"},
      {join_params({{"left_alias", ""}}), "interval_join_row: 'left_alias' param is required"},
      {{{"left_alias", "L"}, {"right_ts_column", "t"}}, "interval_join_row: 'left_key_column' param is required"},
      {join_params({{"lower_offset_ms", "10"}, {"upper_offset_ms", "x"}}),
       "interval_join_row: lower_offset_ms must be <= upper_offset_ms"},
      {join_params({{"lower_offset_ms", "abc"}, {"upper_offset_ms", "0"}}), ""},
      {join_params({{"lower_offset_ms", "30s"}, {"upper_offset_ms", " 30"}}), ""},
      {join_params({{"lower_offset_ms", "99999999999999999999"}, {"upper_offset_ms", "-1"}}),
       "interval_join_row: lower_offset_ms must be <= upper_offset_ms"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      build(c.params);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

// The stored form of one key's buffered rows: compact JSON, members sorted,
// kinds kept; what is not such a list decodes to nothing.
TEST(IntervalJoinRow, TheBufferedListCodecKeepsRowsWholeAndRefusesTheRest) {
  using Buffered = sql::IntervalJoinRowOp::Buffered;
  const auto codec = sql::buffered_list_codec();
  const auto bytes = [](std::string_view text) {
    return Bytes(reinterpret_cast<const std::byte*>(text.data()),
                 reinterpret_cast<const std::byte*>(text.data()) + text.size());
  };
  const Bytes one = codec.encode({Buffered{5, sql::Row{}, false}});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(one.data()), one.size()), R"([{"m":false,"r":{},"t":5}])");

  const std::vector<Buffered> rows = {Buffered{-7, row_from(R"({"d":"\u00011.50","k":7.0,"s":"x"})"), true},
                                      Buffered{9, row_from(R"({"k":null})"), false}};
  const auto back = codec.decode(codec.encode(rows));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((*back)[i].ts, rows[i].ts);
    EXPECT_EQ((*back)[i].matched, rows[i].matched);
    EXPECT_EQ(text((*back)[i].value), text(rows[i].value));
  }
  EXPECT_TRUE((*back)[0].value.at("k").is<double>()) << "a double key stays a double";

  const auto truncated = codec.decode(bytes(R"([{"r":{},"t":1.9}])"));
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->at(0).ts, 1);
  EXPECT_FALSE(truncated->at(0).matched);
  EXPECT_TRUE(codec.decode(bytes("[]")) && codec.decode(bytes("[]"))->empty());
  for (const char* refused : {"{}", "[1]", R"([{"r":{}}])", R"([{"r":{},"t":"1"}])", R"([{"r":[],"t":1}])", "[",
                              ""}) {
    EXPECT_FALSE(codec.decode(bytes(refused))) << refused;
  }
}

}  // namespace
}  // namespace rivul::sql_ops::interval_join
