// Every operator kind the SQL planner can emit is one sql::install
// registered, or one that is known not to be built yet: a kind registered
// under another name than the planner's fails here, not when a job is built.

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "common/sql_installed.h"
#include "sql_ops/operator_kinds.h"

namespace rivul::sql_ops {
namespace {

// The planner emits these, but no operator is registered for them yet. The
// change that builds one takes it off this list.
constexpr std::string_view kNotBuiltYet[] = {
    kind::vector_search_row,
};

bool not_built_yet(std::string_view kind) {
  return std::find(std::begin(kNotBuiltYet), std::end(kNotBuiltYet), kind) != std::end(kNotBuiltYet);
}

TEST(OperatorKinds, EveryKindThePlannerEmitsIsRegisteredOrNotBuiltYet) {
  rivul::testing::install_sql_once();
  const auto& registry = cluster::OperatorRegistry::default_instance();
  const auto& runners = cluster::RunnerRegistry::default_instance();
  for (std::string_view kind : kind::all) {
    // A kind of two inputs has a runner and a graph builder, no factory.
    const bool registered =
        registry.knows_type(std::string(kind)) || runners.has_co_operator_for_type(std::string(kind));
    if (not_built_yet(kind)) {
      EXPECT_FALSE(registered) << kind << " is registered now: take it off kNotBuiltYet";
    } else {
      EXPECT_TRUE(registered) << kind
                              << " is neither registered by sql::install nor on kNotBuiltYet: is it registered under "
                                 "another name?";
    }
  }
}

}  // namespace
}  // namespace rivul::sql_ops
