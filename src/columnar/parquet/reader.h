#pragma once

// Reads Parquet files into record batches: primitive columns, and lists,
// structs and maps of them nested in any way. Batches hold at most
// batch_size() rows and never cross a row group, so the batches of a file
// are the same on every run and build. Every length, count and offset the
// file states is checked before use: damaged input gives an error status,
// never a crash or a batch with fewer rows than the file claims. Memory
// follows what the pages hold, not what their headers state, and one
// column of one batch takes at most 2 GiB.

#include <cstdint>
#include <memory>
#include <vector>

#include "columnar/io.h"
#include "columnar/memory_pool.h"
#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace rivul::columnar::parquet::arrow {

inline constexpr int64_t kDefaultBatchSize = 64 * 1024;

class FileReader {
 public:
  ~FileReader();

  struct Impl;  // internal

  // The file's Arrow schema: the one stored under "ARROW:schema" when the
  // writer kept it (types, time zones and metadata as written), otherwise
  // the one its Parquet schema describes. A stored schema that does not
  // decode or does not match the file is passed over; a stored type this
  // module does not hold (large or view strings, dictionaries, intervals)
  // gives way to the Parquet schema's description of that column.
  Status GetSchema(std::shared_ptr<Schema>* out) const;
  int num_row_groups() const;
  int64_t num_rows() const;

  int64_t batch_size() const;
  // Rows per batch from now on (at least 1).
  void set_batch_size(int64_t rows);

  // Batches of the given row groups in the given order, all columns.
  Result<std::unique_ptr<RecordBatchReader>> GetRecordBatchReader(const std::vector<int>& row_groups);
  // Only the given columns (indices of top-level fields), in the given order.
  Result<std::unique_ptr<RecordBatchReader>> GetRecordBatchReader(const std::vector<int>& row_groups,
                                                                  const std::vector<int>& column_indices);

 private:
  friend Result<std::unique_ptr<FileReader>> OpenFile(std::shared_ptr<io::RandomAccessFile>, MemoryPool*);
  explicit FileReader(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Reads and checks the footer. The file must stay readable while batches
// are read from it.
Result<std::unique_ptr<FileReader>> OpenFile(std::shared_ptr<io::RandomAccessFile> file,
                                             MemoryPool* pool = default_memory_pool());

}  // namespace rivul::columnar::parquet::arrow
