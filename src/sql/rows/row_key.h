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

// The routing key of a row: its `__key` cell; 0 without one, an int64 as it
// is, a double truncated toward zero, any other cell hash_json_value of it.
std::int64_t row_key(const Row& row);

// One key per row of an Arrow-backed batch whose single "__key" field is an
// int64 column (a null entry keys as 0); nothing for any other batch, which is
// then keyed row by row.
std::optional<std::vector<std::int64_t>> row_keys_columnar(const Batch<Row>& batch);

}  // namespace rivul::sql
