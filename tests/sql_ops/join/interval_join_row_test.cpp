// The interval join of rows as a job graph built by kind name, beside its
// cases in join/cases.txt: the cases with the buffers under a budget, what
// stored state it cannot read and a budget it passes fail with, what its
// factory refuses and the stored form of its buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/dag_builder_registry.h"
#include "common/keeping_backend.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/codec.h"
#include "sql/rows/row_columnar_output.h"
#include "sql/rows/row_schema.h"
#include "memory/memory_budget.h"
#include "sql_ops/join/interval_join_row.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_read_backend.h"
#include "support/planted_state.h"
#include "support/operator_cases.h"
#include "support/registered_ops.h"
#include "support/row_graph.h"
#include "test_paths.h"

namespace rivul::sql_ops::interval_join {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Element = StreamElement<sql::Row>;
using Script = std::vector<Element>;
using Params = std::map<std::string, std::string>;

constexpr std::uint64_t kBudget = std::uint64_t{1} << 30;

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

using Configure = std::function<void(JobConfig&, OperatorId)>;

std::shared_ptr<BoundedChannel<Element>> filled(const Script& script) {
  auto channel = std::make_shared<BoundedChannel<Element>>(256);
  for (const Element& e : script) channel->push(e);
  channel->close(false);
  return channel;
}

// The errors of one run of the join over both scripts.
std::vector<LocalExecutor::StageError> run_once(const Params& params, const Script& left, const Script& right,
                                                const Mode& mode, std::shared_ptr<StateBackend> backend,
                                                const Configure& configure = {}) {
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
  dag.add_sink<sql::Row>(std::any_cast<StageHandle<sql::Row>>(added.handle), std::make_shared<KeepingSink<sql::Row>>());
  JobConfig config;
  config.state_backend = std::move(backend);
  if (mode.budget != 0) config.memory_budget = std::make_shared<MemoryBudget>(mode.budget, "join");
  if (configure) configure(config, id);
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  return executor.operator_errors();
}

// The rows in a record batch of the columns, a cell a row lacks null.
std::shared_ptr<columnar::RecordBatch> record_batch_of(const std::vector<sql::RowColumn>& columns,
                                                       const std::vector<sql::Row>& rows) {
  sql::RowColumnarOutput out(columns);
  for (const sql::Row& row : rows) {
    std::vector<const config::JsonValue*> cells;
    for (const auto& c : columns) {
      const auto it = row.find(std::string_view(c.name));
      cells.push_back(it == row.end() ? nullptr : &it->second);
    }
    EXPECT_TRUE(out.try_append_row(cells, std::nullopt));
  }
  return out.finish();
}

std::shared_ptr<rivul::testing::KeepingBackend> backend_for(const Mode& mode) {
  if (mode.async) {
    return std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<RemoteReadBackend>(nullptr, 1, 0));
  }
  return std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
}

// A join driven by hand over an in-memory backend, in memory or under a
// budget without a spill directory: its context, the rows it emits as
// texts, and its checkpoints' "ijL" and "ijR" slots.
struct DrivenJoin {
  using Slot = std::map<std::string, std::string>;

  explicit DrivenJoin(bool budget) {
    ctx.state_backend = &backend;
    ctx.operator_id = OperatorId(3);
    if (budget) ctx.memory_budget = std::make_shared<MemoryBudget>(kBudget, "test");
  }
  std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> open(const Params& values) {
    auto op = make_interval_join_row(params(values));
    op->set_context(&ctx);
    op->open();
    return op;
  }
  Slot slot(const char* name) {
    Slot slot;
    KeyedState<std::string, std::string>(backend, ctx.operator_id, name, string_codec(), string_codec())
        .scan([&](const std::string& key, const std::string& bytes) { slot[key] = bytes; });
    return slot;
  }
  void checkpoint(CoOperator<sql::Row, sql::Row, sql::Row>& join) {
    join.snapshot_timers(backend, ctx.operator_id, "");
    checkpoints.emplace_back(slot("ijL"), slot("ijR"));
  }

