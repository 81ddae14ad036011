#pragma once

// A row as a state table holds it: one block of its cells in binary, a tag
// byte each and then the value (an integer in as few bytes as hold it, their
// count in its tag byte, a double as 8 bytes, a string
// as its length and bytes, an array or object as its lossless JSON text),
// behind the id of its shape, the list of its column names that the rows of
// one stream share. A row of seven columns of a bid takes about its values'
// bytes plus ten, where a Row takes 48 bytes a cell and a heap block per
// long string. A Row is built from the block only where one leaves the
// operator; its stored form at a checkpoint is the row codec's text of that
// Row, written from the block.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "columnar/bit_util.h"
#include "columnar/record_batch.h"
#include "core/codec.h"
#include "core/record.h"
#include "json/interned_name.h"
#include "json/json.h"
#include "sql/rows/row.h"
#include "sql/rows/row_column.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_columnar_output.h"

namespace rivul::sql_ops {

// The column names of the rows of a table, one list per shape, sorted as a
// Row keeps them.
class RowShapes {
 public:
  using Id = std::uint32_t;

  Id of(const sql::Row& row);
  Id of(std::span<const config::InternedName> names);
  const std::vector<config::InternedName>& names(Id id) const { return shapes_[id]; }
  // The place of `name` among the shape's names, or -1.
  int place(Id id, config::InternedName name) const;

