#pragma once

// The 64-bit hash of one row cell that keys rows: FNV-1a over the cell's key
// text. Equal values give equal hashes on every host and in the row and the
// columnar paths alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "sql/rows/row.h"

namespace rivul::sql {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// 0 for null. Key texts: a string's own bytes; a decimal cell by value, the
// integer digits of a whole one and the tag byte and canonical text of one
// with a fraction; a 64-bit integer's exact decimal digits; a double
// truncated toward zero to a 64-bit integer (saturating, NaN giving 0) in
// decimal; a bool "1" or "0"; an array or object its compact JSON text. So
// cells that key alike (1.50, 1.5; 2.00, 2 and 2.0) reach one subtask.
std::int64_t hash_json_value(const config::JsonValue& cell);
// hash_json_value of an integer cell, and of a string cell that is not a
// decimal (its first byte is not the decimal tag), without making the cell.
std::int64_t hash_integer_cell(std::int64_t v);
std::int64_t hash_text_cell(std::string_view text);

// The canonical text of a decimal cell, equal for equal values at any scale:
// no trailing fraction zeros, and a whole value as its integer digits. None
// for a cell that is not a decimal or does not parse.
std::optional<std::string> canonical_decimal(const config::JsonValue& cell);

// One step of a multi-column key: (h xor component) * prime.
inline std::uint64_t fold_key_component(std::uint64_t h, std::uint64_t component) noexcept {
  return (h ^ component) * kFnvPrime;
}

// The key text by which every stateful operator and sink names a key (a
// join key, a group, a partition, a distinct row, a primary key). A cell's
// text is its compact JSON text, so 1 and 1.0 key alike and the string "1"
// apart; a decimal cell is written by its canonical value, a whole one as its
// integer digits and one with a fraction as the JSON string of the tag and
// the canonical text (so it stays apart from doubles).
void append_key_text(std::string& out, const config::JsonValue& cell);
std::string key_text(const config::JsonValue& cell);

// Separates the cells of a joined key text.
inline constexpr char kKeyTextSeparator = '\x1F';

// The joined key text of n cells, written over `out`: the cells' key texts
// with kKeyTextSeparator between them, a null cell adding nothing. cell(i)
// gives the i-th cell.
template <typename CellAt>
void join_key_texts(std::size_t n, CellAt&& cell, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += kKeyTextSeparator;
    const config::JsonValue& c = cell(i);
    if (c.kind() != config::JsonValue::null_kind) append_key_text(out, c);
  }
}

// The routing key of rows whose state is kept under `key_text`: a 64-bit
// hash of the text that falls in the key text's own key group, so that the
// subtask a row is routed to owns the key group its state is stored under.
std::int64_t key_text_routing_key(std::string_view key_text);

// The routing key of a row: its `__key` cell; 0 without one, an int64 as it
// is, a double truncated toward zero, any other cell hash_json_value of it.
std::int64_t row_key(const Row& row);

// One key per row of an Arrow-backed batch whose single "__key" field is an
// int64 column (a null entry keys as 0); nothing for any other batch, which is
// then keyed row by row.
std::optional<std::vector<std::int64_t>> row_keys_columnar(const Batch<Row>& batch);

}  // namespace rivul::sql
