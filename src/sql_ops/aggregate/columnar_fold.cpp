#include "sql_ops/aggregate/columnar_fold.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "json/decimal.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql_ops/key_text.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/aggregate/int128.h"
#include "sql_ops/packed_key.h"
#include "sql_ops/packed_row.h"
#include "sql_ops/state_table.h"
#include "sql_ops/key_text.h"

namespace rivul::sql {

using columnar::Type;
using config::Decimal;
using config::JsonValue;

namespace {

using agg_detail::int128;

bool sums_from(Type::type t) {
  return t == Type::INT32 || t == Type::INT64 || t == Type::FLOAT || t == Type::DOUBLE || t == Type::DECIMAL128;
}

bool extremes_from(Type::type t) {
  return t == Type::INT32 || t == Type::INT64 || t == Type::FLOAT || t == Type::DOUBLE;
}

// Calls f(i) for every listed row that holds a value.
template <typename F>
void for_present(const VecAggCol& c, std::span<const std::int64_t> rows, F&& f) {
  if (!c.column->data()->MayHaveNulls()) {
    for (const std::int64_t i : rows) f(i);
    return;
  }
  for (const std::int64_t i : rows) {
    if (!c.column->IsNull(i)) f(i);
  }
}

// The decimal of row i as a row would carry it: the column's value at its
// scale, or, for a scale or value outside 38 digits, what reading the
// decimal text back gives (nothing when it does not read).
std::optional<Decimal> decimal_at(const VecAggCol& c, std::int64_t i) {
  Decimal d{columnar::Decimal128(c.decimal_values + 16 * i), c.scale};
  if (d.scale >= 0 && d.scale <= config::kDecimalMaxDigits && d.value.FitsInPrecision(config::kDecimalMaxDigits)) {
    return d;
  }
  return config::dec_parse(config::dec_format(d));
}

// Integers into sum or avg. While the exact sum is at scale 0 and so far
// from 38 digits that no row of the slice can take it there, it is kept as
// one 128-bit integer; otherwise each row joins it as the row kernel does.
template <typename T>
void sum_integers(AggState& s, const VecAggCol& c, const T* values, std::span<const std::int64_t> rows) {
  static constexpr int128 kLimit = agg_detail::kTenPow38 - 1;
  const Decimal& held = s.extras_read().dec_sum;
  const int128 start = s.has_dec_sum ? agg_detail::int128_of(held.value) : 0;
  const int128 reach = int128(rows.size()) << 63;
  const bool fast = (!s.has_dec_sum || held.scale == 0) && start <= kLimit - reach && start >= reach - kLimit;
  if (!fast) {
    for_present(c, rows, [&](std::int64_t i) {
      const std::int64_t v = values[i];
      agg_kernel_detail::add_to_dec_sum(s, Decimal{columnar::Decimal128(v), 0});
      s.sum += static_cast<double>(v);
      ++s.count;
    });
    return;
  }
  int128 exact = start;
  double sum = s.sum;
  std::int64_t n = 0;
  for_present(c, rows, [&](std::int64_t i) {
    const std::int64_t v = values[i];
    exact += v;
    sum += static_cast<double>(v);
    ++n;
  });
  if (n == 0) return;
  s.sum = sum;
  s.count += n;
  s.extras().dec_sum = Decimal{agg_detail::decimal128_of(exact), 0};
  s.has_dec_sum = true;
}

// Numbers into sum, avg or the variance family.
void fold_numbers(AggState& s, const AggSpec& spec, const VecAggCol& c, std::span<const std::int64_t> rows) {
  const bool variance = spec.kind != AggFn::sum && spec.kind != AggFn::avg;
  auto add_double = [&](double v) {
    s.sum += v;
    if (variance) s.sum_sq = std::fma(v, v, s.sum_sq);
    ++s.count;
  };
  if (c.decimal_values != nullptr) {
    for_present(c, rows, [&](std::int64_t i) {
      const auto d = decimal_at(c, i);
      if (!d) {
        ++s.count;
        return;
      }
      const double v = config::dec_to_double(*d);
      if (!variance) {
        agg_kernel_detail::add_to_dec_sum(s, *d);
        s.saw_decimal = true;
      }
      add_double(v);
    });
    return;
  }
  if (!variance && c.int64_values != nullptr) return sum_integers(s, c, c.int64_values, rows);
  if (!variance && c.int32_values != nullptr) return sum_integers(s, c, c.int32_values, rows);
  const std::int64_t before = s.count;
  if (c.int64_values != nullptr) {
    for_present(c, rows, [&](std::int64_t i) { add_double(static_cast<double>(c.int64_values[i])); });
  } else if (c.int32_values != nullptr) {
    for_present(c, rows, [&](std::int64_t i) { add_double(static_cast<double>(c.int32_values[i])); });
  } else if (c.double_values != nullptr) {
    for_present(c, rows, [&](std::int64_t i) { add_double(c.double_values[i]); });
  } else if (c.float_values != nullptr) {
    for_present(c, rows, [&](std::int64_t i) { add_double(static_cast<double>(c.float_values[i])); });
  }
  if (!variance && s.count != before) s.dec_sum_exact = false;
}

// Plain min or max. A target of the column's own kind is compared in a
// typed loop; any other target takes each value as the row kernel would.
void fold_extremes(AggState& s, bool is_min, const VecAggCol& c, std::span<const std::int64_t> rows) {
  JsonValue& target = is_min ? s.min : s.max;
  const bool integers = c.int64_values != nullptr || c.int32_values != nullptr;
  auto integer_at = [&c](std::int64_t i) -> std::int64_t {
    return c.int64_values != nullptr ? c.int64_values[i] : std::int64_t{c.int32_values[i]};
  };
  auto double_at = [&c](std::int64_t i) -> double {
    return c.double_values != nullptr ? c.double_values[i] : static_cast<double>(c.float_values[i]);
  };
  auto first = rows.begin();
  if (!s.has_minmax) {
    while (first != rows.end() && !c.present(*first)) ++first;
    if (first == rows.end()) return;
    target = integers ? JsonValue(integer_at(*first)) : JsonValue(double_at(*first));
    s.has_minmax = true;
    ++first;
  }
  const std::span<const std::int64_t> rest(first, rows.end());
  if (integers && target.is<std::int64_t>()) {
    std::int64_t best = target.get<std::int64_t>();
    for_present(c, rest, [&](std::int64_t i) {
      const std::int64_t v = integer_at(i);
      if (is_min ? v < best : v > best) best = v;
    });
    target = JsonValue(best);
    return;
  }
  if (!integers && target.is<double>()) {
    double best = target.get<double>();
    if (std::isnan(best)) return;  // a NaN is never replaced
    for_present(c, rest, [&](std::int64_t i) {
      const double v = double_at(i);
      if (is_min ? v < best : v > best) best = v;  // a NaN never replaces
    });
    target = JsonValue(best);
    return;
  }
  for_present(c, rest, [&](std::int64_t i) {
    agg_kernel_detail::fold_extreme(s, is_min, integers ? JsonValue(integer_at(i)) : JsonValue(double_at(i)));
  });
}

}  // namespace

bool aggs_vectorisable(std::span<const AggSpec> specs, const columnar::RecordBatch& batch) {
  const columnar::Schema& schema = *batch.schema();
  auto type_of = [&schema](const AggSpec& s) -> std::optional<Type::type> {
    if (s.input_column.empty()) return std::nullopt;
    const int index = schema.GetFieldIndex(s.input_column);
    if (index < 0) return std::nullopt;
    return schema.field(index)->type()->id();
  };
  for (const AggSpec& s : specs) {
    if (s.distinct || s.is_udaf) return false;
    switch (s.kind) {
      case AggFn::count: break;
      case AggFn::sum:
      case AggFn::avg:
      case AggFn::stddev_samp:
      case AggFn::var_samp:
      case AggFn::stddev_pop:
      case AggFn::var_pop: {
        const auto t = type_of(s);
        if (!t || !sums_from(*t)) return false;
        break;
      }
      case AggFn::min:
      case AggFn::max: {
        const auto t = type_of(s);
        if (s.retractable || !t || !extremes_from(*t)) return false;
        break;
      }
      default: return false;
    }
  }
  return true;
}

VecAggCol vec_agg_col(const columnar::Array& column) {
  VecAggCol c;
  c.column = &column;
  const columnar::ArrayData& d = *column.data();
  switch (d.type->id()) {
    case Type::INT64: c.int64_values = d.GetValues<std::int64_t>(1); break;
    case Type::INT32: c.int32_values = d.GetValues<std::int32_t>(1); break;
    case Type::DOUBLE: c.double_values = d.GetValues<double>(1); break;
    case Type::FLOAT: c.float_values = d.GetValues<float>(1); break;
    case Type::DECIMAL128:
      c.decimal_values = d.buffers[1] ? d.buffers[1]->data() + 16 * d.offset : nullptr;
      c.scale = static_cast<const columnar::Decimal128Type&>(*d.type).scale();
      break;
    default: break;
  }
  return c;
}

std::vector<VecAggCol> resolve_vec_agg_cols(std::span<const AggSpec> specs, const columnar::RecordBatch& batch) {
  std::vector<VecAggCol> out(specs.size());
  for (std::size_t j = 0; j < specs.size(); ++j) {
    if (specs[j].input_column.empty()) continue;
    const int index = batch.schema()->GetFieldIndex(specs[j].input_column);
    if (index >= 0) out[j] = vec_agg_col(*batch.column(index));
  }
  return out;
}

std::vector<VecKeyColumn> resolve_key_columns(const columnar::RecordBatch& batch, std::span<const std::string> names) {
  std::vector<VecKeyColumn> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const int index = batch.schema()->GetFieldIndex(name);
    out.push_back(VecKeyColumn{index, index < 0 ? nullptr : batch.schema()->field(index)->type()});
  }
  return out;
}