  rivul::testing::ScopedEnv no_spill_dir{"RIVUL_SQL_SPILL_DIR", std::nullopt};
  InMemoryStateBackend backend;
  RuntimeContext ctx;
  std::vector<std::string> seen;
  std::vector<std::pair<Slot, Slot>> checkpoints;
  Emitter<sql::Row> out{[this](StreamElement<sql::Row> e) {
    if (e.is_data()) {
      for (const auto& row : e.batch().rows()) seen.push_back(text(row.value));
    }
    return true;
  }};
};

// Rows of the columns, as a record batch or as its rows.
Element batch_of(const std::vector<sql::RowColumn>& columns, const std::vector<std::string>& objects,
                 bool as_columns) {
  std::vector<sql::Row> rows;
  for (const std::string& o : objects) rows.push_back(row_from(o.c_str()));
  const auto rb = record_batch_of(columns, rows);
  return as_columns ? columnar(rb) : row_form(rb);
}

// The family's interval join cases with the buffers under a budget and no
// spill directory: in memory, each key charged to the budget. The family's
// state modes play them in the other places (join/equi_join_row_test.cpp).
TEST(IntervalJoinRow, EveryCaseGivesItsOutputWithItsBuffersUnderABudget) {
  rivul::testing::ScopedEnv no_spill_dir("RIVUL_SQL_SPILL_DIR", std::nullopt);
  const CaseState budget{nullptr, kBudget};
  std::size_t played = 0;
  for (const OperatorCase& c : read_cases(std::filesystem::path(RIVUL_SOURCE_DIR) / "tests/sql_ops/join/cases.txt")) {
    if (c.kind != "interval_join_row") continue;
    SCOPED_TRACE("case at line " + std::to_string(c.line) + ": " + c.title);
    ++played;
    expect_case_run(c, run_case(c, std::nullopt, budget), true);
    for (std::size_t cut = 0; cut < cuts_of(c); ++cut) {
      SCOPED_TRACE("cut before " + std::to_string(cut));
      expect_case_run(c, run_case(c, cut, budget, budget), false);
    }
  }
  EXPECT_GE(played, 9u);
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
    const auto errors = run_once(join_params(), {}, {}, c.mode, backend_for(c.mode), [&](JobConfig& config, OperatorId op) {
      // Planted as a checkpoint the run restores.
      InMemoryStateBackend planted;
      c.plant(planted, op);
      config.restore_snapshot = planted.snapshot(CheckpointId(1));
      config.restore_from_checkpoint_id = 1;
    });
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].second, c.error);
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
  const auto errors = run_once(join_params(), left, {}, Mode{"under 64 KiB", false, 64 * 1024}, backend_for(kInMemory));
  ASSERT_EQ(errors.size(), 1u);
  const std::string& error = errors[0].second;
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
      // A WHERE runs in an inner join only: an outer one would keep the pairs it drops as outer rows.
      {join_params({{"join_type", "left_outer"}, {"pair_filter", R"({"col":"L_t","op":"le","rhs_col":"R_t"})"}}),
       "interval_join_row: 'pair_filter' needs an inner join"},
      {join_params({{"pair_filter", "{"}}), "<not a program>"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      build(c.params);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (c.error == "<not a program>") {
      EXPECT_TRUE(error.starts_with("interval_join_row: 'pair_filter' is not a predicate program: ")) << error;
      continue;
    }
    EXPECT_EQ(error, c.error);
  }
}

