#include "sql_ops/key_text.h"

#include <optional>

#include "json/decimal.h"
#include "sql/rows/row_key.h"

namespace rivul::sql_ops {

void append_key_text(std::string& out, const config::JsonValue& cell) {
  if (const std::optional<std::string> digits = sql::canonical_decimal(cell)) {
    if (digits->find('.') == std::string::npos) {
      out += *digits;
    } else {
      // The canonical text is digits, a sign and a point: nothing to escape.
      out += "\"\\u0001";
      out += *digits;
      out += '"';
    }
    return;
  }
  cell.serialize_into(out);
}

std::string key_text(const config::JsonValue& cell) {
  std::string out;
  append_key_text(out, cell);
  return out;
}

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
  out.clear();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) out += kKeyTextSeparator;
    const config::JsonValue& c = *operators::row_cell(row, columns_[i]);
    if (c.kind() != config::JsonValue::null_kind) append_key_text(out, c);
  }
}

void KeyColumns::array_into(const sql::Row& row, std::string& out) const {
  out.assign(1, '[');
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) out += ',';
    append_key_text(out, *operators::row_cell(row, columns_[i]));
  }
  out += ']';
}

}  // namespace rivul::sql_ops
