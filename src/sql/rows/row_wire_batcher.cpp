/*
 * Carries row batches between stages in one of two layouts and tells them apart on receipt by
 * their columns. A batch that already holds a record batch is passed on unchanged; any other is
 * built by the default batcher. On receipt the default layout goes back to the default parser, and
 * anything else must pass the typed check before it becomes a batch that builds its rows through
 * row_materialize_fn.
 */
#include "sql/rows/row_wire_batcher.h"

#include <string_view>
#include <utility>
#include <vector>

#include "core/arrow_batcher.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"

namespace rivul {
// Matches the extern template in the header, which keeps including files from instantiating it
// themselves.
template ArrowBatcher<sql::Row> make_default_arrow_batcher(Codec<sql::Row>);
}  // namespace rivul

namespace rivul::sql {

namespace {

// Column 0 int64 and every array at least as long as the batch.
bool typed_frame(const columnar::RecordBatch& rb) {
  // The column count is tested first, so an empty batch never has its column 0 looked up.
  if (rb.num_columns() == 0 || rb.column_data(0)->type->id() != columnar::Type::INT64) return false;
  for (const auto& array : rb.columns()) {
    if (array->length() < rb.num_rows()) return false;
  }
  return true;
}

// The field's own type, which its array must have.
bool field_readable(const columnar::RecordBatch& rb, int i) {
  const auto& type = rb.schema()->field(i)->type();
  return is_native_row_type(*type) && rb.column(i)->type()->Equals(*type);
}

}  // namespace

bool row_record_batch_supported(const columnar::RecordBatch& rb) {
  if (!typed_frame(rb)) return false;
  for (int i = 1; i < rb.num_columns(); ++i) {
    if (!field_readable(rb, i)) return false;
  }
  return true;
}

std::optional<std::vector<row_columnar_detail::ColumnReader>> row_batch_readers(const columnar::RecordBatch& rb) {
  if (!typed_frame(rb)) return std::nullopt;
  std::vector<row_columnar_detail::ColumnReader> readers;
  readers.reserve(static_cast<std::size_t>(rb.num_columns()));
  for (int i = 1; i < rb.num_columns(); ++i) {
    const auto& field = rb.schema()->field(i);
    // Skipped before the type check, so its type cannot make this function refuse the batch.
    if (field->name() == kSourcePartitionColumn) continue;
    if (!field_readable(rb, i)) return std::nullopt;
    const columnar::Array& array = *rb.column(i);
    // The reader holds a plain pointer to the array, so the record batch must outlive the readers.
    readers.push_back(row_columnar_detail::ColumnReader{config::InternedName::intern(field->name()), field->type(),
                                                        &array,
                                                        row_columnar_detail::cell_reader_for(*field->type(),
                                                                                             *array.type())});
  }
  return row_columnar_detail::ordered_readers(std::move(readers));
}

std::optional<Batch<Row>::Rows> rows_from_record_batch(const columnar::RecordBatch& rb) {
  auto readers = row_batch_readers(rb);
  if (!readers) return std::nullopt;
  return row_columnar_detail::build_rows(rb, std::move(*readers));
}

Batch<Row>::Materializer row_materialize_fn() {
  return [](const columnar::RecordBatch& rb) {
    auto rows = rows_from_record_batch(rb);
    // A materializer has no way to report a refusal, so the parser below checks support before
    // handing this one out.
    return rows ? std::move(*rows) : Batch<Row>::Rows{};
  };
}

ArrowBatcher<Row> make_row_wire_batcher(Codec<Row> codec) {
  const ArrowBatcher<Row> fallback = make_default_arrow_batcher(std::move(codec));
  ArrowBatcher<Row> batcher;
  batcher.build = [build = fallback.build](const Batch<Row>& batch) -> std::shared_ptr<columnar::RecordBatch> {
    if (batch.arrow) return batch.arrow;
    return build(batch);
  };
  batcher.parse = [parse = fallback.parse](const columnar::RecordBatch& rb) -> std::optional<Batch<Row>> {
    // Binary is not a supported cell type, so a typed batch of two columns cannot be mistaken for
    // the default layout.
    if (rb.num_columns() == 2 && rb.schema()->field(1)->name() == "value_bytes" &&
        rb.schema()->field(1)->type()->id() == columnar::Type::BINARY) {
      return parse(rb);
    }
    if (!row_record_batch_supported(rb)) return std::nullopt;
    // The batch needs shared ownership and only a reference is at hand, so a new record batch is
    // made around the same columns.
    auto copy = std::make_shared<columnar::RecordBatch>(rb.schema(), rb.num_rows(), rb.columns());
    return Batch<Row>(std::move(copy), static_cast<std::uint64_t>(rb.num_rows()), row_materialize_fn());
  };
  return batcher;
}

}  // namespace rivul::sql