std::string_view columnar_group_key_into(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> keys,
                                         std::int64_t row, std::string& out) {
  out.clear();
  for (std::size_t j = 0; j < keys.size(); ++j) {
    if (j > 0) out += '\x1F';
    if (keys[j].index < 0) continue;
    const columnar::Array& array = *batch.column(keys[j].index);
    const Type::type t = keys[j].type->id();
    if ((t == Type::INT64 || t == Type::INT32) && array.type_id() == t) {
      // The text of an integer cell, without making the cell.
      if (array.IsNull(row)) continue;
      const std::int64_t v = t == Type::INT64 ? array.data()->GetValues<std::int64_t>(1)[row]
                                              : array.data()->GetValues<std::int32_t>(1)[row];
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
      out.append(digits, end);
      continue;
    }
    const JsonValue cell = row_columnar_detail::read_cell(*keys[j].type, array, row);
    if (cell.kind() != JsonValue::null_kind) sql_ops::append_key_text(out, cell);
  }
  return out;
}

void PackedBatchKeys::pack(const columnar::RecordBatch& rb, std::span<const VecKeyColumn> keys,
                           std::span<const std::int32_t> rows) {
  const std::size_t n = rows.empty() ? static_cast<std::size_t>(rb.num_rows()) : rows.size();
  const auto row_at = [rows](std::size_t at) -> std::int64_t {
    return rows.empty() ? static_cast<std::int64_t>(at) : rows[at];
  };
  begins_.resize(n);
  ends_.resize(n);
  hashes_.resize(n);
  // One int64 column, the most common key: each value packed in place and
  // hashed by its value, as the table hashes such a key.
  const columnar::Array* ints = keys.size() == 1 && keys[0].index >= 0 ? rb.column(keys[0].index).get() : nullptr;
  if (ints != nullptr && ints->type_id() == Type::INT64 && keys[0].type->id() == Type::INT64 && ints->null_count() == 0) {
    const std::int64_t* values = ints->data()->GetValues<std::int64_t>(1);
    bytes_.clear();
    bytes_.resize(n * 9);
    std::size_t size = 0;
    char packed[16];
    for (std::size_t at = 0; at < n; ++at) {
      const std::int64_t value = values[row_at(at)];
      const std::size_t length = sql_ops::PackedKey::int_key(value, packed);
      std::memcpy(bytes_.data() + size, packed, length);
      begins_[at] = static_cast<std::uint32_t>(size);
      size += length;
      ends_[at] = static_cast<std::uint32_t>(size);
      hashes_[at] = sql_ops::state_table_detail::hash_int(value);
    }
    bytes_.resize(size);
    return;
  }
  // One text column: a row of the value of the row before (a day of a
  // stream in time) shares that row's bytes and hash instead of packing.
  const columnar::BinaryArray* text = nullptr;
  if (keys.size() == 1 && keys[0].index >= 0 && keys[0].type->id() == Type::STRING) {
    const columnar::Array& array = *rb.column(keys[0].index);
    if (array.type_id() == Type::STRING && array.null_count() == 0) {
      text = dynamic_cast<const columnar::BinaryArray*>(&array);
    }
  }
  if (text == nullptr && pack_plain_(rb, keys, rows)) return;
  bytes_.clear();
  for (std::size_t at = 0; at < n; ++at) {
    const std::int64_t r = row_at(at);
    if (text != nullptr && at > 0 && text->GetView(r) == text->GetView(row_at(at - 1))) {
      begins_[at] = begins_[at - 1];
      ends_[at] = ends_[at - 1];
      hashes_[at] = hashes_[at - 1];
      continue;
    }
    sql_ops::PackedKey key(scratch_);
    for (const VecKeyColumn& k : keys) {
      if (k.index < 0) {
        key.add_null();
        continue;
      }
      const columnar::Array& array = *rb.column(k.index);
      // An integer or a text straight from the column, without making its cell.
      if (array.type_id() == k.type->id()) {
        key.add(array, r);
      } else {
        key.add(row_columnar_detail::read_cell(*k.type, array, r));
      }
    }
    begins_[at] = static_cast<std::uint32_t>(bytes_.size());
    bytes_.append(scratch_);
    ends_[at] = static_cast<std::uint32_t>(bytes_.size());
    hashes_[at] = sql_ops::state_table_detail::hash_key(scratch_);
  }
}

