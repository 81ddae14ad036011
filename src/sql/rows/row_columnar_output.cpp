/*
 * Gathers output rows in one builder per column plus one for the event times, and hands them over
 * as a record batch. Rows come in either as JSON cells through try_append_row, or as typed values
 * that the caller puts into the builders and closes with the end_ methods. Both ways raise rows_,
 * the length that finish demands of every column. Null event times of typed rows are only counted
 * in null_times_ until append_null_times_ writes them. A builder that fails while appending or
 * finishing leads to fail_, which drops the pending rows and throws.
 */
#include "sql/rows/row_columnar_output.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/arrow_batcher.h"
#include "json/decimal.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_schema.h"

namespace rivul::sql {

namespace row_columnar_detail {

namespace {

// The largest finite float, as a double. The bound is tested before the cast to float, because
// converting a double beyond the float range is undefined behaviour.
constexpr double kLargestFloat = 3.4028234663852886e38;

// A double fits when it survives the trip to float and back: 0.5 does, 0.1 does not, as it comes
// back as about 0.10000000149. NaN and the infinities are accepted before that comparison, which
// NaN would fail against itself. An integer cell holds no double and is refused.
bool fits_float(const config::JsonValue& cell) {
  const auto* d = std::get_if<double>(&cell.value);
  if (d == nullptr) return false;
  if (!std::isfinite(*d)) return true;
  return std::fabs(*d) <= kLargestFloat && static_cast<double>(static_cast<float>(*d)) == *d;
}

// The scale must match the column's own, so for a scale of 2 the tagged text 1.50 fits and 1.5 is
// refused, although the values are equal. The empty test comes first because front() needs a
// character.
bool fits_decimal(const columnar::Decimal128Type& type, const std::string& text) {
  if (text.empty() || text.front() != config::kDecimalTag) return false;
  const auto d = config::dec_parse(text);
  // The same digits back: no other spelling (01.50, +1.50, 1.5E0) is the
  // column's text of the value.
  return d && d->scale == type.scale() && d->value.FitsInPrecision(type.precision()) &&
         config::dec_format(*d) == std::string_view(text).substr(1);
}

}  // namespace

// The cell's kind must match as well as its value: an integer cell is refused by a DOUBLE column,
// since 3 would come back as 3.0.
bool cell_is_exact(const columnar::DataType& type, const config::JsonValue* cell) {
  if (cell == nullptr || cell->kind() == config::JsonValue::null_kind) return true;
  const auto* i = std::get_if<std::int64_t>(&cell->value);
  switch (type.id()) {
    case columnar::Type::BOOL: return cell->is<bool>();
    case columnar::Type::INT32: return i != nullptr && *i >= INT32_MIN && *i <= INT32_MAX;
    case columnar::Type::INT64:
    case columnar::Type::TIMESTAMP: return i != nullptr;
    case columnar::Type::DOUBLE: return cell->is<double>();
    case columnar::Type::FLOAT: return fits_float(*cell);
    case columnar::Type::DECIMAL128: {
      const auto* s = std::get_if<std::string>(&cell->value);
      return s != nullptr && fits_decimal(static_cast<const columnar::Decimal128Type&>(type), *s);
    }
    // One element that is not an exact float refuses the whole list, and so does a null element.
    // An empty list fits.
    case columnar::Type::LIST: {
      const auto* elements = std::get_if<config::JsonValue::Array>(&cell->value);
      if (elements == nullptr) return false;
      for (const config::JsonValue& e : *elements) {
        if (!fits_float(e)) return false;
      }
      return true;
    }
    // Reduced types leave only utf8 for this case. A decimal cell is a string too, but its tag
    // marks it as a decimal, so a text column refuses it.
    default: {
      const auto* s = std::get_if<std::string>(&cell->value);
      return s != nullptr && !config::is_dec_cell(*cell);
    }
  }
}

}  // namespace row_columnar_detail

// types_, builders_ and columns_ share one index, and column i is field i + 1 of the schema
// because event_time comes first.
RowColumnarOutput::RowColumnarOutput(std::vector<RowColumn> columns, columnar::MemoryPool* pool)
    : columns_(std::move(columns)), event_time_builder_(pool), pool_(pool) {
  columnar::FieldVector fields;
  fields.reserve(columns_.size() + 1);
  fields.push_back(arrow_event_time_field());
  types_.reserve(columns_.size());
  builders_.reserve(columns_.size());
  for (const RowColumn& c : columns_) {
    types_.push_back(reduce_row_type(c.type));
    builders_.push_back(row_columnar_detail::make_cell_builder(types_.back(), pool_));
    // Keeps the positions of the builders that really are BinaryBuilders; the static_casts in
    // finish rely on this test.
    if (dynamic_cast<const columnar::BinaryBuilder*>(builders_.back().get()) != nullptr) {
      text_columns_.push_back(builders_.size() - 1);
    }
    fields.push_back(columnar::field(c.name, types_.back(), true));
  }
  schema_ = columnar::schema(std::move(fields));
}

// Makes new column builders instead of resetting the old ones, so a reference taken from builder()
// before a failure no longer refers to a live object. The types stay the same, which keeps
// text_columns_ valid.
void RowColumnarOutput::reset_builders_() {
  event_time_builder_.Reset();
  null_times_ = 0;
  for (std::size_t i = 0; i < builders_.size(); ++i) builders_[i] = row_columnar_detail::make_cell_builder(types_[i], pool_);
  rows_ = 0;
}

// Resets before throwing, so that after the exception the object is empty and can take rows again.
void RowColumnarOutput::fail_(const std::string& column, const std::string& what) {
  reset_builders_();
  throw std::runtime_error("row columnar output: " + column + ": " + what);
}

bool RowColumnarOutput::try_append_row(std::span<const config::JsonValue* const> cells,
                                       std::optional<EventTime> event_time) {
  if (cells.size() != builders_.size()) return false;
  // The whole row is checked before anything is appended, so a refusal
  // needs no rollback.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!row_columnar_detail::cell_is_exact(*types_[i], cells[i])) return false;
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const columnar::Status st = row_columnar_detail::append_json_cell(*builders_[i], *types_[i], cells[i]);
    if (!st.ok()) fail_(columns_[i].name, st.ToString());
  }
  // Nulls still owed to earlier typed rows must go in before this row's time, or the times would
  // shift against their rows.
  append_null_times_();
  const columnar::Status st = rivul::detail::append_event_time(event_time_builder_, event_time);
  if (!st.ok()) fail_("event_time", st.ToString());
  ++rows_;
  return true;
}

