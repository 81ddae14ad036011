#pragma once

// The reader of a row's columns by name that compiled value expressions and
// predicates evaluate against.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "json/json.h"
#include "sql/rows/row.h"

namespace rivul::operators {

// A column a program reads, resolved once: its interned name and the slot a
// row last held it in, tried first on the next row (rows of one stream share
// their layout).
struct ColumnHandle {
  explicit ColumnHandle(std::string n) : name(std::move(n)), interned(config::InternedName::intern(name)) {}
  // A copy starts from the slot the original last found.
  ColumnHandle(const ColumnHandle& o)
      : name(o.name), interned(o.interned), slot(o.slot.load(std::memory_order_relaxed)) {}
  ColumnHandle& operator=(const ColumnHandle& o) {
    name = o.name;
    interned = o.interned;
    slot.store(o.slot.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  std::string name;
  config::InternedName interned;
  mutable std::atomic<std::uint32_t> slot{0};
};

// The cell of column in row, valid while the row lives; a column the row
// lacks reads as null.
inline const config::JsonValue* row_cell(const sql::Row& row, const ColumnHandle& column) {
  static const config::JsonValue absent;
  const std::uint32_t slot = column.slot.load(std::memory_order_relaxed);
  if (slot < row.size()) {
    const auto& entry = *(row.begin() + slot);
    if (entry.first == column.interned) return &entry.second;
  }
  const auto it = row.find(column.interned);
  if (it == row.end()) return &absent;
  column.slot.store(static_cast<std::uint32_t>(it - row.begin()), std::memory_order_relaxed);
  return &it->second;
}

// A non-owning, copyable reference to any callable taking a column name and
// returning the cell by value; the callable must outlive the lookup. What an
// absent column reads as is the callable's choice.
class ColumnLookup {
 public:
  using Reader = config::JsonValue (*)(const void* context, const std::string& name);

  // A reader whose cells are a row's (a `row` member) also lends them
  // without a copy.
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, ColumnLookup> &&
             std::is_invocable_r_v<config::JsonValue, const F&, const std::string&>)
  ColumnLookup(const F& reader) noexcept  // NOLINT(google-explicit-constructor)
      : context_(&reader), reader_(&invoke<F>) {
    if constexpr (requires(const F& f) {
                    { f.row } -> std::convertible_to<const sql::Row&>;
                  }) {
      row_ = &reader.row;
    }
  }
  // A temporary reader would be gone before the lookup is used.
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, ColumnLookup> && !std::is_lvalue_reference_v<F>)
  ColumnLookup(F&& reader) = delete;

  config::JsonValue operator()(const std::string& name) const { return reader_(context_, name); }
  // The cell itself, valid while the reader's row lives; null when the reader
  // does not lend (then read a copy).
  const config::JsonValue* lend(const ColumnHandle& column) const {
    return row_ != nullptr ? row_cell(*row_, column) : nullptr;
  }

 private:
  template <typename F>
  static config::JsonValue invoke(const void* context, const std::string& name) {
    return (*static_cast<const F*>(context))(name);
  }

  const void* context_;
  Reader reader_;
  const sql::Row* row_ = nullptr;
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