bool PackedBatchKeys::pack_plain_(const columnar::RecordBatch& rb, std::span<const VecKeyColumn> keys,
                                  std::span<const std::int32_t> rows) {
  plain_.resize(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    PlainColumn& c = plain_[k];
    c = PlainColumn{nullptr, nullptr, nullptr, nullptr, std::move(c.packed), {}, false};
    if (keys[k].index < 0) continue;
    const columnar::Array& array = *rb.column(keys[k].index);
    if (array.type_id() != keys[k].type->id()) return false;
    c.array = &array;
    switch (array.type_id()) {
      case Type::INT64:
      case Type::TIMESTAMP: c.i64 = array.data()->GetValues<std::int64_t>(1); break;
      case Type::INT32: c.i32 = array.data()->GetValues<std::int32_t>(1); break;
      case Type::STRING:
        c.text = dynamic_cast<const columnar::BinaryArray*>(&array);
        if (c.text == nullptr) return false;
        break;
      default: return false;
    }
  }
  // Keys of only 64-bit integers, none null (a window's start and end): a
  // row is the row before when its values are, with no look at the nulls.
  plain_ints_.clear();
  for (const PlainColumn& c : plain_) {
    if (c.i64 == nullptr || c.array->null_count() != 0) {
      plain_ints_.clear();
      break;
    }
    plain_ints_.push_back(c.i64);
  }
  const std::int64_t* const* const ints = plain_ints_.data();
  const std::size_t int_columns = plain_ints_.size();
  const std::size_t n = rows.empty() ? static_cast<std::size_t>(rb.num_rows()) : rows.size();
  if (bytes_.size() < n * 16) bytes_.resize(n * 16);
  std::size_t size = 0;
  std::int64_t before = -1;
  // Keys that did not repeat in a batch's first rows (an auction's) are not
  // compared for the rest of it.
  constexpr std::size_t kTried = 64;
  std::size_t repeats = 0;
  for (std::size_t at = 0; at < n; ++at) {
    const std::int64_t r = rows.empty() ? static_cast<std::int64_t>(at) : rows[at];
    // A row of the cells of the row before (the rows of one window, of one
    // day) shares that row's key and hash instead of packing them again.
    bool same = before >= 0 && (at < kTried || repeats != 0);
    if (int_columns != 0) {
      // Listed rows lie apart, in a batch another thread wrote: the values
      // of the row some rows ahead are fetched.
      if (constexpr std::size_t kAhead = 16; !rows.empty() && at + kAhead < n) {
        for (std::size_t k = 0; k < int_columns; ++k) __builtin_prefetch(ints[k] + rows[at + kAhead]);
      }
      for (std::size_t k = 0; same && k < int_columns; ++k) same = ints[k][r] == ints[k][before];
    }
    for (std::size_t k = 0; same && int_columns == 0 && k < plain_.size(); ++k) {
      const PlainColumn& c = plain_[k];
      if (c.array == nullptr) continue;
      const bool null = c.array->IsNull(r);
      if (null != c.array->IsNull(before)) {
        same = false;
      } else if (null) {
        continue;
      } else if (c.i64 != nullptr) {
        same = c.i64[r] == c.i64[before];
      } else if (c.i32 != nullptr) {
        same = c.i32[r] == c.i32[before];
      } else {
        // A short text: compared in a few loads, not by a call.
        same = c.known && sql_ops::state_table_detail::same_key(c.text->GetView(r), c.last);
      }
    }
    before = r;
    if (same) {
      ++repeats;
      begins_[at] = begins_[at - 1];
      ends_[at] = ends_[at - 1];
      hashes_[at] = hashes_[at - 1];
      continue;
    }
    // Each cell as PackedKey::add(array, r) writes it: an integer in at most
    // 9 bytes, a null in one, a text as packed for its run.
    std::size_t bound = 0;
    for (PlainColumn& c : plain_) {
      if (c.text == nullptr || c.text->IsNull(r)) {
        bound += 9;
        continue;
      }
      const std::string_view s = c.text->GetView(r);
      if (!c.known || !sql_ops::state_table_detail::same_key(s, c.last)) {
        if (!s.empty() && s[0] == config::kDecimalTag) return false;
        sql_ops::PackedKey(c.packed).add_string(s);
        c.last = s;
        c.known = true;
      }
      bound += c.packed.size();
    }
    if (size + bound > bytes_.size()) bytes_.resize(2 * (size + bound));
    char* const begin = bytes_.data() + size;
    char* out = begin;
    for (const PlainColumn& c : plain_) {
      if (c.array == nullptr || c.array->IsNull(r)) {
        *out++ = sql_ops::PackedKey::kNull;
      } else if (c.i64 != nullptr) {
        out += sql_ops::PackedKey::int_key(c.i64[r], out);
      } else if (c.i32 != nullptr) {
        out += sql_ops::PackedKey::int_key(c.i32[r], out);
      } else {
        std::memcpy(out, c.packed.data(), c.packed.size());
        out += c.packed.size();
      }
    }
    begins_[at] = static_cast<std::uint32_t>(size);
    size += static_cast<std::size_t>(out - begin);
    ends_[at] = static_cast<std::uint32_t>(size);
    hashes_[at] = sql_ops::state_table_detail::hash_key({begin, static_cast<std::size_t>(out - begin)});
  }
  // Left at its size, so that the next batch writes over it without a fill.
  return true;
}

