/*
 * Decodes batches of JSON strings into rows, column by column where the records allow it and
 * record by record otherwise. For each data batch, process tries build_columnar_ondemand_, then
 * build_columnar_direct_, and falls back to decode_rows_. A columnar attempt is all or nothing: it
 * returns no value on the first record or cell it can't take, and since nothing has been emitted
 * by then, the next path starts over from the same input. Repeated failures make attempt_columnar_
 * skip the columnar paths for most batches until one succeeds. A columnar result carries a
 * function that builds its rows from the columns.
 */
#include "sql_ops/json_string_to_row_columnar.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "config/decimal.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_text_format.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::detail {
// Counts, for the whole process, the batches that build_columnar_direct_ decoded after the first
// attempt gave nothing. The increment is relaxed, so the count orders no other memory.
std::atomic<std::uint64_t>& json_columnar_dom_arm_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}
}  // namespace rivul::detail

namespace rivul::sql {

namespace {

// Up to this magnitude every integer has an exact double. Beyond it neighbours merge:
// 9007199254740993 would be stored as 9007199254740992, so append_cell_ refuses such an integer
// for a DOUBLE column.
constexpr std::int64_t kTwoPow53 = std::int64_t{1} << 53;

// The cast is unchecked: B must be the builder class of the column's type. append_cell_ keeps to
// this by choosing B from type_id, which comes from the same type the builder was made for.
template <typename B>
B& as(columnar::ArrayBuilder& builder) {
  return static_cast<B&>(builder);
}

// Rows of a decoder's batch: the projected columns by their declared types,
// the event times and the source partitions.
Batch<Row>::Materializer materializer_for(std::shared_ptr<const std::vector<JsonStringToRowColumnarOperator::Resolved>> columns) {
  // The lambda shares ownership of the column list, so a batch can still build its rows after the
  // operator is gone.
  return [columns = std::move(columns)](const columnar::RecordBatch& rb) {
    std::vector<row_columnar_detail::ColumnReader> readers;
    const auto& schema = *rb.schema();
    for (const auto& c : *columns) {
      const int index = schema.GetFieldIndex(c.name);
      // Skips columns that aren't in the batch, such as unprojected ones. Index 0 is excluded too,
      // since the event times are there.
      if (index < 1) continue;
      const columnar::Array& array = *rb.column(index);
      readers.push_back(row_columnar_detail::ColumnReader{config::InternedName::intern(c.name), c.type, &array,
                                                          row_columnar_detail::cell_reader_for(*c.type, *array.type())});
    }
    Batch<Row>::Rows rows = row_columnar_detail::build_rows(rb, std::move(readers));
    const int p = schema.GetFieldIndex(kSourcePartitionColumn);
    // The partition column exists only when some record of the batch had a partition. Its type is
    // tested before the cast, and a null slot sets nothing on its row.
    if (p >= 1 && rb.column(p)->type_id() == columnar::Type::INT32) {
      const auto& partitions = static_cast<const columnar::Int32Array&>(*rb.column(p));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (partitions.IsValid(static_cast<std::int64_t>(i))) rows[i].partition = partitions.Value(static_cast<std::int64_t>(i));
      }
    }
    return rows;
  };
}

}  // namespace

