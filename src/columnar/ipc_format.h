#pragma once

// The flatbuffer metadata of IPC messages: encoding a Schema or RecordBatch
// message, and decoding (with full verification) what a peer sent. Internal
// to the IPC reader and writer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "columnar/ipc.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace rivul::columnar::ipc::internal {

// Values of the MessageHeader union.
enum class MessageType : uint8_t {
  kNone = 0,
  kSchema = 1,
  kDictionaryBatch = 2,
  kRecordBatch = 3,
  kTensor = 4,
  kSparseTensor = 5,
};

// MetadataVersion: V4 (1.0 format with 0xFFFFFFFF continuation) and V5
// (what we write) are read.
constexpr int16_t kMetadataV4 = 3;
constexpr int16_t kMetadataV5 = 4;

// The FieldNode and Buffer structs of a RecordBatch message.
struct FieldNode {
  int64_t length;
  int64_t null_count;
};
struct BufferSpec {
  int64_t offset;
  int64_t length;
};

struct RecordBatchMeta {
  int64_t length = 0;
  std::vector<FieldNode> nodes;
  std::vector<BufferSpec> buffers;
};

struct DecodedMessage {
  MessageType type = MessageType::kNone;
  int16_t version = 0;
  int64_t body_length = 0;
  std::shared_ptr<Schema> schema;  // kSchema
  PartialSchema partial;           // kSchema, decoded as partial
  RecordBatchMeta batch;           // kRecordBatch
};

// NotImplemented for types the stream format cannot carry here (dictionary,
// large offsets, ...), naming the field.
Status CheckWritable(const Schema& schema);

// The Message flatbuffer for a schema, or for a record batch whose body
// holds `buffers` and is `body_length` bytes. Appended to `out`.
Status EncodeSchemaMessage(const Schema& schema, std::string* out);
void EncodeRecordBatchMessage(int64_t length, const std::vector<FieldNode>& nodes,
                              const std::vector<BufferSpec>& buffers, int64_t body_length,
                              std::string* out);

// Decodes and verifies a Message flatbuffer. `data` must be 8-byte aligned.
// Every offset, vector and string is checked against the `size` bytes;
// malformed metadata is Invalid, well-formed but unsupported content
// NotImplemented. With `partial_schema` a Schema message fills
// `out->partial`, its fields of unsupported types left null.
Status DecodeMessage(const uint8_t* data, int64_t size, DecodedMessage* out, bool partial_schema = false);

}  // namespace rivul::columnar::ipc::internal
