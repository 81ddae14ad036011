// The scalar subquery operators' factory texts and their failure on a
// subquery of more than one live row; their streams are in the family's
// cases.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sql_ops/setops/scalar_subquery_row.h"
#include "state/in_memory_state_backend.h"
#include "support/row_graph.h"
#include "support/two_inputs.h"

namespace rivul::sql_ops::scalar_subquery_test {
namespace {

using namespace testing;              // NOLINT(google-build-using-namespace)
using namespace testing::two_inputs;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;
using Factory = std::function<CoRowOp(const plugin::BuildContext&)>;

const Params kFilter = {{"test_column", "v"}, {"comparison_op", "gt"}, {"scalar_column", "s"}};
const Params kProject = {{"output_column", "top"}, {"scalar_column", "s"}};

Params without(Params p, const std::string& name, bool empty) {
  if (empty) {
    p[name] = "";
  } else {
    p.erase(name);
  }
  return p;
}

TEST(ScalarSubqueryFactories, RefuseMissingParametersAndAnUnknownComparison) {
  const std::string filter = "scalar_broadcast_filter_row";
  const std::string project = "scalar_project_row";
  const struct {
    Factory factory;
    Params values;
    std::string error;
  } cases[] = {
      {make_scalar_broadcast_filter_row, without(kFilter, "test_column", false),
       filter + ": 'test_column' param is required"},
      {make_scalar_broadcast_filter_row, without(kFilter, "comparison_op", true),
       filter + ": 'comparison_op' param is required"},
      {make_scalar_broadcast_filter_row, without(kFilter, "scalar_column", false),
       filter + ": 'scalar_column' param is required"},
      {make_scalar_broadcast_filter_row, [] {
         Params p = kFilter;
         p["comparison_op"] = "EQ";
         return p;
       }(),
       filter + ": unknown comparison_op 'EQ'"},
      {make_scalar_project_row, without(kProject, "output_column", true), project + ": 'output_column' param is required"},
      {make_scalar_project_row, without(kProject, "scalar_column", false), project + ": 'scalar_column' param is required"},
  };
  for (const auto& c : cases) {
    try {
      (void)c.factory(params(c.values));
      ADD_FAILURE() << "built: " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(ScalarSubqueryRows, TwoLiveScalarRowsFailTheStageAtTheEnd) {
  const struct {
    Factory factory;
    Params values;
    std::string kind;
  } ops[] = {{make_scalar_broadcast_filter_row, kFilter, "scalar_broadcast_filter_row"},
             {make_scalar_project_row, kProject, "scalar_project_row"}};
  for (const auto& op : ops) {
    SCOPED_TRACE(op.kind);
    const auto run = run_co({rows(kRight, {R"({"s":5})", R"({"s":7})"}), rows(kLeft, {R"({"v":9})"})},
                            op.factory(params(op.values)), [](JobConfig& config, const auto&) {
                              config.state_backend = std::make_shared<InMemoryStateBackend>();
                            });
    EXPECT_EQ(first_error(run), op.kind + ": the scalar subquery returned 2 rows; a scalar subquery gives at most one");
  }
}

}  // namespace
}  // namespace rivul::sql_ops::scalar_subquery_test
