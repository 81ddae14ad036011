#pragma once

// A catalog of a few tables built from CREATE TABLE text, and SQL text parsed
// and bound against it, shared by the binder and lowering tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "sql/bind/binder.h"
#include "sql/bind/logical_plan.h"
#include "sql/catalog/catalog.h"
#include "sql/front/ast.h"
#include "sql/front/errors.h"

namespace rivul::sql::testing {

// What a TranslationError says and where; message "<no error>" when nothing threw.
struct Refusal {
  std::string message;
  int32_t location = -99;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};
std::ostream& operator<<(std::ostream& os, const Refusal& r);

template <typename F>
Refusal refusal_of(F&& f) {
  try {
    f();
  } catch (const TranslationError& e) {
    return {e.what(), e.location()};
  }
  return {"<no error>", -99};
}

// The byte offset of the first occurrence of marker in sql (a test failure
// when it is missing).
int32_t offset_of(std::string_view sql, std::string_view marker);

// A statement the binder refuses, with the text that marks where.
struct RefusedCase {
  std::string_view sql;
  std::string_view message;
  std::string_view at = {};  // marker of the location; empty: 0
};

class BindFixture : public ::testing::Test {
 protected:
  BindFixture();

  // The one statement of sql, which must be a SELECT.
  ast::SelectStmt select_of(std::string_view sql);
  PlanPtr bind(std::string_view sql);
  std::string explain(std::string_view sql) { return bind(sql)->explain(0); }
  Refusal bind_refusal(std::string_view sql) {
    return refusal_of([&] { bind(sql); });
  }
  // Each statement is refused with its message at its marker.
  void check_refusals(std::initializer_list<RefusedCase> cases);
  // Registers the tables of CREATE TABLE statements.
  void add_tables(std::string_view ddl);
  // Registers a logical view with the given columns and the query text.
  void add_view(const std::string& name, std::vector<ColumnSpec> columns, std::string_view query);

  Catalog catalog_;
  Binder binder_{catalog_};
  // Parsed statements stay alive as long as the plans that may point into them.
  std::vector<ast::Script> scripts_;
};

// A user aggregate typed DOUBLE, registered for the life of the object.
class ScopedUdaf {
 public:
  explicit ScopedUdaf(std::string name, bool mergeable = false);
  ~ScopedUdaf();
  ScopedUdaf(const ScopedUdaf&) = delete;
  ScopedUdaf& operator=(const ScopedUdaf&) = delete;

 private:
  std::string name_;
};

// The process-wide bind counters, read on each call.
struct BindCounters {
  std::uint64_t binds() const;
  std::uint64_t errors() const;
  std::uint64_t timed() const;  // observations of the duration histogram
};

// The expression of the first SELECT item of "SELECT <expr> FROM ...".
const ast::Expr& first_item(const ast::SelectStmt& stmt);

config::JsonValue json(std::string_view text);

}  // namespace rivul::sql::testing
