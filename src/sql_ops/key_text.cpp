/*
 * Reads a row's key cells through handles made once per column name and writes them over the
 * caller's buffer as joined text, a JSON array or packed bytes, always in the order the names were
 * given.
 */
#include "sql_ops/key_text.h"

#include <optional>

#include "json/decimal.h"
#include "sql/rows/row_key.h"
#include "sql_ops/packed_key.h"

namespace rivul::sql_ops {

KeyColumns::KeyColumns(const std::vector<std::string>& names) {
  for (const std::string& name : names) columns_.emplace_back(name);
}

bool KeyColumns::complete(const sql::Row& row) const {
  for (const operators::ColumnHandle& column : columns_) {
    if (operators::row_cell(row, column)->kind() == config::JsonValue::null_kind) return false;
  }
  return true;
}

void KeyColumns::joined_into(const sql::Row& row, std::string& out) const {
  sql::join_key_texts(
      columns_.size(), [&](std::size_t i) -> const config::JsonValue& { return *operators::row_cell(row, columns_[i]); },
      out);
}

void KeyColumns::array_into(const sql::Row& row, std::string& out) const {
  // Replacing the text lets one buffer serve row after row; with no key columns the result is
  // "[]".
  out.assign(1, '[');
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) out += ',';
    append_key_text(out, *operators::row_cell(row, columns_[i]));
  }
  out += ']';
}

void KeyColumns::packed_into(const sql::Row& row, std::string& out) const {
  PackedKey key(out);
  for (const auto& column : columns_) key.add(*operators::row_cell(row, column));
}

}  // namespace rivul::sql_ops
