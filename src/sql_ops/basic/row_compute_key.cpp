#include "sql_ops/basic/row_compute_key.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "columnar/buffer.h"
#include "core/key_group.h"
#include "expr/columnar_expr_program.h"
#include "json/decimal.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_key.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/key_text.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

const config::InternedName& key_name() {
  static const config::InternedName name = config::InternedName::intern(sql::kRowKeyColumn);
  return name;
}

constexpr std::size_t kLanes = 8;
constexpr std::size_t kTextBytes = 24;

// The hashes of kLanes texts of up to kTextBytes bytes, text j's first
// length[j] bytes fed into x[j].
void feed_lanes_scalar(const char (*text)[kTextBytes], const std::size_t* length, std::size_t longest,
                       std::uint64_t* x) {
  for (std::size_t k = 0; k < longest; ++k) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      const std::uint64_t next = (x[j] ^ static_cast<unsigned char>(text[j][k])) * kFnvPrime;
      x[j] = k < length[j] ? next : x[j];
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// As feed_lanes_scalar, the lanes in one register: a byte of every lane is
// one multiply, where each lane took one of its own.
[[gnu::target("avx512f,avx512dq")]] void feed_lanes_avx512(const char (*text)[kTextBytes], const std::size_t* length,
                                                            std::size_t longest, std::uint64_t* x) {
  static_assert(kLanes == 8 && kTextBytes % 8 == 0 && sizeof(std::size_t) == 8);
  const __m512i rows = _mm512_setr_epi64(0, 1 * kTextBytes, 2 * kTextBytes, 3 * kTextBytes, 4 * kTextBytes,
                                         5 * kTextBytes, 6 * kTextBytes, 7 * kTextBytes);
  const __m512i prime = _mm512_set1_epi64(static_cast<long long>(kFnvPrime));
  const __m512i low_byte = _mm512_set1_epi64(0xFF);
  const __m512i lengths = _mm512_loadu_si512(length);
  __m512i h = _mm512_loadu_si512(x);
  for (std::size_t at = 0; at < longest; at += 8) {
    // Eight bytes of each lane, the first in the low byte.
    // (The masked forms: the plain ones start from an undefined register,
    // which the compiler warns of.)
    __m512i word = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xFF, rows, text[0] + at, 1);
    const std::size_t end = std::min(longest, at + 8);
    for (std::size_t k = at; k < end; ++k) {
      const __mmask8 live = _mm512_cmpgt_epu64_mask(lengths, _mm512_set1_epi64(static_cast<long long>(k)));
      const __m512i fed = _mm512_xor_si512(h, _mm512_and_si512(word, low_byte));
      h = _mm512_mask_mullo_epi64(h, live, fed, prime);
      word = _mm512_maskz_srli_epi64(0xFF, word, 8);
    }
  }
  _mm512_storeu_si512(x, h);
}

// `bytes` fed into each of the n hashes, eight at a time.
[[gnu::target("avx512f,avx512dq")]] void feed_all_avx512(std::uint64_t* hashes, std::size_t n,
                                                          std::string_view bytes) {
  const __m512i prime = _mm512_set1_epi64(static_cast<long long>(kFnvPrime));
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 live = n - i >= 8 ? __mmask8(0xFF) : static_cast<__mmask8>((1u << (n - i)) - 1);
    __m512i h = _mm512_maskz_loadu_epi64(live, hashes + i);
    for (const char c : bytes)
      h = _mm512_mullo_epi64(_mm512_xor_si512(h, _mm512_set1_epi64(static_cast<unsigned char>(c))), prime);
    _mm512_mask_storeu_epi64(hashes + i, live, h);
  }
}

bool has_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return has;
}
#endif

void feed_lanes(const char (*text)[kTextBytes], const std::size_t* length, std::size_t longest, std::uint64_t* x) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx512()) return feed_lanes_avx512(text, length, longest, x);
#endif
  feed_lanes_scalar(text, length, longest, x);
}