JsonStringToRowColumnarOperator::JsonStringToRowColumnarOperator(std::vector<RowColumn> columns,
                                                                 std::vector<std::string> projected, std::string name)
    : row_format_(row_json_text_format_for_columns_projected(columns, projected)), name_(std::move(name)) {
  columns_.reserve(columns.size());
  output_fields_.reserve(columns.size() + 1);
  // The event times must stay field 0, followed by the projected columns in declared order.
  // finish_columnar_ lines its arrays up with these fields by position alone.
  output_fields_.push_back(arrow_event_time_field());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const RowColumn& c = columns[i];
    Resolved r;
    r.name = c.name;
    r.type = reduce_row_type(c.type);
    r.type_id = static_cast<std::int32_t>(r.type->id());
    // Every reduced type has a builder path but the float lists.
    if (is_float32_list(*r.type)) eligible_ = false;
    // Names with a fixed meaning in columnar batches, names that would need
    // unescaping to compare, and repeated names are for the row decoder.
    if (c.name.starts_with("__") || c.name.find('\\') != std::string::npos) eligible_ = false;
    if (c.name.find('"') != std::string::npos) names_without_quote_ = false;
    for (std::size_t j = 0; j < i; ++j) {
      if (columns[j].name == c.name) eligible_ = false;
    }
    // The scales are also kept by name for build_columnar_direct_, which skips its extra scan for
    // number tokens when no column is a decimal.
    if (r.type->id() == columnar::Type::DECIMAL128) {
      r.scale = static_cast<const columnar::Decimal128Type&>(*r.type).scale();
      decimal_scales_[r.name] = r.scale;
    }
    // An empty projection selects every column. An unprojected column still goes into columns_,
    // because build_columnar_direct_ requires its key in each record.
    r.projected = projected.empty() || std::find(projected.begin(), projected.end(), c.name) != projected.end();
    if (r.projected) output_fields_.push_back(columnar::field(r.name, r.type, true));
    r.name_length = static_cast<std::uint32_t>(r.name.size());
    padded_names_.push_back(r.name + std::string(8, '\0'));
    columns_.push_back(std::move(r));
  }
  // key_order_[p] is the column expected at key position p. It starts as the declared order, and
  // column_index_miss_ adapts it to the order the records really have.
  key_order_.resize(columns_.size());
  text_bytes_per_row_.resize(columns_.size());
  for (std::size_t i = 0; i < key_order_.size(); ++i) key_order_[i] = static_cast<std::uint32_t>(i);
}


// Has a side effect once the failure limit is reached, so call it once per data batch. From then
// on, out of kBackoffPeriod calls all but the last return false. A failed retry starts another
// such round; a success resets the failure count in process and ends the backoff.
bool JsonStringToRowColumnarOperator::attempt_columnar_() {
  if (consecutive_failures_ < kFailuresBeforeBackoff) return true;
  if (++retry_tick_ < kBackoffPeriod) return false;
  retry_tick_ = 0;
  return true;
}

void JsonStringToRowColumnarOperator::process(const Input& element, Output& out) {
  if (!element.is_data()) {
    sql_ops::forward_control(*this, element, out);
    return;
  }
  const Batch<std::string>& batch = element.batch();
  if (attempt_columnar_()) {
    if (auto decoded = build_columnar_ondemand_(batch)) {
      consecutive_failures_ = 0;
      out.emit_data(std::move(*decoded));
      return;
    }
    if (auto decoded = build_columnar_direct_(batch)) {
      detail::json_columnar_dom_arm_counter().fetch_add(1, std::memory_order_relaxed);
      consecutive_failures_ = 0;
      out.emit_data(std::move(*decoded));
      return;
    }
    // Only an eligible operator counts failures.
    if (eligible_) ++consecutive_failures_;
  }
  out.emit_data(decode_rows_(batch));
}

Batch<Row> JsonStringToRowColumnarOperator::decode_rows_(const Batch<std::string>& batch) const {
  const auto& records = batch.rows();
  Batch<Row>::Rows rows;
  rows.reserve(records.size());
  for (const auto& r : records) {
    // A record that doesn't decode becomes an empty row instead of being dropped, so output rows
    // stay one to one with the input and keep their event time and partition.
    Record<Row> record{row_format_.decode(r.value).value_or(Row{}), r.event_time, std::nullopt};
    record.partition = r.partition;
    rows.push_back(std::move(record));
  }
  return Batch<Row>(std::move(rows));
}

