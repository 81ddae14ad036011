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
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "json/json.h"
#include "sql_ops/packed_row.h"

namespace rivul::sql_ops {

class PackedKey {
 public:
  // A cell's tag byte (an integer's carries its width above kIntTagBits).
  static constexpr char kNull = 0;
  static constexpr char kInt = 1;
  static constexpr char kText = 2;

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

  // The packed key of one integer cell at `out` (room for 9): its length.
  static std::size_t int_key(std::int64_t v, char* out) noexcept {
    const unsigned n = int_width(v);
    out[0] = static_cast<char>(kInt | ((n - 1) << kIntTagBits));
    std::memcpy(out + 1, &v, 8);  // little-endian; the bytes past n are not the key's
    return n + 1;
  }
  // Whether `packed` is the key of one integer cell, and its value.
  static bool one_int(std::string_view packed, std::int64_t& v) noexcept {
    if (packed.size() < 2 || packed.size() > 9) return false;
    const auto tag = static_cast<unsigned char>(packed[0]);
    if ((tag & ((1u << kIntTagBits) - 1)) != kInt || std::size_t(tag >> kIntTagBits) + 2 != packed.size()) return false;
    v = read_int(reinterpret_cast<const std::byte*>(packed.data() + 1), static_cast<unsigned>(packed.size() - 1));
    return true;
  }

  // The key text of each cell of `packed` joined by the key text separator,
  // a null adding nothing, written over `out`.
  static void key_text(std::string_view packed, std::string& out);
  // The compact JSON array of the key texts of the cells of `packed`, a
  // null as null (KeyColumns::array_into of the cells), written over `out`.
  static void array_text(std::string_view packed, std::string& out);
  // The packed key of an array text of that form, over `out`; false for a
  // text that is no JSON array.
  static bool from_array_text(std::string_view text, std::string& out);
  // The cells of `packed` as they read back from their key texts, into
  // `out` (cleared): an integer, a string, a null (which a missing cell
  // packs as too); false for a cell of any other key text.
  static bool read_cells(std::string_view packed, std::vector<config::JsonValue>& out);
  // The cells of `packed` where they lie in it: a null, an integer, or a
  // string, as its text when it needs no escape and else as its JSON string.
  struct KeyCell {
    enum Kind : std::uint8_t { null, integer, plain_text, escaped_text } kind;
    std::int64_t value;
    std::string_view text;
  };
  // Into `out` (cleared); false for a cell of any other key text.
  static bool read_views(std::string_view packed, std::vector<KeyCell>& out);
  // Whether two keys of as many cells agree in every cell where neither is
  // null (a null is a wildcard).
  static bool wildcard_match(std::string_view a, std::string_view b) noexcept;
  // The packed key of a key text of `cells` cells, written over `out`;
  // false when the text does not have that many.
  static bool from_key_text(std::string_view text, std::size_t cells, std::string& out);

 private:
  // A cell of key text `text`, an integer when it is one's digits.
  void add_text_(std::string_view text);

  std::string& out_;
  std::string scratch_;
};

// Rows held under their packed key without the key's cells: the key gives
// them back. A row keeps its key cells when one is not an integer or a null
// (the key holds other cells as their key text, which is not the cell), or
// names a column the row lacks. With `routing_key`, a "__key" cell that is
// the routing key of the key's text (key_text_routing_key) goes too: the key
// gives it back as well, and in a state of millions of rows it is 9 bytes
// each. Used on one stage thread.
class KeylessRows {
 public:
  explicit KeylessRows(const std::vector<std::string>& key_columns, bool routing_key = false);

  // The routing key of one key, made when a row first needs it: the caller
  // keeps one per key, so the rows held and given back under it share it.
  class Routing {
   public:
    void forget() noexcept { known_ = false; }

   private:
    friend class KeylessRows;
    std::int64_t value_ = 0;
    bool known_ = false;
  };

  // The block of `row`, held under `key`, without its key cells over `out`;
  // false when the row keeps them (`out` is then to be ignored): also when a
  // key cell is not the row's, so that restore gives back the row exactly.
  // `routing` is that of `key`.
  bool strip(PackedRow row, std::string_view key, Routing& routing, RowShapes& shapes, std::string& out);
  // The whole row of a block strip gave and the key it is held under, over
  // `out`.
  PackedRow restore(PackedRow stripped, std::string_view key, Routing& routing, std::string& out) const;
  // The cells of that whole row, in its shape's order, without writing it:
  // gives its shape.
  RowShapes::Id cells_of(PackedRow stripped, std::string_view key, Routing& routing, std::vector<CellView>& out) const;

 private:
  struct Form {
    RowShapes::Id whole = 0;
    RowShapes::Id stripped = 0;
    bool learnt = false;
    bool keeps = false;     // the shape lacks a key column
    // Per place of the whole shape, its key cell, kRouting for the routing
    // key's cell, or -1.
    std::vector<int> keys;
    std::size_t past_keys = 0;  // the places up to the last key cell's
  };
  static constexpr int kRouting = -2;
  const Form& form_of_(RowShapes::Id whole, RowShapes& shapes);
  std::int64_t routing_of_(std::string_view key, Routing& routing) const;
  // The routing key of the key's text.
  std::int64_t routing_of_text_(std::string_view key) const;

  std::vector<config::InternedName> columns_;
  std::optional<config::InternedName> routing_column_;
  mutable std::string text_;
  std::vector<Form> by_whole_;         // by the whole row's shape
  std::vector<int> whole_of_stripped_;  // by the stripped shape: its form's whole shape, or -1
  std::vector<config::InternedName> scratch_;
};

}  // namespace rivul::sql_ops
