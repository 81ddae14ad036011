#pragma once

// INSERT statements compiled from SQL text to job graphs through the parser,
// the binder and the physical planner, against a catalog built from DDL text.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/job_graph.h"
#include "sql/bind/binder.h"
#include "sql/catalog/catalog.h"
#include "sql/front/ast.h"
#include "sql/plan/physical_planner.h"

namespace rivul::sql::testing {

// What a compilation refused: the error text and its position; "<compiled>"
// and -99 when nothing was refused.
struct PlanRefusal {
  std::string message;
  int32_t position = -99;
  friend bool operator==(const PlanRefusal&, const PlanRefusal&) = default;
};
std::ostream& operator<<(std::ostream& os, const PlanRefusal& r);

class PlanFixture : public ::testing::Test {
 protected:
  // Registers the tables and models of CREATE TABLE and CREATE MODEL statements.
  void ddl(std::string_view text);
  // The bound plan of the one INSERT statement of sql.
  PlanPtr bind_insert(std::string_view sql);
  // The job graph of the one INSERT statement of sql.
  cluster::JobGraphSpec compile(std::string_view sql, const PhysicalPlanner& planner = {});
  PlanRefusal refusal(std::string_view sql, const PhysicalPlanner& planner = {});

  Catalog catalog_;
  Binder binder_{catalog_};
  std::vector<ast::Script> scripts_;
};

// The operator of that id; a test failure when there is none.
const cluster::OperatorSpec& op(const cluster::JobGraphSpec& graph, std::string_view id);
// The operator ids in list order.
std::vector<std::string> ids(const cluster::JobGraphSpec& graph);
// The parameter, or "<absent>".
std::string param(const cluster::OperatorSpec& op, const std::string& key);

}  // namespace rivul::sql::testing