// The routing keys of the hashes: each hash's low seven bytes, and a top
// byte that puts it in the key group of its low seven bits.
inline void keys_of_scalar(const std::uint64_t* hashes, std::size_t n, std::int64_t* keys) {
  for (std::size_t i = 0; i < n; ++i)
    keys[i] = int64_key_in_group(hashes[i], static_cast<std::uint8_t>(hashes[i] & 0x7F));
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loop, which the compiler runs eight keys to a register here.
[[gnu::target("avx512f,avx512dq,avx512bw,avx512vl")]] void keys_of_avx512(const std::uint64_t* hashes, std::size_t n,
                                                                           std::int64_t* keys) {
  keys_of_scalar(hashes, n, keys);
}
#endif

void keys_of(const std::uint64_t* hashes, std::size_t n, std::int64_t* keys) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx512()) return keys_of_avx512(hashes, n, keys);
#endif
  keys_of_scalar(hashes, n, keys);
}

// In a register: a byte may alias the hash in memory, which is then stored
// after every byte.
void feed(std::uint64_t& h, std::string_view bytes) {
  std::uint64_t x = h;
  for (const char c : bytes) x = (x ^ static_cast<unsigned char>(c)) * kFnvPrime;
  h = x;
}

void feed_all(std::vector<std::uint64_t>& hashes, std::string_view bytes) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx512()) return feed_all_avx512(hashes.data(), hashes.size(), bytes);
#endif
  for (auto& h : hashes) feed(h, bytes);
}

// The rows of hashes[0, n) that do not repeat their predecessor's hash and
// cell, into `fresh`, their count returned, and is_fresh[r] for each: a
// store for every row and a count that steps past the fresh ones, so that
// the runs of a column of window bounds cost no mispredicted branch at
// each end.
template <typename V>
std::size_t fresh_rows(const V* values, const columnar::Array& array, bool nulls, const std::uint64_t* hashes,
                       std::size_t n, std::uint32_t* fresh, std::uint8_t* is_fresh) {
  if (n == 0) return 0;
  std::size_t m = 1;
  fresh[0] = 0;
  is_fresh[0] = 1;
  if (!nulls) {
    for (std::size_t r = 1; r < n; ++r) {
      const bool differs = (hashes[r] != hashes[r - 1]) | (values[r] != values[r - 1]);
      fresh[m] = static_cast<std::uint32_t>(r);
      is_fresh[r] = differs;
      m += differs;
    }
    return m;
  }
  for (std::size_t r = 1; r < n; ++r) {
    const bool valid = array.IsValid(static_cast<std::int64_t>(r));
    const bool before = array.IsValid(static_cast<std::int64_t>(r - 1));
    const bool repeats = hashes[r] == hashes[r - 1] && valid == before && (!valid || values[r] == values[r - 1]);
    fresh[m] = static_cast<std::uint32_t>(r);
    is_fresh[r] = !repeats;
    m += !repeats;
  }
  return m;
}

// Feeds the key texts of an integer column's cells into the rows' hashes. A
// row whose hash and cell are its predecessor's (window bounds come in runs)
// takes the predecessor's hash. A row's hash is a chain of multiplies, one a
// byte, each waiting on the one before: the other rows are fed kLanes side
// by side, so that their chains overlap.
void feed_integers(const columnar::Array& array, bool int32, bool array_form, std::vector<std::uint64_t>& hashes,
                   std::vector<std::uint32_t>& fresh, std::vector<std::uint8_t>& is_fresh) {
  const columnar::ArrayData& d = *array.data();
  const std::int32_t* narrow = int32 ? d.GetValues<std::int32_t>(1) : nullptr;
  const std::int64_t* wide = int32 ? nullptr : d.GetValues<std::int64_t>(1);
  const bool nulls = array.null_count() > 0;
  const std::size_t n = hashes.size();
  const auto value = [&](std::size_t r) -> std::int64_t { return int32 ? narrow[r] : wide[r]; };
  const auto valid = [&](std::size_t r) { return !nulls || array.IsValid(static_cast<std::int64_t>(r)); };
  // Sized once for all the batch's key columns.
  if (fresh.size() < n) fresh.resize(n);
  if (is_fresh.size() < n) is_fresh.resize(n);
  const std::size_t m = int32 ? fresh_rows(narrow, array, nulls, hashes.data(), n, fresh.data(), is_fresh.data())
                              : fresh_rows(wide, array, nulls, hashes.data(), n, fresh.data(), is_fresh.data());
  char text[kLanes][kTextBytes] = {};  // bytes past a length are read, and masked
  std::size_t length[kLanes];
  std::uint64_t x[kLanes];
  for (std::size_t i = 0; i < m; i += kLanes) {
    const std::size_t lanes = std::min(kLanes, m - i);
    std::size_t longest = 0;
    for (std::size_t j = 0; j < kLanes; ++j) {
      const std::size_t r = j < lanes ? fresh[i + j] : 0;
      if (j >= lanes) {
        length[j] = 0;
      } else if (!valid(r)) {
        // A null is written only inside an array.
        std::memcpy(text[j], "null", 4);
        length[j] = array_form ? 4 : 0;
      } else {
        length[j] = static_cast<std::size_t>(std::to_chars(text[j], text[j] + sizeof text[j], value(r)).ptr - text[j]);
      }
      longest = std::max(longest, length[j]);
      x[j] = j < lanes ? hashes[r] : 0;
    }
    feed_lanes(text, length, longest, x);
    for (std::size_t j = 0; j < lanes; ++j) hashes[fresh[i + j]] = x[j];
  }
  if (m == n) return;
  // A repeat takes the hash of the last fresh row before it.
  std::uint64_t last = hashes[0];
  for (std::size_t r = 0; r < n; ++r) {
    last = is_fresh[r] ? hashes[r] : last;
    hashes[r] = last;
  }
}

}  // namespace

