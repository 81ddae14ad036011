#pragma once

// Writes record batches into a Parquet file: row groups of up to the
// properties' maximum length, one column chunk per field, PLAIN or
// dictionary-encoded V1 data pages, and the footer at Close.

#include <memory>

#include "columnar/io.h"
#include "columnar/memory_pool.h"
#include "columnar/parquet/properties.h"
#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace rivul::columnar::parquet::arrow {

class FileWriter {
 public:
  // Writes the leading magic at once. NotImplemented for a field whose type
  // has no Parquet form here (structs, maps, dictionaries, large offsets,
  // durations, timestamps in seconds, ...).
  static Result<std::unique_ptr<FileWriter>> Open(
      const Schema& schema, MemoryPool* pool, std::shared_ptr<io::OutputStream> sink,
      std::shared_ptr<WriterProperties> properties = default_writer_properties(),
      std::shared_ptr<ArrowWriterProperties> arrow_properties = default_arrow_writer_properties());
  ~FileWriter();

  // The batch's schema must equal the writer's (metadata aside), and a
  // field that is not nullable must hold no null. Rows are buffered until a
  // row group is full; the batch's memory is referenced, not copied, until
  // then.
  Status WriteRecordBatch(const RecordBatch& batch);
  // Writes the buffered rows and the footer. The sink stays open. A writer
  // that failed once keeps failing with the same status.
  Status Close();

  const std::shared_ptr<Schema>& schema() const;

 private:
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rivul::columnar::parquet::arrow
