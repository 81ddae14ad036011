/*
 * Packs the cells of a key into one byte string and reads them back as text, views or JSON values.
 * A cell is a tag byte, followed for an integer by its bytes and for text by a length and the
 * text; equal cells must give equal bytes, since keys are compared as bytes. On top of that, rows
 * stored under such a key can leave out the cells the key already holds: strip removes them after
 * checking that they can be rebuilt exactly, and restore or cells_of puts them back. Both rely on
 * the form that strip learnt for the row's shape.
 */
#include "sql_ops/packed_key.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "json/decimal.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_key.h"
#include "sql/rows/row_kind.h"

namespace rivul::sql_ops {

namespace {

// The integer whose decimal digits `text` is exactly (no sign but a leading
// '-', no leading zero, no "-0").
bool integer_text(std::string_view text, std::int64_t& v) {
  // The longest int64 text, -9223372036854775808, has 20 characters.
  if (text.empty() || text.size() > 20) return false;
  const std::size_t digits = text[0] == '-' ? 1 : 0;
  // Refuses "-", "007" and "-0" but lets "0" through. Each integer thus has one accepted spelling,
  // and a text that would print differently after a round trip stays text.
  if (digits == text.size() || (text[digits] == '0' && (text.size() > digits + 1 || digits == 1))) return false;
  // Digits beyond the int64 range set ec, so 9223372036854775808 is packed as text too.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size();
}

void put_length(std::string& out, std::size_t n) {
  char bytes[10];
  out.append(bytes, write_length(bytes, n));
}

}  // namespace

void PackedKey::add_int(std::int64_t v) {
  char bytes[10];
  out_.append(bytes, int_key(v, bytes));
}

// Reverses what key_text writes: nothing for a null, bare digits for an integer. Both must come
// back as those cells and not as text, or a key rebuilt from its text would differ in bytes from
// the key it came from.
void PackedKey::add_text_(std::string_view text) {
  if (text.empty()) return add_null();
  std::int64_t v = 0;
  if (integer_text(text, v)) return add_int(v);
  out_.push_back(kText);
  put_length(out_, text.size());
  out_.append(text);
}

void PackedKey::add_string(std::string_view s) {
  // The key text of a string is its JSON string, never digits alone. It is
  // escaped in place behind one byte of length, the length's other bytes
  // made room for after when it is longer.
  out_.push_back(kText);
  // An index and not a pointer, since the appends below may move the string's storage.
  const std::size_t at = out_.size();
  out_.push_back('\0');
  config::escape_string(out_, s);
  const std::size_t n = out_.size() - at - 1;
  char bytes[10];
  const std::size_t width = write_length(bytes, n);
  // With a length of two bytes, for example, one byte is inserted after the placeholder, which
  // shifts the escaped text by one; the copy below then overwrites both.
  if (width > 1) out_.insert(at + 1, width - 1, '\0');
  std::memcpy(out_.data() + at, bytes, width);
}

void PackedKey::add(const config::JsonValue& cell) {
  switch (cell.kind()) {
    case config::JsonValue::null_kind: return add_null();
    case config::JsonValue::int_kind: return add_int(cell.get<std::int64_t>());
    case config::JsonValue::string_kind:
      // A decimal is held as a tagged string, so it must not be escaped like ordinary text. It
      // goes by its key text below, and if that text is a plain integer it packs as one.
      if (!config::is_dec_cell(cell)) return add_string(cell.get<std::string>());
      break;
    default: break;
  }
  scratch_.clear();
  sql::append_key_text(scratch_, cell);
  add_text_(scratch_);
}

void PackedKey::add(const CellView& cell) {
  switch (cell.tag) {
    case CellTag::null: return add_null();
    case CellTag::int64: return add_int(cell.i);
    case CellTag::text:
      if (cell.s.empty() || cell.s[0] != config::kDecimalTag) return add_string(cell.s);
      break;
    default: break;
  }
  // Decimals and the remaining tags become a JSON value first, so that both overloads pack the
  // same value to the same bytes.
  add(cell.value());
}

void PackedKey::add(const columnar::Array& array, std::int64_t i) {
  // Nulls are handled before any buffer is read, as the slot of a null holds no meaningful value.
  if (array.IsNull(i)) return add_null();
  const columnar::ArrayData& d = *array.data();
  switch (array.type_id()) {
    case columnar::Type::INT64:
    case columnar::Type::TIMESTAMP: return add_int(d.GetValues<std::int64_t>(1)[i]);
    case columnar::Type::INT32: return add_int(d.GetValues<std::int32_t>(1)[i]);
    case columnar::Type::STRING: {
      const std::int32_t* offsets = d.GetValues<std::int32_t>(1);
      // The data buffer may be absent; the empty literal then gives the view a base pointer.
      const char* data = d.buffers[2] ? d.buffers[2]->data_as<char>() : "";
      const std::string_view s(data + offsets[i], std::size_t(offsets[i + 1] - offsets[i]));
      if (s.empty() || s[0] != config::kDecimalTag) return add_string(s);
      break;
    }
    default: break;
  }
  add(sql::row_columnar_detail::read_cell(*array.type(), array, i));
}

namespace {

// The key text of each cell of `packed` appended to out, `separator`
// between them and `null` for a null.
void append_cell_texts(std::string_view packed, std::string_view separator, std::string_view null, std::string& out) {
  // A flag is needed because out cannot tell: it may already hold "[", and a leading null may have
  // written nothing. The cells null and 5 must give a separator and then 5.
  bool first = true;
  for (std::size_t at = 0; at < packed.size();) {
    if (!first) out += separator;
    first = false;
    const auto tag = static_cast<unsigned char>(packed[at++]);
    const auto* p = reinterpret_cast<const std::byte*>(packed.data() + at);
    if ((tag & ((1u << kIntTagBits) - 1)) == PackedKey::kInt) {
      // The tag's low bits say integer and the bits above them hold the byte count less one, so a
      // three-byte integer carries 2 there.
      const unsigned n = (tag >> kIntTagBits) + 1;
      char digits[24];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, read_int(p, n));
      out.append(digits, end);
      at += n;
    } else if (tag == PackedKey::kText) {
      const std::byte* text = p;
      const std::size_t n = read_length(text);
      at += std::size_t(text - p);
      out.append(packed.substr(at, n));
      at += n;
    } else {
      out += null;
    }
  }
}

}  // namespace

