/*
 * Turns rows into compact byte blocks and back: a block is its payload's length, the id of the
 * row's shape, then one tagged cell per column name of that shape. The names live in RowShapes
 * alone, so a block can be read only with the shapes that gave its id. Blocks are made from a row
 * by PackedRowWriter or from a record batch by BatchRowPacker. They are read back by a cursor into
 * a row, JSON text, or cells by column, which PackedColumnarOutput appends to columnar builders.
 * Cell views point into the block or batch they were read from and own nothing, so that memory
 * must outlive them.
 */
#include "sql_ops/packed_row.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "columnar/bit_util.h"
#include "columnar/builder.h"
#include "core/prefetch.h"
#include "json/decimal.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_wire_batcher.h"

namespace rivul::sql_ops {

namespace {

using config::InternedName;
using config::JsonValue;

// Hashes the addresses of the interned names, not their characters, so a value means something
// only within this process. The multiply between names makes their order count, and the size goes
// into the seed.
std::uint64_t names_hash(std::span<const InternedName> names) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ names.size();
  for (const InternedName& name : names) {
    h ^= reinterpret_cast<std::uintptr_t>(name.get());
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 29;
  }
  return h;
}

// Order matters: the names a, b and b, a are two shapes, since a block's cells are found by place
// alone.
bool same_names(std::span<const InternedName> a, std::span<const InternedName> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// An unchecked downcast: the caller must have picked B by the column's type id.
template <typename B>
B& as(columnar::ArrayBuilder& builder) {
  return static_cast<B&>(builder);
}

}  // namespace

// Gives the id of this list of names, making one at first sight. The last shape found is tried
// first, as rows of one stream tend to repeat it, and then those of equal hash. Ids are indexes
// into shapes_, dense from 0, which is why other classes can keep per-shape vectors indexed by
// them.
RowShapes::Id RowShapes::of(std::span<const InternedName> names) {
  if (last_ < shapes_.size() && same_names(shapes_[last_], names)) return last_;
  const std::uint64_t h = names_hash(names);
  const auto [first, end] = by_hash_.equal_range(h);
  // Different name lists may share a hash, so each candidate is compared in full.
  for (auto it = first; it != end; ++it) {
    if (same_names(shapes_[it->second], names)) return last_ = it->second;
  }
  // The id is taken before the names are added, so that it is their index.
  const auto id = static_cast<Id>(shapes_.size());
  shapes_.emplace_back(names.begin(), names.end());
  by_hash_.emplace(h, id);
  return last_ = id;
}

// Compares the row's names in place with the last shape, which spares building a name list when it
// repeats; otherwise the names are collected into scratch_ for the lookup above.
RowShapes::Id RowShapes::of(const sql::Row& row) {
  if (last_ < shapes_.size()) {
    const auto& names = shapes_[last_];
    // Equal sizes first: the loop below indexes names by the row's entries and would run past the
    // end on a longer row.
    if (names.size() == row.size()) {
      bool same = true;
      std::size_t i = 0;
      for (const auto& entry : row) {
        if (entry.first != names[i++]) {
          same = false;
          break;
        }
      }
      if (same) return last_;
    }
  }
  scratch_.clear();
  for (const auto& entry : row) scratch_.push_back(entry.first);
  return of(std::span<const InternedName>(scratch_));
}

// A linear search, by interned name; -1 when the shape lacks it. Callers that ask per row keep the
// answer per shape.
int RowShapes::place(Id id, InternedName name) const {
  const auto& names = shapes_[id];
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Makes an owning value from the view: a text is copied, and a json cell is parsed from the
// lossless text PackedRowWriter::cell wrote. Throws when that text does not parse.
JsonValue CellView::value() const {
  switch (tag) {
    case CellTag::null: return JsonValue();
    case CellTag::no: return JsonValue(false);
    case CellTag::yes: return JsonValue(true);
    case CellTag::int64: return JsonValue(i);
    case CellTag::float64: return JsonValue(d);
    case CellTag::text: return JsonValue(std::string(s));
    case CellTag::json: {
      auto parsed = config::parse_lossless(s);
      if (!parsed) throw std::logic_error("packed row: a cell's text does not parse");
      return std::move(*parsed);
    }
  }
  // Reached only by a tag outside the enumeration, which reads as null.
  return JsonValue();
}

// The header is two variable-length numbers, the payload's length and then the shape; read_length
// moves p past the one it reads.
std::uint32_t PackedRow::payload_size() const noexcept {
  const std::byte* p = block_;
  return static_cast<std::uint32_t>(read_length(p));
}

RowShapes::Id PackedRow::shape() const noexcept {
  const std::byte* p = block_;
  // Read only to step over the payload's length.
  read_length(p);
  return static_cast<RowShapes::Id>(read_length(p));
}

const std::byte* PackedRow::payload() const noexcept {
  const std::byte* p = block_;
  read_length(p);
  read_length(p);
  return p;
}

// The whole block, header included: with a payload of 5 bytes and shape 3, each number takes one
// byte and the size is 7.
std::uint32_t PackedRow::size() const noexcept {
  const std::byte* p = block_;
  const std::size_t n = read_length(p);
  read_length(p);
  return static_cast<std::uint32_t>(std::size_t(p - block_) + n);
}

// The shape id is among the bytes compared, so both rows must come from the same RowShapes.
// Comparing sizes first keeps memcmp within both blocks.
bool PackedRow::same_bytes(PackedRow other) const noexcept {
  return size() == other.size() && std::memcmp(block_, other.block_, size()) == 0;
}

// Cells differ in width, so the ones before `place` are walked over: the cost grows with the
// place, and reading several cells is cheaper with one cursor. `place` must be below the shape's
// cell count; it is not checked.
CellView PackedRow::cell(std::size_t place) const noexcept {
  CellCursor cursor(*this);
  for (std::size_t i = 0; i < place; ++i) cursor.skip();
  return cursor.next();
}


PackedColumns::PackedColumns(std::vector<InternedName> names) : names_(std::move(names)) {
  // Compares every pair of names once, so that rows of columns with distinct names skip the repeat
  // pass.
  for (std::size_t c = 1; c < names_.size(); ++c) {
    for (std::size_t d = 0; d < c; ++d) named_twice_ = named_twice_ || names_[d] == names_[c];
  }
}

PackedColumns::PackedColumns(const std::vector<std::string>& names)
    : PackedColumns([&] {
        std::vector<InternedName> interned;
        interned.reserve(names.size());
        for (const std::string& name : names) interned.push_back(InternedName::intern(name));
        return interned;
      }()) {}

// Per place of a shape, the column that reads it or -1, worked out once per shape. Columns a, c
// over the shape a, b, c, d give 0, -1, 1: the trailing -1 is cut, so that readers stop after the
// last cell wanted. The reference holds until a call with a larger shape id resizes by_shape_.
const std::vector<int>& PackedColumns::columns_at_(RowShapes::Id shape, const RowShapes& shapes) {
  if (by_shape_.size() <= shape) {
    by_shape_.resize(shape + 1);
    learnt_.resize(shape + 1);
  }
  std::vector<int>& at = by_shape_[shape];
  // A flag of its own, since an empty list is also a valid result, for a shape with none of the
  // columns.
  if (!learnt_[shape]) {
    const auto& names = shapes.names(shape);
    at.assign(names.size(), -1);
    for (std::size_t place = 0; place < names.size(); ++place) {
      // Stops at the first match, so a column named twice is mapped at its first mention only;
      // repeat_named_twice_ fills the later ones.
      for (std::size_t c = 0; c < names_.size(); ++c) {
        if (names_[c] == names[place]) {
          at[place] = static_cast<int>(c);
          break;
        }
      }
    }
    while (!at.empty() && at.back() < 0) at.pop_back();
    // Complete: every column read from the row, or repeated from one that is.
    std::vector<bool> read(names_.size());
    for (const int c : at) {
      if (c >= 0) read[static_cast<std::size_t>(c)] = true;
    }
    bool complete = true;
    for (std::size_t c = 0; c < names_.size(); ++c) {
      // A later mention counts as read when its first one is, as its cell is copied from there.
      const auto first = static_cast<std::size_t>(std::find(names_.begin(), names_.end(), names_[c]) - names_.begin());
      complete = complete && read[first];
    }
    if (complete_.size() <= shape) complete_.resize(shape + 1);
    // Lets cells_of leave out clearing its output when every column is sure to be written.
    complete_[shape] = complete;
    learnt_[shape] = true;
  }
  return at;
}

// The resize keeps cells of an earlier row; the call below overwrites or clears each of them.
void PackedColumns::cells_of(PackedRow row, const RowShapes& shapes, std::vector<CellView>& out) {
  out.resize(names_.size());
  cells_of(row, shapes, out.data());
}

// `out` must have room for one cell per column. The views written there point into the row's
// block.
void PackedColumns::cells_of(PackedRow row, const RowShapes& shapes, CellView* out) {
  const RowShapes::Id shape = row.shape();
  const std::vector<int>& at = columns_at_(shape, shapes);
  // Columns this shape lacks would otherwise keep what a previous row left in `out`.
  if (!complete_[shape]) std::fill(out, out + names_.size(), CellView{});
  CellCursor cursor(row);
  for (std::size_t place = 0; place < at.size(); ++place) {
    if (at[place] < 0) {
      // Even an unwanted cell must be stepped over, as only its tag tells where the next begins.
      cursor.skip();
      continue;
    }
    out[static_cast<std::size_t>(at[place])] = cursor.next();
  }
  repeat_named_twice_(out);
}

// As above for cells already read, one per place of the shape. The output is cleared each time, so
// completeness does not matter here.
void PackedColumns::cells_of(std::span<const CellView> by_place, RowShapes::Id shape, const RowShapes& shapes,
                             std::vector<CellView>& out) {
  out.assign(names_.size(), CellView{});
  const std::vector<int>& at = columns_at_(shape, shapes);
  for (std::size_t place = 0; place < at.size(); ++place) {
    if (at[place] >= 0) out[static_cast<std::size_t>(at[place])] = by_place[place];
  }
  repeat_named_twice_(out.data());
}

// A column named twice reads the cell of its first mention.
void PackedColumns::repeat_named_twice_(CellView* out) const {
  if (!named_twice_) return;
  for (std::size_t c = 1; c < names_.size(); ++c) {
    for (std::size_t d = 0; d < c; ++d) {
      if (names_[d] == names_[c]) {
        // d runs from the front, so the cell comes from the first mention, which was read from the
        // row; a third mention copies from it too, not from the second.
        out[c] = out[d];
        break;
      }
    }
  }
}

// The inverse of columns_at_: -1 when the shape lacks the column, and also for a column that
// repeats an earlier name, as only the first mention is mapped.
int PackedColumns::place_of(std::size_t column, RowShapes::Id shape, const RowShapes& shapes) {
  const std::vector<int>& at = columns_at_(shape, shapes);
  for (std::size_t place = 0; place < at.size(); ++place) {
    if (at[place] == static_cast<int>(column)) return static_cast<int>(place);
  }
  return -1;
}

// The header's room is kept ahead of the cells and closed up at finish,
// once the payload's length is known.
PackedRowWriter::PackedRowWriter(std::string& out, RowShapes::Id shape) : out_(out), shape_(shape) {
  // Drops what `out` held. Until finish runs, its content is not a block that PackedRow could
  // read.
  out_.assign(PackedRow::kMaxHeader, '\0');
}

void PackedRowWriter::length_(std::size_t n) {
  // A length takes 7 bits per byte, so 64 bits need at most 10 bytes.
  char bytes[10];
  out_.append(bytes, write_length(bytes, n));
}

// The raw 8 bytes, whatever the number, so that every bit pattern reads back as it was; cell_bytes
// and put_cell count on the same 9 bytes in all.
void PackedRowWriter::float64(double v) {
  tag_(CellTag::float64);
  char bytes[8];
  std::memcpy(bytes, &v, 8);
  out_.append(bytes, 8);
}

// Scalars have tags of their own; any other kind goes as lossless JSON text behind its length,
// which CellView::value parses back.
void PackedRowWriter::cell(const JsonValue& cell) {
  switch (cell.kind()) {
    case JsonValue::null_kind: return null();
    case JsonValue::bool_kind: return boolean(cell.get<bool>());
    case JsonValue::int_kind: return int64(cell.get<std::int64_t>());
    case JsonValue::double_kind: return float64(cell.get<double>());
    case JsonValue::string_kind: return text(cell.get<std::string>());
    default: {
      std::string json;
      cell.serialize_lossless_into(json);
      tag_(CellTag::json);
      length_(json.size());
      out_.append(json);
    }
  }
}

// To be called once, after the last cell. With a payload of 300 bytes and shape 5 the header takes
// 2 + 1 bytes: it is written right before the cells, and the unused room in front of it is erased,
// which moves the block to the start of `out`.
void PackedRowWriter::finish() {
  char header[PackedRow::kMaxHeader];
  std::size_t at = write_length(header, out_.size() - PackedRow::kMaxHeader);
  at += write_length(header + at, shape_);
  const std::size_t start = PackedRow::kMaxHeader - at;
  std::memcpy(out_.data() + start, header, at);
  out_.erase(0, start);
}

void pack_row(const sql::Row& row, RowShapes& shapes, std::string& out) {
  // The shape comes from the same iteration order as the cells written next, so cell i belongs to
  // name i.
  PackedRowWriter writer(out, shapes.of(row));
  for (const auto& [name, cell] : row) writer.cell(cell);
  writer.finish();
}

// Prepares a batch for packing by row index; nullopt when some column has no cell reader, and the
// caller must then go another way. The slots hold bare pointers into the batch's buffers, so the
// batch must outlive the packer.
std::optional<BatchRowPacker> BatchRowPacker::make(const columnar::RecordBatch& rb, RowShapes& shapes) {
  auto readers = sql::row_batch_readers(rb);
  if (!readers) return std::nullopt;
  for (const auto& r : *readers) {
    if (r.reader == sql::row_columnar_detail::CellReader::none) return std::nullopt;
  }
  BatchRowPacker packer;
  std::vector<InternedName> names;
  names.reserve(readers->size());
  // Cells are later written in the order of the readers, which is therefore the order of the
  // shape.
  for (const auto& r : *readers) names.push_back(r.name);
  packer.shape_ = shapes.of(std::span<const InternedName>(names));
  packer.readers_ = std::move(*readers);
  packer.slots_.reserve(packer.readers_.size());
  for (const auto& r : packer.readers_) {
    const columnar::ArrayData& d = *r.array->data();
    Slots slots;
    const auto& validity = d.buffers.empty() ? nullptr : d.buffers[0];
    slots.validity = validity != nullptr ? validity->data() : nullptr;
    // Without a bitmap the slots are either all present or all null, and the null count tells
    // which.
    slots.all_null = validity == nullptr && d.null_count.load(std::memory_order_relaxed) == d.length;
    slots.reader = r.reader;
    // Kept for the bitmaps, whose bits are addressed by offset + row; the pointers GetValues gives
    // already include the offset and are indexed by row alone.
    slots.offset = d.offset;
    slots.length = d.length;
    using sql::row_columnar_detail::CellReader;
    switch (r.reader) {
      // Booleans are bits, so this points at the buffer's start and reads add the offset.
      case CellReader::boolean: slots.values = d.buffers[1]->data(); break;
      case CellReader::int32: slots.values = d.GetValues<std::int32_t>(1); break;
      case CellReader::int64:
      case CellReader::timestamp_ms: slots.values = d.GetValues<std::int64_t>(1); break;
      case CellReader::float32: slots.values = d.GetValues<float>(1); break;
      case CellReader::float64: slots.values = d.GetValues<double>(1); break;
      case CellReader::text:
        slots.values = d.GetValues<std::int32_t>(1);
        // An absent third buffer gives a literal here rather than a null pointer to add offsets
        // to.
        slots.text = d.buffers[2] ? d.buffers[2]->data_as<char>() : "";
        break;
      // A single column of another kind turns off the direct path for the whole packer: pack then
      // goes through PackedRowWriter, and pack_rows throws.
      default: packer.direct_ = false; break;
    }
    packer.slots_.push_back(slots);
  }
  // Room for one row's cells, which measure fills and write reads.
  packer.cells_.resize(packer.slots_.size());
  return packer;
}

const columnar::Array* BatchRowPacker::column(std::string_view name) const {
  for (const auto& r : readers_) {
    if (r.name.view() == name) return r.array;
  }
  return nullptr;
}

void BatchRowPacker::prefetch(std::int64_t row) const noexcept {
  using sql::row_columnar_detail::CellReader;
  for (const Slots& at : slots_) {
    // Only a hint, so a row past the end is ignored rather than refused.
    if (row >= at.length) return;
    switch (at.reader) {
      case CellReader::int64:
      case CellReader::timestamp_ms: prefetch_line(static_cast<const std::int64_t*>(at.values) + row); break;
      case CellReader::text: {
        const std::int32_t* offsets = static_cast<const std::int32_t*>(at.values);
        const char* from = at.text + offsets[row];
        const char* to = at.text + offsets[row + 1];
        // One request per 64 bytes of the text; an empty text asks for nothing.
        for (const char* p = from; p < to; p += 64) prefetch_line(p);
        break;
      }
      default: break;
    }
  }
}

namespace {

// The bytes a cell read by BatchRowPacker::cell takes in a block.
std::size_t cell_bytes(const CellView& cell) noexcept {
  // Must agree with put_cell to the byte, since measure promises the block's size from it. The
  // integer 300 takes 1 + 2 bytes, a text of 5 characters 1 + 1 + 5; null and the booleans are
  // their tag alone.
  switch (cell.tag) {
    case CellTag::int64: return 1 + int_width(cell.i);
    case CellTag::float64: return 9;
    case CellTag::text: {
      char length[10];
      return 1 + write_length(length, cell.s.size()) + cell.s.size();
    }
    default: return 1;
  }
}

// Writes the cell at p, as PackedRowWriter does, up to `end`: an integer
// writes all 8 bytes of its value where there is room for them.
char* put_cell(char* p, const CellView& cell, const char* end) noexcept {
  switch (cell.tag) {
    case CellTag::int64: {
      // A width of 1 to 8 is kept as 0 to 7 above the tag bits, so that the reader knows how many
      // bytes follow.
      const unsigned n = int_width(cell.i);
      *p = static_cast<char>(static_cast<unsigned>(CellTag::int64) | ((n - 1) << kIntTagBits));
      if (end - (p + 1) >= 8) {
        // For 300 this stores two meaningful bytes and six zeros; the next cell begins after the
        // two and overwrites the rest.
        std::memcpy(p + 1, &cell.i, 8);  // little-endian: the low n bytes are the cell's
      } else {
        // A row's last cell mostly: byte by byte, not a call for a few bytes.
        const auto bits = static_cast<std::uint64_t>(cell.i);
        for (unsigned k = 0; k < n; ++k) p[1 + k] = static_cast<char>(bits >> (8 * k));
      }
      return p + 1 + n;
    }
    case CellTag::float64:
      *p = static_cast<char>(CellTag::float64);
      std::memcpy(p + 1, &cell.d, 8);
      return p + 9;
    case CellTag::text:
      *p++ = static_cast<char>(CellTag::text);
      p += write_length(p, cell.s.size());
      // An empty view may hold a null pointer, which memcpy must not be given even for no bytes.
      if (!cell.s.empty()) std::memcpy(p, cell.s.data(), cell.s.size());
      return p + cell.s.size();
    default: *p = static_cast<char>(cell.tag); return p + 1;
  }
}

}  // namespace

// Writes one row's block over `out`. Without the direct path, each cell read_ cannot give as a
// view is read as a JSON value and written from that.
void BatchRowPacker::pack(std::int64_t row, std::string& out) const {
  if (!direct_) {
    PackedRowWriter writer(out, shape_);
    for (std::size_t c = 0; c < readers_.size(); ++c) {
      CellView cell;
      if (!read_(c, row, cell)) {
        writer.cell(sql::row_columnar_detail::read_cell(*readers_[c].declared, *readers_[c].array, row));
        continue;
      }
      switch (cell.tag) {
        case CellTag::int64: writer.int64(cell.i); break;
        case CellTag::float64: writer.float64(cell.d); break;
        case CellTag::text: writer.text(cell.s); break;
        case CellTag::yes:
        case CellTag::no: writer.boolean(cell.tag == CellTag::yes); break;
        default: writer.null(); break;
      }
    }
    writer.finish();
    return;
  }
  // The cells first, so that the header goes in front of them as it is
  // written: one pass over the bytes, no move.
  const std::size_t size = measure(row);
  // The 8 spare bytes let the row's last integer use the wide store as well; they are cut off
  // after the write. A block of 20 bytes is written in a buffer of 28.
  out.resize(size + 8);
  write(reinterpret_cast<std::byte*>(out.data()), size + 8);
  out.resize(size);
}

// Reads the row's cells and makes its header, giving the block's exact size for the caller to make
// room. Both stay in the packer for write, so the two calls must pair up with no other row
// measured between them, and one packer cannot serve two threads at once. Meant for packers on the
// direct path only, as what read_ returns is not looked at.
std::size_t BatchRowPacker::measure(std::int64_t row) const {
  std::size_t payload = 0;
  for (std::size_t c = 0; c < slots_.size(); ++c) {
    read_(c, row, cells_[c]);
    payload += cell_bytes(cells_[c]);
  }
  head_ = write_length(header_, payload);
  head_ += write_length(header_ + head_, shape_);
  return head_ + payload;
}

// Writes the row last measured. `size` is the room at `at`, at least what measure gave; bytes
// between the block's end and that room may be overwritten, but none past it.
void BatchRowPacker::write(std::byte* at, std::size_t size) const noexcept {
  char* p = reinterpret_cast<char*>(at);
  const char* end = p + size;
  // The whole header buffer where the block has room, a copy of fixed size
  // rather than a call: the cells then write over what follows the header.
  if (static_cast<std::size_t>(end - p) >= sizeof header_) {
    std::memcpy(p, header_, sizeof header_);
  } else {
    // A block shorter than the header buffer has room for the header's own bytes only.
    std::memcpy(p, header_, head_);
  }
  p += head_;
  for (const CellView& cell : cells_) p = put_cell(p, cell, end);
}

namespace {

// The bytes write_length takes for n.
inline std::size_t length_bytes(std::size_t n) noexcept {
  // Seven bits per byte, rounded up: 127 takes one byte, 128 two. The `| 1` makes zero take one
  // byte instead of none. pack_rows places its header by this count, so it must match
  // write_length.
  return (static_cast<std::size_t>(std::bit_width(n | 1)) + 6) / 7;
}

// The n bytes at `from` as two words of W bytes that overlap (W <= n <= 2W),
// within the text's own bytes.
template <typename W>
inline void copy_overlapping(char* to, const char* from, std::size_t n) noexcept {
  // For n = 11 and words of 8 bytes, one covers bytes 0 to 7 and the other bytes 3 to 10; the
  // shared bytes are stored twice with the same values.
  W a{};
  W b{};
  std::memcpy(&a, from, sizeof a);
  std::memcpy(&b, from + n - sizeof b, sizeof b);
  std::memcpy(to, &a, sizeof a);
  std::memcpy(to + n - sizeof b, &b, sizeof b);
}

// A text's bytes: most are short, and a call for each costs more than the copy.
inline void copy_text(char* to, const char* from, std::size_t n) noexcept {
  if (n > 128) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    // 16 bytes at a time, the last 16 overlapping what came before.
    std::size_t i = 0;
    // For n = 40, two rounds copy bytes 0 to 31 and the line after copies 24 to 39, so nothing
    // outside the n bytes is read or written.
    for (; i + 16 <= n; i += 16) copy_overlapping<std::uint64_t>(to + i, from + i, 16);
    if (i < n) copy_overlapping<std::uint64_t>(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    copy_overlapping<std::uint64_t>(to, from, n);
  } else if (n >= 4) {
    copy_overlapping<std::uint32_t>(to, from, n);
  } else {
    // At most three bytes; for an empty text neither pointer is used.
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

}  // namespace

// Packs many rows into one buffer. Block k lies at starts[k] with sizes[k] bytes; both arrays need
// room for one entry per row. The blocks do not touch, and the size of `out` is its room rather
// than the bytes used, so they can be found only through these two. Offsets are given, not
// pointers, because the buffer may move as it grows.
void BatchRowPacker::pack_rows(std::span<const std::int64_t> rows, std::vector<char>& out, std::size_t* starts,
                               std::size_t* sizes) const {
  using sql::row_columnar_detail::CellReader;
  const std::size_t n = rows.size();
  if (n == 0) return;
  // Checking the largest index against each column once lets the loop below read without checks.
  // Indexes must not be negative.
  const std::int64_t last = *std::max_element(rows.begin(), rows.end());
  if (!direct_) throw std::logic_error("packed row: pack_rows of a column it does not read");
  for (const Slots& at : slots_) {
    if (last >= at.length) throw std::out_of_range("packed row: a slot past the end of its column");
  }
  // A row's cells go behind room for the longest header, which is written
  // in front of them once their bytes are known: the block is then copied
  // once, into a slot of its exact size. Room for every cell but a text's
  // bytes (and the 8 bytes an integer's store writes) is made per row, a
  // text's as it comes.
  const std::size_t fixed = PackedRow::kMaxHeader + 11 * slots_.size() + 16;
  char shape_head[PackedRow::kMaxHeader];
  // The shape is the same for all the rows, so its header bytes are made once.
  const std::size_t shape_bytes = write_length(shape_head, shape_);
  // Only ever grown, so a buffer used again by the caller soons stops being resized.
  if (out.size() < 4 * fixed) out.resize(4 * fixed);
  std::size_t used = 0;
  // Rows spread over their batch (a part of it, the rest another
  // subtask's) leave gaps in each text column that the hardware does not
  // follow: their texts are asked for a few rows ahead.
  constexpr std::size_t kAhead = 8;
  // Rows 10, 11, 12 span 2, less than their count of 3, and are read as a run; rows 10, 14, 30
  // span 20 and count as spread.
  const bool spread = static_cast<std::size_t>(last - rows[0]) >= n;
  const auto fetch_texts = [&](std::int64_t row) {
    for (const Slots& at : slots_) {
      if (at.reader != CellReader::text) continue;
      const auto* offsets = static_cast<const std::int32_t*>(at.values);
      const char* from = at.text + offsets[row];
      const char* to = at.text + offsets[row + 1];
      prefetch_line(from);
      // Asks for the lines of the first and last byte only; the middle of a long text is not
      // requested.
      if (to - from > 1) prefetch_line(to - 1);
    }
  };
  // The cells a row at a time: even rows spread over a large batch are
  // read in the order of each column, which the hardware follows. Each is
  // written as put_cell writes it, straight from its column: read_ into a
  // CellView and put_cell from it cost the equi join's stored side ~2%.
  for (std::size_t k = 0; k < n; ++k) {
    // Doubling keeps the number of copies small over many rows; the second term covers a row whose
    // fixed part alone is larger than that.
    if (out.size() - used < fixed) out.resize(std::max(2 * out.size(), used + fixed));
    const std::int64_t row = rows[k];
    if (spread && k + kAhead < n) fetch_texts(rows[k + kAhead]);
    // Taken after the resize, which may have moved the buffer. The gap left here is for the
    // header.
    char* q = out.data() + used + PackedRow::kMaxHeader;
    for (const Slots& at : slots_) {
      // A set bit means the slot has a value; without a bitmap, all_null decides for the whole
      // column.
      if (at.validity != nullptr ? !columnar::bit_util::GetBit(at.validity, at.offset + row) : at.all_null) {
        *q++ = static_cast<char>(CellTag::null);
        continue;
      }
      // Always stores 8 bytes and advances by the tag and the width. `fixed` includes room for the
      // excess of the row's last integer, which may run into the next row's header room before
      // that is written.
      const auto put_int = [&](std::int64_t v) {
        const unsigned w = int_width(v);
        *q = static_cast<char>(static_cast<unsigned>(CellTag::int64) | ((w - 1) << kIntTagBits));
        std::memcpy(q + 1, &v, 8);  // little-endian: the low w bytes are the cell's
        q += 1 + w;
      };
      switch (at.reader) {
        case CellReader::boolean:
          *q++ = static_cast<char>(
              columnar::bit_util::GetBit(static_cast<const std::uint8_t*>(at.values), at.offset + row) ? CellTag::yes
                                                                                                    : CellTag::no);
          break;
        // Widened to 64 bits first, so that equal numbers give equal bytes whichever integer type
        // the column has.
        case CellReader::int32: put_int(static_cast<const std::int32_t*>(at.values)[row]); break;
        case CellReader::int64:
        case CellReader::timestamp_ms: put_int(static_cast<const std::int64_t*>(at.values)[row]); break;
        case CellReader::float32:
        case CellReader::float64: {
          // A float widens to double without loss, and both types share one cell form.
          const double d = at.reader == CellReader::float32 ? double(static_cast<const float*>(at.values)[row])
                                                            : static_cast<const double*>(at.values)[row];
          *q = static_cast<char>(CellTag::float64);
          std::memcpy(q + 1, &d, 8);
          q += 9;
          break;
        }
        default: {  // text
          const auto* offsets = static_cast<const std::int32_t*>(at.values);
          const auto len = static_cast<std::size_t>(offsets[row + 1] - offsets[row]);
          // Asks for the text's bytes plus a full `fixed`, which covers its length and the row's
          // remaining cells, so those need no check of their own.
          if (static_cast<std::size_t>(out.data() + out.size() - q) < len + fixed) {
            const std::size_t at_q = static_cast<std::size_t>(q - out.data());
            out.resize(std::max(2 * out.size(), at_q + len + fixed));
            // The resize may have moved the buffer, so q is made again from its offset.
            q = out.data() + at_q;
          }
          *q++ = static_cast<char>(CellTag::text);
          q += write_length(q, len);
          copy_text(q, at.text + offsets[row], len);
          q += len;
          break;
        }
      }
    }
    // Read only now, as no resize follows within this row.
    char* const base = out.data();
    char* const begin = base + used + PackedRow::kMaxHeader;
    const std::size_t payload = static_cast<std::size_t>(q - begin);
    // The header must end exactly where the cells begin, so its length is needed before it is
    // written: for a payload of 300 bytes and a shape of one byte, the block starts 3 bytes before
    // the cells.
    const std::size_t head = length_bytes(payload) + shape_bytes;
    char* const block = begin - head;
    const std::size_t written = write_length(block, payload);
    std::memcpy(block + written, shape_head, shape_bytes);
    starts[k] = static_cast<std::size_t>(block - base);
    sizes[k] = head + payload;
    // The next row's header room starts right after these cells; what its header leaves unused
    // stays as a gap between the blocks.
    used = static_cast<std::size_t>(q - base);
  }
}

// Makes a row, with `kind` as its row kind cell unless empty. The entries are handed over as
// already ascending, so the shape's names must be in ascending order and the kind has to go in at
// its sorted place. `more` is spare room for entries the caller adds later.
sql::Row unpack_row(PackedRow row, const RowShapes& shapes, std::string_view kind, std::size_t more) {
  const auto& names = shapes.names(row.shape());
  const InternedName kind_name = sql::row_kind_name();
  sql::Row::container_type entries;
  entries.reserve(names.size() + (kind.empty() ? 0 : 1) + more);
  bool kind_written = kind.empty();
  CellCursor cursor(row);
  for (const InternedName& name : names) {
    // The first name not below the kind column's is where the kind belongs.
    if (!kind_written && name.view() >= kind_name.view()) {
      kind_written = true;
      if (name == kind_name) {
        // The row has a kind cell of its own: the given kind replaces it, and the packed one is
        // stepped over to keep the cursor in line with the names.
        cursor.skip();
        entries.emplace_back(name, JsonValue(std::string(kind)));
        continue;
      }
      entries.emplace_back(kind_name, JsonValue(std::string(kind)));
    }
    entries.emplace_back(name, cursor.next().value());
  }
  // Every name sorts before the kind column, so it goes last.
  if (!kind_written) entries.emplace_back(kind_name, JsonValue(std::string(kind)));
  return sql::Row::from_ascending_entries(std::move(entries));
}

// Appends the row as a JSON object, in the shape's order, after whatever `text` holds.
void append_row_json(PackedRow row, const RowShapes& shapes, std::string& text, RowText form) {
  const bool lossless = form == RowText::lossless;
  const auto escape = [&](std::string_view s) {
    if (lossless) {
      config::escape_string_lossless(text, s);
    } else {
      config::escape_string(text, s);
    }
  };
  text.push_back('{');
  CellCursor cursor(row);
  bool first = true;
  for (const InternedName& name : shapes.names(row.shape())) {
    if (!first) text.push_back(',');
    first = false;
    escape(name.view());
    text.push_back(':');
    const CellView cell = cursor.next();
    switch (cell.tag) {
      case CellTag::text: escape(cell.s); break;
      case CellTag::json:
        if (lossless) {
          // The cell is stored as lossless JSON already and goes out without a parse; the other
          // form has to rebuild the value to write it.
          text.append(cell.s);
        } else {
          cell.value().serialize_kind_preserving_into(text);
        }
        break;
      default:
        if (lossless) {
          cell.value().serialize_lossless_into(text);
        } else {
          cell.value().serialize_kind_preserving_into(text);
        }
        break;
    }
  }
  text.push_back('}');
}

// The lossless form only, built as text first and then appended to `out`.
void append_row_json(PackedRow row, const RowShapes& shapes, Bytes& out) {
  std::string text;
  append_row_json(row, shapes, text, RowText::lossless);
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

// out_ must be initialised before columns_ moves the parameter away, so the order in which the
// class declares the two matters.
PackedColumnarOutput::PackedColumnarOutput(std::vector<sql::RowColumn> columns, columnar::MemoryPool* pool)
    : out_(columns, pool), columns_(std::move(columns)) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name == sql::kRowKindColumn) kind_column_ = static_cast<int>(i);
    ids_.push_back(out_.type(i).id());
    // Per column, the tag of the cells its builder takes without conversion. Types without one get
    // the null tag: null cells are handled before tags are compared, so every other cell goes
    // through its value.
    switch (ids_.back()) {
      case columnar::Type::INT64:
      case columnar::Type::TIMESTAMP: tags_.push_back(CellTag::int64); break;
      case columnar::Type::STRING: tags_.push_back(CellTag::text); break;
      case columnar::Type::DOUBLE: tags_.push_back(CellTag::float64); break;
      case columnar::Type::BOOL: tags_.push_back(CellTag::yes); break;  // or no
      default: tags_.push_back(CellTag::null); break;                   // no cell as it is
    }
  }
  cells_.resize(columns_.size());
}

const std::vector<int>& PackedColumnarOutput::places_(RowShapes::Id shape, const RowShapes& shapes) {
  if (places_by_shape_.size() <= shape) places_by_shape_.resize(shape + 1);
  std::vector<int>& places = places_by_shape_[shape];
  // An empty list means not looked up yet: once filled it has an entry for every column, -1 for
  // those the shape lacks.
  if (places.empty() && !columns_.empty()) {
    places.reserve(columns_.size());
    for (const sql::RowColumn& c : columns_) places.push_back(shapes.place(shape, InternedName::intern(c.name)));
  }
  return places;
}

bool PackedColumnarOutput::append(PackedRow row, const RowShapes& shapes, std::string_view kind) {
  // Refused before anything is read: there is no column to hold the kind.
  if (kind_column_ < 0 && !kind.empty()) return false;
  // The row's cells in shape order, then each column's from them.
  const auto& names = shapes.names(row.shape());
  by_place_.resize(names.size());
  CellCursor cursor(row);
  for (std::size_t i = 0; i < names.size(); ++i) by_place_[i] = cursor.next();
  return append(by_place_, row.shape(), shapes, kind);
}

// Puts the shape's cells into column order; a column the shape lacks gets a default cell.
bool PackedColumnarOutput::append(std::span<const CellView> by_place, RowShapes::Id shape, const RowShapes& shapes,
                                  std::string_view kind) {
  if (kind_column_ < 0 && !kind.empty()) return false;
  const std::vector<int>& places = places_(shape, shapes);
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    cells_[c] = places[c] < 0 ? CellView{} : by_place[static_cast<std::size_t>(places[c])];
  }
  return append_cells(cells_, kind);
}

// Hands over the rows gathered so far as one columnar batch, or nullopt when there are none. The
// row count is read before the batch is moved from.
std::optional<Batch<sql::Row>> PackedColumnarOutput::take() {
  if (out_.pending_rows() == 0) return std::nullopt;
  std::shared_ptr<columnar::RecordBatch> batch = out_.finish();
  const auto rows = static_cast<std::uint64_t>(batch->num_rows());
  return Batch<sql::Row>(std::move(batch), rows, sql::row_materialize_fn());
}

void PackedColumnarOutput::take_rows(Batch<sql::Row>::Rows& out) {
  // Counts the call even when no row is pending; relaxed order is enough for a mere counter.
  detail::columnar_output_bail_counter().fetch_add(1, std::memory_order_relaxed);
  if (out_.pending_rows() == 0) return;
  const std::shared_ptr<columnar::RecordBatch> batch = out_.finish();
  auto rows = sql::rows_from_record_batch(*batch);
  // A batch these builders made is expected to read back, so a failure is a logic error and not a
  // refusal to the caller.
  if (!rows) throw std::logic_error("columnar output rows cannot be read back");
  for (auto& r : *rows) out.push_back(std::move(r));
}

// Whether a column takes the cell as it is (a text not a decimal's).
inline bool PackedColumnarOutput::as_is_(const CellView& cell, std::size_t c) const noexcept {
  // A boolean column lists only the yes tag, so no is let through here. A text starting with the
  // decimal tag is a decimal in string form and must be converted.
  return (cell.tag == tags_[c] || (tags_[c] == CellTag::yes && cell.tag == CellTag::no)) &&
         (cell.tag != CellTag::text || cell.s.empty() || cell.s[0] != config::kDecimalTag);
}

// Any cell not taken as it is is checked through its value before one is
// appended, so that a refusal needs no rollback.
namespace {

bool exact_value(const columnar::DataType& type, const CellView& cell) {
  // Builds a whole value to ask whether the column's type holds it exactly, which costs far more
  // than the tag check; fits_ comes here last.
  const JsonValue value = cell.value();
  return sql::row_columnar_detail::cell_is_exact(type, &value);
}

}  // namespace

inline bool PackedColumnarOutput::fits_(std::size_t c, const CellView& cell) const {
  // Null fits any column; the cheap tests come first.
  return cell.tag == CellTag::null || as_is_(cell, c) || exact_value(out_.type(c), cell);
}

// The slow way in, for cells that fits_ accepted by their value rather than by their tag.
columnar::Status PackedColumnarOutput::append_value_(std::size_t c, const CellView& cell) {
  const JsonValue value = cell.value();
  return sql::row_columnar_detail::append_json_cell(out_.builder(c), out_.type(c), &value);
}

// Called for every cell of every pair a join emits.
[[gnu::always_inline]] inline columnar::Status PackedColumnarOutput::append_cell_(std::size_t c, const CellView& cell) {
  columnar::ArrayBuilder& builder = out_.builder(c);
  // Null has to go first, since the null tag also marks column types with no direct form.
  if (cell.tag == CellTag::null) return builder.AppendNull();
  if (!as_is_(cell, c)) return append_value_(c, cell);
  // The tag is known to match by now, so the type id alone tells which member of the cell is set.
  switch (ids_[c]) {
    case columnar::Type::INT64: return as<columnar::Int64Builder>(builder).Append(cell.i);
    case columnar::Type::TIMESTAMP: return as<columnar::TimestampBuilder>(builder).Append(cell.i);
    case columnar::Type::STRING: return as<columnar::StringBuilder>(builder).Append(cell.s);
    case columnar::Type::DOUBLE: return as<columnar::DoubleBuilder>(builder).Append(cell.d);
    // Only boolean columns get here: types not listed have no tag that counts as taken as it is.
    default: return as<columnar::BooleanBuilder>(builder).Append(cell.tag == CellTag::yes);
  }
}

void PackedColumnarOutput::check_(std::size_t c, const columnar::Status& st) const {
  // Throws instead of returning false: once appending has begun some columns may already hold the
  // row, so it can no longer be refused.
  if (!st.ok()) throw std::runtime_error("row columnar output: " + columns_[c].name + ": " + st.ToString());
}

// A join emits most pairs one at a time: a row's cells straight into their
// builders, none of a run's reserving and loops.
template <typename CellOf>
bool PackedColumnarOutput::append_one_(const CellOf& cell_of, std::string_view kind) {
  // Appends one row or refuses it whole: false means no builder was touched, and the caller may
  // send the row another way.
  if (kind_column_ < 0 && !kind.empty()) return false;
  // Without a kind column this turns -1 into the largest index, which no column equals.
  const auto kind_at = static_cast<std::size_t>(kind_column_);
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (c != kind_at && !fits_(c, cell_of(c))) return false;
  }
  const CellView kind_cell{CellTag::text, 0, 0, kind};
  // Every cell was found to fit above, so an error here is a builder's failure, not a refusal.
  for (std::size_t c = 0; c < columns_.size(); ++c) check_(c, append_cell_(c, c == kind_at ? kind_cell : cell_of(c)));
  out_.end_typed_rows(1);
  return true;
}

