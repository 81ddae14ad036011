// GROUP BY (aggregate_row): its parameters, where each state mode keeps its
// groups, every case of cases.txt played and restored in every mode,
// stored state that does not decode, Arrow batches, and the queryable state
// it serves.

#include "sql_ops/aggregate/aggregate_row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "columnar/api.h"
#include "common/error_of.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "json/json.h"
#include "memory/memory_budget.h"
#include "runtime/emitter_impl.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/damaged_state.h"
#include "state/in_memory_state_backend.h"
#include "state/remote_read_backend.h"
#include "support/operator_cases.h"
#include "support/planted_state.h"
#include "support/row_graph.h"
#include "test_paths.h"

namespace rivul::sql {
namespace {

using config::JsonValue;
using rivul::testing::error_of;
using rivul::testing::ScopedEnv;
using rivul::testing::TempDir;
using sql_ops::testing::CaseState;

constexpr OperatorId kOp{77};
constexpr std::uint64_t kBudget = 64 << 20;

plugin::BuildContext params_of(std::map<std::string, std::string> values) {
  plugin::BuildContext ctx;
  ctx.params = std::move(values);
  return ctx;
}

Row row_of(const std::string& json) { return row_columns_from_json(config::parse(json).get<JsonValue::Object>()); }

std::string line_of(const Row& row) {
  Row copy = row;
  const std::string kind = row_kind_of(copy);
  copy.erase(kRowKindColumn);
  return kind + " " + JsonValue(to_json_object(copy)).serialize(0);
}

// One operator driven by hand on a context of the test's making.
struct Driven {
  Driven(std::map<std::string, std::string> params, StateBackend* backend, std::shared_ptr<MemoryBudget> budget = {},
         std::string prefix = {}, std::uint64_t subtask = 0)
      : op(sql_ops::make_aggregate_row(params_of(std::move(params)))) {
    ctx.state_backend = backend;
    ctx.memory_budget = std::move(budget);
    ctx.operator_id = kOp;
    ctx.queryable_state_prefix = std::move(prefix);
    ctx.subtask_index = subtask;
    op->set_context(&ctx);
  }
  AggregateRowOp& agg() { return static_cast<AggregateRowOp&>(*op); }
  void rows(const std::vector<std::string>& json) {
    Batch<Row> batch;
    for (const std::string& j : json) batch.emplace(row_of(j));
    op->process(StreamElement<Row>::data(std::move(batch)), out);
  }
  void columnar(const std::shared_ptr<columnar::RecordBatch>& rb) {
    const auto element = sql_ops::testing::columnar(rb);
    if (!op->process_columnar(element, out)) op->process(element, out);
  }
  void checkpoint() { op->snapshot_timers(*ctx.state_backend, kOp, std::string()); }

  RuntimeContext ctx;
  std::shared_ptr<Operator<Row, Row>> op;
  std::vector<std::string> lines;
  Emitter<Row> out{[this](StreamElement<Row> e) {
    if (e.is_data()) {
      for (const auto& r : e.batch().rows()) lines.push_back(line_of(r.value));
    }
    return true;
  }};
};

// Parts of batches as a hash exchange hands them on uncut: each batch's even
// rows, then its odd ones, as runs of rows where they lie. Resolving them
// (cutting them together) is counted.
class PartsUncut final : public DeferredBatch<Row> {
 public:
  explicit PartsUncut(const std::vector<std::shared_ptr<columnar::RecordBatch>>& batches) {
    for (const auto& rb : batches) {
      sources_.push_back(sql_ops::testing::columnar(rb).batch());
      for (const std::int64_t parity : {0, 1}) {
        std::vector<std::int32_t>& rows = rows_.emplace_back();
        for (std::int64_t r = parity; r < rb->num_rows(); r += 2) rows.push_back(static_cast<std::int32_t>(r));
      }
    }
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      if (!rows_[k].empty()) runs_.push_back(CutRun{&sources_[k / 2], rows_[k]});
    }
  }
  Batch<Row> resolve(std::uint32_t) const override {
    ++resolved;
    Batch<Row> out;
    for (const CutRun& run : runs_) {
      auto rows = *rows_from_record_batch(*run.source->arrow);
      for (const std::int32_t r : run.rows) out.records.push_back(rows[static_cast<std::size_t>(r)]);
    }
    return out;
  }
  std::uint64_t rows(std::uint32_t) const noexcept override {
    std::uint64_t n = 0;
    for (const CutRun& run : runs_) n += run.rows.size();
    return n;
  }
  std::uint64_t retained_bytes(std::uint32_t) const noexcept override { return 0; }
  std::span<const CutRun> cut_runs() const noexcept override { return runs_; }

  mutable int resolved = 0;