// Rows a checkpoint stored are found by the keys of rows that arrive, come
// back cell for cell, and the next checkpoint writes each changed key in the
// bytes the stored form has always had (the buffered-list codec's), which a
// restore reads back: in memory and under a budget.
TEST(IntervalJoinRow, StoredRowsAreFoundReadBackAndWrittenInTheirStoredBytes) {
  using Buffered = sql::IntervalJoinRowOp::Buffered;
  const auto stored = [](const std::vector<Buffered>& entries) {
    const Bytes bytes = sql::buffered_list_codec().encode(entries);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  const Buffered first{100, row_from(R"({"k":1,"s":"\u00e9\n\"","t":100,"x":[1.5,-0.0,{"y":null}]})"), false};
  const Buffered second{300, row_from(R"({"d":"\u00011.50","k":1,"t":300})"), true};
  const Buffered lone{50, row_from(R"({"k":"a","t":50,"v":2.5})"), false};
  const Buffered arrived{120, row_from(R"({"id":"new","k":1.0,"t":120})"), true};
  const auto slot_of = [](StateBackend& backend, OperatorId op, const char* name) {
    std::map<std::string, std::string> slot;
    KeyedState<std::string, std::string>(backend, op, name, string_codec(), string_codec())
        .scan([&](const std::string& key, const std::string& bytes) { slot[key] = bytes; });
    return slot;
  };
  for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
    SCOPED_TRACE(budget == 0 ? "in memory" : "under a budget");
    rivul::testing::ScopedEnv no_spill_dir("RIVUL_SQL_SPILL_DIR", std::nullopt);
    InMemoryStateBackend backend;
    RuntimeContext ctx;
    ctx.state_backend = &backend;
    ctx.operator_id = OperatorId(3);
    if (budget > 0) ctx.memory_budget = std::make_shared<MemoryBudget>(budget, "test");
    plant_slot(backend, ctx.operator_id, "ijR", "1", stored({first, second}));
    plant_slot(backend, ctx.operator_id, "ijL", "\"a\"", stored({lone}));
    std::vector<std::string> seen;
    Emitter<sql::Row> out([&](StreamElement<sql::Row> e) {
      if (e.is_data()) {
        for (const auto& r : e.batch().rows()) seen.push_back(text(r.value));
      }
      return true;
    });
    const Params values = join_params({{"join_type", "full_outer"}, {"left_columns", "id,k,t"}});
    auto op = make_interval_join_row(params(values));
    op->set_context(&ctx);
    op->open();
    // 1.0 keys as 1 does, and meets the first stored row only.
    Element left = rows({R"({"id":"new","k":1.0,"t":120})"});
    op->process_element1(left, out);
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"L_id":"new","L_k":1.0,"L_t":120,"R_k":1,"R_s":")" "\xC3\xA9" R"(\n\"",)"
                                              R"("R_t":100,"R_x":[1.5,-0.0,{"y":null}]})"}));
    op->snapshot_timers(backend, ctx.operator_id, "");
    Buffered met = first;
    met.matched = true;
    EXPECT_EQ(slot_of(backend, ctx.operator_id, "ijR"), (std::map<std::string, std::string>{{"1", stored({met, second})}}));
    EXPECT_EQ(slot_of(backend, ctx.operator_id, "ijL"),
              (std::map<std::string, std::string>{{"1", stored({arrived})}, {"\"a\"", stored({lone})}}));
    // What that checkpoint wrote comes back; a watermark past every row
    // expires them, the one that never met a row as an outer row.
    seen.clear();
    op.reset();
    auto restored = make_interval_join_row(params(values));
    restored->set_context(&ctx);
    restored->open();
    Element right = rows({R"({"k":1,"t":150,"w":true})"});
    restored->process_element2(right, out);
    restored->on_watermark(Watermark{10000, false}, out);
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"L_id":"new","L_k":1.0,"L_t":120,"R_k":1,"R_t":150,"R_w":true})",
                                              R"({"L_k":"a","L_t":50,"L_v":2.5,"R_k":null,"R_t":null})"}));
    restored->snapshot_timers(backend, ctx.operator_id, "");
    EXPECT_TRUE(slot_of(backend, ctx.operator_id, "ijL").empty());
    EXPECT_TRUE(slot_of(backend, ctx.operator_id, "ijR").empty());
  }
}