bool PackedBatchKeys::pack(const sql_ops::BatchRowPacker& packer, std::span<const int> places, std::int64_t rows) {
  const auto n = static_cast<std::size_t>(rows);
  bytes_.clear();
  begins_.resize(n);
  ends_.resize(n);
  hashes_.resize(n);
  sql_ops::CellView cell;
  // One integer cell, the most common key: packed in place and hashed by its
  // value, as hash_key would after reading it back.
  const bool one = places.size() == 1 && places[0] >= 0;
  char packed[16];
  for (std::size_t at = 0; at < n; ++at) {
    if (one) {
      if (!packer.cell(static_cast<std::size_t>(places[0]), static_cast<std::int64_t>(at), cell)) return false;
      if (cell.tag == sql_ops::CellTag::int64) {
        begins_[at] = static_cast<std::uint32_t>(bytes_.size());
        bytes_.append(packed, sql_ops::PackedKey::int_key(cell.i, packed));
        ends_[at] = static_cast<std::uint32_t>(bytes_.size());
        hashes_[at] = sql_ops::state_table_detail::hash_int(cell.i);
        continue;
      }
    }
    sql_ops::PackedKey key(scratch_);
    for (const int place : places) {
      if (place < 0) {
        key.add_null();
        continue;
      }
      if (!packer.cell(static_cast<std::size_t>(place), static_cast<std::int64_t>(at), cell)) return false;
      key.add(cell);
    }
    begins_[at] = static_cast<std::uint32_t>(bytes_.size());
    bytes_.append(scratch_);
    ends_[at] = static_cast<std::uint32_t>(bytes_.size());
    hashes_[at] = sql_ops::state_table_detail::hash_key(scratch_);
  }
  return true;
}