int JsonStringToRowColumnarOperator::column_index_(std::string_view key) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name_length == key.size() && columns_[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

// Looks the key up among all columns and remembers the hit for this position, writing key_order_
// although the method is const. With columns a, b and records that put b first, position 0 learns
// column 1 and position 1 learns column 0. An unknown key or a position past the declared columns
// changes nothing.
int JsonStringToRowColumnarOperator::column_index_miss_(std::string_view key, std::size_t position) const {
  const int index = column_index_(key);
  if (index >= 0 && position < key_order_.size()) key_order_[position] = static_cast<std::uint32_t>(index);
  return index;
}

// False means the cell doesn't fit the column, and the caller then gives up the whole batch. Cells
// appended earlier aren't taken back, so the builders must be discarded.
bool JsonStringToRowColumnarOperator::append_cell_(const Resolved& column, columnar::ArrayBuilder& builder,
                                                   const config::JsonValue& cell) {
  if (cell.kind() == config::JsonValue::null_kind) return builder.AppendNull().ok();
  const auto* i = std::get_if<std::int64_t>(&cell.value);
  const auto* d = std::get_if<double>(&cell.value);
  switch (column.type_id) {
    case columnar::Type::BOOL:
      if (const auto* b = std::get_if<bool>(&cell.value)) return as<columnar::BooleanBuilder>(builder).Append(*b).ok();
      return false;
    case columnar::Type::INT32:
      // The range is tested before the narrowing cast: 2147483648 is refused, not wrapped to a
      // negative number.
      if (i == nullptr || *i < std::numeric_limits<std::int32_t>::min() ||
          *i > std::numeric_limits<std::int32_t>::max()) {
        return false;
      }
      return as<columnar::Int32Builder>(builder).Append(static_cast<std::int32_t>(*i)).ok();
    case columnar::Type::INT64:
      return i != nullptr && as<columnar::Int64Builder>(builder).Append(*i).ok();
    case columnar::Type::TIMESTAMP:
      return i != nullptr && as<columnar::TimestampBuilder>(builder).Append(*i).ok();
    case columnar::Type::FLOAT:
      if (d != nullptr) return as<columnar::FloatBuilder>(builder).Append(static_cast<float>(*d)).ok();
      // Unlike DOUBLE, a FLOAT column takes an integer of any size and accepts the rounding.
      if (i != nullptr) return as<columnar::FloatBuilder>(builder).Append(static_cast<float>(static_cast<double>(*i))).ok();
      return false;
    case columnar::Type::DOUBLE:
      if (d != nullptr) return as<columnar::DoubleBuilder>(builder).Append(*d).ok();
      if (i != nullptr && *i >= -kTwoPow53 && *i <= kTwoPow53) {
        return as<columnar::DoubleBuilder>(builder).Append(static_cast<double>(*i)).ok();
      }
      return false;
    case columnar::Type::STRING: {
      const auto* s = std::get_if<std::string>(&cell.value);
      // A string that begins with kDecimalTag is left to the row decoder. The empty test comes
      // first so that an empty string is accepted whatever the tag is.
      if (s == nullptr || (!s->empty() && (*s)[0] == config::kDecimalTag)) return false;
      return as<columnar::StringBuilder>(builder).Append(*s).ok();
    }
    case columnar::Type::DECIMAL128: {
      const auto value = row_decimal_for(cell, column.scale);
      return value && as<columnar::Decimal128Builder>(builder).Append(value->value).ok();
    }
    default: return false;
  }
}

std::optional<Batch<Row>> JsonStringToRowColumnarOperator::build_columnar_direct_(const Batch<std::string>& batch) const {
  if (!eligible_) return std::nullopt;
  const auto n = static_cast<std::int64_t>(batch.size());
  columnar::Int64Builder times;
  if (!times.Reserve(n).ok()) return std::nullopt;
  // One builder per projected column, in declared order, matching output_fields_ after the event
  // time.
  std::vector<std::unique_ptr<columnar::ArrayBuilder>> builders;
  for (const auto& c : columns_) {
    if (!c.projected) continue;
    builders.push_back(row_columnar_detail::make_cell_builder(c.type));
    (void)builders.back()->Reserve(n);
  }
  std::vector<std::optional<std::int32_t>> partitions;
  partitions.reserve(static_cast<std::size_t>(n));
  bool any_partition = false;
  for (const auto& record : batch.rows()) {
    config::JsonValue parsed;
    try {
      parsed = config::parse(record.value);
    } catch (...) {
      // One malformed record ends the attempt for the whole batch; decode_rows_ then treats each
      // record separately, so the others still decode.
      return std::nullopt;
    }
    const auto* object = std::get_if<config::JsonValue::Object>(&parsed.value);
    // Equal size here and a hit for each declared name below together mean the record has exactly
    // the declared keys. With columns a and b, a record holding only a fails on size, and one
    // holding a and c fails on the lookup of b.
    if (object == nullptr || object->size() != columns_.size()) return std::nullopt;
    std::map<std::string, std::string> raw;
    // A parsed double may already have lost digits: 12345678901234567.89 becomes
    // 12345678901234568. Decimal columns are therefore read again from the number's text.
    if (!decimal_scales_.empty()) raw = config::raw_number_tokens(record.value, decimal_scales_);
    std::size_t b = 0;
    for (const auto& c : columns_) {
      const auto it = object->find(c.name);
      if (it == object->end()) return std::nullopt;
      // Comes after the lookup, so a missing unprojected key still fails the batch. Skipping
      // before b advances keeps b on the projected builders.
      if (!c.projected) continue;
      const config::JsonValue* cell = &it->second;
      config::JsonValue exact;
      if (!raw.empty() &&
          (cell->kind() == config::JsonValue::int_kind || cell->kind() == config::JsonValue::double_kind)) {
        if (const auto token = raw.find(c.name); token != raw.end()) {
          // If the token doesn't parse as a decimal, the number parsed first stays in use.
          if (const auto dec = config::dec_parse(token->second)) {
            exact = config::make_dec_value(*dec);
            cell = &exact;
          }
        }
      }
      if (!append_cell_(c, *builders[b++], *cell)) return std::nullopt;
    }
    if (!detail::append_event_time(times, record.event_time).ok()) return std::nullopt;
    // Records without a partition add an empty entry, so positions here equal row numbers.
    partitions.push_back(record.partition);
    any_partition = any_partition || record.partition.has_value();
  }
  std::shared_ptr<columnar::Array> event_times;
  if (!times.Finish(&event_times).ok()) return std::nullopt;
  return finish_columnar_(std::move(event_times), builders, partitions, any_partition);
}

std::optional<Batch<Row>> JsonStringToRowColumnarOperator::finish_columnar_(
    std::shared_ptr<columnar::Array> event_times, std::vector<std::unique_ptr<columnar::ArrayBuilder>>& builders,
    const std::vector<std::optional<std::int32_t>>& partitions, bool any_partition) const {
  // Read before event_times is moved into the array list below.
  const std::int64_t n = event_times->length();
  columnar::ArrayVector arrays;
  arrays.reserve(output_fields_.size());
  arrays.push_back(std::move(event_times));
  for (auto& builder : builders) {
    if (!builder) continue;
    std::shared_ptr<columnar::Array> array;
    if (!builder->Finish(&array).ok()) return std::nullopt;
    arrays.push_back(std::move(array));
  }
  return wrap_columnar_(columnar::RecordBatch::Make(columnar::schema(output_fields_), n, std::move(arrays)),
                        partitions, any_partition);
}

std::optional<Batch<Row>> JsonStringToRowColumnarOperator::wrap_columnar_(
    std::shared_ptr<columnar::RecordBatch> rb, const std::vector<std::optional<std::int32_t>>& partitions,
    bool any_partition) const {
  // The partition column goes last, so the indexes of the other columns don't change. Partitions
  // 3, none, 5 are stored as 3, null, 5.
  if (any_partition) {
    columnar::Int32Builder builder;
    if (!builder.Reserve(static_cast<std::int64_t>(partitions.size())).ok()) return std::nullopt;
    for (const auto& p : partitions) {
      if (!(p ? builder.Append(*p) : builder.AppendNull()).ok()) return std::nullopt;
    }
    std::shared_ptr<columnar::Array> column;
    if (!builder.Finish(&column).ok()) return std::nullopt;
    columnar::FieldVector fields = rb->schema()->fields();
    fields.push_back(columnar::field(std::string(kSourcePartitionColumn), columnar::int32(), true));
    columnar::ArrayVector arrays = rb->columns();
    arrays.push_back(std::move(column));
    rb = columnar::RecordBatch::Make(columnar::schema(std::move(fields)), rb->num_rows(), std::move(arrays));
  }
  // Taken before the call below, since the order in which arguments are evaluated is unspecified
  // and rb may already be moved from.
  const auto rows = static_cast<std::uint64_t>(rb->num_rows());
  return Batch<Row>(std::move(rb), rows,
                    materializer_for(std::make_shared<const std::vector<Resolved>>(columns_)));
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<std::string, sql::Row>> make_json_string_to_row_columnar(const plugin::BuildContext& ctx) {
  // The layout is needed to parse the schema, so it is read first. A missing parameter reaches its
  // parser as empty text.
  const sql::RowLayout layout = sql::row_layout_from_param(param(ctx, "row_layout").value_or(""));
  auto columns = sql::parse_row_schema(param(ctx, "schema_columns").value_or(""), layout);
  auto projected = sql::projection_from_csv(param(ctx, "projected_columns").value_or(""));
  return std::make_shared<sql::JsonStringToRowColumnarOperator>(std::move(columns), std::move(projected),
                                                                "json_string_to_row_columnar");
}

}  // namespace rivul::sql_ops