// Record batches, as the key computation hands them on, are joined from
// their columns: the rows, their order and the outer rows are those of the
// same rows given as rows, with nulls, a row without a time and long texts.
// Under bounds that let a side's rows leave as soon as the watermark passes
// their time, that side holds them in their batches.
TEST(IntervalJoinRow, RecordBatchesJoinAsTheirRowsDo) {
  const std::vector<sql::RowColumn> columns = sql::parse_row_schema("k:i64;t:i64;s:str", sql::RowLayout::typed_timestamps);
  // As columns, as the rows of those columns, or as the rows written (the
  // cells they leave out left out).
  enum Form { kColumns, kRowsOfColumns, kRows };
  const auto batch = [&](const std::vector<const char*>& objects, Form form) {
    std::vector<sql::Row> rows;
    for (const char* o : objects) rows.push_back(row_from(o));
    if (form == kRows) {
      Batch<sql::Row>::Rows records;
      for (sql::Row& row : rows) records.push_back(Record<sql::Row>{std::move(row), std::nullopt, std::nullopt});
      return StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(records)));
    }
    const auto rb = record_batch_of(columns, rows);
    return form == kColumns ? columnar(rb) : row_form(rb);
  };
  const std::string long_text(40, 'x');
  const std::string with_text = R"({"k":1,"s":")" + long_text + R"(","t":480})";
  std::pair<const char*, const char*> bounds{"-50", "100"};
  // The second input in a form of its own when `second` is given.
  const auto run = [&](Form as_columns, const char* type, const char* columnar_output = "",
                       std::optional<Form> second = std::nullopt, const Params& extra = {}) {
    const Form other = second.value_or(as_columns);
    const std::vector<Step> steps = {
        Step{1, batch({R"({"k":1,"t":400})", R"({"k":2,"t":450})", R"({"k":null,"t":460})", R"({"k":1})"}, other)},
        Step{0, batch({R"({"k":1,"t":500,"s":"a"})", with_text.c_str(), R"({"k":3,"t":10})"}, as_columns)},
        Step{1, batch({R"({"k":1,"t":520})"}, other)},
    };
    Params p = join_params({{"join_type", type},
                            {"left_columns", "k,t,s"},
                            {"right_columns", "k,t,s"},
                            {"lower_offset_ms", bounds.first},
                            {"upper_offset_ms", bounds.second}});
    if (*columnar_output != '\0') p["columnar_output"] = columnar_output;
    for (const auto& [name, value] : extra) p[name] = value;
    return run_co(steps, make_interval_join_row(params(p)));
  };
  // The bounds, and how many rows an inner join of them leaves at least.
  const struct {
    const char* lower;
    const char* upper;
    std::size_t pairs;
  } within[] = {{"-50", "100", 3}, {"0", "100", 2}, {"-50", "0", 2}, {"0", "0", 0}};
  for (const auto& each : within)
  for (const char* type : {"inner", "left_outer", "right_outer", "full_outer"}) {
    bounds = {each.lower, each.upper};
    SCOPED_TRACE(std::string(type) + " within " + bounds.first + ".." + bounds.second);
    const auto by_columns = run(kColumns, type);
    const auto by_rows = run(kRowsOfColumns, type);
    ASSERT_EQ(by_columns.errors.size(), 0u);
    ASSERT_EQ(by_rows.errors.size(), 0u);
    EXPECT_GE(by_rows.sink->records().size(), each.pairs);
    EXPECT_EQ(texts(by_columns.sink->records()), texts(by_rows.sink->records()));
    // One side's keys packed from columns meet the other's packed from
    // rows: both are looked up alike.
    for (const auto& [first, second] : {std::pair{kColumns, kRowsOfColumns}, std::pair{kRowsOfColumns, kColumns}}) {
      const auto mixed = run(first, type, "", second);
      ASSERT_EQ(mixed.errors.size(), 0u);
      EXPECT_EQ(texts(mixed.sink->records()), texts(by_rows.sink->records()));
    }
  }
  bounds = {"-50", "100"};

  // The output and a WHERE it cannot judge by columns read columns apart
  // and not from the first: rows in their batches give them as packed rows do.
  const Params apart = {{"read_columns", "R_t,L_k"}, {"pair_filter", R"({"col":"L_s","literal":"a","op":"ne"})"}};
  const auto apart_by_rows = run(kRowsOfColumns, "inner", "", std::nullopt, apart);
  const auto apart_by_columns = run(kColumns, "inner", "", std::nullopt, apart);
  ASSERT_EQ(apart_by_columns.errors.size(), 0u);
  ASSERT_EQ(apart_by_rows.errors.size(), 0u);
  EXPECT_GE(apart_by_rows.sink->records().size(), 1u);
  EXPECT_EQ(texts(apart_by_columns.sink->records()), texts(apart_by_rows.sink->records()));

  // With the output's columns named, an inner join's pairs leave as record
  // batches while their rows have those columns, then as rows, in order:
  // the rows are those of a run without batches.
  const char* out_columns = "L_k:i64;L_s:str;L_t:i64;R_k:i64;R_s:str;R_t:i64";
  const auto as_rows = run(kColumns, "inner");
  const auto kinds = [](const auto& result) {
    std::vector<std::pair<bool, std::size_t>> out;
    for (const auto& b : result.sink->batches) out.emplace_back(b.is_columnar(), b.size());
    return out;
  };
  const auto bails = [] { return rivul::detail::columnar_output_bail_counter().load(); };
  std::uint64_t before = bails();
  const auto in_batches = run(kColumns, "inner", out_columns);
  EXPECT_EQ(bails() - before, 0u);
  ASSERT_EQ(in_batches.errors.size(), 0u);
  EXPECT_EQ(texts(in_batches.sink->records()), texts(as_rows.sink->records()));
  EXPECT_EQ(kinds(in_batches), (std::vector<std::pair<bool, std::size_t>>{{true, 2}, {true, 2}}));
  // Rows that lack a column of the output (as rows do that leave a cell
  // out) are written as rows, from the first such pair on.
  before = bails();
  const auto lacking = run(kRows, "inner", out_columns);
  EXPECT_EQ(bails() - before, 1u);
  EXPECT_EQ(texts(lacking.sink->records()), texts(run(kRows, "inner").sink->records()));
  for (const auto& b : lacking.sink->batches) EXPECT_FALSE(b.is_columnar());
  // A cell the columns do not take (a text under an integer column): the
  // pairs leave as the same rows, from that pair on.
  const auto misfit = run(kColumns, "inner", "L_k:i64;L_s:i64;L_t:i64;R_k:i64;R_s:str;R_t:i64");
  ASSERT_EQ(misfit.errors.size(), 0u);
  EXPECT_EQ(texts(misfit.sink->records()), texts(as_rows.sink->records()));
  for (const auto& b : misfit.sink->batches) EXPECT_FALSE(b.is_columnar());
}

