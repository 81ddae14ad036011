#pragma once

// Folding aggregate states straight from an Arrow record batch, without a
// row per record: the aggregates' input columns are read through typed
// views, group keys are written into one reused buffer, and rows that must
// be materialized carry only the columns an operator reads. The states that
// result are those the row kernels give for the same rows in the same
// order, byte for byte.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "sql/rows/row.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/agg_state.h"

namespace rivul::sql_ops {
class BatchRowPacker;
}  // namespace rivul::sql_ops

namespace rivul::sql {

// One aggregate's input column in one batch; borrowed from the batch and
// valid while it is processed. Every view is null unless the column has
// that type; the value views start at the array's first element.
struct VecAggCol {
  const columnar::Array* column = nullptr;  // null: no input column, or the batch lacks it
  const std::int64_t* int64_values = nullptr;
  const std::int32_t* int32_values = nullptr;
  const double* double_values = nullptr;
  const float* float_values = nullptr;
  const std::uint8_t* decimal_values = nullptr;  // 16 bytes per value, little-endian
  std::int32_t scale = 0;                        // of the decimal type

  // Whether row i holds a value (the array's validity).
  bool present(std::int64_t i) const noexcept { return column != nullptr && !column->IsNull(i); }
  // Row i of an integer column (int64_values or int32_values set).
  std::int64_t integer_at(std::int64_t i) const noexcept {
    return int64_values != nullptr ? int64_values[i] : std::int64_t{int32_values[i]};
  }
};

// A group key column in one batch: its field index (-1: the batch lacks it)
// and type.
struct VecKeyColumn {
  int index = -1;
  std::shared_ptr<columnar::DataType> type;
};

// Whether every aggregate can be folded from the batch: none DISTINCT or
// user-defined; count over any column; sum, avg and the variance family over
// an int32, int64, float, double or decimal128 column; min and max (not
// retractable) over an int32, int64, float or double column.
bool aggs_vectorisable(std::span<const AggSpec> specs, const columnar::RecordBatch& batch);

// The values of an aggregate's input column.
VecAggCol vec_agg_col(const columnar::Array& column);

// One entry per aggregate, in order.
std::vector<VecAggCol> resolve_vec_agg_cols(std::span<const AggSpec> specs, const columnar::RecordBatch& batch);

// The key columns named, in order.
std::vector<VecKeyColumn> resolve_key_columns(const columnar::RecordBatch& batch, std::span<const std::string> names);

// The group key text of one row, built in out: per key column, after a 0x1F
// between columns, the key text of its cell (sql_ops/key_text.h; nothing for
// a missing column or a null). Equal to the key the same row gives once
// materialized.
std::string_view columnar_group_key_into(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> keys,
                                         std::int64_t row, std::string& out);

// The packed keys (sql_ops/packed_key.h) of every row of a batch, each
// packed as the cells it reads as (a missing column as a null), with the
// hash a state table looks it up by.
class PackedBatchKeys {
 public:
  // Of the listed rows only, when some are listed (the k-th key is row
  // rows[k]'s).
  void pack(const columnar::RecordBatch& rb, std::span<const VecKeyColumn> keys,
            std::span<const std::int32_t> rows = {});
  // The keys of the cells the packer writes at the places (-1: a column the
  // rows lack, a null), as an operator keys the packed rows by their cells;
  // false when a cell is not read from its column.
  bool pack(const sql_ops::BatchRowPacker& packer, std::span<const int> places, std::int64_t rows);
  std::string_view key(std::size_t r) const noexcept { return {bytes_.data() + begins_[r], ends_[r] - begins_[r]}; }
  std::uint64_t hash(std::size_t r) const noexcept { return hashes_[r]; }
  // Row r > 0 was found to have the key of the row before it (a day of a
  // stream in time), which it shares.
  bool repeats(std::size_t r) const noexcept { return begins_[r] == begins_[r - 1] && ends_[r] == ends_[r - 1]; }

 private:
  // Keys of only integer and text columns: false when a column is of
  // another type or a text reads as a decimal, for the general packing.
  bool pack_plain_(const columnar::RecordBatch& rb, std::span<const VecKeyColumn> keys,
                   std::span<const std::int32_t> rows);

  std::string bytes_;
  // Of row r's key in bytes_; a repeated key's are those of the row before.
  std::vector<std::uint32_t> begins_;
  std::vector<std::uint32_t> ends_;
  std::vector<std::uint64_t> hashes_;
  std::string scratch_;
  // Per key column of pack_plain_: a text's packed cell, kept while the
  // rows after hold the same text (a day of a stream in time).
  struct PlainColumn {
    const columnar::Array* array = nullptr;  // null: a column the batch lacks
    const std::int64_t* i64 = nullptr;
    const std::int32_t* i32 = nullptr;
    const columnar::BinaryArray* text = nullptr;
    std::string packed;
    std::string_view last;
    bool known = false;
  };
  std::vector<PlainColumn> plain_;
  std::vector<const std::int64_t*> plain_ints_;  // each column's values, when all are of int64 without nulls
};

// Folds the listed rows, in order, into the states: the j-th aggregate with
// the j-th column into the j-th state. Every aggregate must be vectorisable
// (std::logic_error otherwise).
void vectorised_fold_slice(std::span<const AggSpec> specs, std::span<const VecAggCol> columns,
                           std::span<const std::int64_t> rows, std::span<AggState> states);

// One batch row holding only the named columns the batch has (a null cell
// kept as null).
Row read_spill_input_row(const columnar::RecordBatch& batch, std::int64_t row, std::span<const std::string> columns);

}  // namespace rivul::sql