 private:
  std::vector<Batch<Row>> sources_;
  std::vector<std::vector<std::int32_t>> rows_;
  std::vector<CutRun> runs_;
};

std::map<std::string, std::string> stored_groups(const StateBackend& backend) {
  std::map<std::string, std::string> out;
  KeyedState<std::string, std::string>(const_cast<StateBackend&>(backend), kOp, "agg", string_codec(), string_codec())
      .scan([&](const std::string& k, const std::string& v) { out[k] = v; });
  return out;
}

bool has_marker(const StateBackend& backend, const std::string& name) {
  return backend.get(kOp, StateBackend::prefix_operator_key_(name + ".format")).has_value();
}

TEST(AggregateRowFactory, RefusesWhatItCannotRun) {
  const std::string required = "aggregate_row: 'aggregates' param is required";
  const std::string names = "aggregate_row: aggregate entry needs string 'name' and 'fn'";
  const struct {
    std::map<std::string, std::string> params;
    std::string error;
  } cases[] = {
      {{}, required},
      {{{"aggregates", ""}}, required},
      {{{"aggregates", R"({"name":"n"})"}}, "aggregate_row: 'aggregates' must be a JSON array"},
      {{{"aggregates", "[1]"}}, "aggregate_row: aggregate entry must be an object"},
      {{{"aggregates", R"([{"name":1,"fn":"count"}])"}}, names},
      {{{"aggregates", R"([{"name":"n","fn":["count"]}])"}}, names},
      {{{"aggregates", R"([{"fn":"count"}])"}}, "JsonValue::at: missing key 'name'"},
      {{{"aggregates", R"([{"name":"n","fn":"SUM","input_column":"x"}])"}},
       "aggregate 'n': unknown aggregate function 'SUM'"},
      {{{"aggregates", "[]"}, {"spill_dir", "/tmp"}},
       "aggregate_row: 'spill_dir' is not accepted; the spill base is the worker's RIVUL_SQL_SPILL_DIR"},
      // A count's input computed from its CASE: of one shape, for a count of one column, one CASE a column.
      {{{"aggregates", R"([{"name":"n","fn":"count","input_column":"c","input_case":{"op":"case","branches":[)"
                       R"({"when":{"op":"gt","col":"p","literal":1},"then":{"lit":1}}],"else":{"lit":0}}}])"}},
       "aggregate input 'c': input_case must be CASE WHEN <condition> THEN <column or integer> END"},
      {{{"aggregates", R"([{"name":"n","fn":"sum","input_column":"c","input_case":{"op":"case","branches":[)"
                       R"({"when":{"op":"gt","col":"p","literal":1},"then":{"col":"p"}}]}}])"}},
       "aggregate 'n': input_case is taken by a count of one column only"},
      {{{"aggregates", R"([{"name":"n","fn":"count","input_column":"c","input_case":{"op":"case","branches":[)"
                       R"({"when":{"op":"gt","col":"p","literal":1},"then":{"lit":1}}]}},)"
                       R"({"name":"m","fn":"count","input_column":"c","input_case":{"op":"case","branches":[)"
                       R"({"when":{"op":"gt","col":"p","literal":2},"then":{"lit":1}}]}}])"}},
       "aggregate 'm': column 'c' is given another input_case"},
      // Accepted: no aggregates, and flags other than the exact "true".
      {{{"aggregates", "[]"}, {"async_state", "TRUE"}, {"emit_changelog", "1"}}, "<no error>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { sql_ops::make_aggregate_row(params_of(c.params)); }), c.error)
        << ::testing::PrintToString(c.params);
  }
  EXPECT_THROW(sql_ops::make_aggregate_row(params_of({{"aggregates", "[{"}})), config::ParseError);

  // Empty pieces of the key list are dropped; outputs of another count fall back to the keys.
  InMemoryStateBackend backend;
  Driven d({{"group_keys", ",a,,b,"}, {"group_key_outputs", "x"}, {"aggregates", "[]"}}, &backend);
  d.op->open();
  d.rows({R"({"a":1,"b":"t","c":5})"});
  EXPECT_EQ(d.lines, (std::vector<std::string>{R"(insert {"a":1,"b":"t"})"}));
}

// Where each mode keeps its groups, seen in what a checkpoint writes.
TEST(AggregateRowModes, EachModeKeepsItsGroupsWhereItSays) {
  TempDir spill;
  const std::string aggregates =
      R"([{"name":"n","fn":"count"},{"name":"names","fn":"string_agg","input_column":"b","separator":","}])";
  const auto budget = [] { return std::make_shared<MemoryBudget>(kBudget, "test"); };
  enum class Where { slot_at_checkpoint, slot_at_once, lists };
  const struct {
    std::string what;
    bool remote;  // a backend that reads asynchronously
    std::string async_param;
    bool with_budget;
    bool spill_dir;
    Where where;
  } cases[] = {
      {"no budget", false, "", false, true, Where::slot_at_checkpoint},
      {"a budget but no spill directory", false, "", true, false, Where::slot_at_checkpoint},
      {"a budget and a spill directory", false, "", true, true, Where::lists},
      {"a backend that reads asynchronously", true, "", true, true, Where::slot_at_once},
      {"async_state", false, "true", true, true, Where::slot_at_once},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv dir("RIVUL_SQL_SPILL_DIR", c.spill_dir ? std::optional<std::string>(spill.path().string()) : std::nullopt);
    std::shared_ptr<StateBackend> backend;
    if (c.remote) {
      backend = std::make_shared<RemoteReadBackend>(nullptr, 1, 0);
    } else {
      backend = std::make_shared<InMemoryStateBackend>();
    }
    std::map<std::string, std::string> params = {{"group_keys", "a"}, {"aggregates", aggregates}};
    if (!c.async_param.empty()) params["async_state"] = c.async_param;
    Driven d(params, backend.get(), c.with_budget ? budget() : nullptr, "5/role");
    d.op->open();
    d.rows({R"({"a":1,"b":"x"})", R"({"a":2,"b":"y"})"});
    EXPECT_EQ(stored_groups(*backend).size(), c.where == Where::slot_at_once ? 2u : 0u);
    d.checkpoint();
    EXPECT_EQ(stored_groups(*backend).size(), c.where == Where::lists ? 0u : 2u);
    EXPECT_EQ(has_marker(*backend, "agg.entries"), c.where == Where::lists);
    EXPECT_EQ(has_marker(*backend, "agg.values"), c.where == Where::lists);
    // Groups that live only in keyed state are not served.
    const auto served = queryable_state::Registry::global().lookup("5/role:0:agg", "1");
    EXPECT_EQ(served.has_value(), c.where != Where::slot_at_once);
    EXPECT_EQ(d.lines, (std::vector<std::string>{R"(insert {"a":1,"n":1,"names":"x"})",
                                                 R"(insert {"a":2,"n":1,"names":"y"})"}));
  }
}

// Rows that run as tasks keep their order within a group, and every row
// before a barrier leaves before it; rows of other groups, and watermarks,
// may pass one another. The lines as far as that fixes them: between two
// barriers the rows by group (each group's in order), then the watermarks.
std::vector<std::string> as_tasks_order_them(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::vector<std::pair<std::string, std::string>> rows;  // group, line
  std::vector<std::string> watermarks;
  const auto close = [&] {
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [group, line] : rows) out.push_back(std::move(line));
    for (auto& w : watermarks) out.push_back(std::move(w));
    rows.clear();
    watermarks.clear();
  };
  for (const std::string& line : lines) {
    if (line == "barrier") {
      close();
      out.push_back(line);
    } else if (line.starts_with("watermark")) {
      watermarks.push_back(line);
    } else {
      const JsonValue row = config::parse(line.substr(line.find('{')));
      std::string group;
      for (const char* key : {"auction", "k"}) {
        if (row.contains(key)) group = row.at(key).serialize(0);
      }
      rows.emplace_back(group, line);
    }
  }
  close();
  return out;
}

// Every case of the family, whole and cut by a checkpoint before each input
// element, with the operator in each state mode; and cut in the middle and
// restored from one mode into another.
TEST(AggregateRowModes, EveryCaseGivesItsOutputInEveryModeAndAcrossModes) {
  sql_ops::testing::expect_in_every_state_mode(
      std::filesystem::path(RIVUL_SOURCE_DIR) / "tests/sql_ops/aggregate/cases.txt", as_tasks_order_them);
}

TEST(AggregateRowState, AnEntryThatDoesNotDecodeFailsOpen) {
  TempDir spill;
  ScopedEnv dir("RIVUL_SQL_SPILL_DIR", spill.path().string());
  const std::string aggregates = R"([{"name":"n","fn":"count"}])";
  const struct {
    std::string slot;
    bool partitioned;
    std::string error;
  } cases[] = {
      {"agg", false, sql_ops::damaged_state_text("agg", "1")},
      {"agg_ttl", false, sql_ops::damaged_state_text("agg_ttl", "1")},
      {"agg.entries.rows", true, sql_ops::damaged_state_text("agg.entries.rows", "1:1:0")},
      {"agg.entries.groups", true, sql_ops::damaged_state_text("agg.entries.groups", "1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    InMemoryStateBackend backend;
    {
      // A checkpoint of one group, its stored form then damaged.
      Driven d({{"group_keys", "a"}, {"aggregates", aggregates}, {"state_ttl_ms", "1000"}}, &backend,
               c.partitioned ? std::make_shared<MemoryBudget>(kBudget, "test") : nullptr);
      d.op->open();
      d.rows({R"({"a":1})"});
      d.checkpoint();
    }
    KeyedState<std::string, std::string>(backend, kOp, c.slot, string_codec(), string_codec())
        .put(c.slot == "agg.entries.rows" ? "1:1:0" : "1", "\x05");
    Driven restored({{"group_keys", "a"}, {"aggregates", aggregates}, {"state_ttl_ms", "1000"}}, &backend);
    EXPECT_EQ(error_of([&] { restored.op->open(); }), c.error);
  }
}

// Count DISTINCTs that share the values of one column store each one's
// values as it would keep them alone: a checkpoint holds the same bytes
// either way, and each restores into the other and counts on alike.
TEST(AggregateRowState, SharedDistinctValuesStoreTheBytesOfEachAggregateAlone) {
  const auto params = [](bool shared) {
    const std::string of = shared ? R"(,"values_of":"bidder")" : "";
    return std::map<std::string, std::string>{
        {"group_keys", "auction"},
        {"emit_changelog", "true"},
        {"aggregates", R"([{"name":"all","fn":"count","input_column":"bidder","distinct":true)" + of +
                           R"(},{"name":"low","fn":"count","input_column":"low","distinct":true)" + of + "}]"}};
  };
  InMemoryStateBackend apart, shared;
  InMemoryStateBackend* backends[] = {&apart, &shared};
  for (const bool share : {false, true}) {
    Driven d(params(share), backends[share]);
    d.op->open();
    d.rows({R"({"auction":1,"bidder":7,"low":7})", R"({"auction":1,"bidder":"x","low":null})",
            R"({"auction":1,"bidder":8.0,"low":8.0})", R"({"auction":1,"bidder":7,"low":null})",
            R"({"auction":1,"bidder":8,"low":8,"__row_kind":"delete"})", R"({"auction":2,"bidder":"y","low":"y"})"});
    d.checkpoint();
  }
  EXPECT_EQ(stored_groups(shared), stored_groups(apart));
  EXPECT_EQ(stored_groups(shared).size(), 2u);
  for (const bool written_shared : {false, true}) {
    for (const bool read_shared : {false, true}) {
      SCOPED_TRACE(std::string(written_shared ? "shared" : "apart") + " into " + (read_shared ? "shared" : "apart"));
      InMemoryStateBackend copy;
      for (const auto& [key, bytes] : stored_groups(*backends[written_shared])) {
        sql_ops::testing::plant_slot(copy, kOp, "agg", key, bytes);
      }
      Driven restored(params(read_shared), &copy);
      restored.op->open();
      restored.rows({R"({"auction":1,"bidder":8,"low":8})", R"({"auction":1,"bidder":7,"low":7,"__row_kind":"delete"})"});
      EXPECT_EQ(restored.lines, (std::vector<std::string>{R"(update_before {"all":2,"auction":1,"low":1})",
                                                          R"(update_after {"all":3,"auction":1,"low":2})",
                                                          R"(update_before {"all":3,"auction":1,"low":2})",
                                                          R"(update_after {"all":3,"auction":1,"low":1})"}));
    }
  }
}

std::shared_ptr<columnar::RecordBatch> bids(const std::vector<std::int64_t>& auctions,
                                            const std::vector<std::int64_t>& prices, std::vector<std::string> kinds = {}) {
  columnar::Int64Builder a, p, t, bidder;
  columnar::StringBuilder extra, k;
  for (std::size_t i = 0; i < auctions.size(); ++i) {
    EXPECT_TRUE(a.Append(auctions[i]).ok());
    EXPECT_TRUE(p.Append(prices[i]).ok());
    EXPECT_TRUE(t.Append(1000 + static_cast<std::int64_t>(i)).ok());
    EXPECT_TRUE(extra.Append("e").ok());
    EXPECT_TRUE(bidder.Append(static_cast<std::int64_t>(i)).ok());
    if (!kinds.empty()) {
      EXPECT_TRUE(k.Append(kinds[i]).ok());
    }
  }
  columnar::FieldVector fields = {columnar::field("event_time", columnar::int64()),
                                  columnar::field("auction", columnar::int64()),
                                  columnar::field("price", columnar::int64()),
                                  columnar::field("extra", columnar::utf8()),
                                  columnar::field("bidder", columnar::int64())};
  columnar::ArrayVector arrays = {*t.Finish(), *a.Finish(), *p.Finish(), *extra.Finish(), *bidder.Finish()};
  if (!kinds.empty()) {
    fields.push_back(columnar::field(std::string(kRowKindColumn), columnar::utf8()));
    arrays.push_back(*k.Finish());
  }
  return columnar::RecordBatch::Make(columnar::schema(fields), static_cast<std::int64_t>(auctions.size()), arrays);
}

// The last line each group emitted: what the group holds.
std::map<std::string, std::string> last_per_group(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("\"auction\":");
    out[line.substr(at, line.find_first_of(",}", at) - at)] = line;
  }
  return out;
}

// Told its input never retracts, the operator fails a retraction that comes
// anyway, in each mode and from rows or an Arrow batch, and restores groups a
// retracting run stored with their values as their extremes.
TEST(AggregateRowInsertOnly, ARetractionFailsTheStageAndStoredValuesRestoreAsExtremes) {
  TempDir spill;
  ScopedEnv dir("RIVUL_SQL_SPILL_DIR", spill.path().string());
  const std::string aggregates =
      R"([{"name":"low","fn":"min","input_column":"price"},{"name":"high","fn":"max","input_column":"price"}])";
  const std::map<std::string, std::string> insert_only = {
      {"group_keys", "auction"}, {"aggregates", aggregates}, {"insert_only", "true"}};
  const std::string refused = "aggregate_row: received a 'delete' row; this operator takes insert-only input";
  const struct {
    const char* mode;
    bool budget;
    bool async;
    bool arrow;
  } modes[] = {{"in memory", false, false, false},
               {"in memory, Arrow", false, false, true},
               {"partitioned", true, false, false},
               {"partitioned, Arrow", true, false, true},
               {"asynchronous", false, true, false}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    InMemoryStateBackend backend;
    auto params = insert_only;
    if (m.async) params["async_state"] = "true";
    Driven d(params, &backend, m.budget ? std::make_shared<MemoryBudget>(kBudget, "test") : nullptr);
    d.op->open();
    d.rows({R"({"auction":1,"price":4})"});
    EXPECT_EQ(error_of([&] {
                if (m.arrow) {
                  d.columnar(bids({1, 1}, {3, 4}, {"insert", "delete"}));
                } else {
                  d.rows({R"({"auction":1,"price":4,"__row_kind":"delete"})"});
                }
              }),
              refused);

    // A checkpoint of a retracting run, its min and max kept as values.
    InMemoryStateBackend stored;
    {
      Driven retracting({{"group_keys", "auction"}, {"aggregates", aggregates}}, &stored);
      retracting.op->open();
      retracting.rows({R"({"auction":1,"price":4})", R"({"auction":1,"price":9})", R"({"auction":1,"price":2})",
                       R"({"auction":1,"price":2,"__row_kind":"delete"})"});
      retracting.checkpoint();
    }
    Driven restored(params, &stored, m.budget ? std::make_shared<MemoryBudget>(kBudget, "test") : nullptr);
    restored.op->open();
    restored.rows({R"({"auction":1,"price":7})"});
    EXPECT_EQ(restored.lines, (std::vector<std::string>{R"(insert {"auction":1,"high":9,"low":4})"}));
  }
}

TEST(AggregateRowColumnar, ArrowBatchesLeaveTheGroupsRowsLeave) {
  TempDir spill;
  ScopedEnv dir("RIVUL_SQL_SPILL_DIR", spill.path().string());
  // Folded straight from the columns: no min or max, which keep their values to retract them.
  const std::string sums = R"([{"name":"n","fn":"count"},{"name":"s","fn":"sum","input_column":"price"},)"
                           R"({"name":"m","fn":"avg","input_column":"price"}])";
  const std::string extremes = R"([{"name":"n","fn":"count"},{"name":"lo","fn":"min","input_column":"price"},)"
                               R"({"name":"hi","fn":"max","input_column":"price"}])";
  const auto first = bids({1, 2, 1, 3, 1}, {5, 7, 2, 9, 8});
  const auto second = bids({2, 1, 2}, {1, 4, 6}, {"insert", "delete", "update_after"});
  const struct {
    std::string what;
    std::map<std::string, std::string> params;
    bool budget;
  } cases[] = {
      {"from the columns", {{"aggregates", sums}}, false},
      {"from rows of the needed columns", {{"aggregates", extremes}}, false},
      {"with a changelog", {{"aggregates", sums}, {"emit_changelog", "true"}}, false},
      {"in spill-backed lists", {{"aggregates", extremes}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> params = c.params;
    params["group_keys"] = "auction";
    InMemoryStateBackend by_rows_backend, by_columns_backend;
    const auto budget = [&] { return c.budget ? std::make_shared<MemoryBudget>(kBudget, "test") : nullptr; };
    Driven by_rows(params, &by_rows_backend, budget());
    Driven by_columns(params, &by_columns_backend, budget());
    by_rows.op->open();
    by_columns.op->open();
    for (const auto& rb : {first, second}) {
      by_rows.op->process(sql_ops::testing::row_form(rb), by_rows.out);
      by_columns.columnar(rb);
    }
    EXPECT_EQ(last_per_group(by_columns.lines), last_per_group(by_rows.lines));
    ASSERT_EQ(last_per_group(by_rows.lines).size(), 3u);
  }

  // A group that leaves memory gives its place to another: the batches after
  // it still fold each key into its own group.
  {
    Driven by_columns({{"group_keys", "auction"}, {"aggregates", sums}}, nullptr);
    by_columns.op->open();
    by_columns.columnar(bids({1, 2, 3}, {5, 7, 9}));
    by_columns.columnar(bids({1}, {5}, {"delete"}));
    by_columns.columnar(bids({3, 2, 3, 4}, {1, 2, 3, 4}));
    EXPECT_EQ(last_per_group(by_columns.lines), (std::map<std::string, std::string>{
                                                    {R"("auction":1)", R"(delete {"auction":1,"m":5,"n":1,"s":5})"},
                                                    {R"("auction":2)", R"(insert {"auction":2,"m":4.5,"n":2,"s":9})"},
                                                    {R"("auction":3)", R"(insert {"auction":3,"m":4.333333333333333,"n":3,"s":13})"},
                                                    {R"("auction":4)", R"(insert {"auction":4,"m":4,"n":1,"s":4})"},
                                                }));
  }

  // Folded from the columns, a batch gives one row per group and builds no rows.
  const auto ops = std::vector<sql_ops::testing::RowOp>{
      sql_ops::make_aggregate_row(params_of({{"group_keys", "auction"}, {"aggregates", sums}}))};
  const auto run = sql_ops::testing::run_rows({sql_ops::testing::columnar(first)}, ops);
  ASSERT_TRUE(run.errors.empty());
  EXPECT_EQ(run.materialized, 0u);
  std::vector<std::string> lines;
  for (const auto& r : run.sink->records()) lines.push_back(line_of(r.value));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(insert {"auction":1,"m":5,"n":3,"s":15})",
                       R"(insert {"auction":2,"m":7,"n":1,"s":7})",
                       R"(insert {"auction":3,"m":9,"n":1,"s":9})",
                   }));
}

// Bids whose prices are doubles.
std::shared_ptr<columnar::RecordBatch> real_bids(const std::vector<std::int64_t>& auctions,
                                                 const std::vector<double>& prices) {
  columnar::Int64Builder a;
  columnar::DoubleBuilder p;
  for (std::size_t i = 0; i < auctions.size(); ++i) {
    EXPECT_TRUE(a.Append(auctions[i]).ok());
    EXPECT_TRUE(p.Append(prices[i]).ok());
  }
  return columnar::RecordBatch::Make(
      columnar::schema({columnar::field("auction", columnar::int64()), columnar::field("price", columnar::float64())}),
      static_cast<std::int64_t>(auctions.size()), {*a.Finish(), *p.Finish()});
}

// Without a changelog, the groups in memory without a budget keep their
// integer states as words, on the row, the column and the projected route:
// a value that is no integer, or a sum past 64 bits, turns a group's words
// into its states mid-stream. Each step gives the rows and, at a checkpoint
// after every input, the stored bytes of a budgeted run, which keeps states.
TEST(AggregateRowCompact, GroupsWithoutAChangelogGiveTheRowsAndStoredBytesOfStates) {
  const std::string every =
      R"([{"name":"n","fn":"count"},{"name":"priced","fn":"count","input_column":"price"},)"
      R"({"name":"s","fn":"sum","input_column":"price"},{"name":"m","fn":"avg","input_column":"price"},)"
      R"({"name":"lo","fn":"min","input_column":"price"},{"name":"hi","fn":"max","input_column":"price"}])";
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string max = std::to_string(kMax - 1);
  // An input: rows as JSON, or else a record batch.
  struct In {
    std::vector<std::string> rows;
    std::shared_ptr<columnar::RecordBatch> batch;
  };
  const auto rows = [](std::vector<std::string> r) { return In{std::move(r), nullptr}; };
  const auto batch = [](std::shared_ptr<columnar::RecordBatch> b) { return In{{}, std::move(b)}; };
  const struct {
    std::string what;
    std::vector<In> inputs;
  } cases[] = {
      {"a double among integer rows",
       {rows({R"({"auction":1,"price":5})", R"({"auction":2,"price":3})"}),
        rows({R"({"auction":1,"price":2.5})", R"({"auction":2,"price":4})"}), rows({R"({"auction":1,"price":9})"})}},
      {"a sum past 64 bits",
       {rows({R"({"auction":1,"price":)" + max + "}"}), rows({R"({"auction":1,"price":5})"}),
        rows({R"({"auction":1,"price":-10})"})}},
      {"a text, a null and a missing price",
       {rows({R"({"auction":1,"price":5})", R"({"auction":1,"price":null})", R"({"auction":2})"}),
        rows({R"({"auction":1,"price":"x"})", R"({"auction":2,"price":7})"}), rows({R"({"auction":1,"price":1})"})}},
      {"columns of integers, then of doubles",
       {batch(bids({1, 2, 1}, {5, 7, 2})), batch(real_bids({1, 3}, {1.5, 2})), batch(bids({1, 2, 3}, {4, 1, 8}))}},
      {"columns, then rows of a double",
       {batch(bids({1, 2}, {5, 7})), rows({R"({"auction":2,"price":0.5})"}), batch(bids({2, 1}, {6, 3}))}},
      {"columns with row kinds",
       {batch(bids({1, 2}, {5, 7}, {"insert", "insert"})), batch(bids({1, 2}, {kMax, 1})),
        batch(bids({1, 2}, {3, 4}, {"insert", "update_after"}))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::map<std::string, std::string> params = {
        {"group_keys", "auction"}, {"aggregates", every}, {"insert_only", "true"}};
    InMemoryStateBackend words_backend, states_backend;
    Driven words(params, &words_backend);
    Driven states(params, &states_backend, std::make_shared<MemoryBudget>(kBudget, "test"));
    words.op->open();
    states.op->open();
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      for (Driven* d : {&words, &states}) {
        if (c.inputs[i].batch) {
          d->columnar(c.inputs[i].batch);
        } else {
          d->rows(c.inputs[i].rows);
        }
        d->checkpoint();
      }
      EXPECT_EQ(stored_groups(words_backend), stored_groups(states_backend)) << "after input " << i;
    }
    EXPECT_EQ(words.lines, states.lines);
    EXPECT_FALSE(words.lines.empty());
  }
}

// Bids keyed by an auction and a day, with a price that may be missing:
// only the columns a GROUP BY of both reads.
std::shared_ptr<columnar::RecordBatch> day_bids(const std::vector<std::int64_t>& auctions,
                                                const std::vector<std::string>& days,
                                                const std::vector<std::optional<std::int64_t>>& prices,
                                                const std::vector<std::string>& kinds = {},
                                                const std::vector<std::optional<std::string>>& minutes = {}) {
  columnar::Int64Builder a, p, t;
  columnar::StringBuilder d, k, m;
  for (std::size_t i = 0; i < auctions.size(); ++i) {
    EXPECT_TRUE(t.Append(1000 + static_cast<std::int64_t>(i)).ok());
    EXPECT_TRUE(a.Append(auctions[i]).ok());
    EXPECT_TRUE(d.Append(days[i]).ok());
    EXPECT_TRUE((prices[i] ? p.Append(*prices[i]) : p.AppendNull()).ok());
    if (!kinds.empty()) {
      EXPECT_TRUE(k.Append(kinds[i]).ok());
    }
    if (!minutes.empty()) {
      EXPECT_TRUE((minutes[i] ? m.Append(*minutes[i]) : m.AppendNull()).ok());
    }
  }
  columnar::FieldVector fields = {columnar::field("event_time", columnar::int64()),
                                  columnar::field("auction", columnar::int64()), columnar::field("day", columnar::utf8()),
                                  columnar::field("price", columnar::int64())};
  columnar::ArrayVector arrays = {*t.Finish(), *a.Finish(), *d.Finish(), *p.Finish()};
  if (!kinds.empty()) {
    fields.push_back(columnar::field(std::string(kRowKindColumn), columnar::utf8()));
    arrays.push_back(*k.Finish());
  }
  if (!minutes.empty()) {
    fields.push_back(columnar::field("minute", columnar::utf8()));
    arrays.push_back(*m.Finish());
  }
  return columnar::RecordBatch::Make(columnar::schema(fields), static_cast<std::int64_t>(auctions.size()), arrays);
}

// A changelog of insert-only Arrow batches is written from typed cells into
// the output batches: the rows of the row route in the same order, nothing
// for an unchanged result, and rows from the first change a column cannot
// hold, from a batch with row kinds and across a checkpoint and restore.
// Counts, sums and means of a changelog take its retractions in the typed
// route, and a delete and the rows after it go as rows.
// With a checkpoint after every batch, the groups the typed route keeps in
// words are stored as the row route stores its states, byte for byte, and
// fold on as before.
TEST(AggregateRowColumnar, TheTypedChangelogGivesTheRowRoutesRows) {
  const std::string every =
      R"([{"name":"n","fn":"count"},{"name":"priced","fn":"count","input_column":"price"},)"
      R"({"name":"s","fn":"sum","input_column":"price"},{"name":"m","fn":"avg","input_column":"price"},)"
      R"({"name":"lo","fn":"min","input_column":"price"},{"name":"hi","fn":"max","input_column":"price"}])";
  const std::string every_columns = "auction:i64;day:str;hi:i64;lo:i64;m:f64;n:i64;priced:i64;s:i64;__row_kind:str";
  const std::string extremes =
      R"([{"name":"lo","fn":"min","input_column":"price"},{"name":"hi","fn":"max","input_column":"price"}])";
  const std::string sums = R"([{"name":"n","fn":"count"},{"name":"s","fn":"sum","input_column":"price"}])";
  const std::string means = R"([{"name":"n","fn":"count"},{"name":"m","fn":"avg","input_column":"price"}])";
  // Two count DISTINCTs of the prices share one set; the auctions have one of their own.
  const std::string distincts =
      R"([{"name":"n","fn":"count"},{"name":"dp","fn":"count","input_column":"price","distinct":true},)"
      R"({"name":"dq","fn":"count","input_column":"price","distinct":true,"values_of":"price"},)"
      R"({"name":"dt","fn":"count","input_column":"auction","distinct":true},{"name":"s","fn":"sum","input_column":"price"}])";
  const std::string distinct_columns = "auction:i64;day:str;dp:i64;dq:i64;dt:i64;n:i64;s:i64;__row_kind:str";
  // The last and first minute of a group beside shared count DISTINCTs, and
  // alone (where the other states may be kept compact).
  const std::string texts =
      R"([{"name":"n","fn":"count"},{"name":"last","fn":"max","input_column":"minute"},)"
      R"({"name":"first","fn":"min","input_column":"minute"},{"name":"dp","fn":"count","input_column":"price","distinct":true},)"
      R"({"name":"dq","fn":"count","input_column":"price","distinct":true,"values_of":"price"}])";
  const std::string text_columns = "auction:i64;day:str;dp:i64;dq:i64;first:str;last:str;n:i64;__row_kind:str";
  const std::string texts_alone =
      R"([{"name":"n","fn":"count"},{"name":"last","fn":"max","input_column":"minute"},)"
      R"({"name":"s","fn":"sum","input_column":"price"}])";
  const std::string texts_alone_columns = "auction:i64;day:str;last:str;n:i64;s:i64;__row_kind:str";
  const auto minutes = [](std::vector<std::optional<std::string>> m) {
    std::vector<std::int64_t> auctions;
    std::vector<std::string> days;
    std::vector<std::optional<std::int64_t>> prices;
    for (std::size_t i = 0; i < m.size(); ++i) {
      auctions.push_back(static_cast<std::int64_t>(i % 3));
      days.push_back("d");
      prices.push_back(static_cast<std::int64_t>(i % 4));
    }
    return day_bids(auctions, days, prices, {}, m);
  };
  // Longer than a string keeps inline, an empty one, nulls, one that sorts
  // below another only past a common prefix.
  const auto ma = minutes({"10:01", std::nullopt, "10:00", "10:00:00.000000000000000000001", "", "10:01",
                           std::nullopt, "10:0", "09:59"});
  const auto mb = minutes({"10:02", "10:00", std::nullopt, "23:59 and a long tail past sixteen bytes", "00:00"});
  // A text that reads as a decimal is compared as one: it and the rows after it go as rows.
  const auto mdec = minutes({"10:03", std::string(1, config::kDecimalTag) + "12.5", "10:04", "10:05"});
  // Counts, sums and means of a changelog: retractions taken out in words.
  const std::string folds =
      R"([{"name":"n","fn":"count"},{"name":"priced","fn":"count","input_column":"price"},)"
      R"({"name":"s","fn":"sum","input_column":"price"},{"name":"m","fn":"avg","input_column":"price"}])";
  const std::string fold_columns = "auction:i64;day:str;m:f64;n:i64;priced:i64;s:i64;__row_kind:str";
  // Counts that take their CASE, of a literal and of the price under two
  // conditions, beside the price's own count and sum: read as parts, each
  // part's conditions are those of its own rows.
  const std::string case_counts =
      R"([{"name":"n","fn":"count"},{"name":"cheap","fn":"count","input_column":"__arg0","input_case":)"
      R"({"op":"case","branches":[{"when":{"op":"lt","col":"price","literal":300},"then":{"lit":1}}]}},)"
      R"({"name":"mid","fn":"count","input_column":"__arg1","input_case":{"op":"case","branches":[{"when":)"
      R"({"op":"and","args":[{"op":"ge","col":"price","literal":300},{"op":"lt","col":"price","literal":700}]},)"
      R"("then":{"col":"price"}}]}},{"name":"priced","fn":"count","input_column":"price"},)"
      R"({"name":"s","fn":"sum","input_column":"price"}])";
  const std::string case_columns = "auction:i64;cheap:i64;day:str;mid:i64;n:i64;priced:i64;s:i64;__row_kind:str";
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto a = day_bids({1, 2, 1, 1, 3, 2}, {"d1", "d1", "d1", "d2", "d1", "d1"}, {5, 7, std::nullopt, 2, 9, 7});
  const auto b = day_bids({1, 3, 1, 2}, {"d1", "d1", "d2", "d1"}, {8, 1, std::nullopt, 3});
  // Hundreds of groups, met again in the next batch: the groups' places are
  // found again after their table has grown several times.
  const auto many = [](std::int64_t from, bool nulls = true) {
    std::vector<std::int64_t> auctions;
    std::vector<std::string> days;
    std::vector<std::optional<std::int64_t>> prices;
    for (std::int64_t i = 0; i < 600; ++i) {
      auctions.push_back((i * 7 + from) % 300);
      days.push_back(i % 3 == 0 ? "2015-07-15" : "2015-07-16");
      prices.push_back(nulls && i % 11 == 0 ? std::nullopt : std::optional<std::int64_t>(i * 13 % 1000));
    }
    return day_bids(auctions, days, prices);
  };
  // After a: one group's update, a retraction of a null price, a
  // retraction of a group not there and its first row, an update that
  // leaves the result, and a group's row added and another updated.
  const auto k1 = day_bids({2, 2, 1, 4, 4, 2, 2, 3, 3, 3}, std::vector<std::string>(10, "d1"),
                           {7, 8, std::nullopt, 6, 6, 8, 8, 1, 9, 4},
                           {"update_before", "update_after", "delete", "delete", "insert", "update_before",
                            "update_after", "insert", "update_before", "update_after"});
  // A group's last row deleted, the rows after it; then a group met only by
  // a retraction; then a sum's last value retracted beside a null.
  const auto k2 = day_bids({1, 1, 1, 1}, {"d1", "d2", "d1", "d2"}, {5, 2, 3, 4},
                           {"delete", "update_before", "insert", "update_after"});
  const auto k3 = day_bids({5}, {"d1"}, {1}, {"delete"});
  const auto k4 = day_bids({7, 7, 7, 7, 7}, std::vector<std::string>(5, "d1"), {std::nullopt, 4, 4, std::nullopt, 2},
                           {"insert", "insert", "update_before", "update_after", "insert"});
  // Every row of many(0) updated to the next price.
  const auto flips = [](std::int64_t from, bool nulls = true) {
    std::vector<std::int64_t> auctions;
    std::vector<std::string> days, kinds;
    std::vector<std::optional<std::int64_t>> prices;
    for (std::int64_t i = 0; i < 600; ++i) {
      const std::optional<std::int64_t> price =
          nulls && i % 11 == 0 ? std::nullopt : std::optional<std::int64_t>(i * 13 % 1000);
      for (const std::string kind : {"update_before", "update_after"}) {
        auctions.push_back((i * 7 + from) % 300);
        days.push_back(i % 3 == 0 ? "2015-07-15" : "2015-07-16");
        prices.push_back(kind == "update_before" || !price ? price : std::optional<std::int64_t>(*price + 1));
        kinds.push_back(kind);
      }
    }
    return day_bids(auctions, days, prices, kinds);
  };
  const struct {
    std::string what;
    std::string aggregates;
    std::string columns;
    std::vector<std::shared_ptr<columnar::RecordBatch>> batches;
    bool restore = false;  // checkpointed and restored after the first batch
  } cases[] = {
      {"every function, nulls among the prices", every, every_columns, {a, b}},
      {"hundreds of groups", every, every_columns, {many(0), many(5)}},
      {"an unchanged extreme emits nothing", extremes, "auction:i64;day:str;hi:i64;lo:i64;__row_kind:str",
       {day_bids({1, 1, 1, 1}, {"d", "d", "d", "d"}, {5, 6, 5, 1})}},
      {"a sum past 64 bits sends the rest as rows", sums, "auction:i64;day:str;n:i64;s:i64;__row_kind:str",
       {day_bids({1, 2, 1, 2}, {"d", "d", "d", "d"}, {kMax - 1, 3, 5, 4}), day_bids({2}, {"d"}, {1})}},
      {"a batch with row kinds after typed ones", sums, "auction:i64;day:str;n:i64;s:i64;__row_kind:str",
       {a, day_bids({1, 2}, {"d1", "d1"}, {5, 7}, {"delete", "delete"}), b}},
      {"restored from a checkpoint", every, every_columns, {a, b}, true},
      {"count DISTINCTs, shared and alone", distincts, distinct_columns, {a, b}},
      {"count DISTINCTs of hundreds of groups", distincts, distinct_columns, {many(0), many(5)}},
      // Every group had a result before: each row is an update.
      {"hundreds of groups met again", every, every_columns, {many(0), many(0)}},
      {"count DISTINCTs of hundreds of groups met again", distincts, distinct_columns, {many(0), many(0), many(5)}},
      {"count DISTINCTs restored from a checkpoint", distincts, distinct_columns, {a, b}, true},
      {"text extremes beside count DISTINCTs", texts, text_columns, {ma, mb, mdec}},
      {"text extremes restored from a checkpoint", texts, text_columns, {ma, mb}, true},
      {"a text extreme beside compact states", texts_alone, texts_alone_columns, {ma, mb, mdec}},
      {"a text extreme beside compact states, restored", texts_alone, texts_alone_columns, {ma, mb}, true},
      {"a mean's total past 64 bits", means, "auction:i64;day:str;m:f64;n:i64;__row_kind:str",
       {day_bids({1, 2, 1}, {"d", "d", "d"}, {kMax, 3, kMax}), day_bids({1, 2, 1}, {"d", "d", "d"}, {-7, 4, kMax})}},
      {"a mean's total past 64 bits, restored", means, "auction:i64;day:str;m:f64;n:i64;__row_kind:str",
       {day_bids({1, 1}, {"d", "d"}, {kMax, kMax}), day_bids({1, 2}, {"d", "d"}, {-7, 4})}, true},
      {"a changelog's kinds mixed in a batch", folds, fold_columns, {a, k1, k2, k3, b}},
      {"a sum's last value retracted beside a null", folds, fold_columns, {k4, k4}},
      {"hundreds of groups updated", folds, fold_columns, {many(0), flips(0)}},
      {"hundreds of groups updated, every price there", folds, fold_columns,
       {many(0, false), flips(0, false), flips(0, false)}},
      {"a changelog restored from a checkpoint", folds, fold_columns, {a, k1, k2}, true},
      {"counts of CASEs", case_counts, case_columns, {many(0), many(5), a}},
      {"counts of CASEs over a changelog", case_counts, case_columns, {many(0), flips(0), k1}},
  };
  const auto params_for = [&](const auto& c) {
    std::map<std::string, std::string> params = {{"group_keys", "auction,day"},
                                                 {"aggregates", c.aggregates},
                                                 {"emit_changelog", "true"},
                                                 {"columnar_output", c.columns}};
    if (c.aggregates != sums && c.aggregates != folds && c.aggregates != case_counts) params["insert_only"] = "true";
    return params;
  };
  for (const auto& c : cases) {
   for (const bool checkpoints : {false, true}) {
    SCOPED_TRACE(c.what + (checkpoints ? ", a checkpoint after every batch" : ""));
    const std::map<std::string, std::string> params = params_for(c);
    InMemoryStateBackend rows_backend, columns_backend;
    Driven by_rows(params, &rows_backend);
    by_rows.op->open();
    auto by_columns = std::make_unique<Driven>(params, &columns_backend);
    by_columns->op->open();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      by_rows.op->process(sql_ops::testing::row_form(c.batches[i]), by_rows.out);
      by_columns->columnar(c.batches[i]);
      if (checkpoints) {
        by_rows.checkpoint();
        by_columns->checkpoint();
        EXPECT_EQ(stored_groups(columns_backend), stored_groups(rows_backend)) << "after batch " << i;
      }
      if (c.restore && i == 0) {
        by_columns->checkpoint();
        lines = by_columns->lines;
        by_columns = std::make_unique<Driven>(params, &columns_backend);
        by_columns->op->open();
      }
    }
    lines.insert(lines.end(), by_columns->lines.begin(), by_columns->lines.end());
    EXPECT_EQ(lines, by_rows.lines);
    EXPECT_FALSE(lines.empty());
   }
  }

  // The same batches as parts handed on uncut, all in one batch: read where
  // they lie, they give the rows and stored bytes of the rows cut together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ", as parts uncut");
    const std::map<std::string, std::string> params = params_for(c);
    InMemoryStateBackend rows_backend, runs_backend;
    Driven by_rows(params, &rows_backend);
    by_rows.op->open();
    Driven by_runs(params, &runs_backend);
    by_runs.op->open();
    const auto parts = std::make_shared<PartsUncut>(c.batches);
    by_rows.op->process(StreamElement<Row>::data(parts->resolve(0)), by_rows.out);
    EXPECT_TRUE(by_runs.op->reads_cut_runs());
    EXPECT_TRUE(by_runs.op->process_columnar(StreamElement<Row>::data(Batch<Row>(parts, 0)), by_runs.out));
    EXPECT_EQ(parts->resolved, 1);
    by_rows.checkpoint();
    by_runs.checkpoint();
    EXPECT_EQ(by_runs.lines, by_rows.lines);
    EXPECT_EQ(stored_groups(runs_backend), stored_groups(rows_backend));
  }

