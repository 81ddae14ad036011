/*
 * Turns batches of JSON lines into batches of rows, as Arrow columns where it can. The operator's
 * process asks decoder_ whether a columnar attempt is due, runs the on-demand pass, then the
 * parsed-value pass, and reports the outcome back with note. Either pass gives up the whole batch
 * at the first line or cell it cannot take, and the line-by-line row decoder then produces the
 * output. Since nothing is emitted until one decoder has finished the batch, partial work is
 * simply discarded.
 */
#include "sql_ops/basic/json_string_to_row_columnar.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "json/decimal.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_text_format.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::detail {
// The function-local static gives one counter for the process, initialised thread-safely on first
// use. Relaxed increments are enough, as no other data is published through it.
std::atomic<std::uint64_t>& json_columnar_dom_arm_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}
}  // namespace rivul::detail

namespace rivul::sql {

namespace {

// Up to this magnitude every integer has an exact double. Just past it, 9007199254740993 would
// become 9007199254740992.
constexpr std::int64_t kTwoPow53 = std::int64_t{1} << 53;

// The cast is unchecked: the builder must be the one made for the column type that the caller has
// switched on.
template <typename B>
B& as(columnar::ArrayBuilder& builder) {
  return static_cast<B&>(builder);
}

}  // namespace

JsonStringToRowColumnarOperator::JsonStringToRowColumnarOperator(std::vector<RowColumn> columns,
                                                                 std::vector<std::string> projected, std::string name)
    : row_format_(row_json_text_format_for_columns_projected(columns, projected)),
      decoder_(columns, projected),
      name_(std::move(name)) {}

std::optional<Batch<Row>> JsonStringToRowColumnarOperator::build_columnar_ondemand_(const Batch<std::string>& batch) {
  if (!decoder_.eligible()) return std::nullopt;
  const auto& records = batch.rows();
  std::vector<JsonColumnarDecoder::Line> lines;
  lines.reserve(records.size());
  for (const auto& r : records) lines.push_back({r.value, r.event_time, r.partition});
  return decoder_.decode(lines);
}

void JsonStringToRowColumnarOperator::process(const Input& element, Output& out) {
  if (!element.is_data()) {
    sql_ops::forward_control(*this, element, out);
    return;
  }
  const Batch<std::string>& batch = element.batch();
  // Each granted attempt is followed by one note call, true when either columnar pass took the
  // batch. A batch without an attempt goes straight to the row decoder and reports nothing.
  if (decoder_.attempt()) {
    if (auto decoded = build_columnar_ondemand_(batch)) {
      decoder_.note(true);
      out.emit_data(std::move(*decoded));
      return;
    }
    if (auto decoded = build_columnar_direct_(batch)) {
      detail::json_columnar_dom_arm_counter().fetch_add(1, std::memory_order_relaxed);
      decoder_.note(true);
      out.emit_data(std::move(*decoded));
      return;
    }
    decoder_.note(false);
  }
  out.emit_data(decode_rows_(batch));
}

Batch<Row> JsonStringToRowColumnarOperator::decode_rows_(const Batch<std::string>& batch) const {
  const auto& records = batch.rows();
  Batch<Row>::Rows rows;
  rows.reserve(records.size());
  for (const auto& r : records) {
    // A line that does not decode becomes an empty row instead of being dropped, so the output has
    // one record per input line, with its event time and partition.
    Record<Row> record{row_format_.decode(r.value).value_or(Row{}), r.event_time, std::nullopt};
    record.partition = r.partition;
    rows.push_back(std::move(record));
  }
  return Batch<Row>(std::move(rows));
}

// Appends one parsed value to the builder of its column. Null fits every type; otherwise the value
// must be of a kind the column takes, and a refusal makes the caller give up the batch.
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
      // The range is tested before the narrowing cast: 2147483648 is refused here, where the cast
      // alone would change its value.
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
      // An integer goes through double first, so it is rounded to float by the same steps as an
      // equal number that was parsed as a double.
      if (i != nullptr) return as<columnar::FloatBuilder>(builder).Append(static_cast<float>(static_cast<double>(*i))).ok();
      return false;
    case columnar::Type::DOUBLE:
      if (d != nullptr) return as<columnar::DoubleBuilder>(builder).Append(*d).ok();
      // Larger integers are refused because the conversion could change them without notice.
      if (i != nullptr && *i >= -kTwoPow53 && *i <= kTwoPow53) {
        return as<columnar::DoubleBuilder>(builder).Append(static_cast<double>(*i)).ok();
      }
      return false;
    case columnar::Type::STRING: {
      const auto* s = std::get_if<std::string>(&cell.value);
      // Text that starts with the decimal tag is refused, so a tagged value does not enter a plain
      // string column. An empty string has no first byte to test and is accepted.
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

// Parses each line into a value and appends its projected cells to one builder per projected
// column. The builders, times and partitions grow together, one entry per line, so an index means
// the same line in all of them.
std::optional<Batch<Row>> JsonStringToRowColumnarOperator::build_columnar_direct_(const Batch<std::string>& batch) const {
  if (!decoder_.eligible()) return std::nullopt;
  const auto& columns = decoder_.columns();
  const auto& decimal_scales = decoder_.decimal_scales();
  const auto n = static_cast<std::int64_t>(batch.size());
  columnar::Int64Builder times;
  if (!times.Reserve(n).ok()) return std::nullopt;
  std::vector<std::unique_ptr<columnar::ArrayBuilder>> builders;
  for (const auto& c : columns) {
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
      return std::nullopt;
    }
    const auto* object = std::get_if<config::JsonValue::Object>(&parsed.value);
    // With distinct column names, an equal key count plus the lookup of each name below means the
    // object has exactly the declared keys. For columns a and b, a line with a, b and c fails
    // here, and one with a and c fails at the lookup of b.
    if (object == nullptr || object->size() != columns.size()) return std::nullopt;
    std::map<std::string, std::string> raw;
    // The number's source text is read again for decimal columns because a double may have lost
    // digits: 12345678901234567.89 lies beyond the range where doubles can hold a fraction.
    if (!decimal_scales.empty()) raw = config::raw_number_tokens(record.value, decimal_scales);
    std::size_t b = 0;
    for (const auto& c : columns) {
      const auto it = object->find(c.name);
      if (it == object->end()) return std::nullopt;
      // Skipped after the lookup, so a column that is not projected must still be present, though
      // its value is not checked.
      if (!c.projected) continue;
      const config::JsonValue* cell = &it->second;
      config::JsonValue exact;
      if (!raw.empty() &&
          (cell->kind() == config::JsonValue::int_kind || cell->kind() == config::JsonValue::double_kind)) {
        if (const auto token = raw.find(c.name); token != raw.end()) {
          // A token that does not parse as a decimal leaves the parsed cell in place, and
          // append_cell_ decides whether to take it.
          if (const auto dec = config::dec_parse(token->second)) {
            exact = config::make_dec_value(*dec);
            cell = &exact;
          }
        }
      }
      // b advances for projected columns alone, in the order in which the builders were made. With
      // a, b and c declared and b not projected, c goes to builder 1.
      if (!append_cell_(c, *builders[b++], *cell)) return std::nullopt;
    }
    if (!detail::append_event_time(times, record.event_time).ok()) return std::nullopt;
    partitions.push_back(record.partition);
    any_partition = any_partition || record.partition.has_value();
  }
  std::shared_ptr<columnar::Array> event_times;
  if (!times.Finish(&event_times).ok()) return std::nullopt;
  return decoder_.finish(std::move(event_times), builders, partitions, any_partition);
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<std::string, sql::Row>> make_json_string_to_row_columnar(const plugin::BuildContext& ctx) {
  // Absent parameters are read as empty text. The layout is worked out first because the schema
  // text is parsed under it.
  const sql::RowLayout layout = sql::row_layout_from_param(param(ctx, "row_layout").value_or(""));
  auto columns = sql::parse_row_schema(param(ctx, "schema_columns").value_or(""), layout);
  auto projected = sql::projection_from_csv(param(ctx, "projected_columns").value_or(""));
  return std::make_shared<sql::JsonStringToRowColumnarOperator>(std::move(columns), std::move(projected),
                                                                "json_string_to_row_columnar");
}

}  // namespace rivul::sql_ops