void PackedKey::key_text(std::string_view packed, std::string& out) {
  out.clear();
  append_cell_texts(packed, std::string_view(&sql::kKeyTextSeparator, 1), {}, out);
}

// String cells are already stored as JSON strings, so they are copied without further quoting: 5,
// null and the string a give [5,null,"a"].
void PackedKey::array_text(std::string_view packed, std::string& out) {
  out.assign(1, '[');
  append_cell_texts(packed, ",", "null", out);
  out += ']';
}

// A null on either side matches any cell in that position: (1, null) matches (1, 7) but not (2,
// 7). The relation is not transitive, as 1 and 2 both match null but not each other, so it cannot
// serve as an equality for grouping.
bool PackedKey::wildcard_match(std::string_view a, std::string_view b) noexcept {
  // Packing is canonical: two cells agree exactly when their bytes do.
  const auto cell_end = [](const std::byte* p) {
    const auto tag = static_cast<unsigned char>(*p++);
    if ((tag & ((1u << kIntTagBits) - 1)) == kInt) return p + (tag >> kIntTagBits) + 1;
    if (tag == kText) {
      const std::size_t length = read_length(p);
      return p + length;
    }
    return p;
  };
  const auto* p = reinterpret_cast<const std::byte*>(a.data());
  const auto* q = reinterpret_cast<const std::byte*>(b.data());
  const auto* p_end = p + a.size();
  const auto* q_end = q + b.size();
  while (p < p_end && q < q_end) {
    const std::byte* p_next = cell_end(p);
    const std::byte* q_next = cell_end(q);
    if (static_cast<char>(*p) != kNull && static_cast<char>(*q) != kNull &&
        (p_next - p != q_next - q || std::memcmp(p, q, static_cast<std::size_t>(p_next - p)) != 0)) {
      return false;
    }
    p = p_next;
    q = q_next;
  }
  // The loop ends with the shorter key; further cells of the longer one are not compared.
  return true;
}