  // A group that expires leaves its room to the next new group, which
  // starts afresh, as the expired group does when it comes back.
  {
    Driven ttl({{"group_keys", "auction,day"}, {"aggregates", every}, {"emit_changelog", "true"},
                {"insert_only", "true"}, {"columnar_output", every_columns}, {"state_ttl_ms", "10"}},
               nullptr);
    ttl.op->open();
    ttl.columnar(day_bids({1, 1}, {"d", "d"}, {5, 6}));
    ttl.op->on_watermark(Watermark{2000}, ttl.out);
    ttl.columnar(day_bids({2, 1}, {"d", "d"}, {7, 3}));
    EXPECT_EQ(ttl.lines, (std::vector<std::string>{
                             R"(insert {"auction":1,"day":"d","hi":5,"lo":5,"m":5,"n":1,"priced":1,"s":5})",
                             R"(update_before {"auction":1,"day":"d","hi":5,"lo":5,"m":5,"n":1,"priced":1,"s":5})",
                             R"(update_after {"auction":1,"day":"d","hi":6,"lo":5,"m":5.5,"n":2,"priced":2,"s":11})",
                             R"(insert {"auction":2,"day":"d","hi":7,"lo":7,"m":7,"n":1,"priced":1,"s":7})",
                             R"(insert {"auction":1,"day":"d","hi":3,"lo":3,"m":3,"n":1,"priced":1,"s":3})",
                         }));
  }