void vectorised_fold_slice(std::span<const AggSpec> specs, std::span<const VecAggCol> columns,
                           std::span<const std::int64_t> rows, std::span<AggState> states) {
  for (std::size_t j = 0; j < specs.size(); ++j) {
    const AggSpec& spec = specs[j];
    const VecAggCol& c = columns[j];
    AggState& s = states[j];
    if (spec.distinct || spec.is_udaf) {
      throw std::logic_error("vectorised_fold_slice: aggregate '" + spec.name.str() + "' folds only from rows");
    }
    switch (spec.kind) {
      case AggFn::count:
        if (spec.input_column.empty()) {
          s.count += static_cast<std::int64_t>(rows.size());
        } else if (c.column != nullptr) {
          for_present(c, rows, [&s](std::int64_t) { ++s.count; });
        }
        break;
      case AggFn::sum:
      case AggFn::avg:
      case AggFn::stddev_samp:
      case AggFn::var_samp:
      case AggFn::stddev_pop:
      case AggFn::var_pop:
        if (c.column != nullptr) fold_numbers(s, spec, c, rows);
        break;
      case AggFn::min:
      case AggFn::max:
        if (spec.retractable) {
          throw std::logic_error("vectorised_fold_slice: aggregate '" + spec.name.str() + "' folds only from rows");
        }
        if (c.column != nullptr && (c.int64_values || c.int32_values || c.double_values || c.float_values)) {
          fold_extremes(s, spec.kind == AggFn::min, c, rows);
        }
        break;
      default:
        throw std::logic_error("vectorised_fold_slice: aggregate '" + spec.name.str() + "' folds only from rows");
    }
  }
}

Row read_spill_input_row(const columnar::RecordBatch& batch, std::int64_t row, std::span<const std::string> columns) {
  Row out;
  for (const std::string& name : columns) {
    const int index = batch.schema()->GetFieldIndex(name);
    if (index < 0) continue;
    out[std::string_view(name)] =
        row_columnar_detail::read_cell(*batch.schema()->field(index)->type(), *batch.column(index), row);
  }
  return out;
}

}  // namespace rivul::sql
