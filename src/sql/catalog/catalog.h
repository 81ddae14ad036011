#pragma once

// The name space SQL statements are checked and bound against: tables
// (base tables, materialized and logical views), the stored queries of
// logical views, models and user functions. With a persistence directory
// every change rewrites or deletes one JSON file. Not thread-safe: the owner
// serializes calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/string_hash.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/front/ast.h"

namespace rivul::sql {

enum class DropOutcome : int32_t { dropped = 0, not_found = 1, wrong_kind = 2 };

class Catalog {
 public:
  Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;
  Catalog(Catalog&&) = default;
  Catalog& operator=(Catalog&&) = default;

  // Pointers into the catalog; valid until the entry is removed.
  const TableDef* get_table(std::string_view name) const;
  const ast::SelectStmt* get_view_query(std::string_view name) const;
  const ModelDef* get_model(std::string_view name) const;
  const FunctionDef* get_function(std::string_view name) const;
  std::vector<std::string> list_tables() const { return table_order_; }
  std::vector<std::string> list_models() const { return model_order_; }
  std::vector<std::string> list_functions() const { return function_order_; }

  void register_table(TableDef table);
  void register_table(const ast::CreateTableStmt& stmt);
  // Logical views live only in memory.
  void register_logical_view(TableDef table, ast::SelectStmt query);
  void register_model(ModelDef model);
  void register_model(const ast::CreateModelStmt& stmt);
  void register_function(FunctionDef function, bool replace);
  void alter_table(const ast::AlterTableStmt& stmt);
  void rename(const ast::RenameStmt& stmt);
  bool drop_table(std::string_view name);
  DropOutcome drop_object(std::string_view name, ast::DropKind kind);
  bool drop_model(std::string_view name);
  bool drop_function(std::string_view name);
  // Sets the given properties of a table (statistics); false for an unknown table.
  bool merge_table_stats(std::string_view name, const PropertyMap& stats);

  void set_persistence_dir(std::string dir) { persistence_dir_ = std::move(dir); }
  const std::string& persistence_dir() const { return persistence_dir_; }
  // Replaces the whole content with the files under dir; sets no persistence.
  void load_from_dir(const std::string& dir);

  // The documents of the catalog files, and their readers.
  static std::string to_json(const TableDef& table);
  static std::string to_json(const ModelDef& model);
  static std::string to_json(const FunctionDef& function);
  static TableDef from_json(std::string_view text);
  static ModelDef model_from_json(std::string_view text);
  static FunctionDef function_from_json(std::string_view text);

 private:
  template <typename V>
  using NameMap = std::unordered_map<std::string, V, TransparentStringHash, std::equal_to<>>;

  void persist_table_(const TableDef& table) const;
  void persist_model_(const ModelDef& model) const;
  void persist_function_(const FunctionDef& function) const;
  // Deletes dir/<name>.json, ignoring errors; nothing for a name that is no file name.
  void unpersist_(const std::string& dir, std::string_view name) const;
  // Refuses a name that cannot be one file inside the catalog directory, when
  // persistence is on.
  void check_persistable_name_(std::string_view kind, std::string_view name) const;
  std::string models_dir_() const;
  std::string functions_dir_() const;

  NameMap<TableDef> tables_;
  NameMap<ast::SelectStmt> view_queries_;
  std::vector<std::string> table_order_;
  std::string persistence_dir_;
  NameMap<ModelDef> models_;
  std::vector<std::string> model_order_;
  NameMap<FunctionDef> functions_;
  std::vector<std::string> function_order_;
};

}  // namespace rivul::sql