// Rows held in the batches they came in (in arrival order on a side that is
// no outer side) join, and are written at each checkpoint, as the same rows
// held packed per key under a budget are, flags and removed keys included,
// and come back from it alike, their batches long gone.
TEST(IntervalJoinRow, RowsHeldInTheirBatchesAreStoredAsPackedRowsAre) {
  const std::vector<sql::RowColumn> columns = sql::parse_row_schema("k:i64;t:i64;s:str", sql::RowLayout::typed_timestamps);
  const std::string long_text = R"({"k":1,"s":")" + std::string(40, 'x') + R"(","t":480})";
  struct Run {
    std::vector<std::pair<DrivenJoin::Slot, DrivenJoin::Slot>> checkpoints;
    std::vector<std::string> seen;
  };
  for (const char* type : {"full_outer", "inner"})
  for (const auto& [lower, upper] : {std::pair{"0", "100"}, std::pair{"-50", "0"}}) {
    SCOPED_TRACE(std::string(type) + " within " + lower + ".." + upper);
    const Params values = join_params({{"join_type", type},
                                       {"left_columns", "k,t,s"},
                                       {"right_columns", "k,t,s"},
                                       {"lower_offset_ms", lower},
                                       {"upper_offset_ms", upper}});
    const auto run = [&](bool as_columns, bool budget) {
      DrivenJoin d(budget);
      const auto batch = [&](const std::vector<std::string>& objects) { return batch_of(columns, objects, as_columns); };
      auto op = d.open(values);
      {
        Element left = batch({R"({"k":1,"s":"a","t":500})", long_text, R"({"k":3,"t":10})"});
        op->process_element1(left, d.out);
        Element right = batch({R"({"k":1,"t":400})", R"({"k":2,"t":450})", R"({"k":1,"t":520})"});
        op->process_element2(right, d.out);
      }
      op->on_watermark(Watermark{450, false}, d.out);
      d.checkpoint(*op);
      op.reset();
      auto restored = d.open(values);
      Element late = batch({R"({"k":1,"t":505})", R"({"k":3,"t":460})"});
      restored->process_element2(late, d.out);
      restored->on_watermark(Watermark{490, false}, d.out);
      d.checkpoint(*restored);
      restored->on_watermark(Watermark{10000, false}, d.out);
      d.checkpoint(*restored);
      return Run{d.checkpoints, d.seen};
    };
    const Run packed = run(false, true);
    const Run in_batches = run(true, false);
    const Run rows_in_arrival = run(false, false);
    ASSERT_EQ(packed.checkpoints.size(), 3u);
    EXPECT_FALSE(packed.checkpoints[0].first.empty());
    EXPECT_FALSE(packed.checkpoints[0].second.empty());
    EXPECT_TRUE(packed.checkpoints[2].first.empty());
    EXPECT_TRUE(packed.checkpoints[2].second.empty());
    EXPECT_GE(packed.seen.size(), 2u);
    EXPECT_EQ(in_batches.checkpoints, packed.checkpoints);
    EXPECT_EQ(in_batches.seen, packed.seen);
    EXPECT_EQ(rows_in_arrival.checkpoints, packed.checkpoints);
    EXPECT_EQ(rows_in_arrival.seen, packed.seen);
  }
}