void RowColumnarOutput::append_null_times_() {
  if (null_times_ == 0) return;
  const columnar::Status st = event_time_builder_.AppendNulls(null_times_);
  null_times_ = 0;
  if (!st.ok()) fail_("event_time", st.ToString());
}

// A row without a time only raises the count. Two such rows and then one with time 5 leave
// null_times_ at 2, and the third call writes null, null, 5.
void RowColumnarOutput::end_typed_row(std::optional<EventTime> event_time) {
  ++rows_;
  if (!event_time) {
    ++null_times_;
    return;
  }
  append_null_times_();
  const columnar::Status st = rivul::detail::append_event_time(event_time_builder_, event_time);
  if (!st.ok()) fail_("event_time", st.ToString());
}

// Expects the times to stand in the room given by event_time_room, which has already written the
// owed nulls. They are not written here, so a row ended without a time between the two calls would
// get its null behind these times.
void RowColumnarOutput::end_written_rows(std::int64_t rows) {
  const columnar::Status st = event_time_builder_.AppendWritten(rows);
  if (!st.ok()) fail_("event_time", st.ToString());
  rows_ += rows;
}

// A failure is returned rather than thrown, and the pending rows stay. Builders ahead of the
// failing one keep their new room.
columnar::Status RowColumnarOutput::reserve_rows(std::int64_t rows) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(event_time_builder_.Reserve(rows));
  for (auto& builder : builders_) RIVUL_COLUMNAR_RETURN_NOT_OK(builder->Reserve(rows));
  return columnar::Status::OK();
}

std::shared_ptr<columnar::RecordBatch> RowColumnarOutput::finish(bool keep_room) {
  if (rows_ == 0) return nullptr;
  append_null_times_();
  columnar::ArrayVector arrays;
  arrays.reserve(builders_.size() + 1);
  // The length check catches typed rows for which some builder got too few or too many values, for
  // instance 3 values for 4 rows. Arrays already taken are then dropped with the rest.
  auto take = [&](columnar::ArrayBuilder& builder, const std::string& column) {
    auto array = builder.Finish();
    if (!array.ok()) fail_(column, array.status().ToString());
    if ((*array)->length() != rows_) {
      fail_(column, std::to_string((*array)->length()) + " values for " + std::to_string(rows_) + " rows");
    }
    arrays.push_back(std::move(*array));
  };
  // The next batch is likely as large: room for it now spares the builders
  // growing step by step (a room not had is only grown into later).
  text_bytes_.clear();
  // The byte counts have to be read before take, because Finish empties the builders.
  for (const std::size_t i : text_columns_) {
    text_bytes_.push_back(static_cast<const columnar::BinaryBuilder&>(*builders_[i]).value_data_length());
  }
  // The arrays must be taken in schema_ order, event_time first.
  take(event_time_builder_, "event_time");
  for (std::size_t i = 0; i < builders_.size(); ++i) take(*builders_[i], columns_[i].name);
  auto batch = columnar::RecordBatch::Make(schema_, rows_, std::move(arrays));
  if (!keep_room) {
    rows_ = 0;
    return batch;
  }
  // A quarter more than this batch: batches of an emission step vary in
  // size, and one that outgrows its room copies every column on growing.
  const std::int64_t room = rows_ + rows_ / 4;
  (void)event_time_builder_.Reserve(room);
  for (auto& builder : builders_) (void)builder->Reserve(room);
  // Reserve makes room for entries, not for the characters of a text column, so these are reserved
  // apart: 400 bytes in this batch give room for 500.
  for (std::size_t t = 0; t < text_columns_.size(); ++t) {
    if (text_bytes_[t] > 0) {
      (void)static_cast<columnar::BinaryBuilder&>(*builders_[text_columns_[t]]).ReserveData(text_bytes_[t] + text_bytes_[t] / 4);
    }
  }
  rows_ = 0;
  return batch;
}

}  // namespace rivul::sql

namespace rivul::detail {

// The static is made on the first call and shared by all callers; being atomic, it can be raised
// from several threads without a lock.
std::atomic<std::uint64_t>& columnar_output_bail_counter() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

}  // namespace rivul::detail