// Both refusals return before out is given to the packer, so a text that does not parse or is no
// array leaves it untouched.
bool PackedKey::from_array_text(std::string_view text, std::string& out) {
  config::JsonValue cells;
  try {
    cells = config::parse(text);
  } catch (const std::exception&) {
    return false;
  }
  if (!cells.is<config::JsonValue::Array>()) return false;
  PackedKey key(out);
  for (const config::JsonValue& cell : cells.get<config::JsonValue::Array>()) key.add(cell);
  return true;
}

// The text views point into packed and last no longer than its bytes. False means a text cell that
// is not a JSON string, such as a decimal's key text; out then holds the cells before it.
bool PackedKey::read_views(std::string_view packed, std::vector<KeyCell>& out) {
  out.clear();
  for (std::size_t at = 0; at < packed.size();) {
    const auto tag = static_cast<unsigned char>(packed[at++]);
    const auto* p = reinterpret_cast<const std::byte*>(packed.data() + at);
    if (tag == kNull) {
      out.push_back(KeyCell{KeyCell::null, 0, {}});
    } else if ((tag & ((1u << kIntTagBits) - 1)) == kInt) {
      const unsigned n = (tag >> kIntTagBits) + 1;
      out.push_back(KeyCell{KeyCell::integer, read_int(p, n), {}});
      at += n;
    } else {
      const std::byte* text = p;
      const std::size_t n = read_length(text);
      at += std::size_t(text - p);
      const std::string_view t = packed.substr(at, n);
      at += n;
      // A string's key text is its JSON string; only an escape needs reading.
      if (t.size() < 2 || t.front() != '"') return false;
      const bool plain = t.find('\\') == std::string_view::npos;
      // Plain text loses its quotes here, while text with an escape keeps them, because read_cells
      // hands it to the JSON parser whole.
      out.push_back(KeyCell{plain ? KeyCell::plain_text : KeyCell::escaped_text, 0,
                             plain ? t.substr(1, t.size() - 2) : t});
    }
  }
  return true;
}

bool PackedKey::read_cells(std::string_view packed, std::vector<config::JsonValue>& out) {
  // Kept per thread to reuse its memory. Its views may dangle after the call, but read_views
  // clears them before the next use.
  thread_local std::vector<KeyCell> views;
  out.clear();
  if (!read_views(packed, views)) return false;
  for (const KeyCell& view : views) {
    switch (view.kind) {
      case KeyCell::null: out.emplace_back(); break;
      case KeyCell::integer: out.emplace_back(view.value); break;
      case KeyCell::plain_text: out.emplace_back(std::string(view.text)); break;
      case KeyCell::escaped_text: {
        config::JsonValue cell = config::parse(view.text);
        if (!cell.is<std::string>()) return false;
        out.push_back(std::move(cell));
        break;
      }
    }
  }
  return true;
}

