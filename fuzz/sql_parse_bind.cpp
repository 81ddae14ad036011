// libFuzzer target for SQL text: parse, then bind every SELECT of the script
// against a catalog of a few tables (and the tables the script creates). Any
// text gives a script or a ParseError / TranslationError, and any script a
// plan or a TranslationError; never a crash, a hang or another exception.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "sql/bind/binder.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/front/errors.h"
#include "sql/front/parse.h"

namespace {

using namespace rivul::sql;

void add_tables(Catalog& catalog, const ast::Script& script) {
  for (const auto& statement : script.statements) {
    if (const auto* create = std::get_if<ast::CreateTableStmt>(&statement)) {
      try {
        catalog.register_table(detail::table_def_from_statement(*create));
      } catch (const TranslationError&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Catalog catalog;
  add_tables(catalog, parse(
                          "CREATE TABLE t (k BIGINT, v INT, s VARCHAR, ts TIMESTAMP(3), d DECIMAL(10, 2));"
                          "CREATE TABLE u (k BIGINT, w DOUBLE, m MAP<VARCHAR, BIGINT>, a VARCHAR[]);"));
  ast::Script script;
  try {
    script = parse(text);
  } catch (const ParseError&) {
    return 0;
  } catch (const TranslationError&) {
    return 0;
  }
  add_tables(catalog, script);
  const Binder binder(catalog);
  for (const auto& statement : script.statements) {
    if (const auto* select = std::get_if<ast::SelectStmt>(&statement)) {
      try {
        (void)binder.bind_select(*select);
      } catch (const TranslationError&) {
      }
    }
  }
  return 0;
}
