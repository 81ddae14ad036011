#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace rivul::columnar {

// Equal-length columns under a schema. Immutable: the column operations
// return new batches that share the untouched columns.
class RecordBatch {
 public:
  RecordBatch(std::shared_ptr<Schema> schema, int64_t num_rows, ArrayVector columns)
      : schema_(std::move(schema)), num_rows_(num_rows), columns_(std::move(columns)) {}

  // Not checked; call Validate on batches from outside.
  static std::shared_ptr<RecordBatch> Make(std::shared_ptr<Schema> schema, int64_t num_rows,
                                           ArrayVector columns);
  static std::shared_ptr<RecordBatch> Make(std::shared_ptr<Schema> schema, int64_t num_rows,
                                           const std::vector<std::shared_ptr<ArrayData>>& columns);
  // Zero rows, one empty column per field.
  static Result<std::shared_ptr<RecordBatch>> MakeEmpty(std::shared_ptr<Schema> schema,
                                                        MemoryPool* pool = default_memory_pool());

  const std::shared_ptr<Schema>& schema() const { return schema_; }
  int64_t num_rows() const { return num_rows_; }
  int num_columns() const { return int(columns_.size()); }
  const std::shared_ptr<Array>& column(int i) const { return columns_[size_t(i)]; }
  const ArrayVector& columns() const { return columns_; }
  const std::shared_ptr<ArrayData>& column_data(int i) const { return columns_[size_t(i)]->data(); }
  const std::string& column_name(int i) const { return schema_->field(i)->name(); }
  // Null when no column or several columns have the name.
  std::shared_ptr<Array> GetColumnByName(std::string_view name) const;

  // Zero-copy views of rows [offset, offset + length), clamped to the batch.
  std::shared_ptr<RecordBatch> Slice(int64_t offset) const;
  std::shared_ptr<RecordBatch> Slice(int64_t offset, int64_t length) const;

  Result<std::shared_ptr<RecordBatch>> AddColumn(int i, std::shared_ptr<Field> field,
                                                 std::shared_ptr<Array> column) const;
  // A nullable field of the column's type.
  Result<std::shared_ptr<RecordBatch>> AddColumn(int i, std::string name,
                                                 std::shared_ptr<Array> column) const;
  Result<std::shared_ptr<RecordBatch>> SetColumn(int i, std::shared_ptr<Field> field,
                                                 std::shared_ptr<Array> column) const;
  Result<std::shared_ptr<RecordBatch>> RemoveColumn(int i) const;
  std::shared_ptr<RecordBatch> ReplaceSchemaMetadata(
      std::shared_ptr<const KeyValueMetadata> metadata) const;

  // Column count and types match the schema, lengths match num_rows, and
  // each column passes Array::Validate.
  Status Validate() const;
  // As Validate, with Array::ValidateFull.
  Status ValidateFull() const;

  // Same row count and schema (metadata only with check_metadata) and equal
  // columns.
  bool Equals(const RecordBatch& other, bool check_metadata = false) const;

  std::string ToString() const;

 private:
  std::shared_ptr<Schema> schema_;
  int64_t num_rows_;
  ArrayVector columns_;
};

using RecordBatchVector = std::vector<std::shared_ptr<RecordBatch>>;

// A source of batches under one schema. ReadNext sets a null batch at the
// end of the stream.
class RecordBatchReader {
 public:
  virtual ~RecordBatchReader() = default;
  virtual std::shared_ptr<Schema> schema() const = 0;
  virtual Status ReadNext(std::shared_ptr<RecordBatch>* batch) = 0;
  virtual Status Close() { return Status::OK(); }

  Result<std::shared_ptr<RecordBatch>> Next() {
    std::shared_ptr<RecordBatch> batch;
    RIVUL_COLUMNAR_RETURN_NOT_OK(ReadNext(&batch));
    return batch;
  }
  // All remaining batches.
  Result<RecordBatchVector> ToRecordBatches();

  // A reader over fixed batches; the schema is taken from the first batch
  // when not given (Invalid when neither exists). Batches whose schema
  // differs are refused.
  static Result<std::shared_ptr<RecordBatchReader>> Make(RecordBatchVector batches,
                                                         std::shared_ptr<Schema> schema = nullptr);
};

// Bytes of memory the batch keeps alive: the capacity of every distinct root
// buffer (parent() followed to the end) under its columns, their children
// and dictionaries. Buffers shared by columns or slices count once. A sum
// beyond 64 bits gives 2^64-1.
uint64_t RetainedBytes(const RecordBatch& batch);

}  // namespace rivul::columnar