bool PackedColumnarOutput::append_cells(std::span<const CellView> cells, std::string_view kind) {
  return append_one_([&](std::size_t c) -> const CellView& { return cells[c]; }, kind);
}

// Appends a run of rows column by column, or none of them. Output column c takes its cells from
// columns[c], either from an array of views, where a stride of 0 repeats one cell for every row,
// or from a packer's batch. A first pass checks all cells, and a second one appends.
bool PackedColumnarOutput::append_rows(std::span<const CellColumn> columns, std::span<const std::uint32_t> rows,
                                       std::string_view kind) {
  // A column's cell of row index x, read into `scratch` from a packer's batch.
  const auto read = [](const CellColumn& column, std::uint32_t x, CellView& scratch) -> const CellView& {
    if (column.packer == nullptr) return column.base[x * column.stride];
    column.packer->cell(column.place, column.batch_rows[x], scratch);
    return scratch;
  };
  if (rows.size() == 1) {
    cells_.resize(columns.size());
    // Each column reads into its own place of cells_, as append_one_ asks for a cell twice.
    return append_one_([&](std::size_t c) -> const CellView& { return read(columns[c], rows[0], cells_[c]); },
                       kind);
  }
  if (kind_column_ < 0 && !kind.empty()) return false;
  const CellView kind_cell{CellTag::text, 0, 0, kind};
  // Per column, the bytes of its texts where every cell is a text taken as
  // it is (none: -1), so that they go in one loop into room made once.
  text_bytes_.assign(columns_.size(), -1);
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (static_cast<int>(c) == kind_column_) continue;
    const CellColumn column = columns[c];
    const bool repeated = column.packer == nullptr && column.stride == 0;
    // A batch's integer column into one that takes integers as they are:
    // every cell fits, none need be read to know it.
    if (column.packer != nullptr && tags_[c] == CellTag::int64 && column.packer->integers(column.place)) continue;
    // A repeated cell is checked once, whatever the number of rows.
    const std::size_t count = repeated ? 1 : rows.size();
    bool texts = ids_[c] == columnar::Type::STRING;
    std::int64_t bytes = 0;
    CellView scratch;
    for (std::size_t r = 0; r < count; ++r) {
      const CellView& cell = read(column, rows[r], scratch);
      if (!fits_(c, cell)) return false;
      // One null or one text in need of conversion sends the whole column to the cell-by-cell
      // loop.
      texts = texts && cell.tag == CellTag::text && as_is_(cell, c);
      bytes += static_cast<std::int64_t>(cell.s.size());
    }
    // A repeated text of 5 bytes over 100 rows needs 500.
    if (texts) text_bytes_[c] = repeated ? bytes * static_cast<std::int64_t>(rows.size()) : bytes;
  }
  const auto n = static_cast<std::int64_t>(rows.size());
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    // The kind is treated as a column of stride 0 over one cell. Its text_bytes_ stays -1, so it
    // is appended cell by cell.
    const CellColumn column = static_cast<int>(c) == kind_column_ ? CellColumn{&kind_cell, 0} : columns[c];
    columnar::ArrayBuilder& builder = out_.builder(c);
    // The unchecked appends below depend on this room for n entries; its status is checked before
    // they run.
    columnar::Status st = builder.Reserve(n);
    CellView scratch;
    // The view may be in `scratch`, which the next call overwrites, so it must be used before
    // another is read.
    const auto cell_at = [&](std::size_t r) -> const CellView& { return read(column, rows[r], scratch); };
    if (text_bytes_[c] >= 0) {
      auto& strings = as<columnar::StringBuilder>(builder);
      if (st.ok()) st = strings.ReserveData(text_bytes_[c]);
      check_(c, st);
      strings.UnsafeAppendAll([&](auto&& put) {
        // Must put exactly the rows and bytes reserved above, as these appends check no room.
        for (std::size_t r = 0; r < rows.size(); ++r) put(cell_at(r).s);
      });
      continue;
    }
    // The common columns in a loop of their own; the rest cell by cell.
    std::size_t r = 0;
    const auto integers = [&](auto& typed) {
      // A cell read once: a packer's is read from its batch each time.
      for (; st.ok() && r < rows.size(); ++r) {
        const CellView& cell = cell_at(r);
        // Stops without consuming the cell. With a null at row 400 of 1000, rows 0 to 399 go in
        // here and the loop below takes over at r = 400.
        if (cell.tag != CellTag::int64) break;
        typed.UnsafeAppend(cell.i);
      }
    };
    if (ids_[c] == columnar::Type::INT64) integers(as<columnar::Int64Builder>(builder));
    if (ids_[c] == columnar::Type::TIMESTAMP) integers(as<columnar::TimestampBuilder>(builder));
    for (; st.ok() && r < rows.size(); ++r) st = append_cell_(c, cell_at(r));
    check_(c, st);
  }
  // Only once every column has its n new entries are the rows counted.
  out_.end_typed_rows(n);
  return true;
}

}  // namespace rivul::sql_ops
