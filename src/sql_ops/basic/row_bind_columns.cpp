/*
 * Renames selected source columns to target names and fits chosen ones to a decimal type. Rows are
 * rebuilt by a carrier or by name lookup, then given their row kind and fitted, where a value that
 * does not fit throws. The columnar path relabels Arrow arrays without copying them and refuses
 * any batch whose outcome needs a decision per row. It refuses before emitting, so the row path
 * can take the batch over and raise the error for the offending value.
 */
#include "sql_ops/basic/row_bind_columns.h"

#include <charconv>
#include <cstring>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "columnar/bit_util.h"
#include "json/decimal.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

// The row kind cell of any kind, as it is.
void copy_row_kind_cell(const Row& row, Row& out) {
  // A row without the kind cell gains none.
  if (auto kind = row.find(row_kind_name()); kind != row.end()) out[row_kind_name()] = kind->second;
}

// The first field from position 1 with the name, or -1.
int first_field(const columnar::Schema& schema, std::string_view name) {
  // Starts at 1 because position 0 is handled on its own by process_columnar, so a source sharing
  // its name does not pick it up.
  for (int i = 1; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

std::vector<sql_ops::RowCarrier::Column> bound_columns(const std::vector<std::string>& sources,
                                                      const std::vector<std::string>& targets) {
  std::vector<sql_ops::RowCarrier::Column> columns;
  columns.reserve(targets.size());
  // Pairs sources and targets by position and stops at the shorter list.
  for (std::size_t i = 0; i < targets.size() && i < sources.size(); ++i) {
    columns.push_back({config::InternedName::intern(targets[i]), config::InternedName::intern(sources[i])});
  }
  return columns;
}

// The exact decimal a numeric cell holds: a decimal cell, an integer, or a
// double read from its shortest text. Nothing for other cells.
std::optional<config::Decimal> numeric_decimal(const config::JsonValue& cell) {
  if (const auto* d = std::get_if<double>(&cell.value)) {
    // NaN and the infinities have no decimal form; fit_decimals_ leaves such a cell as it is.
    if (!std::isfinite(*d)) return std::nullopt;
    char text[64];
    // The shortest text that reads back as the same double gives the decimal a person would
    // expect: 0.1 yields 0.1, not the long binary expansion.
    const auto written = std::to_chars(text, text + sizeof text, *d);
    if (written.ec != std::errc()) return std::nullopt;
    return config::dec_parse(std::string_view(text, static_cast<std::size_t>(written.ptr - text)));
  }
  if (cell.kind() == config::JsonValue::int_kind || config::is_dec_cell(cell)) return config::as_decimal(cell);
  return std::nullopt;
}

// value at the target's scale, or nothing when a digit would be lost or the
// precision passed.
std::optional<config::Decimal> fitted(const config::Decimal& value, const DecimalTarget& target) {
  // Comparing the rescaled value with the original detects lost digits. At scale 1, 1.50 becomes
  // 1.5 and is equal, while 1.25 has no equal value and is refused.
  auto scaled = config::dec_rescale(value, target.scale);
  if (!scaled || config::dec_compare(*scaled, value) != 0) return std::nullopt;
  // The precision is tested after rescaling, because added zeros count as digits: 123.4 for
  // DECIMAL(4,2) becomes 12340 unscaled, five digits, and is refused.
  if (!scaled->value.FitsInPrecision(target.precision)) return std::nullopt;
  return scaled;
}

// A decimal column of the target's scale as the target's type, when every
// value fits its precision; null otherwise.
std::shared_ptr<columnar::Array> narrowed(const columnar::ArrayData& d, const DecimalTarget& target,
                                          const std::shared_ptr<columnar::DataType>& type) {
  // Each value takes 16 bytes, and a sliced array shares its parent's buffers, so reading starts
  // at the offset: offset 3 begins at byte 48. A missing validity buffer means there are no nulls.
  const std::uint8_t* bytes = d.buffers[1]->data() + d.offset * 16;
  const std::uint8_t* bits = d.buffers[0] != nullptr ? d.buffers[0]->data() : nullptr;
  for (std::int64_t i = 0; i < d.length; ++i) {
    // The bytes under a null slot are unspecified and could fail the precision test for no reason.
    // The validity bit needs the same offset as the values.
    if (bits != nullptr && !columnar::bit_util::GetBit(bits, d.offset + i)) continue;
    __int128 v;
    // Copying the bytes avoids assuming that the buffer is aligned for a 128-bit integer.
    std::memcpy(&v, bytes + i * 16, sizeof v);
    if (!config::dec_wide_fits(v, target.precision)) return nullptr;
  }
  // The new array shares the buffers and changes just the type, which is valid because the caller
  // has checked that both scales are equal. With another scale the same integers would mean other
  // numbers.
  return columnar::MakeArray(columnar::ArrayData::Make(type, d.length,
                                                       d.buffers, d.null_count.load(std::memory_order_relaxed),
                                                       d.offset));
}

std::string shown(const config::JsonValue& cell, const config::Decimal& value) {
  // A double is shown in its own JSON form, other cells as the decimal they were read as.
  if (cell.kind() == config::JsonValue::double_kind) return cell.serialize();
  return config::dec_format(value);
}

}  // namespace

// The carrier is built from the members because the parameters have been moved from by then. Its
// skip mode leaves a target out when the source cell is missing, as the lookup loop in bind_row
// does.
ColumnarRowBindOperator::ColumnarRowBindOperator(std::vector<std::string> sources, std::vector<std::string> targets,
                                                 std::vector<DecimalTarget> decimals)
    : sources_(std::move(sources)),
      targets_(std::move(targets)),
      carrier_(bound_columns(sources_, targets_), sql_ops::RowCarrier::Absent::skip) {
  for (const std::string& s : sources_) source_names_.push_back(config::InternedName::intern(s));
  for (const std::string& t : targets_) {
    target_names_.push_back(config::InternedName::intern(t));
    // A target with either of these names would collide with the columns that process_columnar
    // carries over under the same names, so such a binding never runs column-wise.
    row_path_only_ = row_path_only_ || t == sql::kRowKindColumn || t == sql::kSourcePartitionColumn;
  }
  for (auto& d : decimals) {
    // The name and the type are taken from d before it is moved into the entry.
    const auto name = config::InternedName::intern(d.name);
    auto type = columnar::decimal128(d.precision, d.scale);
    decimals_.push_back({name, std::move(d), std::move(type)});
  }
}

// Converts the target cells of a bound row to exact decimals. Missing and non-numeric cells, null
// among them, are left alone. For DECIMAL(5,2) an integer 3 becomes 3.00, while 1.234 throws,
// since a digit would be lost.
void ColumnarRowBindOperator::fit_decimals_(Row& row) const {
  for (const auto& d : decimals_) {
    const auto it = row.find(d.name);
    if (it == row.end()) continue;
    const std::optional<config::Decimal> value = numeric_decimal(it->second);
    if (!value) continue;
    const std::optional<config::Decimal> fit = fitted(*value, d.target);
    if (!fit) {
      throw std::runtime_error("column '" + d.target.name + "': " + shown(it->second, *value) + " does not fit DECIMAL(" +
                               std::to_string(d.target.precision) + "," + std::to_string(d.target.scale) + ")");
    }
    // A decimal cell already at the right scale is not written again.
    if (fit->scale != value->scale || !config::is_dec_cell(it->second)) it->second = config::make_dec_value(*fit);
  }
}

// Gives a new row and leaves the input untouched. Fitting comes last on both branches because it
// looks cells up by target name, which do not exist before the renaming.
Row ColumnarRowBindOperator::bind_row(const Row& row) {
  if (carrier_.usable()) {
    Row out = carrier_.build(row, {});
    copy_row_kind_cell(row, out);
    fit_decimals_(out);
    return out;
  }
  Row out;
  out.reserve(target_names_.size() + 1);
  for (std::size_t i = 0; i < source_names_.size(); ++i) {
    auto it = row.find(source_names_[i]);
    // When a target is listed twice, the last source present in the row wins.
    if (it != row.end()) out[target_names_[i]] = it->second;
  }
  copy_row_kind_cell(row, out);
  fit_decimals_(out);
  return out;
}

// Tells whether a field's name occurs again further right, which makes the first match ambiguous.
bool ColumnarRowBindOperator::has_later_field(const columnar::Schema& schema, int index) {
  const std::string& name = schema.field(index)->name();
  for (int i = index + 1; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return true;
  }
  return false;
}

void ColumnarRowBindOperator::process(const Input& element, Output& out) {
  if (element.kind() != Input::kData) {
    sql_ops::forward_control(*this, element, out);
    return;
  }
  const auto& records = element.batch().rows();
  Batch<Row> result;
  result.records.reserve(records.size());
  for (const auto& record : records) {
    // A value that does not fit throws from bind_row before the emit below, so no part of the
    // batch goes out.
    result.records.push_back(Record<Row>{bind_row(record.value), record.event_time, record.partition});
  }
  out.emit_data(std::move(result));
}

void ColumnarRowBindOperator::process(Input&& element, Output& out) {
  if (element.kind() != Input::kData || !carrier_.usable()) {
    process(static_cast<const Input&>(element), out);
    return;
  }
  // The input rows are dropped after this call: each is replaced by its
  // binding in place, and the vector passed on.
  auto& records = element.batch().rows();
  for (auto& record : records) {
    // The bound row is kept apart until the kind has been copied, since assigning it to the record
    // straight away would discard the row the kind is read from.
    Row bound = carrier_.build_taking(record.value, {});
    copy_row_kind_cell(record.value, bound);
    fit_decimals_(bound);
    record.value = std::move(bound);
  }
  out.emit_data(Batch<Row>(std::move(records)));
}

// Builds the output batch from existing arrays: column 0, the bound columns in source order, then
// the kind and partition columns if present. Output fields are collected only for a schema that
// differs from the cached one.
bool ColumnarRowBindOperator::process_columnar(const Input& element, Output& out) {
  if (row_path_only_ || element.kind() != Input::kData || !element.batch().arrow) return false;
  const columnar::RecordBatch& rb = *element.batch().arrow;
  // Column 0 must be INT64, as it is passed on unchanged as the first column of the result.
  if (rb.num_columns() == 0 || rb.column_data(0)->type->id() != columnar::Type::INT64) return false;
  const std::int64_t n = rb.num_rows();
  if (n == 0) return true;
  const columnar::Schema& schema = *rb.schema();
  // The pointer comparison spares the full field-by-field one when successive batches share a
  // schema object.
  const bool known = in_schema_ != nullptr && (in_schema_ == rb.schema() || in_schema_->Equals(schema));
  columnar::FieldVector fields;
  if (!known) fields.push_back(schema.field(0));
  columnar::ArrayVector columns;
  columns.reserve(sources_.size() + 3);
  columns.push_back(rb.column(0));
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const int found = first_field(schema, sources_[i]);
    // A source the batch lacks is left out and not filled with nulls, which matches the row path's
    // handling of missing cells.
    if (found < 0 || sources_[i] == sql::kSourcePartitionColumn) continue;
    // Of two fields with one name the rows hold the later: the row path decides.
    if (has_later_field(schema, found)) return false;
    // A decimal target takes a decimal column of its scale whose values fit
    // its precision; any other column is fitted row by row, which also
    // reports a value that does not fit.
    std::shared_ptr<columnar::Array> column = rb.column(found);
    for (const auto& d : decimals_) {
      if (d.target.name != targets_[i]) continue;
      const auto& type = *schema.field(found)->type();
      if (type.id() != columnar::Type::DECIMAL128) return false;
      const auto& decimal = static_cast<const columnar::Decimal128Type&>(type);
      if (decimal.scale() != d.target.scale) return false;
      // A column of smaller or equal precision fits by its type alone: DECIMAL(5,2) passes for a
      // DECIMAL(10,2) target and keeps its own type. DECIMAL(12,2) could hold too many digits, so
      // its values are checked.
      if (decimal.precision() > d.target.precision) {
        column = narrowed(*rb.column_data(found), d.target, d.type);
        if (column == nullptr) return false;
      }
    }
    // The field takes the type of the chosen array, so a narrowed column is declared with the
    // target's type. That choice follows from the input schema, which is why the output schema can
    // be reused.
    if (!known) fields.push_back(columnar::field(targets_[i], column->type(), true));
    columns.push_back(std::move(column));
  }
  for (std::string_view carried : {sql::kRowKindColumn, sql::kSourcePartitionColumn}) {
    const int found = first_field(schema, carried);
    if (found < 0) continue;
    if (has_later_field(schema, found)) return false;
    // These fields keep their names and types, and they come after all bound columns.
    if (!known) fields.push_back(schema.field(found));
    columns.push_back(rb.column(found));
  }
  if (!known) {
    // Both schemas are replaced together, after the last column was accepted. Setting in_schema_
    // earlier would let a refused batch pair it with the output schema of another input.
    out_schema_ = columnar::schema(std::move(fields));
    in_schema_ = rb.schema();
  }
  auto bound = columnar::RecordBatch::Make(out_schema_, n, std::move(columns));
  // The finished batch must still be one the row code can read back; otherwise it is discarded and
  // the input goes by rows.
  if (!row_record_batch_supported(*bound)) return false;
  out.emit_data(Batch<Row>(std::move(bound), std::uint64_t(n), row_materialize_fn()));
  return true;
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_row_bind_columns(const plugin::BuildContext& ctx) {
  std::vector<std::string> sources = sql::projection_from_csv(param(ctx, "select_columns").value_or(""));
  std::vector<std::string> targets = sql::projection_from_csv(param(ctx, "sink_columns").value_or(""));
  // The lists are paired by position, so unequal lengths would leave a column without a partner.
  if (sources.empty() || sources.size() != targets.size()) {
    throw std::runtime_error("row_bind_columns: select_columns and sink_columns must be non-empty and the same length "
                             "(got " +
                             std::to_string(sources.size()) + " and " + std::to_string(targets.size()) + ")");
  }
  std::vector<sql::DecimalTarget> decimals;
  for (const std::string& entry : sql::projection_from_csv(param(ctx, "fit_decimals").value_or(""))) {
    // The entry is split from the right, so a name may itself contain colons: a:b:10:2 gives the
    // name a:b, precision 10 and scale 2.
    const std::size_t second = entry.rfind(':');
    // A colon at position 0 is excluded because second - 1 would wrap around and search the whole
    // entry.
    const std::size_t first = second == std::string::npos || second == 0 ? std::string::npos : entry.rfind(':', second - 1);
    sql::DecimalTarget target;
    const char* end = entry.data() + entry.size();
    // Each number must end exactly at its delimiter. In x:10a:2 reading stops at the a, so the
    // entry is rejected.
    const bool read = first != std::string::npos &&
                      std::from_chars(entry.data() + first + 1, entry.data() + second, target.precision).ptr ==
                          entry.data() + second &&
                      std::from_chars(entry.data() + second + 1, end, target.scale).ptr == end;
    // 38 digits is the most a 128-bit decimal can hold, and a scale above the precision is not
    // accepted.
    if (!read || target.precision < 1 || target.precision > 38 || target.scale < 0 ||
        target.scale > target.precision) {
      throw std::runtime_error("row_bind_columns: fit_decimals entry '" + entry +
                               "' is not name:precision:scale of a DECIMAL");
    }
    target.name = entry.substr(0, first);
    decimals.push_back(std::move(target));
  }
  return std::make_shared<sql::ColumnarRowBindOperator>(std::move(sources), std::move(targets), std::move(decimals));
}

}  // namespace rivul::sql_ops