  // The typed route reads the columns it needs: a batch of no other
  // columns makes no row.
  const auto ops = std::vector<sql_ops::testing::RowOp>{sql_ops::make_aggregate_row(
      params_of({{"group_keys", "auction,day"}, {"aggregates", every}, {"emit_changelog", "true"},
                 {"insert_only", "true"}, {"columnar_output", every_columns}}))};
  const auto run = sql_ops::testing::run_rows({sql_ops::testing::columnar(a)}, ops);
  ASSERT_TRUE(run.errors.empty());
  EXPECT_EQ(run.materialized, 0u);
  std::vector<std::string> lines;
  for (const auto& r : run.sink->records()) lines.push_back(line_of(r.value));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(insert {"auction":1,"day":"d1","hi":5,"lo":5,"m":5,"n":1,"priced":1,"s":5})",
                       R"(insert {"auction":2,"day":"d1","hi":7,"lo":7,"m":7,"n":1,"priced":1,"s":7})",
                       R"(update_before {"auction":1,"day":"d1","hi":5,"lo":5,"m":5,"n":1,"priced":1,"s":5})",
                       R"(update_after {"auction":1,"day":"d1","hi":5,"lo":5,"m":5,"n":2,"priced":1,"s":5})",
                       R"(insert {"auction":1,"day":"d2","hi":2,"lo":2,"m":2,"n":1,"priced":1,"s":2})",
                       R"(insert {"auction":3,"day":"d1","hi":9,"lo":9,"m":9,"n":1,"priced":1,"s":9})",
                       R"(update_before {"auction":2,"day":"d1","hi":7,"lo":7,"m":7,"n":1,"priced":1,"s":7})",
                       R"(update_after {"auction":2,"day":"d1","hi":7,"lo":7,"m":7,"n":2,"priced":2,"s":14})",
                   }));
  // So do count DISTINCTs, and text extremes beside them (every row of ma
  // changes its group's count: three inserts and six pairs).
  const struct {
    std::shared_ptr<columnar::RecordBatch> batch;
    std::string aggregates, columns;
    std::size_t records;
  } narrow[] = {{a, distincts, distinct_columns, lines.size()}, {ma, texts, text_columns, 15}};
  for (const auto& n : narrow) {
    SCOPED_TRACE(n.aggregates);
    const auto narrow_run = sql_ops::testing::run_rows(
        {sql_ops::testing::columnar(n.batch)},
        {sql_ops::make_aggregate_row(params_of({{"group_keys", "auction,day"}, {"aggregates", n.aggregates},
                                                {"emit_changelog", "true"}, {"insert_only", "true"},
                                                {"columnar_output", n.columns}}))});
    ASSERT_TRUE(narrow_run.errors.empty());
    EXPECT_EQ(narrow_run.materialized, 0u);
    EXPECT_EQ(narrow_run.sink->records().size(), n.records);
  }
}

