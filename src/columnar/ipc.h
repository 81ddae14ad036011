#pragma once

// The columnar IPC streaming format: a Schema message, any number of
// RecordBatch messages and an end-of-stream marker, each message framed as
// 0xFFFFFFFF, a little-endian int32 metadata length, the flatbuffer
// metadata padded to 8 bytes, then the body whose buffers are 8-aligned.

#include <cstdint>
#include <memory>

#include "columnar/io.h"
#include "columnar/memory_pool.h"
#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace rivul::columnar::ipc {

struct IpcWriteOptions {
  // Padding of metadata and body buffers: 8, or a larger power of two.
  int32_t alignment = 8;
  // For the buffers a sliced array needs rewritten (bitmaps at bit offsets,
  // rebased offsets).
  MemoryPool* memory_pool = default_memory_pool();

  static IpcWriteOptions Defaults() { return IpcWriteOptions(); }
};

struct IpcReadOptions {
  // For copies: body buffers that are not 8-aligned in the input, and input
  // from streams that cannot hand out their own memory.
  MemoryPool* memory_pool = default_memory_pool();
  // Record batches claiming more rows are refused: columns of null or
  // zero-width values take no memory, so their length alone bounds nothing.
  int64_t max_batch_rows = INT32_MAX;
  // A stream must end with the end-of-stream marker, so that a stream cut at
  // a message boundary is an error, not a silently shorter stream. Set for
  // the few writers that leave the marker out.
  bool allow_missing_end_of_stream = false;

  static IpcReadOptions Defaults() { return IpcReadOptions(); }
};

class RecordBatchWriter {
 public:
  virtual ~RecordBatchWriter() = default;
  // The batch's schema must equal the writer's (metadata aside).
  virtual Status WriteRecordBatch(const RecordBatch& batch) = 0;
  // Writes the end-of-stream marker. The sink stays open.
  virtual Status Close() = 0;
};

// Writes the schema message at once; NotImplemented when a field's type
// cannot be written (dictionary, large offsets, ...).
Result<std::shared_ptr<RecordBatchWriter>> MakeStreamWriter(
    std::shared_ptr<io::OutputStream> sink, const std::shared_ptr<Schema>& schema,
    const IpcWriteOptions& options = IpcWriteOptions::Defaults());
// The sink must outlive the writer.
Result<std::shared_ptr<RecordBatchWriter>> MakeStreamWriter(
    io::OutputStream* sink, const std::shared_ptr<Schema>& schema,
    const IpcWriteOptions& options = IpcWriteOptions::Defaults());

// Reads a stream message by message. Every message is checked: a truncated
// or corrupt stream gives an error status, never a partial batch. Over a
// zero-copy input (io::BufferReader) the batches reference its memory.
class RecordBatchStreamReader : public RecordBatchReader {
 public:
  // Reads the schema message.
  static Result<std::shared_ptr<RecordBatchStreamReader>> Open(
      std::shared_ptr<io::InputStream> stream,
      const IpcReadOptions& options = IpcReadOptions::Defaults());
  // The stream must outlive the reader.
  static Result<std::shared_ptr<RecordBatchStreamReader>> Open(
      io::InputStream* stream, const IpcReadOptions& options = IpcReadOptions::Defaults());
  // A stream whose schema message was read before and held `schema`: it
  // starts at the message after it.
  static Result<std::shared_ptr<RecordBatchStreamReader>> OpenAfterSchema(
      std::shared_ptr<io::InputStream> stream, std::shared_ptr<Schema> schema,
      const IpcReadOptions& options = IpcReadOptions::Defaults());

  std::shared_ptr<Schema> schema() const override;
  // A null batch at the end of the stream (the end-of-stream marker; the end
  // of input on a message boundary only with allow_missing_end_of_stream).
  Status ReadNext(std::shared_ptr<RecordBatch>* batch) override;

  ~RecordBatchStreamReader() override;

 private:
  struct Impl;
  explicit RecordBatchStreamReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The encapsulated Schema message alone (as stored under a file's
// "ARROW:schema" key).
Result<std::shared_ptr<Buffer>> SerializeSchema(const Schema& schema,
                                                MemoryPool* pool = default_memory_pool());
// Reads one encapsulated Schema message.
Result<std::shared_ptr<Schema>> ReadSchema(io::InputStream* stream,
                                           const IpcReadOptions& options = IpcReadOptions::Defaults());

// A schema of which some top-level fields could not be held: each such
// field (a type this module lacks, such as large offsets, views or
// intervals, at any depth) is a null pointer.
struct PartialSchema {
  FieldVector fields;
  std::shared_ptr<const KeyValueMetadata> metadata;
};
// Reads one encapsulated Schema message as a file that keeps it beside data
// of another format stores it: a field of a type this module lacks leaves a
// null field for the caller to describe otherwise, a dictionary-encoded
// field comes back as a field of its value type; the message must still be
// well formed.
Result<PartialSchema> ReadPartialSchema(io::InputStream* stream,
                                        const IpcReadOptions& options = IpcReadOptions::Defaults());

}  // namespace rivul::columnar::ipc