// The cell count is required because an empty text is ambiguous: it stands for no cells or for one
// null. On a count mismatch the result is false, though out has been written.
bool PackedKey::from_key_text(std::string_view text, std::size_t cells, std::string& out) {
  PackedKey key(out);
  if (cells == 0) return text.empty();
  std::size_t count = 0;
  for (;;) {
    const std::size_t end = text.find(sql::kKeyTextSeparator);
    // On the last cell end is npos, and substr then takes all that remains.
    key.add_text_(text.substr(0, end));
    ++count;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return count == cells;
}

namespace {

// Sizes the stack arrays of cell positions; form_of_ leaves rows whole when there are more key
// columns than this.
constexpr std::size_t kMostKeyCells = 16;
constexpr unsigned kTagMask = (1u << kIntTagBits) - 1;

// Where each cell of a packed key starts, and where the last ends.
std::size_t key_cells(std::string_view key, const std::byte* (&at)[kMostKeyCells + 1]) {
  const auto* p = reinterpret_cast<const std::byte*>(key.data());
  const auto* end = p + key.size();
  std::size_t n = 0;
  while (p < end && n < kMostKeyCells) {
    at[n++] = p;
    const auto tag = static_cast<unsigned char>(*p++);
    if ((tag & kTagMask) == PackedKey::kInt) {
      p += (tag >> kIntTagBits) + 1;
    } else if (tag == PackedKey::kText) {
      const std::size_t length = read_length(p);
      p += length;
    }
  }
  // This closing entry makes at[i + 1] - at[i] the length of cell i for the last cell as well,
  // which is why the array has one element more than the limit.
  at[n] = p;
  return n;
}

}  // namespace

// A column's index here is taken as its cell's position in the packed key, so key_columns must be
// in the order in which the key was packed.
KeylessRows::KeylessRows(const std::vector<std::string>& key_columns, bool routing_key) {
  for (const std::string& c : key_columns) columns_.push_back(config::InternedName::intern(c));
  if (routing_key) routing_column_ = config::InternedName::intern(sql::kRowKeyColumn);
}

// The result is remembered in the caller's Routing with no note of the key, so each key needs a
// Routing of its own.
std::int64_t KeylessRows::routing_of_(std::string_view key, Routing& routing) const {
  if (!routing.known_) {
    routing.value_ = routing_of_text_(key);
    routing.known_ = true;
  }
  return routing.value_;
}

std::int64_t KeylessRows::routing_of_text_(std::string_view key) const {
  // A held row's key is of integers and nulls: its text is written on the
  // stack, digits and separators, as key_text writes it.
  char text[kMostKeyCells * 21];
  std::size_t n = 0;
  for (std::size_t at = 0; at < key.size();) {
    // Written before the null test, so that a null still takes its place as empty text between
    // separators.
    if (at > 0) text[n++] = sql::kKeyTextSeparator;
    const auto tag = static_cast<unsigned char>(key[at++]);
    if (tag == PackedKey::kNull) continue;
    // A text cell, or too little room for another 20 characters and a separator, discards the
    // stack text and starts over through key_text.
    if ((tag & kTagMask) != PackedKey::kInt || n + 21 > sizeof text) {
      PackedKey::key_text(key, text_);
      return sql::key_text_routing_key(text_);
    }
    const unsigned width = (tag >> kIntTagBits) + 1;
    const std::int64_t v = read_int(reinterpret_cast<const std::byte*>(key.data() + at), width);
    n = static_cast<std::size_t>(std::to_chars(text + n, text + sizeof text, v).ptr - text);
    at += width;
  }
  return sql::key_text_routing_key(std::string_view(text, n));
}

// Decides once for each whole shape which cells the key can supply. The returned reference lasts
// until the next call, which may resize the list.
const KeylessRows::Form& KeylessRows::form_of_(RowShapes::Id whole, RowShapes& shapes) {
  if (whole >= by_whole_.size()) by_whole_.resize(whole + 1);
  if (by_whole_[whole].learnt) return by_whole_[whole];
  // A copy: learning a stripped shape may move the shapes' lists.
  const std::vector<config::InternedName> names = shapes.names(whole);
  Form form;
  // The routing key's cell goes too, unless another whole shape strips to
  // the same shape: the first to come keeps it, and this one its cell.
  for (const bool drop_routing : {true, false}) {
    form = Form();
    form.learnt = true;
    form.whole = whole;
    form.keys.assign(names.size(), -1);
    std::size_t found = 0;
    bool dropped = false;
    scratch_.clear();
    for (std::size_t place = 0; place < names.size(); ++place) {
      const auto it = std::find(columns_.begin(), columns_.end(), names[place]);
      if (it != columns_.end()) {
        form.keys[place] = static_cast<int>(it - columns_.begin());
        form.past_keys = place + 1;
        ++found;
      } else if (drop_routing && routing_column_ && names[place] == *routing_column_) {
        form.keys[place] = kRouting;
        // One past the last cell left out, so that strip and restore can copy everything after it
        // in one piece.
        form.past_keys = place + 1;
        dropped = true;
      } else {
        scratch_.push_back(names[place]);
      }
    }
    // Rows stay whole if there are no key columns, too many, or one that the shape lacks.
    form.keeps = columns_.empty() || columns_.size() > kMostKeyCells || found != columns_.size();
    if (form.keeps) break;
    form.stripped = shapes.of(std::span<const config::InternedName>(scratch_));
    if (form.stripped >= whole_of_stripped_.size()) whole_of_stripped_.resize(form.stripped + 1, -1);
    // A stripped shape may lead back to one whole shape only, or restore could not choose. With
    // key a and routing column r, if {a, b} has claimed {b}, then {a, r, b} also strips to {b} at
    // first; it tries again keeping r and claims {r, b}.
    const int claimed = whole_of_stripped_[form.stripped];
    if (claimed < 0 || claimed == static_cast<int>(whole)) {
      whole_of_stripped_[form.stripped] = static_cast<int>(whole);
      break;
    }
    // No routing cell was left out, so another pass would reach the same claimed shape; such rows
    // stay whole.
    if (!dropped) {
      form.keeps = true;
      break;
    }
  }
  return by_whole_[whole] = std::move(form);
}

// False means the row must be stored whole. Checks go on while cells are being written, so out may
// then hold part of a row and must not be used.
bool KeylessRows::strip(PackedRow row, std::string_view key, Routing& routing, RowShapes& shapes, std::string& out) {
  const Form& form = form_of_(row.shape(), shapes);
  if (form.keeps) return false;
  const std::byte* at[kMostKeyCells + 1];
  if (key_cells(key, at) != columns_.size()) return false;
  PackedRowWriter writer(out, form.stripped);
  CellCursor cursor(row);
  // The cells between key cells go over in runs; past the last key cell, at once.
  const std::byte* run = cursor.at();
  for (std::size_t place = 0; place < form.past_keys; ++place) {
    const std::byte* start = cursor.at();
    cursor.skip();
    const int k = form.keys[place];
    if (k == -1) continue;
    const auto n = static_cast<std::size_t>(cursor.at() - start);
    if (k == kRouting) {
      // Only the cell restore writes back: the routing key, in as few bytes as hold it.
      const auto tag = static_cast<unsigned>(*start);
      if ((tag & kTagMask) != static_cast<unsigned>(CellTag::int64)) return false;
      const std::int64_t v = read_int(start + 1, static_cast<unsigned>(n - 1));
      if (v != routing_of_(key, routing) || n - 1 != int_width(v)) return false;
      writer.cell_bytes(run, static_cast<std::size_t>(start - run));
      run = cursor.at();
      continue;
    }
    // The key's cell is the row's with an integer's tag in place of int64's.
    const std::byte* cell = at[k];
    const auto tag = static_cast<unsigned>(*start);
    const auto key_tag = static_cast<unsigned>(*cell);
    // Restore has nothing but the key to rebuild this cell from, so any difference refuses the
    // row. Equal lengths also keep the memcmp below within both cells. Row cells other than nulls
    // and int64s, text among them, are refused.
    if (static_cast<std::size_t>(at[k + 1] - cell) != n) return false;
    if ((tag & kTagMask) == static_cast<unsigned>(CellTag::null)) {
      if (key_tag != PackedKey::kNull) return false;
    } else if ((tag & kTagMask) != static_cast<unsigned>(CellTag::int64) || (key_tag & kTagMask) != PackedKey::kInt ||
               (key_tag >> kIntTagBits) != (tag >> kIntTagBits) || std::memcmp(start + 1, cell + 1, n - 1) != 0) {
      return false;
    }
    // For the cells k0 a b k1 c with k0 and k1 from the key, this copies nothing at k0 and a b at
    // k1; c follows after the loop.
    writer.cell_bytes(run, static_cast<std::size_t>(start - run));
    run = cursor.at();
  }
  writer.cell_bytes(run, static_cast<std::size_t>(row.block() + row.size() - run));
  writer.finish();
  return true;
}

// Takes only rows that strip of this object produced, with the same key, as neither is checked
// here: an unclaimed shape would index with -1. The returned row points into out and lasts until
// out changes.
PackedRow KeylessRows::restore(PackedRow stripped, std::string_view key, Routing& routing, std::string& out) const {
  const Form& form = by_whole_[static_cast<std::size_t>(whole_of_stripped_[stripped.shape()])];
  const std::byte* at[kMostKeyCells + 1];
  key_cells(key, at);
  PackedRowWriter writer(out, form.whole);
  CellCursor cursor(stripped);
  const std::byte* run = cursor.at();
  // Places count the cells of the whole shape, while the cursor moves over the stripped row and so
  // advances only for cells that were kept.
  for (std::size_t place = 0; place < form.past_keys; ++place) {
    const int k = form.keys[place];
    if (k == -1) {
      cursor.skip();
      continue;
    }
    writer.cell_bytes(run, static_cast<std::size_t>(cursor.at() - run));
    run = cursor.at();
    if (k == kRouting) {
      writer.int64(routing_of_(key, routing));
      continue;
    }
    const std::byte* cell = at[k];
    const auto key_tag = static_cast<unsigned>(*cell);
    if (key_tag == PackedKey::kNull) {
      writer.null();
      continue;
    }
    // Keeps the width bits and swaps the low bits for int64's tag, so the value bytes can be
    // copied unchanged.
    const auto tag = static_cast<std::byte>((key_tag & ~kTagMask) | static_cast<unsigned>(CellTag::int64));
    writer.cell_bytes(&tag, 1);
    writer.cell_bytes(cell + 1, static_cast<std::size_t>(at[k + 1] - cell) - 1);
  }
  writer.cell_bytes(run, static_cast<std::size_t>(stripped.block() + stripped.size() - run));
  writer.finish();
  return PackedRow(reinterpret_cast<const std::byte*>(out.data()));
}

// Gives the cells restore would write, without building the row, and returns the whole shape whose
// order they follow. The demands on the stripped row and key are the same as for restore.
RowShapes::Id KeylessRows::cells_of(PackedRow stripped, std::string_view key, Routing& routing,
                                    std::vector<CellView>& out) const {
  const Form& form = by_whole_[static_cast<std::size_t>(whole_of_stripped_[stripped.shape()])];
  const std::byte* at[kMostKeyCells + 1];
  key_cells(key, at);
  out.clear();
  CellCursor cursor(stripped);
  const std::byte* end = stripped.block() + stripped.size();
  // Both conditions are needed: cells from the key may still be due when the stripped row has run
  // out, and kept cells may follow the last key cell.
  for (std::size_t place = 0; place < form.past_keys || cursor.at() < end; ++place) {
    const int k = place < form.past_keys ? form.keys[place] : -1;
    if (k == -1) {
      out.push_back(cursor.next());
      continue;
    }
    CellView view;
    if (k == kRouting) {
      view.tag = CellTag::int64;
      view.i = routing_of_(key, routing);
      out.push_back(view);
      continue;
    }
    // The key's integer, as restore writes it back.
    const std::byte* cell = at[k];
    const auto key_tag = static_cast<unsigned>(*cell);
    // For a null the view goes out as constructed, so a default CellView has to be a null.
    if (key_tag != PackedKey::kNull) {
      view.tag = CellTag::int64;
      view.i = read_int(cell + 1, static_cast<unsigned>(at[k + 1] - cell) - 1);
    }
    out.push_back(view);
  }
  return form.whole;
}

}  // namespace rivul::sql_ops
