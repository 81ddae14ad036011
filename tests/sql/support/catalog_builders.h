/*
 * Assembles syntax-tree and catalog values field by field, without the parser, so a test picks the
 * names, options and offsets itself. The type and column helpers feed create, while
 * with_properties goes straight to a one-column TableDef.
 */
#pragma once

// Builders of CREATE TABLE statements and table records shared by the catalog tests.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "columnar/type.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/front/ast.h"
#include "sql/front/errors.h"

namespace rivul::sql::test_support {

using ast::ColumnConstraintKind;

inline ast::TypeName type(std::string name) {
  ast::TypeName t;
  t.schema = "pg_catalog";
  t.name = std::move(name);
  return t;
}

inline ast::ColumnDef column(std::string name, std::string type_name = "int4",
                      std::vector<ColumnConstraintKind> constraints = {}) {
  ast::ColumnDef c;
  c.name = std::move(name);
  c.type = type(std::move(type_name));
  // Each constraint gets its own offset: two constraints land at 40 and 41, so a test can tell
  // which one an error points at. The statement itself sits at 7 in create.
  int32_t offset = 40;
  for (auto k : constraints) c.constraints.push_back({k, "", {offset++}});
  return c;
}

inline ast::CreateTableStmt create(std::string name, std::vector<ast::ColumnDef> columns,
                            std::vector<std::pair<std::string, std::string>> options = {}) {
  ast::CreateTableStmt s;
  s.name = std::move(name);
  s.columns = std::move(columns);
  for (auto& [k, v] : options) s.options.push_back({k, v, {}});
  s.loc.offset = 7;
  return s;
}

// Runs f and returns the TranslationError it throws.
template <typename F>
TranslationError refusal(F&& f) {
  try {
    f();
  } catch (const TranslationError& e) {
    return e;
  }
  // Reached only when f returns normally; an exception of another type passes through to the
  // caller.
  ADD_FAILURE() << "no TranslationError";
  return TranslationError("", -99);
}

inline TableDef with_properties(std::string name, PropertyMap properties) {
  TableDef t;
  t.name = std::move(name);
  t.columns = {{"a", columnar::int32()}};
  t.properties = std::move(properties);
  return t;
}

}  // namespace rivul::sql::test_support
