#pragma once

// The key of a state table entry in packed form: for each key cell a tag
// byte and its value, an integer as in a packed row (as few bytes as hold
// it, their count in the tag byte) and any other cell as its key text
// (sql/rows/row_key.h) behind its length. A cell whose key text is an
// integer's digits (an integral double, a whole decimal) packs as that
// integer, so that two keys pack alike exactly when their key texts are
// equal, and the key text is made back from the packed bytes without loss:
// a key of two ids of a few million is 8 bytes, held in its entry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "json/json.h"
#include "sql_ops/packed_row.h"

namespace rivul::sql_ops {

class PackedKey {
 public:
  // Starts a new key over `out` (cleared).
  explicit PackedKey(std::string& out) : out_(out) { out_.clear(); }

  void add_null() { out_.push_back(kNull); }
  void add_int(std::int64_t v);
  // A string cell that is no decimal (its first byte is not the tag): its
  // key text is its JSON string.
  void add_string(std::string_view s);
  void add(const config::JsonValue& cell);
  void add(const CellView& cell);
  // The cell of slot i of an array of a row batch, as the cell it reads as
  // (row_columnar_detail::read_cell with the array's own type) keys.
  void add(const columnar::Array& array, std::int64_t i);

  // The key text of each cell of `packed` joined by the key text separator,
  // a null adding nothing, written over `out`.
  static void key_text(std::string_view packed, std::string& out);
  // The cells of `packed` as they read back from their key texts, into
  // `out` (cleared): an integer, a string, a null (which a missing cell
  // packs as too); false for a cell of any other key text.
  static bool read_cells(std::string_view packed, std::vector<config::JsonValue>& out);
  // The packed key of a key text of `cells` cells, written over `out`;
  // false when the text does not have that many.
  static bool from_key_text(std::string_view text, std::size_t cells, std::string& out);

 private:
  // Tags apart from the width bits of an integer's.
  static constexpr char kNull = 0;
  static constexpr char kInt = 1;
  static constexpr char kText = 2;

  // A cell of key text `text`, an integer when it is one's digits.
  void add_text_(std::string_view text);

  std::string& out_;
  std::string scratch_;
};

}  // namespace rivul::sql_ops
