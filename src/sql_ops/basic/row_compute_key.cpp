#include "sql_ops/basic/row_compute_key.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "columnar/buffer.h"
#include "expr/columnar_expr_program.h"
#include "json/decimal.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_key.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

const config::InternedName& key_name() {
  static const config::InternedName name = config::InternedName::intern(sql::kRowKeyColumn);
  return name;
}

}  // namespace

ColumnarRowComputeKeyOp::ColumnarRowComputeKeyOp(std::vector<std::string> columns) : columns_(std::move(columns)) {}

std::int64_t ColumnarRowComputeKeyOp::key_of(const Row& row) const {
  std::uint64_t h = kFnvOffsetBasis;
  for (const std::string& column : columns_) {
    auto it = row.find(column);
    const std::uint64_t c = it == row.end() ? 0 : std::uint64_t(hash_json_value(it->second));
    h = fold_key_component(h, c);
  }
  return static_cast<std::int64_t>(h);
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
  std::fill(keys, keys + n, static_cast<std::int64_t>(kFnvOffsetBasis));
  // Column by column, each key column as the batch's rows would hold it:
  // integers and plain texts hashed where they lie, any other cell made first.
  for (const std::string& column : columns_) {
    const int f = operators::row_field_index(schema, column);
    if (f < 0) {
      for (std::int64_t i = 0; i < n; ++i) keys[i] = std::int64_t(fold_key_component(std::uint64_t(keys[i]), 0));
      continue;
    }
    const columnar::DataType& declared = *schema.field(f)->type();
    const columnar::Array& array = *rb.column(f);
    const columnar::ArrayData& d = *array.data();
    const auto reader = array.length() < n ? row_columnar_detail::CellReader::none
                                           : row_columnar_detail::cell_reader_for(declared, *array.type());
    const bool integers = reader == row_columnar_detail::CellReader::int64 ||
                          reader == row_columnar_detail::CellReader::timestamp_ms ||
                          reader == row_columnar_detail::CellReader::int32;
    const bool texts = reader == row_columnar_detail::CellReader::text;
    for (std::int64_t i = 0; i < n; ++i) {
      std::uint64_t c = 0;
      if (!(integers || texts)) {
        c = std::uint64_t(hash_json_value(row_columnar_detail::read_cell(declared, array, i)));
      } else if (array.IsValid(i)) {
        if (reader == row_columnar_detail::CellReader::int32) {
          c = std::uint64_t(hash_integer_cell(d.GetValues<std::int32_t>(1)[i]));
        } else if (integers) {
          c = std::uint64_t(hash_integer_cell(d.GetValues<std::int64_t>(1)[i]));
        } else {
          const std::int32_t* offsets = d.GetValues<std::int32_t>(1);
          const char* bytes = d.buffers[2] ? d.buffers[2]->data_as<char>() : "";
          const std::string_view text(bytes + offsets[i], std::size_t(offsets[i + 1] - offsets[i]));
          c = !text.empty() && text[0] == config::kDecimalTag
                  ? std::uint64_t(hash_json_value(row_columnar_detail::read_cell(declared, array, i)))
                  : std::uint64_t(hash_text_cell(text));
        }
      }
      keys[i] = std::int64_t(fold_key_component(std::uint64_t(keys[i]), c));
    }
  }
  auto key_column = columnar::MakeArray(columnar::ArrayData::Make(columnar::int64(), n, {nullptr, std::move(values)}, 0));
  columnar::FieldVector out_fields = schema.fields();
  columnar::ArrayVector columns = rb.columns();
  const int existing = schema.GetFieldIndex(sql::kRowKeyColumn);
  if (existing >= 0) {
    // The field keeps its name, nullability and metadata, and now says what
    // its column holds.
    out_fields[std::size_t(existing)] = out_fields[std::size_t(existing)]->WithType(columnar::int64());
    columns[std::size_t(existing)] = std::move(key_column);
  } else {
    out_fields.push_back(columnar::field(std::string(sql::kRowKeyColumn), columnar::int64(), true));
    columns.push_back(std::move(key_column));
  }
  auto keyed = columnar::RecordBatch::Make(columnar::schema(std::move(out_fields)), n, std::move(columns));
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
  return std::make_shared<sql::ColumnarRowComputeKeyOp>(std::move(columns));
}

}  // namespace rivul::sql_ops
