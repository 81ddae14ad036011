/*
 * Derives the 64-bit keys of rows and the key texts that name their state. row_key takes a numeric
 * key cell as the key itself and hashes other cells with hash_json_value, while row_keys_columnar
 * reads a whole int64 key column at once. canonical_decimal serves both the hashes and the key
 * texts, so that equal decimals agree at any scale.
 */
#include "sql/rows/row_key.h"

#include <charconv>
#include <string>
#include <string_view>

#include "columnar/array.h"
#include "columnar/record_batch.h"
#include "core/key_group.h"
#include "json/decimal.h"
#include "json/intern_table.h"
#include "sql/rows/row_kind.h"

namespace rivul::sql {

namespace {

std::int64_t hash_text(std::string_view text) {
  return static_cast<std::int64_t>(config::detail::fnv1a64(text));
}

// The longest int64 text, -9223372036854775808, has 20 characters, so the buffer always suffices
// and the result's error code needs no check.
std::int64_t hash_integer(std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return hash_text(std::string_view(buf, std::size_t(r.ptr - buf)));
}

}  // namespace

std::int64_t hash_integer_cell(std::int64_t v) { return hash_integer(v); }

// A decimal 2.00 is written as 2, just like the integer, and 1.50 as the quoted tag escape
// followed by 1.5. A tagged cell that does not parse is serialized like any other string.
void append_key_text(std::string& out, const config::JsonValue& cell) {
  if (const std::optional<std::string> digits = canonical_decimal(cell)) {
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

// The mask gives a group from 0 to 127; a hash ending in the byte 0xE5 falls in group 0x65, which
// is 101.
std::int64_t key_text_routing_key(std::string_view key_text) {
  const std::uint64_t h = config::detail::fnv1a64(key_text);
  // The text's key group is the low 7 bits of this same hash (the low byte
  // of a product needs only its factors' low bytes): not hashed again.
  return int64_key_in_group(h, static_cast<std::uint8_t>(h & 0x7F));
}
std::int64_t hash_text_cell(std::string_view text) { return hash_text(text); }

// Kinds can share a hash here: true, 1, 1.9 and the string "1" all hash the text 1, though
// append_key_text keeps the string apart from the number.
std::int64_t hash_json_value(const config::JsonValue& cell) {
  switch (cell.kind()) {
    case config::JsonValue::null_kind: return 0;
    case config::JsonValue::bool_kind: return hash_text(cell.get<bool>() ? "1" : "0");
    case config::JsonValue::int_kind: return hash_integer(cell.get<std::int64_t>());
    case config::JsonValue::double_kind: return hash_integer(cell.as_int());
    case config::JsonValue::string_kind: {
      if (auto digits = canonical_decimal(cell)) {
        // A whole value keys as the integer it equals; one with a fraction
        // keeps the tag that sets it apart from doubles.
        if (digits->find('.') == std::string::npos) return hash_text(*digits);
        digits->insert(digits->begin(), config::kDecimalTag);
        return hash_text(*digits);
      }
      return hash_text(cell.get<std::string>());
    }
    default: return hash_text(cell.serialize(0));
  }
}

std::optional<std::string> canonical_decimal(const config::JsonValue& cell) {
  if (!config::is_dec_cell(cell)) return std::nullopt;
  const auto d = config::dec_parse(cell.get<std::string>());
  if (!d) return std::nullopt;
  return config::dec_canonical_key(*d);
}

std::optional<std::vector<std::int64_t>> row_keys_columnar(const Batch<Row>& batch) {
  if (!batch.arrow) return std::nullopt;
  const int index = batch.arrow->schema()->GetFieldIndex("__key");
  if (index < 0) return std::nullopt;
  const auto& data = batch.arrow->column_data(index);
  if (!data || data->type->id() != columnar::Type::INT64) return std::nullopt;
  const columnar::Int64Array column(data);
  const std::int64_t rows = batch.arrow->num_rows();
  // A column shorter than the batch is turned down, since the loop below reads one slot per row.
  if (column.length() < rows) return std::nullopt;
  std::vector<std::int64_t> keys(static_cast<std::size_t>(rows));
  // A null gives 0 because row_key does the same for a null cell; both paths must give a row the
  // same key.
  for (std::int64_t i = 0; i < rows; ++i) keys[static_cast<std::size_t>(i)] = column.IsValid(i) ? column.Value(i) : 0;
  return keys;
}

// Integers are not hashed: 7 keys as 7, and 7.9 is cut to 7 as well.
std::int64_t row_key(const Row& row) {
  const auto it = row.find(kRowKeyColumn);
  if (it == row.end()) return 0;
  const config::JsonValue& cell = it->second;
  switch (cell.kind()) {
    case config::JsonValue::int_kind: return cell.get<std::int64_t>();
    case config::JsonValue::double_kind: return cell.as_int();
    default: return hash_json_value(cell);
  }
}

}  // namespace rivul::sql