 private:
  std::vector<std::vector<config::InternedName>> shapes_;
  std::unordered_multimap<std::uint64_t, Id> by_hash_;
  std::vector<config::InternedName> scratch_;
  Id last_ = 0;
};

enum class CellTag : std::uint8_t { null, no, yes, int64, float64, text, json };

// An integer's tag byte holds, above the tag, how many of its low bytes
// follow (less one): the rest are the sign's.
constexpr unsigned kIntTagBits = 4;
// How many low bytes of v hold it with its sign (1 to 8).
inline unsigned int_width(std::int64_t v) noexcept {
  // The sign's bits above the value's: the count of redundant leading bytes.
  const std::uint64_t u = static_cast<std::uint64_t>(v ^ (v >> 63));
  const unsigned significant = 64 - static_cast<unsigned>(std::countl_zero(u)) + 1;  // with the sign bit
  return (significant + 7) / 8;
}
// The integer of n low bytes at p, little-endian, sign-extended.
inline std::int64_t read_int(const std::byte* p, unsigned n) noexcept {
  // Whole loads, the two of 4 to 8 bytes overlapping: a copy of n bytes into
  // a word would be read back before its stores could forward to the load.
  std::uint64_t u = 0;
  if (n >= 4) {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    std::memcpy(&lo, p, 4);  // little-endian
    std::memcpy(&hi, p + n - 4, 4);
    u = lo | std::uint64_t{hi} << (8 * (n - 4));
  } else {
    for (unsigned i = 0; i < n; ++i) u |= std::uint64_t{std::to_integer<unsigned char>(p[i])} << (8 * i);
  }
  if (n < 8 && ((u >> (8 * n - 1)) & 1) != 0) u |= ~std::uint64_t{0} << (8 * n);
  return static_cast<std::int64_t>(u);
}
// A length as 7-bit groups, low first: writes it at `at` (room for 10) and
// gives the bytes written; reads one and moves p past it.
inline std::size_t write_length(char* at, std::size_t n) {
  std::size_t i = 0;
  while (n >= 0x80) {
    at[i++] = static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  at[i++] = static_cast<char>(n);
  return i;
}
inline std::size_t read_length(const std::byte*& p) noexcept {
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    n |= std::size_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

// One cell of a packed row, valid while its block is.
struct CellView {
  CellTag tag = CellTag::null;
  std::int64_t i = 0;
  double d = 0;
  std::string_view s;  // a text's bytes; an array's or object's lossless JSON text

  // The cell as a value.
  config::JsonValue value() const;
};

// The blocks' layout: the payload's length and the shape id, each in 7-bit
// groups low first (two or three bytes for most rows: a state table holds
// millions), then the cells.
class PackedRow {
 public:
  // The longest header: two 32-bit numbers in 7-bit groups.
  static constexpr std::size_t kMaxHeader = 10;

  PackedRow() = default;
  explicit PackedRow(const std::byte* block) noexcept : block_(block) {}

  const std::byte* block() const noexcept { return block_; }
  std::uint32_t payload_size() const noexcept;
  std::uint32_t size() const noexcept;
  RowShapes::Id shape() const noexcept;
  const std::byte* payload() const noexcept;
  // The cell at a place of its shape (a walk over the cells before it).
  CellView cell(std::size_t place) const noexcept;
  bool same_bytes(PackedRow other) const noexcept;

 private:
  const std::byte* block_ = nullptr;
};

// Reads the cells of a packed row in order.
class CellCursor {
 public:
  explicit CellCursor(PackedRow row) noexcept : at_(row.payload()) {}
  CellView next() noexcept {
    CellView view;
    const auto byte = static_cast<std::uint8_t>(*at_++);
    view.tag = static_cast<CellTag>(byte & ((1u << kIntTagBits) - 1));
    switch (view.tag) {
      case CellTag::int64: {
        const unsigned n = (byte >> kIntTagBits) + 1;
        view.i = read_int(at_, n);
        at_ += n;
        break;
      }
      case CellTag::float64:
        std::memcpy(&view.d, at_, 8);
        at_ += 8;
        break;
      case CellTag::text:
      case CellTag::json: {
        const std::size_t n = read_length(at_);
        view.s = std::string_view(reinterpret_cast<const char*>(at_), n);
        at_ += n;
        break;
      }
      default: break;
    }
    return view;
  }
  // Where the next cell starts.
  const std::byte* at() const noexcept { return at_; }
  void skip() noexcept {
    const auto byte = static_cast<std::uint8_t>(*at_++);
    switch (static_cast<CellTag>(byte & ((1u << kIntTagBits) - 1))) {
      case CellTag::int64: at_ += (byte >> kIntTagBits) + 1; break;
      case CellTag::float64: at_ += 8; break;
      case CellTag::text:
      case CellTag::json: at_ += read_length(at_); break;
      default: break;
    }
  }

 private:
  const std::byte* at_;
};

// Named columns of packed rows, their places learnt once per shape.
class PackedColumns {
 public:
  explicit PackedColumns(std::vector<config::InternedName> names);
  explicit PackedColumns(const std::vector<std::string>& names);

  std::size_t size() const noexcept { return names_.size(); }
  // The row's cells of the columns, in order, in one walk over its cells (a
  // column it lacks reads as null).
  void cells_of(PackedRow row, const RowShapes& shapes, std::vector<CellView>& out);
  // The same into out[0..size()), for a caller that keeps many rows' cells.
  void cells_of(PackedRow row, const RowShapes& shapes, CellView* out);
  // The same from the cells of a row of the shape, in its order.
  void cells_of(std::span<const CellView> by_place, RowShapes::Id shape, const RowShapes& shapes,
                std::vector<CellView>& out);
  // The place of the column in rows of the shape, or -1 when they lack it.
  int place_of(std::size_t column, RowShapes::Id shape, const RowShapes& shapes);

 private:
  // Per shape, for each of its places up to the last one a column reads,
  // the column it holds, or -1.
  const std::vector<int>& columns_at_(RowShapes::Id shape, const RowShapes& shapes);
  void repeat_named_twice_(CellView* out) const;

  std::vector<config::InternedName> names_;
  std::vector<std::vector<int>> by_shape_;
  std::vector<bool> learnt_;
  std::vector<bool> complete_;  // per shape, whether it holds every column
  bool named_twice_ = false;
};

// Writes the block of one row over `out`, a cell at a time in the order of
// its shape's names.
class PackedRowWriter {
 public:
  PackedRowWriter(std::string& out, RowShapes::Id shape);
  void null() { tag_(CellTag::null); }
  void boolean(bool b) { tag_(b ? CellTag::yes : CellTag::no); }
  void int64(std::int64_t v) {
    const unsigned n = int_width(v);
    char bytes[9];
    bytes[0] = static_cast<char>(static_cast<unsigned>(CellTag::int64) | ((n - 1) << kIntTagBits));
    std::memcpy(bytes + 1, &v, 8);  // little-endian
    out_.append(bytes, n + 1);
  }
  void float64(double v);
  void text(std::string_view s) {
    char head[11];
    head[0] = static_cast<char>(CellTag::text);
    const std::size_t n = write_length(head + 1, s.size());
    out_.append(head, n + 1);
    out_.append(s);
  }
  void cell(const config::JsonValue& cell);
  // A cell as another block holds it: its tag byte and value.
  void cell_bytes(const std::byte* p, std::size_t n) { out_.append(reinterpret_cast<const char*>(p), n); }
  // Sets the payload length; the block is then out's bytes.
  void finish();

 private:
  void tag_(CellTag tag) { out_.push_back(static_cast<char>(tag)); }
  void length_(std::size_t n);

  std::string& out_;
  RowShapes::Id shape_ = 0;
};

// The block of a Row over `out`.
void pack_row(const sql::Row& row, RowShapes& shapes, std::string& out);

// The rows of a typed row batch packed straight from its columns, with the
// cells rows_from_record_batch would give them.
class BatchRowPacker {
 public:
  // Nothing for a batch that rows_from_record_batch does not read.
  static std::optional<BatchRowPacker> make(const columnar::RecordBatch& rb, RowShapes& shapes);

  void pack(std::int64_t row, std::string& out) const;
  // The same in two steps, for a block the caller allocates: the bytes of
  // the row's block, then the block written at `at` (exactly that many
  // bytes). Only where every column is read by cell().
  std::size_t measure(std::int64_t row) const;
  void write(std::byte* at, std::size_t size) const noexcept;
  // The blocks of many rows in one pass, a row at a time, one after
  // another in `out` (grown as needed): the k-th, the bytes pack gives
  // rows[k], at out[starts[k]], sizes[k] bytes long. Only where every
  // column is read by cell().
  void pack_rows(std::span<const std::int64_t> rows, std::vector<char>& out, std::size_t* starts,
                 std::size_t* sizes) const;
  // The cells of the row measured last, in the shape's order.
  std::span<const CellView> measured() const noexcept { return cells_; }
  bool direct() const noexcept { return direct_; }
  // The cell of the column at a place of the shape, as pack writes it;
  // false for a column whose cells are written from their JSON value (a
  // decimal, a list), which the caller reads from the packed row.
  bool cell(std::size_t place, std::int64_t row, CellView& out) const { return read_(place, row, out); }
  // Whether every cell cell() reads of the column at a place is a null or
  // an integer (its reader's kind, known without reading a cell).
  bool integers(std::size_t place) const noexcept {
    using sql::row_columnar_detail::CellReader;
    const CellReader reader = slots_[place].reader;
    return reader == CellReader::int32 || reader == CellReader::int64 || reader == CellReader::timestamp_ms;
  }
  // Asks for the row's cells ahead of reading them: rows taken here and
  // there from a large batch miss the cache, one column after another.
  void prefetch(std::int64_t row) const noexcept;
  // The array of a column of the batch's rows, or null.
  const columnar::Array* column(std::string_view name) const;
  RowShapes::Id shape() const noexcept { return shape_; }

 private:
  // A reader's buffers, found once per batch rather than once per cell.
  struct Slots {
    const std::uint8_t* validity = nullptr;  // none: all valid, unless all_null
    bool all_null = false;
    sql::row_columnar_detail::CellReader reader{};
    std::int64_t offset = 0;  // of the validity bits
    std::int64_t length = 0;
    const void* values = nullptr;  // at the array's offset
    const char* text = nullptr;    // a text column's bytes
  };

  bool read_(std::size_t place, std::int64_t row, CellView& out) const;

  std::vector<sql::row_columnar_detail::ColumnReader> readers_;
  std::vector<Slots> slots_;
  RowShapes::Id shape_ = 0;
  bool direct_ = true;  // every column's cells read by cell()
  // Of the row measured last: its cells and its block's header.
  mutable std::vector<CellView> cells_;
  mutable char header_[PackedRow::kMaxHeader] = {};
  mutable std::size_t head_ = 0;
};

// Inline: the pairs written from a batch's columns read a cell each, and
// the join reads each row's key and kind.
[[gnu::always_inline]] inline bool BatchRowPacker::read_(std::size_t place, std::int64_t row, CellView& out) const {
  using sql::row_columnar_detail::CellReader;
  const Slots& at = slots_[place];
  if (row >= at.length) throw std::out_of_range("packed row: a slot past the end of its column");
  if (at.validity != nullptr ? !columnar::bit_util::GetBit(at.validity, at.offset + row) : at.all_null) {
    out = CellView{};
    return true;
  }
  switch (at.reader) {
    case CellReader::boolean:
      out.tag = columnar::bit_util::GetBit(static_cast<const std::uint8_t*>(at.values), at.offset + row) ? CellTag::yes
                                                                                                      : CellTag::no;
      return true;
    case CellReader::int32:
      out.tag = CellTag::int64;
      out.i = static_cast<const std::int32_t*>(at.values)[row];
      return true;
    case CellReader::int64:
    case CellReader::timestamp_ms:
      out.tag = CellTag::int64;
      out.i = static_cast<const std::int64_t*>(at.values)[row];
      return true;
    case CellReader::float32:
      out.tag = CellTag::float64;
      out.d = double(static_cast<const float*>(at.values)[row]);
      return true;
    case CellReader::float64:
      out.tag = CellTag::float64;
      out.d = static_cast<const double*>(at.values)[row];
      return true;
    case CellReader::text: {
      const std::int32_t* offsets = static_cast<const std::int32_t*>(at.values);
      out.tag = CellTag::text;
      out.s = std::string_view(at.text + offsets[row], std::size_t(offsets[row + 1] - offsets[row]));
      return true;
    }
    default: return false;
  }
}

// The Row of a block. With a kind, the row's "__row_kind" cell is that text,
// written at its place among the names. With room for `more` cells, which
// the caller adds without the row growing.
sql::Row unpack_row(PackedRow row, const RowShapes& shapes, std::string_view kind = {}, std::size_t more = 0);
// The bytes row_json_codec gives the Row of the block, appended to out.
void append_row_json(PackedRow row, const RowShapes& shapes, Bytes& out);
// The JSON object text of the Row of the block, appended to out: as
// row_json_codec writes it, or as the Row's JSON object writes itself in its
// kind-preserving form (texts that are no valid UTF-8 not kept exactly).
enum class RowText : std::uint8_t { lossless, kind_preserving };
void append_row_json(PackedRow row, const RowShapes& shapes, std::string& out, RowText form);

// Packed rows into record batches of a fixed schema (RowColumnarOutput),
// each with a row kind, when the schema names its "__row_kind" column. A
// row whose cells the columns cannot hold exactly is refused.
class PackedColumnarOutput {
 public:
  PackedColumnarOutput(std::vector<sql::RowColumn> columns, columnar::MemoryPool* pool);

  // False, having appended nothing, when a cell does not fit its column.
  bool append(PackedRow row, const RowShapes& shapes, std::string_view kind);
  // The same from the cells of a row of the shape, in its order: no walk
  // over a block for a row whose cells the caller has.
  bool append(std::span<const CellView> by_place, RowShapes::Id shape, const RowShapes& shapes, std::string_view kind);
  // The same for one cell per column, in column order (the kind column's
  // is the kind).
  bool append_cells(std::span<const CellView> cells, std::string_view kind);
  // A column's cells over a run of rows: the cell of row index x is
  // base[x * stride]; a stride of 0 repeats one cell.
  struct CellColumn {
    const CellView* base = nullptr;
    std::size_t stride = 0;
    // Instead, where set: the cells of the packer's column at `place`, the
    // cell of row index x that of its batch's row batch_rows[x].
    const BatchRowPacker* packer = nullptr;
    std::size_t place = 0;
    const std::int64_t* batch_rows = nullptr;
  };
  // The same for one row per index, a column at a time (the kind column's
  // entry unread); false, having appended nothing, as above.
  bool append_rows(std::span<const CellColumn> columns, std::span<const std::uint32_t> rows, std::string_view kind);
  sql::RowColumnarOutput& output() noexcept { return out_; }
  // The rows appended since the last take, as one batch; none when there are none.
  std::optional<Batch<sql::Row>> take();
  // The rows appended since the last take, as rows onto `out`: for an
  // operator that gives up its columnar output, whose later rows follow them.
  void take_rows(Batch<sql::Row>::Rows& out);

 private:
  // For each column its place in the shape (-1: absent), learnt once per shape.
  const std::vector<int>& places_(RowShapes::Id shape, const RowShapes& shapes);
  bool as_is_(const CellView& cell, std::size_t c) const noexcept;
  bool fits_(std::size_t c, const CellView& cell) const;
  columnar::Status append_cell_(std::size_t c, const CellView& cell);
  columnar::Status append_value_(std::size_t c, const CellView& cell);
  void check_(std::size_t c, const columnar::Status& st) const;
  template <typename CellOf>
  bool append_one_(const CellOf& cell_of, std::string_view kind);

  sql::RowColumnarOutput out_;
  std::vector<sql::RowColumn> columns_;
  std::vector<columnar::Type::type> ids_;  // each column's type
  std::vector<CellTag> tags_;              // the tag of the cells each takes as they are
  int kind_column_ = -1;
  std::vector<std::vector<int>> places_by_shape_;
  std::vector<CellView> cells_;
  std::vector<CellView> by_place_;
  std::vector<std::int64_t> text_bytes_;  // of append_rows, per column
};

}  // namespace rivul::sql_ops
