/*
 * Builds row pipelines and looks up types, keys and functions by registered name, with
 * rivul::testing::install_sql_once() called at the start of each test so that the shared default
 * registries are filled. The first test sends JSON lines through a chain of named operators and
 * compares the strings at the sink. The others ask the registries directly for the row type, its
 * key extractor and the "sql" function language, and check how row output groups are attached. The
 * registries are process-wide, so what one test registers stays there for the next.
 */
#include <gtest/gtest.h>


#include "cluster/dag_builder_registry.h"
#include "cluster/key_extractor_registry.h"
#include "cluster/runner_context.h"
#include "cluster/type_registry.h"
#include "common/sql_installed.h"
#include "expr/scalar_function_registry.h"
#include "expr/udf_language_registry.h"
#include "sql/rows/row_key.h"
#include "support/row_graph.h"

namespace rivul::sql_ops {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using config::JsonValue;

// Adds the registered operator `type` behind `upstream` through its graph builder.
template <typename In, typename Out>
StageHandle<Out> add(Dag& dag, const std::string& type, const StageHandle<In>& upstream,
                     std::map<std::string, std::string> values = {}) {
  auto builder = cluster::DagBuilderRegistry::default_instance().find(type);
  if (!builder) throw std::runtime_error("no graph builder for " + type);
  // The handle comes back type-erased, so Out must be the exact element type the named operator
  // produces; any other type makes the any_cast throw std::bad_any_cast.
  return std::any_cast<StageHandle<Out>>((*builder)(dag, {upstream}, params(std::move(values))).handle);
}

TEST(SqlInstall, RowOperatorsRunByTheirRegisteredNames) {
  rivul::testing::install_sql_once();
  Batch<std::string> lines;
  for (const char* line : {R"({"id":1,"price":5,"qty":2,"name":"apple"})", R"({"id":2,"price":12.5,"qty":3})",
                           R"({"id":3,"price":1.5,"qty":1,"name":"pear","__row_kind":"delete"})", "not json"}) {
    lines.records.push_back(Record<std::string>{line, 7, std::nullopt});
  }
  const auto run = run_graph<std::string, std::string>(
      {StreamElement<std::string>::data(std::move(lines))},
      [](Dag& dag, StageHandle<std::string> h, std::vector<std::uint64_t>&) {
        // The schema names only id and price, yet qty has to survive this step because the
        // projection multiplies by it. The line that is not JSON must give neither a row nor an
        // error.
        auto rows = add<std::string, sql::Row>(dag, "json_string_to_row", h, {{"schema_columns", "id:i64;price:f64"}});
        // Prices 5 and 12.5 pass; the delete row with price 1.5 is dropped here, so no retraction
        // reaches the sink.
        rows = add<sql::Row, sql::Row>(dag, "filter_row_predicate", rows,
                                       {{"predicate", R"({"op":"gt","col":"price","literal":2})"}});
        rows = add<sql::Row, sql::Row>(dag, "project_row", rows,
                                       {{"outputs", R"([{"name":"id","expr":{"col":"id"}},)"
                                                    R"({"name":"total","expr":{"op":"mul","args":[{"col":"price"},{"col":"qty"}]}}])"}});
        rows = add<sql::Row, sql::Row>(dag, "row_compute_key", rows, {{"columns", "id"}});
        // The two lists pair by position: id becomes order_id and total becomes value.
        rows = add<sql::Row, sql::Row>(dag, "row_bind_columns", rows,
                                       {{"select_columns", "id,total"}, {"sink_columns", "order_id,value"}});
        rows = add<sql::Row, sql::Row>(dag, "identity_row", rows);
        return add<sql::Row, std::string>(dag, "row_to_json_string", rows);
      });
  ASSERT_TRUE(run.errors.empty());
  std::vector<std::string> out;
  for (const auto& r : run.sink->records()) out.push_back(r.value);
  // The totals are 5 * 2 = 10 and 12.5 * 3 = 37.5; the whole number is printed without a fraction.
  EXPECT_EQ(out, (std::vector<std::string>{R"({"order_id":1,"value":10})", R"({"order_id":2,"value":37.5})"}));
}

TEST(SqlInstall, RowTypeAndRowKey) {
  rivul::testing::install_sql_once();
  EXPECT_NE(cluster::TypeRegistry::default_instance().find("row"), nullptr);
  const auto key = cluster::KeyExtractorRegistry::default_instance().find<sql::Row>("row", "row_key");
  ASSERT_TRUE(key);
  auto with_key = [](JsonValue cell) {
    sql::Row row;
    row.emplace("__key", std::move(cell));
    return row;
  };
  EXPECT_EQ(key(sql::Row{}), 0);
  EXPECT_EQ(key(with_key(JsonValue(std::int64_t{-5}))), -5);
  // A fractional key is cut toward zero, so -2.7 gives -2 and not -3.
  EXPECT_EQ(key(with_key(JsonValue(-2.7))), -2);
  EXPECT_EQ(key(with_key(JsonValue(std::string("x")))), sql::hash_json_value(JsonValue(std::string("x"))));
  // A null key and a missing one both give 0, so such rows share a key with a real 0.
  EXPECT_EQ(key(with_key(JsonValue())), 0);
  EXPECT_TRUE(cluster::KeyExtractorRegistry::default_instance().find_columnar<sql::Row>("row", "row_key"));
}

TEST(SqlInstall, TheSqlFunctionLanguageLoadsABodyWithoutModuleBytes) {
  rivul::testing::install_sql_once();
  UdfLanguageRegistry::FunctionDecl decl;
  decl.name = "install_test_twice";
  decl.param_names = {"x"};
  decl.param_types = {columnar::int64()};
  decl.return_type = columnar::int64();
  decl.definitions = {"x * 2"};
  UdfLanguageRegistry::global().load("sql", decl);
  EXPECT_TRUE(ScalarFunctionRegistry::global().lookup("install_test_twice").has_value());
  // The function lives in its definition text alone, so there are no bytes to package.
  EXPECT_TRUE(UdfLanguageRegistry::global().package("sql", decl).empty());
}

TEST(SqlInstall, RowOutputGroupsTakeNoNamedSelector) {
  rivul::testing::install_sql_once();
  const auto ops = cluster::TypeRegistry::default_instance().find("row");
  ASSERT_NE(ops, nullptr);
  cluster::ResolvedOutputGroup group;
  group.peers.push_back(cluster::PeerAddress{"consumer", 0, "127.0.0.1", 1, {}});
  group.channel_type = "row";
  Dag dag(16);
  // The source has an empty script and the graph is not run; the stage exists only to have groups
  // attached to it.
  auto stage = dag.add_source<sql::Row>(std::make_shared<network::testing::ScriptSource<sql::Row>>(
      std::vector<StreamElement<sql::Row>>{}));
  // One group ignores the split flag; several refuse it whatever the name.
  EXPECT_NO_THROW(ops->attach_chain_output_groups(dag, stage, {group}, true, ""));
  try {
    ops->attach_chain_output_groups(dag, stage, {group, group}, true, "");
    ADD_FAILURE() << "split routing of rows was accepted";
  } catch (const std::runtime_error& e) {
    // The exact text is compared, so rewording the message in the registry breaks this test.
    EXPECT_STREQ(e.what(),
                 "chain dispatch: Split routing not supported for plugin types (need a typed selector registry)");
  }
}

}  // namespace
}  // namespace rivul::sql_ops