ColumnarRowComputeKeyOp::ColumnarRowComputeKeyOp(std::vector<std::string> columns, KeyText form)
    : columns_(std::move(columns)), form_(form), key_columns_(columns_) {}

std::int64_t ColumnarRowComputeKeyOp::key_of(const Row& row) const {
  if (form_ == KeyText::array) {
    key_columns_.array_into(row, text_);
  } else {
    key_columns_.joined_into(row, text_);
  }
  return key_text_routing_key(text_);
}

void ColumnarRowComputeKeyOp::process(const Input& element, Output& out) {
  if (element.kind() != Input::kData) {
    sql_ops::forward_control(*this, element, out);
    return;
  }
  const auto& records = element.batch().rows();
  if (records.empty()) return;
  Batch<Row> result;
  result.records.reserve(records.size());
  for (const auto& record : records) {
    Row row = record.value;
    row[key_name()] = config::JsonValue(key_of(row));
    // The source partition is not carried: keyed routing decides it anew.
    result.records.push_back(Record<Row>{std::move(row), record.event_time, std::nullopt});
  }
  out.emit_data(std::move(result));
}

void ColumnarRowComputeKeyOp::process(Input&& element, Output& out) {
  if (element.kind() != Input::kData) {
    sql_ops::forward_control(*this, element, out);
    return;
  }
  auto& records = element.batch().rows();
  if (records.empty()) return;
  Batch<Row> result;
  result.records.reserve(records.size());
  for (auto& record : records) {
    Row row = std::move(record.value);
    const std::int64_t key = key_of(row);
    row[key_name()] = config::JsonValue(key);
    result.records.push_back(Record<Row>{std::move(row), record.event_time, std::nullopt});
  }
  out.emit_data(std::move(result));
}