TEST(AggregateRowQueryableState, ServesEachGroupsCurrentRowUnderItsJobsName) {
  auto& registry = queryable_state::Registry::global();
  InMemoryStateBackend backend;
  const std::map<std::string, std::string> params = {{"group_keys", "bidder"},
                                                     {"aggregates", R"([{"name":"n","fn":"count"}])"}};
  const std::string name = queryable_state::compose_subtask_slot("9/role", 2, "agg");
  EXPECT_EQ(name, "9/role:2:agg");
  std::optional<Driven> a;
  a.emplace(params, &backend, nullptr, "9/role", 2);
  a->op->open();
  a->rows({R"({"bidder":"abc"})", R"({"bidder":"abc"})", R"({"bidder":"\"q"})"});

  // A bare text names a one-column text key; a key that starts with a quote is taken as written.
  EXPECT_EQ(registry.lookup(name, "abc"), R"({"bidder":"abc","n":2})");
  EXPECT_EQ(registry.lookup(name, "\"abc\""), R"({"bidder":"abc","n":2})");
  EXPECT_EQ(registry.lookup(name, "\"q"), std::nullopt);
  EXPECT_EQ(registry.lookup(name, R"("\"q")"), R"({"bidder":"\"q","n":1})");
  EXPECT_EQ(registry.lookup(name, "nobody"), std::nullopt);
  EXPECT_EQ(registry.lookup(name, std::string(AggregateRowOp::kMaxLookupKeyBytes + 1, 'a')), std::nullopt);

  const struct {
    std::size_t limit;
    std::size_t entries;
    bool truncated;
  } scans[] = {{0, 0, true}, {1, 1, true}, {2, 2, false}, {std::size_t(-1), 2, false}};
  for (const auto& s : scans) {
    const auto scanned = registry.scan(name, s.limit);
    ASSERT_TRUE(scanned.has_value());
    EXPECT_EQ(scanned->entries.size(), s.entries) << s.limit;
    EXPECT_EQ(scanned->truncated, s.truncated) << s.limit;
  }
  EXPECT_EQ(registry.scan(name, 1)->entries.front(),
            (std::pair<std::string, std::string>{"\"abc\"", R"({"bidder":"abc","n":2})"}));

  // A name is never taken over: the registry refuses it while it is held,
  // and a second operator composing it (a GROUP BY chained behind another
  // of the job) runs unserved, taking nothing away.
  EXPECT_EQ(error_of([&] { registry.register_json_slot(name, nullptr, &backend); }),
            "queryable_state: endpoint '9/role:2:agg' is already registered");
  {
    Driven twin(params, &backend, nullptr, "9/role", 2);
    twin.op->open();
    twin.rows({R"({"bidder":"abc"})"});
    EXPECT_EQ(twin.lines, (std::vector<std::string>{R"(insert {"bidder":"abc","n":1})"}));
  }
  EXPECT_EQ(registry.lookup(name, "abc"), R"({"bidder":"abc","n":2})");
  registry.unregister_json_slot(name, &backend);  // not its owner: nothing happens
  EXPECT_EQ(registry.lookup(name, "abc"), R"({"bidder":"abc","n":2})");

  // Every subtask of the job's role, in subtask order, within one limit.
  Driven other(params, &backend, nullptr, "9/role", 1);
  other.op->open();
  other.rows({R"({"bidder":"zed"})"});
  const auto all = registry.scan_subtasks("9/role", "agg", 10);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->entries.size(), 3u);
  EXPECT_EQ(all->entries[0].first, "\"zed\"");
  EXPECT_FALSE(all->truncated);
  EXPECT_TRUE(registry.scan_subtasks("9/role", "agg", 2)->truncated);
  EXPECT_FALSE(registry.scan_subtasks("9/rol", "agg", 2).has_value());
  EXPECT_FALSE(registry.scan_subtasks("19/role", "agg", 2).has_value());

  a.reset();  // closes
  EXPECT_EQ(registry.lookup(name, "abc"), std::nullopt);
  EXPECT_EQ(registry.scan_subtasks("9/role", "agg", 10)->entries.size(), 1u);
}

}  // namespace
}  // namespace rivul::sql