// A side far ahead of the other in event time: an inner join without a
// budget keeps its rows out of the table every probe walks until rows of the
// other side come near (or a checkpoint takes them in), and gives the
// pairs, in their order, and the checkpoints of the same rows held from
// their arrival (as under a budget). A key of the side ahead with a second
// row, earlier and come later, pairs in arrival order.
TEST(IntervalJoinRow, ASideFarAheadWaitsOutsideTheTable) {
  const std::vector<sql::RowColumn> columns = sql::parse_row_schema("k:i64;t:i64", sql::RowLayout::typed_timestamps);
  constexpr int kAhead = 2000;
  const auto row = [](int k, int t) {
    return "{\"k\":" + std::to_string(k) + ",\"t\":" + std::to_string(t) + "}";
  };
  struct Run {
    std::vector<std::string> seen;
    std::vector<std::pair<DrivenJoin::Slot, DrivenJoin::Slot>> checkpoints;
    std::size_t most_keys = 0;
  };
  const auto run = [&](bool as_columns, bool budget) {
    DrivenJoin d(budget);
    auto op = d.open(join_params());
    auto& join = dynamic_cast<sql::IntervalJoinRowOp&>(*op);
    std::size_t most_keys = 0;
    // Up to the first checkpoint.
    const auto keys = [&] {
      if (d.checkpoints.empty()) most_keys = std::max(most_keys, join.keys_held());
    };
    // Every row of the side ahead first, key k at 10 k.
    for (int from = 0; from < kAhead; from += 20) {
      std::vector<std::string> objects;
      for (int k = from; k < from + 20; ++k) objects.push_back(row(k, 10 * k));
      if (from == 40) objects.push_back(row(7, 65));
      Element right = batch_of(columns, objects, as_columns);
      op->process_element2(right, d.out);
      keys();
    }
    // Then the other side, each key 20 later, its watermark 500 behind.
    for (int from = 0; from < kAhead; from += 10) {
      std::vector<std::string> objects;
      for (int k = from; k < from + 10; ++k) objects.push_back(row(k, 10 * k + 20));
      Element left = batch_of(columns, objects, as_columns);
      op->process_element1(left, d.out);
      keys();
      op->on_watermark(Watermark{10 * (from + 9) - 480, false}, d.out);
      keys();
      if (from == 1000) d.checkpoint(*op);
    }
    op->on_watermark(Watermark{std::numeric_limits<std::int64_t>::max(), false}, d.out);
    d.checkpoint(*op);
    return Run{d.seen, d.checkpoints, most_keys};
  };
  const Run held = run(false, true);
  ASSERT_EQ(held.seen.size(), static_cast<std::size_t>(kAhead + 1));
  EXPECT_EQ(held.seen[7], R"({"L_k":7,"L_t":90,"R_k":7,"R_t":70})");
  EXPECT_EQ(held.seen[8], R"({"L_k":7,"L_t":90,"R_k":7,"R_t":65})");
  EXPECT_GE(held.most_keys, static_cast<std::size_t>(kAhead));
  ASSERT_EQ(held.checkpoints.size(), 2u);
  EXPECT_FALSE(held.checkpoints[0].second.empty());
  for (const bool as_columns : {false, true}) {
    SCOPED_TRACE(as_columns ? "as columns" : "as rows");
    const Run waiting = run(as_columns, false);
    EXPECT_EQ(waiting.seen, held.seen);
    EXPECT_EQ(waiting.checkpoints, held.checkpoints);
    EXPECT_LT(waiting.most_keys, static_cast<std::size_t>(kAhead / 3));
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
