#include "sql/rows/row_columnar_batcher.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "columnar/bit_util.h"
#include "columnar/decimal.h"
#include "json/decimal.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"

namespace rivul::sql {

namespace row_columnar_detail {

namespace {

using columnar::ArrayData;
using columnar::DataType;
using columnar::Type;
using config::JsonValue;

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kFloatMax = 3.4028234663852886e38;

bool slot_null(const ArrayData& d, std::int64_t i) {
  // The buffer by its address: a shared copy per cell cost two atomic counts.
  const columnar::Buffer* validity = d.buffers.empty() ? nullptr : d.buffers[0].get();
  if (validity != nullptr) return !columnar::bit_util::GetBit(validity->data(), d.offset + i);
  return d.null_count.load(std::memory_order_relaxed) == d.length;
}

// Reads slot i, which is within the array and not null.
JsonValue read_slot(CellReader reader, const ArrayData& d, std::int64_t i) {
  switch (reader) {
    case CellReader::boolean:
      return JsonValue(columnar::bit_util::GetBit(d.buffers[1]->data(), d.offset + i));
    case CellReader::int32:
      return JsonValue(std::int64_t{d.GetValues<std::int32_t>(1)[i]});
    case CellReader::int64:
    case CellReader::timestamp_ms:
      return JsonValue(d.GetValues<std::int64_t>(1)[i]);
    case CellReader::float32:
      return JsonValue(double(d.GetValues<float>(1)[i]));
    case CellReader::float64:
      return JsonValue(d.GetValues<double>(1)[i]);
    case CellReader::decimal: {
      const columnar::Decimal128 value(d.buffers[1]->data() + (d.offset + i) * 16);
      const auto scale = static_cast<const columnar::Decimal128Type&>(*d.type).scale();
      return config::make_dec_value(config::Decimal{value, scale});
    }
    case CellReader::list_f32: {
      const std::int32_t* offsets = d.GetValues<std::int32_t>(1);
      const ArrayData& child = *d.child_data[0];
      const float* values = child.GetValues<float>(1);
      JsonValue::Array out;
      out.reserve(std::size_t(std::max(0, offsets[i + 1] - offsets[i])));
      // An element keeps its own validity: a null inside a list is not 0.0.
      for (std::int32_t k = offsets[i]; k < offsets[i + 1]; ++k) {
        if (slot_null(child, k)) {
          out.emplace_back();
        } else {
          out.emplace_back(double(values[k]));
        }
      }
      return JsonValue(std::move(out));
    }
    case CellReader::text: {
      const std::int32_t* offsets = d.GetValues<std::int32_t>(1);
      const char* data = d.buffers[2] ? d.buffers[2]->data_as<char>() : "";
      return JsonValue(std::string(data + offsets[i], std::size_t(offsets[i + 1] - offsets[i])));
    }
    case CellReader::none:
      break;
  }
  return JsonValue();
}

[[noreturn]] void throw_unreadable(const DataType& declared, const DataType& array_type) {
  throw std::logic_error("read_cell: no reading for a " + array_type.ToString() + " array (layout " +
                         declared.ToString() + ")");
}

JsonValue read_checked(const ColumnReader& c, std::int64_t i) {
  const ArrayData& d = *c.array->data();
  if (c.reader == CellReader::none) throw_unreadable(*c.declared, *d.type);
  if (slot_null(d, i)) return JsonValue();
  return read_slot(c.reader, d, i);
}

template <typename Builder>
Builder& as(columnar::ArrayBuilder& b) {
  return static_cast<Builder&>(b);
}

// Room for one more value: grows to max(2 * capacity, length + 1).
columnar::Status room(columnar::ArrayBuilder& b) {
  return b.length() < b.capacity() ? columnar::Status::OK() : b.Reserve(1);
}

bool in_float_range(double v) { return std::isnan(v) || std::isinf(v) || std::fabs(v) <= kFloatMax; }

std::optional<double> number_of(const JsonValue& cell) {
  if (const auto* i = std::get_if<std::int64_t>(&cell.value)) return double(*i);
  if (const auto* d = std::get_if<double>(&cell.value)) return *d;
  // A decimal widened into a floating column (INSERT allows it) is its nearest double.
  if (config::is_dec_cell(cell)) {
    if (auto value = config::as_decimal(cell)) return config::dec_to_double(*value);
  }
  return std::nullopt;
}

// An int64 cell, or a finite double within the int64 range truncated toward
// zero (only an integral one when integral_only).
std::optional<std::int64_t> int64_of(const JsonValue& cell, bool integral_only) {
  if (const auto* i = std::get_if<std::int64_t>(&cell.value)) return *i;
  const auto* d = std::get_if<double>(&cell.value);
  if (d == nullptr || !std::isfinite(*d) || *d < -kTwoPow63 || *d >= kTwoPow63) return std::nullopt;
  if (integral_only && *d != std::trunc(*d)) return std::nullopt;
  return static_cast<std::int64_t>(*d);
}

}  // namespace

CellReader cell_reader_for(const DataType& declared, const DataType& array_type) {
  const Type::type a = array_type.id();
  switch (declared.id()) {
    case Type::BOOL: return a == Type::BOOL ? CellReader::boolean : CellReader::none;
    case Type::INT32: return a == Type::INT32 ? CellReader::int32 : CellReader::none;
    case Type::INT64: return a == Type::INT64 ? CellReader::int64 : CellReader::none;
    case Type::FLOAT: return a == Type::FLOAT ? CellReader::float32 : CellReader::none;
    case Type::DOUBLE: return a == Type::DOUBLE ? CellReader::float64 : CellReader::none;
    case Type::DECIMAL128: return a == Type::DECIMAL128 ? CellReader::decimal : CellReader::none;
    case Type::LIST:
      return is_float32_list(declared) && is_float32_list(array_type) ? CellReader::list_f32 : CellReader::none;
    case Type::TIMESTAMP:
      if (a == Type::TIMESTAMP &&
          static_cast<const columnar::TimestampType&>(declared).unit() == columnar::TimeUnit::MILLI &&
          static_cast<const columnar::TimestampType&>(array_type).unit() == columnar::TimeUnit::MILLI) {
        return CellReader::timestamp_ms;
      }
      return a == Type::STRING ? CellReader::text : CellReader::none;
    default: return a == Type::STRING ? CellReader::text : CellReader::none;
  }
}

JsonValue read_cell(const DataType& declared, const columnar::Array& array, std::int64_t i) {
  if (i < 0 || i >= array.length()) {
    throw std::out_of_range("read_cell: slot " + std::to_string(i) + " of an array of " +
                            std::to_string(array.length()));
  }
  const CellReader reader = cell_reader_for(declared, *array.type());
  if (reader == CellReader::none) throw_unreadable(declared, *array.type());
  if (slot_null(*array.data(), i)) return JsonValue();
  return read_slot(reader, *array.data(), i);
}

std::unique_ptr<columnar::ArrayBuilder> make_cell_builder(const std::shared_ptr<DataType>& type,
                                                          columnar::MemoryPool* pool) {
  switch (type->id()) {
    case Type::BOOL: return std::make_unique<columnar::BooleanBuilder>(pool);
    case Type::INT32: return std::make_unique<columnar::Int32Builder>(pool);
    case Type::INT64: return std::make_unique<columnar::Int64Builder>(pool);
    case Type::FLOAT: return std::make_unique<columnar::FloatBuilder>(pool);
    case Type::DOUBLE: return std::make_unique<columnar::DoubleBuilder>(pool);
    case Type::TIMESTAMP: return std::make_unique<columnar::TimestampBuilder>(type, pool);
    case Type::DECIMAL128: return std::make_unique<columnar::Decimal128Builder>(type, pool);
    case Type::LIST:
      return std::make_unique<columnar::ListBuilder>(pool, std::make_shared<columnar::FloatBuilder>(pool), type);
    default: return std::make_unique<columnar::StringBuilder>(pool);
  }
}

columnar::Status append_json_cell(columnar::ArrayBuilder& builder, const DataType& type, const JsonValue* cell) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(room(builder));
  if (cell == nullptr || cell->kind() == JsonValue::null_kind) return builder.AppendNull();
  const auto* i = std::get_if<std::int64_t>(&cell->value);
  const auto* d = std::get_if<double>(&cell->value);
  switch (type.id()) {
    case Type::BOOL:
      if (const auto* b = std::get_if<bool>(&cell->value)) return as<columnar::BooleanBuilder>(builder).Append(*b);
      break;
    case Type::INT32:
      if (i != nullptr && *i >= std::numeric_limits<std::int32_t>::min() &&
          *i <= std::numeric_limits<std::int32_t>::max()) {
        return as<columnar::Int32Builder>(builder).Append(std::int32_t(*i));
      }
      if (d != nullptr && std::isfinite(*d) && *d > -2147483649.0 && *d < 2147483648.0) {
        return as<columnar::Int32Builder>(builder).Append(std::int32_t(*d));
      }
      break;
    case Type::INT64:
      if (auto v = int64_of(*cell, false)) return as<columnar::Int64Builder>(builder).Append(*v);
      break;
    case Type::TIMESTAMP:
      if (auto v = int64_of(*cell, true)) return as<columnar::TimestampBuilder>(builder).Append(*v);
      break;
    case Type::FLOAT:
      if (auto v = number_of(*cell); v && in_float_range(*v)) return as<columnar::FloatBuilder>(builder).Append(float(*v));
      break;
    case Type::DOUBLE:
      if (auto v = number_of(*cell)) return as<columnar::DoubleBuilder>(builder).Append(*v);
      break;
    case Type::DECIMAL128: {
      const auto& t = static_cast<const columnar::Decimal128Type&>(type);
      auto value = config::as_decimal(*cell);
      if (value) value = config::dec_rescale(*value, t.scale());
      if (value && value->value.FitsInPrecision(t.precision())) {
        return as<columnar::Decimal128Builder>(builder).Append(value->value);
      }
      break;
    }
    case Type::LIST: {
      const auto* elements = std::get_if<JsonValue::Array>(&cell->value);
      if (elements == nullptr) break;
      auto& list = as<columnar::ListBuilder>(builder);
      auto& values = *static_cast<columnar::FloatBuilder*>(list.value_builder());
      RIVUL_COLUMNAR_RETURN_NOT_OK(list.Append());
      RIVUL_COLUMNAR_RETURN_NOT_OK(values.Reserve(std::int64_t(elements->size())));
      for (const JsonValue& e : *elements) {
        auto v = number_of(e);
        RIVUL_COLUMNAR_RETURN_NOT_OK(v && in_float_range(*v) ? values.Append(float(*v)) : values.AppendNull());
      }
      return columnar::Status::OK();
    }
    default:
      // A plain string is its own text: appended without a copy.
      if (const auto* text = std::get_if<std::string>(&cell->value); text != nullptr && !config::is_dec_cell(*cell)) {
        return as<columnar::StringBuilder>(builder).Append(std::string_view(*text));
      }
      return as<columnar::StringBuilder>(builder).Append(to_utf8(*cell));
  }
  return builder.AppendNull();
}

std::string to_utf8(const JsonValue& cell) {
  switch (cell.kind()) {
    case JsonValue::bool_kind: return cell.get<bool>() ? "true" : "false";
    case JsonValue::string_kind: {
      const std::string& s = cell.get<std::string>();
      return config::is_dec_cell(cell) ? s.substr(1) : s;
    }
    case JsonValue::double_kind:
      if (!std::isfinite(cell.get<double>())) return std::string(config::non_finite_name(cell.get<double>()));
      return cell.serialize(0);
    default: return cell.serialize(0);
  }
}

std::shared_ptr<columnar::Array> build_column(std::string_view name, const std::shared_ptr<DataType>& type,
                                              const Batch<Row>& batch) {
  auto builder = make_cell_builder(type);
  const auto& records = batch.rows();
  // A failed reservation is not fatal: appends grow the builder themselves.
  if (type->id() != Type::LIST) (void)builder->Reserve(std::int64_t(records.size()));
  // Rows of one shape hold the column at one place: try where the row before
  // held it, by handle, before searching.
  const config::InternedName key = config::InternedName::intern(name);
  std::size_t at = 0;
  for (const auto& record : records) {
    const auto& entries = record.value.entries();
    const JsonValue* cell = nullptr;
    if (at < entries.size() && entries[at].first == key) {
      cell = &entries[at].second;
    } else if (auto it = record.value.find(key); it != record.value.end()) {
      at = static_cast<std::size_t>(it - record.value.begin());
      cell = &it->second;
    }
    if (!append_json_cell(*builder, *type, cell).ok()) return nullptr;
  }
  auto finished = builder->Finish();
  return finished.ok() ? *finished : nullptr;
}

std::vector<ColumnReader> ordered_readers(std::vector<ColumnReader> readers) {
  // Name order, so that each row is built by appending; of equal names the
  // later reader stays.
  std::stable_sort(readers.begin(), readers.end(),
                   [](const ColumnReader& a, const ColumnReader& b) { return a.name.view() < b.name.view(); });
  std::vector<ColumnReader> columns;
  columns.reserve(readers.size());
  for (auto& r : readers) {
    if (!columns.empty() && columns.back().name == r.name) {
      columns.back() = std::move(r);
    } else {
      columns.push_back(std::move(r));
    }
  }
  return columns;
}

Row build_row(std::span<const ColumnReader> ordered, std::int64_t i) {
  Row::container_type entries;
  entries.reserve(ordered.size());
  for (const ColumnReader& c : ordered) entries.emplace_back(c.name, read_checked(c, i));
  // ordered_readers gave the names sorted and once each.
  return Row::from_ascending_entries(std::move(entries));
}

Batch<Row>::Rows build_rows(const columnar::RecordBatch& rb, std::vector<ColumnReader> readers) {
  const std::vector<ColumnReader> columns = ordered_readers(std::move(readers));
  const std::int64_t n = rb.num_rows();
  const ArrayData* times = nullptr;
  if (rb.num_columns() > 0 && rb.column_data(0)->type->id() == Type::INT64) times = rb.column_data(0).get();
  Batch<Row>::Rows rows(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    auto& record = rows[static_cast<std::size_t>(i)];
    record.value = build_row(columns, i);
    if (times != nullptr && !slot_null(*times, i)) record.event_time = times->GetValues<std::int64_t>(1)[i];
  }
  return rows;
}

namespace {

// Whether an array's own cells, appended to a column of `declared`, come out
// as they are: then the array is the column.
bool converts_to_itself(const columnar::Array& array, const DataType& declared) {
  if (!array.type()->Equals(declared)) return false;
  const ArrayData& d = *array.data();
  const std::int64_t n = d.length;
  switch (declared.id()) {
    case Type::STRING: {
      // A text that begins with the decimal tag is written without it.
      const std::int32_t* offsets = d.GetValues<std::int32_t>(1);
      const char* data = d.buffers[2] ? d.buffers[2]->data_as<char>() : "";
      for (std::int64_t i = 0; i < n; ++i) {
        if (offsets[i + 1] > offsets[i] && data[offsets[i]] == config::kDecimalTag && !slot_null(d, i)) return false;
      }
      return true;
    }
    case Type::DECIMAL128: {
      // A value beyond the declared precision becomes null.
      const auto& type = static_cast<const columnar::Decimal128Type&>(declared);
      for (std::int64_t i = 0; i < n; ++i) {
        if (slot_null(d, i)) continue;
        const columnar::Decimal128 value(d.buffers[1]->data() + (d.offset + i) * 16);
        if (!value.FitsInPrecision(type.precision())) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// The eight decimal digits of x < 10^8 as ASCII, the first in the lowest
// byte: halves, quarters and digits split in the lanes of one word.
// The divisions by constants are multiplications, written out: inlined into
// a long function, the compiler left them divisions.
inline std::uint64_t eight_digits_text(std::uint64_t x) {
  const std::uint64_t high = (x * 109951163) >> 40;  // x / 10^4, exact below 4.9 * 10^8
  std::uint64_t v = high | (x - high * 10000) << 32;
  const std::uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007F0000007FULL;
  v = hundreds | (v - hundreds * 100) << 16;
  const std::uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000FULL;
  v = tens | (v - tens * 10) << 8;
  return v + 0x3030303030303030ULL;
}

// std::to_chars of an integer at `to`, which has 20 bytes of room; below
// 10^16 in magnitude as two words of digits, without a division per pair.
[[gnu::always_inline]] inline std::size_t integer_text(char* to, std::int64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kDigitsLimit = 10000000000000000ULL;
    if (v > -static_cast<std::int64_t>(kDigitsLimit) && v < static_cast<std::int64_t>(kDigitsLimit)) {
      const bool negative = v < 0;
      const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      const std::uint64_t zeros = 0x3030303030303030ULL;
      to[0] = '-';
      char* const at = to + (negative ? 1 : 0);
      // Leading zeros dropped (0 keeps its last one) by a shift in registers:
      // bytes stored and loaded again at another offset wait on the store.
      // Past eight digits the low eight are all kept: stored after the high
      // ones, over the bytes the shift left there.
      if (u >= 100000000) {
        // u / 10^8, exact far beyond 10^16.
        const auto quotient =
            static_cast<std::uint64_t>((static_cast<unsigned __int128>(u) * 0xABCC77118461CEFDULL) >> 90);
        const std::uint64_t high = eight_digits_text(quotient);
        const std::uint64_t low = eight_digits_text(u - quotient * 100000000);
        const int lead = std::countr_zero(high ^ zeros) / 8;
        const std::uint64_t shifted = high >> (lead * 8);
        std::memcpy(at, &shifted, 8);
        std::memcpy(at + 8 - lead, &low, 8);
        return static_cast<std::size_t>(16 - lead + (negative ? 1 : 0));
      }
      const std::uint64_t low = eight_digits_text(u);
      const int lead = low != zeros ? std::countr_zero(low ^ zeros) / 8 : 7;
      const std::uint64_t shifted = low >> (lead * 8);
      std::memcpy(at, &shifted, 8);
      return static_cast<std::size_t>(8 - lead + (negative ? 1 : 0));
    }
  }
  return static_cast<std::size_t>(std::to_chars(to, to + 20, v).ptr - to);
}

// The column of `declared` for an array: its cells as the rows of its batch
// hold them (each array read by its own type), appended as build_column
// appends them. Null when the array cannot be read.
std::shared_ptr<columnar::Array> convert_column(const columnar::Array& array, const std::shared_ptr<DataType>& declared) {
  const CellReader reader = cell_reader_for(*array.type(), *array.type());
  if (reader == CellReader::none) return nullptr;
  if (converts_to_itself(array, *declared)) return columnar::MakeArray(array.data());
  const ArrayData& d = *array.data();
  const std::int64_t n = d.length;
  auto builder = make_cell_builder(declared);
  if (declared->id() != Type::LIST && !builder->Reserve(n).ok()) return nullptr;
  const bool integers = reader == CellReader::int64 || reader == CellReader::timestamp_ms || reader == CellReader::int32;
  if (integers && declared->id() == Type::STRING) {
    // An integer's text, written where the column keeps it, without a cell
    // in between: at most 20 bytes each, room for all of them at once.
    auto& strings = as<columnar::StringBuilder>(*builder);
    if (!strings.ReserveData(n * 20).ok()) return nullptr;
    const std::int32_t* narrow = reader == CellReader::int32 ? d.GetValues<std::int32_t>(1) : nullptr;
    const std::int64_t* wide = reader == CellReader::int32 ? nullptr : d.GetValues<std::int64_t>(1);
    // As slot_null reads slots: without a bitmap, either all are null or none.
    const bool all_valid = (d.buffers.empty() || d.buffers[0] == nullptr) && d.null_count.load(std::memory_order_relaxed) != n;
    if (all_valid) {
      // Every slot in one pass, the builder's counts in locals.
      if (narrow != nullptr) {
        strings.UnsafeAppendAllWritten(n, [narrow](std::int64_t i, char* to) { return integer_text(to, narrow[i]); });
      } else {
        strings.UnsafeAppendAllWritten(n, [wide](std::int64_t i, char* to) { return integer_text(to, wide[i]); });
      }
      std::shared_ptr<columnar::Array> out;
      if (!builder->Finish(&out).ok()) return nullptr;
      return out;
    }
    for (std::int64_t i = 0; i < n; ++i) {
      if (slot_null(d, i)) {
        if (!builder->AppendNull().ok()) return nullptr;
        continue;
      }
      const std::int64_t v = narrow != nullptr ? std::int64_t{narrow[i]} : wide[i];
      strings.UnsafeAppendWritten([v](char* to) { return integer_text(to, v); });
    }
    std::shared_ptr<columnar::Array> out;
    if (!builder->Finish(&out).ok()) return nullptr;
    return out;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    if (slot_null(d, i)) {
      if (!builder->AppendNull().ok()) return nullptr;
      continue;
    }
    const JsonValue cell = read_slot(reader, d, i);
    if (!append_json_cell(*builder, *declared, &cell).ok()) return nullptr;
  }
  std::shared_ptr<columnar::Array> out;
  if (!builder->Finish(&out).ok()) return nullptr;
  return out;
}

}  // namespace

std::shared_ptr<columnar::RecordBatch> convert_record_batch(const std::vector<RowColumn>& columns,
                                                            std::shared_ptr<columnar::Schema> schema_out,
                                                            const std::shared_ptr<columnar::RecordBatch>& rb) {
  const std::int64_t n = rb->num_rows();
  const columnar::Schema& schema = *rb->schema();
  columnar::ArrayVector arrays;
  arrays.reserve(columns.size() + 1);
  // The rows' event times come from an int64 column 0.
  if (rb->num_columns() > 0 && rb->column_data(0)->type->id() == Type::INT64 &&
      rb->column_data(0)->type->Equals(*columnar::int64())) {
    arrays.push_back(rb->column(0));
  } else {
    columnar::Int64Builder times;
    if (!times.AppendNulls(n).ok()) return nullptr;
    std::shared_ptr<columnar::Array> t;
    if (!times.Finish(&t).ok()) return nullptr;
    arrays.push_back(std::move(t));
  }
  for (const RowColumn& c : columns) {
    // Of equal names the rows hold the later; the source partition is no cell.
    int found = -1;
    for (int i = 1; i < schema.num_fields(); ++i) {
      if (schema.field(i)->name() == c.name) found = i;
    }
    if (c.name == kSourcePartitionColumn) return nullptr;
    std::shared_ptr<columnar::Array> column;
    if (found < 0) {
      auto builder = make_cell_builder(c.type);
      if (!builder->AppendNulls(n).ok() || !builder->Finish(&column).ok()) return nullptr;
    } else {
      if (rb->column(found)->length() != n) return nullptr;
      column = convert_column(*rb->column(found), c.type);
      if (column == nullptr) return nullptr;
    }
    arrays.push_back(std::move(column));
  }
  return columnar::RecordBatch::Make(std::move(schema_out), n, std::move(arrays));
}

}  // namespace row_columnar_detail

namespace {

using row_columnar_detail::CellReader;
using row_columnar_detail::ColumnReader;

std::shared_ptr<columnar::Schema> columnar_schema(const std::vector<RowColumn>& columns) {
  columnar::FieldVector fields;
  fields.reserve(columns.size() + 1);
  fields.push_back(arrow_event_time_field());
  for (const RowColumn& c : columns) fields.push_back(columnar::field(c.name, c.type, true));
  return columnar::schema(std::move(fields));
}

// `schema` is columnar_schema(columns), made once per batcher: fields and
// names are not built again for every batch.
std::shared_ptr<columnar::RecordBatch> build_batch(const std::vector<RowColumn>& columns,
                                                   const std::shared_ptr<columnar::Schema>& schema,
                                                   const Batch<Row>& batch) {
  const auto n = static_cast<std::int64_t>(batch.size());
  // A columnar batch whose rows were never built (so never changed) gives
  // its columns as they are or converted column by column.
  if (batch.arrow && batch.records.empty() && batch.arrow->num_rows() == n) {
    if (batch.arrow->schema()->Equals(*schema, false)) return batch.arrow;
    if (auto converted = row_columnar_detail::convert_record_batch(columns, schema, batch.arrow)) {
      return converted;
    }
  }
  columnar::Int64Builder times;
  if (!times.Reserve(n).ok()) return nullptr;
  // A columnar batch is rebuilt from its rows.
  const auto& records = batch.rows();
  if (static_cast<std::int64_t>(records.size()) != n) return nullptr;
  for (const auto& r : records) {
    if (!rivul::detail::append_event_time(times, r.event_time).ok()) return nullptr;
  }
  columnar::ArrayVector arrays;
  arrays.reserve(columns.size() + 1);
  auto t = times.Finish();
  if (!t.ok()) return nullptr;
  arrays.push_back(*t);
  for (const RowColumn& c : columns) {
    auto column = row_columnar_detail::build_column(c.name, c.type, batch);
    if (column == nullptr) return nullptr;
    arrays.push_back(std::move(column));
  }
  return columnar::RecordBatch::Make(schema, n, std::move(arrays));
}

// The readers of the declared columns a record batch holds once; a declared
// column it lacks, or holds twice, is left out.
std::vector<ColumnReader> declared_readers(const std::vector<RowColumn>& columns, const columnar::RecordBatch& rb) {
  std::vector<ColumnReader> readers;
  readers.reserve(columns.size());
  for (const RowColumn& c : columns) {
    const int index = rb.schema()->GetFieldIndex(c.name);
    if (index < 0) continue;
    const columnar::Array& array = *rb.column(index);
    readers.push_back(ColumnReader{config::InternedName::intern(c.name), c.type, &array,
                                   row_columnar_detail::cell_reader_for(*c.type, *array.type())});
  }
  return readers;
}

std::optional<Batch<Row>> parse_batch(const std::shared_ptr<const std::vector<RowColumn>>& columns,
                                      const columnar::RecordBatch& rb) {
  if (rb.num_columns() <= static_cast<int>(columns->size())) return std::nullopt;
  if (rb.column_data(0)->type->id() != columnar::Type::INT64) return std::nullopt;
  for (const auto& array : rb.columns()) {
    if (array->length() < rb.num_rows()) return std::nullopt;
  }
  // A column of another type than declared (a file or a peer with its own
  // idea of the schema) is refused here rather than read as the wrong type.
  for (const ColumnReader& r : declared_readers(*columns, rb)) {
    if (r.reader == CellReader::none) return std::nullopt;
  }
  auto copy = std::make_shared<columnar::RecordBatch>(rb.schema(), rb.num_rows(), rb.columns());
  return Batch<Row>(std::move(copy), static_cast<std::uint64_t>(rb.num_rows()),
                    [columns](const columnar::RecordBatch& batch) {
                      return row_columnar_detail::build_rows(batch, declared_readers(*columns, batch));
                    });
}

}  // namespace

ArrowBatcher<Row> make_row_columnar_arrow_batcher(std::vector<RowColumn> columns) {
  for (RowColumn& c : columns) c.type = reduce_row_type(c.type);
  auto shared = std::make_shared<const std::vector<RowColumn>>(std::move(columns));
  ArrowBatcher<Row> batcher;
  auto schema = columnar_schema(*shared);
  batcher.schema = [schema] { return schema; };
  batcher.build = [shared, schema](const Batch<Row>& batch) { return build_batch(*shared, schema, batch); };
  batcher.parse = [shared](const columnar::RecordBatch& rb) { return parse_batch(shared, rb); };
  return batcher;
}

}  // namespace rivul::sql
