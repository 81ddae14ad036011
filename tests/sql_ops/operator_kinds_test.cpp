// Every operator kind the SQL planner can emit is one sql::install
// registered, or one that is known not to be built yet: a kind registered
// under another name than the planner's fails here, not when a job is built.
// And every kind does what its traits tell the planner, as the operators of
// the case files show it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "common/sql_installed.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/operator_kinds.h"
#include "support/operator_cases.h"
#include "support/registered_ops.h"
#include "test_paths.h"

namespace rivul::sql_ops {
namespace {

// The planner emits these, but no operator is registered for them yet. The
// change that builds one takes it off this list.
constexpr std::string_view kNotBuiltYet[] = {
    kind::vector_search_row,
};

// Their inputs are text lines, which the case format does not carry.
constexpr std::string_view kTextKinds[] = {
    kind::json_string_to_row, kind::json_string_to_row_columnar, kind::row_to_json_string,
    kind::filter_string_predicate, kind::identity_string,
};

bool listed(std::span<const std::string_view> list, std::string_view kind) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}

TEST(OperatorKinds, EveryKindThePlannerEmitsIsRegisteredOrNotBuiltYet) {
  rivul::testing::install_sql_once();
  const auto& registry = cluster::OperatorRegistry::default_instance();
  const auto& runners = cluster::RunnerRegistry::default_instance();
  for (std::string_view kind : kind::all) {
    // A kind of two inputs has a runner and a graph builder, no factory.
    const bool registered =
        registry.knows_type(std::string(kind)) || runners.has_co_operator_for_type(std::string(kind));
    if (listed(kNotBuiltYet, kind)) {
      EXPECT_FALSE(registered) << kind << " is registered now: take it off kNotBuiltYet";
    } else {
      EXPECT_TRUE(registered) << kind
                              << " is neither registered by sql::install nor on kNotBuiltYet: is it registered under "
                                 "another name?";
    }
  }
}

// One operator of a case: where it comes from, and the row a probe gives it.
struct Built {
  std::string where;
  std::map<std::string, std::string> params;
  sql::Row row;
};

// Every operator of every case file, by kind.
std::map<std::string, std::vector<Built>> operators_by_kind() {
  std::map<std::string, std::vector<Built>> out;
  for (const auto& [family, file] : testing::case_files(std::filesystem::path(RIVUL_SOURCE_DIR) / "tests/sql_ops")) {
    for (const testing::OperatorCase& c : testing::read_cases(file)) {
      sql::Row row;
      for (const testing::CaseElement& e : c.input) {
        if (e.kind == testing::CaseElement::Kind::rows && !e.rows.empty()) {
          row = e.rows.front().value;
          break;
        }
      }
      for (testing::CaseOperator& o : testing::operators_of(c)) {
        out[o.kind].push_back(Built{family + ":" + std::to_string(c.line), std::move(o.params), row});
      }
    }
  }
  return out;
}

// What the operator does with one delete row: the error it fails with, or "".
std::string error_on_a_delete(const std::string& kind, bool two_inputs, const Built& built) {
  testing::OperatorCase probe;
  probe.kind = kind;
  probe.params = built.params;
  probe.two_inputs = two_inputs;
  testing::CaseElement e;
  e.side = two_inputs ? testing::CaseElement::Side::left : testing::CaseElement::Side::both;
  e.rows.push_back(Record<sql::Row>{built.row, std::nullopt, std::nullopt});
  sql::set_row_kind(e.rows.back().value, "delete");
  probe.input.push_back(std::move(e));
  return testing::run_case(probe).error;
}

// Built from each of its cases' parameters, a kind has a columnar process
// exactly when its traits say it reads record batches (in one case at least,
// and in none when they do not), refuses a delete row exactly when they say
// it is insert-only (or its parameters say its input is), and is a
// co-operator exactly when they say it has two inputs.
TEST(OperatorKinds, EveryKindBehavesAsItsTraitsSay) {
  rivul::testing::install_sql_once();
  const auto& registry = cluster::OperatorRegistry::default_instance();
  const auto& runners = cluster::RunnerRegistry::default_instance();
  const auto by_kind = operators_by_kind();
  for (const kind::Traits& entry : kind::every) {
    const std::string kind(entry.name);
    SCOPED_TRACE(kind);
    if (listed(kNotBuiltYet, kind)) continue;
    const auto has = [&](kind::OperatorTrait trait) { return (entry.traits & trait) != 0; };
    const bool two = has(kind::two_inputs);
    EXPECT_EQ(runners.has_co_operator_for_type(kind), two);
    EXPECT_EQ(registry.knows_type(kind), !two);
    if (two) {
      EXPECT_FALSE(has(kind::reads_columnar)) << "an operator of two inputs has no columnar process";
    }
    if (listed(kTextKinds, kind)) continue;
    const auto found = by_kind.find(kind);
    if (found == by_kind.end()) {
      ADD_FAILURE() << "no case runs " << kind;
      continue;
    }
    bool columnar = false;
    for (const Built& built : found->second) {
      SCOPED_TRACE(built.where);
      if (!two) columnar = columnar || testing::operator_of(kind, built.params)->supports_columnar();
      const std::string error = error_on_a_delete(kind, two, built);
      const bool refused =
          error == kind + ": received a 'delete' row; this operator takes insert-only input";
      const auto declared = built.params.find("insert_only");
      EXPECT_EQ(refused, has(kind::insert_only) || (declared != built.params.end() && declared->second == "true"))
          << error;
    }
    EXPECT_EQ(columnar, has(kind::reads_columnar)) << "a columnar process in one of its cases";
  }
}

}  // namespace
}  // namespace rivul::sql_ops
