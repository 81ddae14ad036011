/*
 * Carries an INSERT through parsing, binding and physical planning to a job graph, with helpers to
 * look up its operators and parameters. Tables and models must be registered through ddl before a
 * statement that uses them is compiled.
 */
#include "plan_fixture.h"

#include <ostream>
#include <variant>

#include "sql/front/errors.h"
#include "sql/front/parse.h"

namespace rivul::sql::testing {

std::ostream& operator<<(std::ostream& os, const PlanRefusal& r) {
  return os << '"' << r.message << "\" at " << r.position;
}

void PlanFixture::ddl(std::string_view text) {
  for (const auto& statement : parse(text).statements) {
    if (const auto* model = std::get_if<ast::CreateModelStmt>(&statement)) {
      catalog_.register_model(*model);
    } else {
      // Anything other than a model must be a CREATE TABLE, or std::get throws.
      catalog_.register_table(std::get<ast::CreateTableStmt>(statement));
    }
  }
}

PlanPtr PlanFixture::bind_insert(std::string_view sql) {
  scripts_.push_back(parse(sql));
  EXPECT_EQ(scripts_.back().statements.size(), 1u) << sql;
  return binder_.bind_insert(std::get<ast::InsertStmt>(scripts_.back().statements.at(0)));
}

cluster::JobGraphSpec PlanFixture::compile(std::string_view sql, const PhysicalPlanner& planner) {
  const PlanPtr plan = bind_insert(sql);
  // The cast is to a reference, so a plan whose root is not a LogicalSink throws std::bad_cast.
  return planner.compile(dynamic_cast<const LogicalSink&>(*plan));
}

PlanRefusal PlanFixture::refusal(std::string_view sql, const PhysicalPlanner& planner) {
  try {
    (void)compile(sql, planner);
  } catch (const TranslationError& e) {
    return {e.what(), e.location()};
  }
  // The position -99 cannot be mistaken for a real offset.
  return {"<compiled>", -99};
}

const cluster::OperatorSpec& op(const cluster::JobGraphSpec& graph, std::string_view id) {
  for (const auto& o : graph.ops) {
    if (o.id == id) return o;
  }
  ADD_FAILURE() << "no operator " << id;
  // Static, so the returned reference stays valid after the recorded failure and the test can go
  // on.
  static const cluster::OperatorSpec none;
  return none;
}

std::vector<std::string> ids(const cluster::JobGraphSpec& graph) {
  std::vector<std::string> out;
  for (const auto& o : graph.ops) out.push_back(o.id);
  return out;
}

std::string param(const cluster::OperatorSpec& op, const std::string& key) {
  auto it = op.params.find(key);
  // The marker keeps a missing key distinct from one set to an empty string.
  return it == op.params.end() ? "<absent>" : it->second;
}

}  // namespace rivul::sql::testing
