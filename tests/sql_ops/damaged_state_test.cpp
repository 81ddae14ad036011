// State that does not decode fails the operator that reads it, with one text
// that shows the slot and the key.
#include "sql_ops/damaged_state.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>

#include "cluster/dag_builder_registry.h"
#include "network/support/stages.h"
#include "plugin/plugin_impl.h"
#include "plugin/sql_install.h"
#include "runtime/local_executor.h"
#include "sql_ops/basic/row_stages.h"
#include "sql_ops/row_operator_support.h"
#include "state/in_memory_state_backend.h"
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

}  // namespace
}  // namespace rivul::sql_ops