bool ColumnarRowComputeKeyOp::process_columnar(const Input& element, Output& out) {
  if (element.kind() != Input::kData || !element.batch().arrow) return false;
  const columnar::RecordBatch& rb = *element.batch().arrow;
  const std::int64_t n = rb.num_rows();
  if (n == 0) return true;
  const columnar::Schema& schema = *rb.schema();
  auto buffer = columnar::AllocateBuffer(n * std::int64_t(sizeof(std::int64_t)));
  if (!buffer.ok()) return false;
  std::shared_ptr<columnar::Buffer> values(std::move(*buffer));
  auto* keys = values->mutable_data_as<std::int64_t>();
  // The key texts are hashed as they are written, column by column: each
  // row's hash takes its cells' key texts, and the separators between them,
  // in the order joined_into or array_into would write them.
  std::vector<std::uint64_t> hashes(static_cast<std::size_t>(n), kFnvOffsetBasis);
  const bool array_form = form_ == KeyText::array;
  if (array_form) feed_all(hashes, "[");
  std::string cell_text;
  std::vector<std::uint32_t> fresh;
  std::vector<std::uint8_t> is_fresh;
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (c > 0) {
      const std::string_view separator = array_form ? std::string_view(",") : std::string_view("\x1F", 1);
      feed_all(hashes, separator);
    }
    const int f = operators::row_field_index(schema, columns_[c]);
    if (f < 0) {
      if (array_form) feed_all(hashes, "null");
      continue;
    }
    const columnar::DataType& declared = *schema.field(f)->type();
    const columnar::Array& array = *rb.column(f);
    const columnar::ArrayData& d = *array.data();
    const auto reader = array.length() < n ? row_columnar_detail::CellReader::none
                                           : row_columnar_detail::cell_reader_for(declared, *array.type());
    if (reader == row_columnar_detail::CellReader::int32 || reader == row_columnar_detail::CellReader::int64 ||
        reader == row_columnar_detail::CellReader::timestamp_ms) {
      feed_integers(array, reader == row_columnar_detail::CellReader::int32, array_form, hashes, fresh, is_fresh);
      continue;
    }
    for (std::int64_t i = 0; i < n; ++i) {
      std::uint64_t& h = hashes[static_cast<std::size_t>(i)];
      if (reader != row_columnar_detail::CellReader::none && !array.IsValid(i)) {
        if (array_form) feed(h, "null");
        continue;
      }
      cell_text.clear();
      if (reader == row_columnar_detail::CellReader::text) {
        const std::int32_t* offsets = d.GetValues<std::int32_t>(1);
        const char* bytes = d.buffers[2] ? d.buffers[2]->data_as<char>() : "";
        const std::string_view text(bytes + offsets[i], std::size_t(offsets[i + 1] - offsets[i]));
        // A text that is its own escaped form is hashed without being copied.
        if (config::escapes_to_itself(text)) {
          feed(h, "\"");
          feed(h, text);
          feed(h, "\"");
          continue;
        }
        if (text.empty() || text[0] != config::kDecimalTag) {
          config::escape_string(cell_text, text);
          feed(h, cell_text);
          continue;
        }
      }
      const config::JsonValue cell = row_columnar_detail::read_cell(declared, array, i);
      if (cell.kind() == config::JsonValue::null_kind && !array_form) continue;
      sql_ops::append_key_text(cell_text, cell);
      feed(h, cell_text);
    }
  }
  if (array_form) feed_all(hashes, "]");
  keys_of(hashes.data(), hashes.size(), keys);
  auto key_column = columnar::MakeArray(columnar::ArrayData::Make(columnar::int64(), n, {nullptr, std::move(values)}, 0));
  // One output schema per input schema: the batches out of one input share
  // it, so the channel that gathers their parts sees one schema by pointer.
  if (out_schema_ == nullptr || (rb.schema() != in_schema_ && !schema.Equals(*in_schema_, true))) {
    columnar::FieldVector out_fields = schema.fields();
    key_at_ = schema.GetFieldIndex(sql::kRowKeyColumn);
    if (key_at_ >= 0) {
      // The field keeps its name, nullability and metadata, and now says what
      // its column holds.
      out_fields[std::size_t(key_at_)] = out_fields[std::size_t(key_at_)]->WithType(columnar::int64());
    } else {
      out_fields.push_back(columnar::field(std::string(sql::kRowKeyColumn), columnar::int64(), true));
    }
    out_schema_ = columnar::schema(std::move(out_fields));
  }
  in_schema_ = rb.schema();
  columnar::ArrayVector columns = rb.columns();
  if (key_at_ >= 0) {
    columns[std::size_t(key_at_)] = std::move(key_column);
  } else {
    columns.push_back(std::move(key_column));
  }
  auto keyed = columnar::RecordBatch::Make(out_schema_, n, std::move(columns));
  out.emit_data(Batch<Row>(std::move(keyed), std::uint64_t(n), row_materialize_fn()));
  return true;
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_row_compute_key(const plugin::BuildContext& ctx) {
  auto text = param(ctx, "columns");
  if (!text || text->empty()) text = param(ctx, "column");
  std::vector<std::string> columns = sql::projection_from_csv(text.value_or(""));
  if (columns.empty()) throw std::runtime_error("row_compute_key: 'columns' (or 'column') param is required");
  const std::string form = param(ctx, "key_text").value_or("joined");
  if (form != "joined" && form != "array")
    throw std::runtime_error("row_compute_key: 'key_text' must be 'joined' or 'array', not '" + form + "'");
  return std::make_shared<sql::ColumnarRowComputeKeyOp>(
      std::move(columns), form == "array" ? sql::ColumnarRowComputeKeyOp::KeyText::array
                                          : sql::ColumnarRowComputeKeyOp::KeyText::joined);
}

}  // namespace rivul::sql_ops
