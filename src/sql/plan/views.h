#pragma once

// Catalog statements that need the binder: logical views, materialized views
// with their maintenance plans, and renames that must not break a view.

#include <memory>
#include <string_view>

#include "sql/bind/logical_plan.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/front/ast.h"

namespace rivul::sql {

class Catalog;

struct MaterializedViewPlan {
  TableDef table;
  int full_refresh = 0;  // 1: recomputed by REFRESH; 0: kept live by its job
  std::unique_ptr<LogicalSink> sink;
};

// Registers or replaces a logical view.
void register_view(Catalog& catalog, ast::CreateViewStmt stmt);

// Registers the view's backing table and returns the plan that fills it. The
// maintenance insert is bound before anything is registered, so a refused
// statement leaves the catalog as it was.
MaterializedViewPlan plan_materialized_view(ast::CreateMaterializedViewStmt stmt, Catalog& catalog,
                                            std::string_view definition);

// The plan recomputing a full-refresh view from its stored definition.
std::unique_ptr<LogicalSink> plan_materialized_view_refresh(std::string_view name, const Catalog& catalog);

// Applies the rename unless a logical view that binds now would no longer bind.
void rename_object(Catalog& catalog, const ast::RenameStmt& stmt);

}  // namespace rivul::sql
