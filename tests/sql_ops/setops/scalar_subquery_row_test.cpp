// The scalar subquery operators' factory texts; their streams, and their
// failure on a subquery of more than one live row, are in the family's
// cases.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "sql_ops/setops/scalar_subquery_row.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::scalar_subquery_test {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;
using Factory = std::function<CoRowOp(const plugin::BuildContext&)>;

// Complete parameter sets. Each case spoils exactly one entry of a copy, so the expected error can
// come from that entry alone.
const Params kFilter = {{"test_column", "v"}, {"comparison_op", "gt"}, {"scalar_column", "s"}};
const Params kProject = {{"output_column", "top"}, {"scalar_column", "s"}};

// Takes the set by value, so the shared constants stay whole. With empty set the name stays with
// an empty value, otherwise it is removed; the factories must answer both with the same "is
// required" text.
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
         // The value is present but unknown, and the message has to quote it as written.
         Params p = kFilter;
         p["comparison_op"] = "EQ";
         return p;
       }(),
       filter + ": unknown comparison_op 'EQ'"},
      {make_scalar_project_row, without(kProject, "output_column", true), project + ": 'output_column' param is required"},
      {make_scalar_project_row, without(kProject, "scalar_column", false), project + ": 'scalar_column' param is required"},
  };
  // A case that builds is recorded without stopping the loop, so the remaining cases still run.
  // The handler takes std::runtime_error; a std::invalid_argument is a logic_error and would not
  // be caught here.
  for (const auto& c : cases) {
    try {
      (void)c.factory(params(c.values));
      ADD_FAILURE() << "built: " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace rivul::sql_ops::scalar_subquery_test
