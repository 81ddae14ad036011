// State that does not decode fails the operator that reads it, with one text
// that shows the slot and the key.
#include "sql_ops/damaged_state.h"

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cluster/dag_builder_registry.h"
#include "network/support/stages.h"
#include "plugin/plugin_impl.h"
#include "plugin/sql_install.h"
#include "runtime/local_executor.h"
#include "sql_ops/basic/row_stages.h"
#include "sql_ops/row_operator_support.h"
#include "state/in_memory_state_backend.h"
#include "support/registered_ops.h"
#include "support/row_graph.h"

namespace rivul::sql_ops {
namespace {

TEST(DamagedState, TheTextShowsTheSlotAndThePrintableKey) {
  struct Case {
    std::string slot, key, text;
  };
  const Case cases[] = {
      {"ejL", "\"abc\"", "SQL_STATE_ERROR: slot 'ejL' holds an entry that does not decode (key '\"abc\"')"},
      {"agg", std::string("a\x1F\x00\xff\\", 5),
       "SQL_STATE_ERROR: slot 'agg' holds an entry that does not decode (key 'a\\x1f\\x00\\xff\\')"},
      // An operator-state record names itself and no key.
      {"interval_join_row", "", "SQL_STATE_ERROR: slot 'interval_join_row' holds an entry that does not decode (key '')"},
      {"long", std::string(199, 'k') + "\x7f" + "cut off",
       "SQL_STATE_ERROR: slot 'long' holds an entry that does not decode (key '" + std::string(199, 'k') + "\\x7f')"},
  };
  for (const Case& c : cases) EXPECT_EQ(damaged_state_text(c.slot, c.key), c.text);
}

// Reads its slot "counts" (key text to a count) in open and passes rows on.
class RestoringOp final : public Operator<sql::Row, sql::Row> {
 public:
  void open() override {
    auto counts = ctx_->keyed_state<std::string, std::int64_t>("counts", string_codec(), int64_codec());
    strict_scan(counts, [](const std::string&, const std::int64_t&) {});
  }
  void process(const Input& element, Output& out) override {
    if (element.is_data()) {
      out.emit_data(element.batch());
    } else {
      forward_control(*this, element, out);
    }
  }
  std::string name() const override { return "test_restoring_row"; }
};

// The errors of a run of source -> "test_restoring_row" (by its name) -> sink
// over a backend holding two good counts and, when `damaged`, a cut one.
std::vector<LocalExecutor::StageError> run_restoring(bool damaged) {
  static const bool registered = [] {
    plugin::PluginRegistry registry;
    sql::install(registry);
    registry.register_operator<sql::Row, sql::Row>(
        "test_restoring_row", [](const plugin::BuildContext&) { return std::make_shared<RestoringOp>(); });
    return true;
  }();
  (void)registered;
  Dag dag(64);
  auto source = dag.add_source<sql::Row>(std::make_shared<network::testing::ScriptSource<sql::Row>>(
      std::vector<StreamElement<sql::Row>>{StreamElement<sql::Row>(Watermark{5, false})}));
  const auto builder = cluster::DagBuilderRegistry::default_instance().find("test_restoring_row");
  EXPECT_NE(builder, nullptr);
  const cluster::DagOpHandle built = (*builder)(dag, {source}, testing::params({}));
  dag.add_sink<sql::Row>(std::any_cast<StageHandle<sql::Row>>(built.handle),
                         std::make_shared<testing::KeepingSink<sql::Row>>());
  const OperatorId id = dag.runners()[built.stage_index].id;
  auto backend = std::make_shared<InMemoryStateBackend>();
  KeyedState<std::string, std::int64_t> counts(*backend, id, "counts", string_codec(), int64_codec());
  counts.put("a", 2);
  counts.put("b", 3);
  if (damaged) {
    std::string key;
    counts.encode_key_into("\"x\"\n", key);
    backend->put(id, key, std::string(3, '\0'));
  }
  JobConfig config;
  config.state_backend = backend;
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  return executor.operator_errors();
}

TEST(DamagedState, AnEntryThatDoesNotDecodeFailsTheRestoringOperator) {
  EXPECT_TRUE(run_restoring(false).empty());
  const auto errors = run_restoring(true);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "test_restoring_row");
  EXPECT_EQ(errors[0].second,
            "SQL_STATE_ERROR: slot 'counts' holds an entry that does not decode (key '\"x\"\\x0a')");
}

// Reads asynchronously; the first write of group "a" in slot `slot` stores
// bytes no entry decodes from, as state damaged after the open would read.
class DamagingBackend final : public InMemoryStateBackend {
 public:
  explicit DamagingBackend(std::string slot) : target_(std::move(slot) + "|\"a\"") {}
  bool supports_async_get() const override { return true; }
  void put(OperatorId op, std::string_view key, std::string_view value) override {
    {
      std::lock_guard lock(mu_);
      if (!damaged_ && key.substr(1) == target_) {
        damaged_ = true;
        value = kDamage;
        stored_key_ = std::string(key);
        op_ = op;
      }
    }
    InMemoryStateBackend::put(op, key, value);
  }
  // What the damaged entry holds now.
  std::optional<Bytes> damaged_entry() const { return get(op_, stored_key_); }

  static constexpr std::string_view kDamage{"\x01\x00\x00", 3};

 private:
  std::mutex mu_;
  std::string target_;
  bool damaged_ = false;
  std::string stored_key_;
  OperatorId op_{0};
};

// Asynchronously a record or timer task that reads an entry it cannot decode
// fails the stage with the text the open gives, and leaves the entry as it
// is, instead of reading it as absent and writing its own over it.
TEST(DamagedState, AnAsynchronousTaskThatReadsADamagedEntryFailsAndLeavesIt) {
  using namespace testing;  // NOLINT(google-build-using-namespace)
  using Params = std::map<std::string, std::string>;
  const std::string count = R"([{"name":"n","fn":"count"}])";
  const struct {
    const char* kind;
    const char* slot;
    Params values;
    std::int64_t fires_at;  // a watermark that fires the row's timer
  } cases[] = {
      {"tumbling_window_row", "win",
       {{"time_column", "ts"}, {"size_ms", "10"}, {"group_keys", "k"}, {"aggregates", count}}, 10},
      {"session_window_row", "session",
       {{"time_column", "ts"}, {"gap_ms", "10"}, {"group_keys", "k"}, {"aggregates", count}}, 100},
      {"over_aggregate_row", "over", {{"time_column", "ts"}, {"partition_columns", "k"}, {"outputs", count}}, 1},
  };
  for (const auto& c : cases) {
    // The row at 1 writes the entry; a row or a timer after it reads it.
    for (const bool timer : {false, true}) {
      SCOPED_TRACE(std::string(c.kind) + (timer ? ", read by a timer" : ", read by a row"));
      auto backend = std::make_shared<DamagingBackend>(c.slot);
      const auto run = run_rows({rows({R"({"k":"a","ts":1})"}), timer ? wm(c.fires_at) : rows({R"({"k":"a","ts":2})"})},
                                {operator_of(c.kind, c.values)},
                                [&](JobConfig& config, const std::vector<OperatorId>&) {
                                  config.state_backend = backend;
                                });
      ASSERT_EQ(run.errors.size(), 1u);
      EXPECT_EQ(run.errors[0].second, damaged_state_text(c.slot, "\"a\""));
      const auto entry = backend->damaged_entry();
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(detail::as_chars(*entry), DamagingBackend::kDamage);
      EXPECT_TRUE(run.sink->batches.empty());
    }
  }
}

}  // namespace
}  // namespace rivul::sql_ops
