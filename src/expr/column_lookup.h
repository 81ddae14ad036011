#pragma once

// The reader of a row's columns by name that compiled value expressions and
// predicates evaluate against.

#include <concepts>
#include <string>
#include <type_traits>

#include "config/json.h"
#include "sql/rows/row.h"

namespace rivul::operators {

// A non-owning, copyable reference to any callable taking a column name and
// returning the cell by value; the callable must outlive the lookup. What an
// absent column reads as is the callable's choice.
class ColumnLookup {
 public:
  using Reader = config::JsonValue (*)(const void* context, const std::string& name);

  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, ColumnLookup> &&
             std::is_invocable_r_v<config::JsonValue, const F&, const std::string&>)
  ColumnLookup(const F& reader) noexcept  // NOLINT(google-explicit-constructor)
      : context_(&reader), reader_(&invoke<F>) {}
  // A temporary reader would be gone before the lookup is used.
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, ColumnLookup> && !std::is_lvalue_reference_v<F>)
  ColumnLookup(F&& reader) = delete;

  config::JsonValue operator()(const std::string& name) const { return reader_(context_, name); }

 private:
  template <typename F>
  static config::JsonValue invoke(const void* context, const std::string& name) {
    return (*static_cast<const F*>(context))(name);
  }

  const void* context_;
  Reader reader_;
};

// Reads the cells of one row; a column the row lacks reads as null.
struct RowColumnReader {
  const sql::Row& row;

  config::JsonValue operator()(const std::string& name) const {
    auto it = row.find(name);
    return it == row.end() ? config::JsonValue() : it->second;
  }
};

}  // namespace rivul::operators
