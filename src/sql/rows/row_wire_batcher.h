#pragma once

// Row batches between stages and subtasks. A columnar batch travels as its
// own typed record batch ("event_time" int64, then one column per row column
// of the supported types); a row batch in the default layout of event times
// and row codec bytes. Either layout is accepted on receipt.

#include <memory>
#include <optional>

#include "columnar/record_batch.h"
#include "core/arrow_batcher.h"
#include "core/codec.h"
#include "sql/rows/row.h"
#include "sql/rows/row_columnar_batcher.h"

namespace rivul::sql {

// Has no schema function: its two layouts differ, and each record batch
// carries its own schema.
ArrowBatcher<Row> make_row_wire_batcher(Codec<Row> codec);

// A typed row batch: column 0 an int64 array, every further column of
// boolean, int32, int64, float32, float64, utf8, decimal128, millisecond
// timestamp or list of float32, each array of its field's type and at least
// as long as the batch.
bool row_record_batch_supported(const columnar::RecordBatch& rb);
// One record per row of a typed row batch (a `__source_partition` column is
// not a cell); nothing for any other batch.
std::optional<Batch<Row>::Rows> rows_from_record_batch(const columnar::RecordBatch& rb);
// The readers rows_from_record_batch reads a typed row batch with, in the
// order build_row takes them; nothing for any other batch.
std::optional<std::vector<row_columnar_detail::ColumnReader>> row_batch_readers(const columnar::RecordBatch& rb);
// The materializer of columnar row batches: rows_from_record_batch, or no
// records for a batch it refuses.
Batch<Row>::Materializer row_materialize_fn();

}  // namespace rivul::sql

namespace rivul {
extern template ArrowBatcher<sql::Row> make_default_arrow_batcher(Codec<sql::Row>);
}  // namespace rivul
