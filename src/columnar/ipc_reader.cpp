/*
 * Reads a columnar IPC stream and turns it into a schema followed by record batches. ReadMessage
 * takes a length prefix, the metadata and then the body, in that order, because the body's size is
 * known only once the metadata is decoded. The schema has to come first: batches carry counts and
 * buffer positions but no types, so ArrayLoader walks the schema's types and matches them to nodes
 * and buffers purely by position. A loaded batch is validated in full before it is handed out.
 * RecordBatchStreamReader keeps the stream and the state that makes both the end of the stream and
 * a failure permanent.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "columnar/array.h"
#include "columnar/bit_util.h"
#include "columnar/ipc.h"
#include "columnar/ipc_format.h"

namespace rivul::columnar::ipc {

namespace {

using internal::DecodedMessage;
using internal::MessageType;
using internal::RecordBatchMeta;

// As a signed length this would be -1, so the marker cannot be confused with a valid length in the
// framing that has no marker.
constexpr uint32_t kContinuation = 0xFFFFFFFFu;
// Streams that cannot lend their memory are read in chunks that grow with
// what actually arrives, so a corrupt length never allocates ahead of data.
constexpr int64_t kFirstChunk = 64 * 1024;

// The mask works only when `alignment` is a power of two: for 8 it tests the low three bits, so an
// address ending in 0x10 passes and one ending in 0x14 does not.
bool Aligned(const uint8_t* p, uintptr_t alignment) {
  return (reinterpret_cast<uintptr_t>(p) & (alignment - 1)) == 0;
}

Status Truncated(const char* what, int64_t expected, int64_t got) {
  return Status::Invalid("IPC: truncated stream: expected ", expected, " bytes of ", what,
                         ", got ", got);
}

// Exactly `nbytes` from the stream, or an error naming `what`.
Result<std::shared_ptr<Buffer>> ReadExactly(io::InputStream* in, int64_t nbytes, const char* what,
                                            MemoryPool* pool) {
  // A zero-copy stream is asked once for the whole range, so a short buffer here already means the
  // input has ended.
  if (in->supports_zero_copy()) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto buffer, in->Read(nbytes));
    if (buffer->size() != nbytes) return Truncated(what, nbytes, buffer->size());
    return buffer;
  }
  // With `nbytes` 0 this is an empty buffer and the loop below is skipped, so doubling never
  // starts from a size of zero.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto buffer,
                                 AllocateResizableBuffer(std::min(nbytes, kFirstChunk), pool));
  int64_t have = 0;
  while (have < nbytes) {
    // Grows only once the buffer is full. For 200000 bytes the sizes are 65536, 131072 and then
    // 200000, so a false length costs at most about twice what really arrived, or the first chunk.
    if (have == buffer->size()) {
      RIVUL_COLUMNAR_RETURN_NOT_OK(
          buffer->Resize(std::min(nbytes, 2 * buffer->size()), /*shrink_to_fit=*/false));
    }
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
        const int64_t n, in->Read(buffer->size() - have, buffer->mutable_data() + have));
    // A short read is not an error, since the loop continues after it; only a read of zero bytes
    // is taken as the end of input.
    if (n == 0) return Truncated(what, nbytes, have);
    have += n;
  }
  return std::shared_ptr<Buffer>(std::move(buffer));
}

// A copy at a pool (64-byte aligned) address when `buffer` is not aligned.
Result<std::shared_ptr<Buffer>> EnsureAligned(std::shared_ptr<Buffer> buffer, MemoryPool* pool) {
  // DecodeMessage requires 8-byte alignment. For a body, an aligned start also means that buffers
  // at offsets divisible by 8 can be sliced later without a copy.
  if (Aligned(buffer->data(), 8)) return buffer;
  return buffer->CopySlice(0, buffer->size(), pool);
}

struct Message {
  DecodedMessage meta;
  std::shared_ptr<Buffer> body;
};

// The next message; true in *end at the end-of-stream marker, or at the end
// of input on a message boundary when the options allow a missing marker.
Status ReadMessage(io::InputStream* in, const IpcReadOptions& options, Message* out, bool* end,
                   bool partial_schema = false) {
  *end = false;
  uint32_t word = 0;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(int64_t n, in->Read(4, &word));
  // Zero bytes means the input ended exactly between messages, which the options may permit. One
  // to three bytes means it was cut inside a prefix, which is an error whatever the options say.
  if (n == 0) {
    if (!options.allow_missing_end_of_stream)
      return Status::Invalid("IPC: stream ends without its end-of-stream marker");
    *end = true;
    return Status::OK();
  }
  if (n != 4) return Truncated("message prefix", 4, n);
  // After the marker the length is in the next four bytes; otherwise the word just read is the
  // length itself. Input that ends right after the marker is truncated even when a missing end
  // marker is allowed.
  if (word == kContinuation) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(n, in->Read(4, &word));
    if (n != 4) return Truncated("message length", 4, n);
  }
  // Without the continuation marker this is the pre-1.0 framing.
  const int32_t length = int32_t(word);
  // Zero ends the stream in both framings: as FF FF FF FF 00 00 00 00, or as four zero bytes
  // alone. `out` is left untouched, so callers must look at `*end` before using the message.
  if (length == 0) {
    *end = true;
    return Status::OK();
  }
  if (length < 0) return Status::Invalid("IPC: negative message length ", length);
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto metadata,
                                 ReadExactly(in, length, "message metadata", options.memory_pool));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(metadata, EnsureAligned(std::move(metadata), options.memory_pool));
  RIVUL_COLUMNAR_RETURN_NOT_OK(
      internal::DecodeMessage(metadata->data(), metadata->size(), &out->meta, partial_schema));
  // The body is read before the caller looks at the message type, so a successful return leaves
  // the stream at the start of the next message.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
      out->body, ReadExactly(in, out->meta.body_length, "message body", options.memory_pool));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(out->body, EnsureAligned(std::move(out->body), options.memory_pool));
  return Status::OK();
}

Status ReadSchemaMessage(io::InputStream* in, const IpcReadOptions& options, Message* message,
                         bool partial) {
  bool end = false;
  IpcReadOptions first = options;  // empty input: named as such below
  // Without this, empty input would be reported as lacking its end marker. The change is made on a
  // copy, so later reads still follow the caller's setting.
  first.allow_missing_end_of_stream = true;
  RIVUL_COLUMNAR_RETURN_NOT_OK(ReadMessage(in, first, message, &end, partial));
  // Reached for empty input and also for a stream whose first message is the end marker.
  if (end) return Status::Invalid("IPC: stream ends before its schema");
  if (message->meta.type != MessageType::kSchema)
    return Status::Invalid("IPC: stream starts with message type ", int(message->meta.type),
                           ", expected a schema");
  return Status::OK();
}

Status ReadSchemaMessage(io::InputStream* in, const IpcReadOptions& options,
                         std::shared_ptr<Schema>* out) {
  Message message;
  RIVUL_COLUMNAR_RETURN_NOT_OK(ReadSchemaMessage(in, options, &message, false));
  *out = std::move(message.meta.schema);
  return Status::OK();
}

// At the end-of-stream marker: an input that knows its size must end there.
// Bytes after it mean a damaged length ended the stream early (a message
// length read as 0), not that the writer finished.
Status CheckNothingFollows(io::InputStream* in) {
  // Inputs of other kinds do not know their size, so for them the marker is accepted as it is.
  auto* file = dynamic_cast<io::RandomAccessFile*>(in);
  if (file == nullptr) return Status::OK();
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t size, file->GetSize());
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t at, file->Tell());
  if (at < size)
    return Status::Invalid("IPC: ", size - at, " bytes follow the end-of-stream marker: ",
                           "the stream's messages do not account for them");
  return Status::OK();
}

// Builds the arrays of one record batch from its field nodes and buffers,
// checking every count and bound before a core structure sees the data.
class ArrayLoader {
 public:
  // `meta` is kept by reference and must outlive the loader.
  ArrayLoader(const RecordBatchMeta& meta, std::shared_ptr<Buffer> body, MemoryPool* pool)
      : meta_(meta), body_(std::move(body)), pool_(pool) {}

  // Consumes one node, then the type's own buffers, then its children, depth first. The order of
  // the calls must match the order in the message, as nothing else ties a buffer to its field. A
  // list of int32 takes two nodes and four buffers: list validity, list offsets, child validity,
  // child values.
  Result<std::shared_ptr<ArrayData>> Load(const std::shared_ptr<DataType>& type) {
    if (node_index_ >= meta_.nodes.size())
      return Status::Invalid("IPC: record batch has fewer field nodes than its schema needs");
    const auto node = meta_.nodes[node_index_++];
    const int64_t length = node.length;
    if (length < 0) return Status::Invalid("IPC: field node with negative length ", length);
    // Every value of the null type is null whatever the node says (some
    // writers put -1 there for slices).
    if (type->id() == Type::NA) return ArrayData::Make(type, length, {nullptr}, length);
    if (node.null_count < 0 || node.null_count > length)
      return Status::Invalid("IPC: field node with length ", length, " and null count ",
                             node.null_count);

    std::shared_ptr<ArrayData> out;
    // The validity entry is taken even when there are no nulls; skipping it would shift every
    // later buffer by one. Without nulls its contents are dropped and its size is not checked.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto validity, NextBuffer(1));
    if (node.null_count == 0) {
      validity = nullptr;
    } else if (validity->size() < bit_util::BytesForBits(length)) {
      return TooSmall("validity bitmap", *type, length);
    }

    switch (type->id()) {
      case Type::BOOL: {
        // Booleans are packed as bits, so 10 values need 2 bytes.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, NextBuffer(1));
        if (values->size() < bit_util::BytesForBits(length))
          return TooSmall("values", *type, length);
        out = ArrayData::Make(type, length, {validity, values}, node.null_count);
        break;
      }
      case Type::STRING:
      case Type::BINARY: {
        // Only the size of the offsets buffer is checked in this class. The offsets themselves are
        // not read here, so nothing yet shows that they stay within the data.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto offsets, Offsets(*type, length));
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, NextBuffer(1));
        out = ArrayData::Make(type, length, {validity, offsets, data}, node.null_count);
        break;
      }
      case Type::LIST:
      case Type::MAP: {
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto offsets, Offsets(*type, length));
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child, Load(type->field(0)->type()));
        out = ArrayData::Make(type, length, {validity, offsets}, {child}, node.null_count);
        break;
      }
      case Type::FIXED_SIZE_LIST: {
        const int64_t size = static_cast<const FixedSizeListType&>(*type).list_size();
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child, Load(type->field(0)->type()));
        // Dividing avoids the overflow that `length * size` could cause. Ten lists of 3 need 30
        // values: with 29, 29 / 3 is 9 and the array is refused. A list size of 0 skips the
        // division, and surplus child values are accepted.
        if (size > 0 && length > child->length / size)
          return Status::Invalid("IPC: fixed_size_list of ", length, " lists of ", size,
                                 " has only ", child->length, " values");
        out = ArrayData::Make(type, length, {validity}, {child}, node.null_count);
        break;
      }
      case Type::STRUCT: {
        std::vector<std::shared_ptr<ArrayData>> children;
        children.reserve(size_t(type->num_fields()));
        for (const auto& f : type->fields()) {
          RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child, Load(f->type()));
          children.push_back(std::move(child));
        }
        out = ArrayData::Make(type, length, {validity}, std::move(children), node.null_count);
        break;
      }
      default: {
        // Types without a case above must have a fixed width, because the code below derives the
        // buffer's needed size from `byte_width()`.
        if (!is_fixed_width(type->id()))
          return Status::NotImplemented("IPC: reading arrays of type ", type->ToString());
        const int64_t width = type->byte_width();
        // Typed access needs natural alignment (at most 8); byte views none.
        const bool pow2 = width > 0 && (width & (width - 1)) == 0;
        // A width of 4 asks for 4-byte alignment and 16 is capped at 8. A width of 12 is not a
        // power of two, so it asks for 1 and is never copied.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, NextBuffer(pow2 ? std::min<int64_t>(width, 8) : 1));
        // Written as a division so that a huge `length` cannot overflow a product: 4-byte values
        // in a 40-byte buffer allow a length of up to 10.
        if (width > 0 && length > values->size() / width) return TooSmall("values", *type, length);
        out = ArrayData::Make(type, length, {validity, values}, node.null_count);
        break;
      }
    }
    return out;
  }

  // Meaningful only after all columns are loaded. Leftover entries mean the batch was laid out for
  // a different schema, even if each column on its own looked plausible.
  Status CheckAllUsed() const {
    if (node_index_ != meta_.nodes.size() || buffer_index_ != meta_.buffers.size())
      return Status::Invalid("IPC: record batch has ", meta_.nodes.size(), " field nodes and ",
                             meta_.buffers.size(), " buffers, its schema uses ", node_index_,
                             " and ", buffer_index_);
    return Status::OK();
  }

 private:
  static Status TooSmall(const char* what, const DataType& type, int64_t length) {
    return Status::Invalid("IPC: ", what, " buffer too small for ", length, " values of type ",
                           type.ToString());
  }

  // The next buffer as a slice of the body; copied when its address does
  // not suit values of `alignment` bytes.
  Result<std::shared_ptr<Buffer>> NextBuffer(int64_t alignment) {
    if (buffer_index_ >= meta_.buffers.size())
      return Status::Invalid("IPC: record batch has fewer buffers than its schema needs");
    const auto spec = meta_.buffers[buffer_index_++];
    const int64_t body_size = body_->size();
    // The order matters: once the offset is known to lie between 0 and `body_size`, the
    // subtraction cannot go negative, and no sum of offset and length is formed that could
    // overflow.
    if (spec.offset < 0 || spec.length < 0 || spec.offset > body_size ||
        spec.length > body_size - spec.offset)
      return Status::Invalid("IPC: buffer at ", spec.offset, " of ", spec.length,
                             " bytes lies outside the message body of ", body_size, " bytes");
    if (alignment > 1 && !Aligned(body_->data() + spec.offset, uintptr_t(alignment))) {
      // Overlapping buffers could otherwise make us copy more than the input.
      copied_ += spec.length;
      // Misaligned buffers that do not overlap can never total more than the body. Two of 60 bytes
      // in a body of 100 reach 120 and are refused before the second copy is made.
      if (copied_ > body_size)
        return Status::Invalid("IPC: misaligned buffers overlap in the message body");
      return body_->CopySlice(spec.offset, spec.length, pool_);
    }
    return SliceBuffer(body_, spec.offset, spec.length);
  }

  // `length` values need `length + 1` offsets, and comparing with `>=` avoids computing that sum.
  // Three values need 16 bytes: a 12-byte buffer holds 3 offsets, 3 >= 3 holds, and it is refused.
  Result<std::shared_ptr<Buffer>> Offsets(const DataType& type, int64_t length) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto offsets, NextBuffer(4));
    // An empty array may come without offsets.
    if (length > 0 && length >= offsets->size() / 4) return TooSmall("offsets", type, length);
    return offsets;
  }

  const RecordBatchMeta& meta_;
  std::shared_ptr<Buffer> body_;
  MemoryPool* pool_;
  // Both cursors only move forward and are shared by the recursive calls and by successive
  // columns, so one loader serves exactly one batch.
  size_t node_index_ = 0;
  size_t buffer_index_ = 0;
  // Bytes copied so far for misaligned buffers, summed over the whole batch.
  int64_t copied_ = 0;
};

Result<std::shared_ptr<RecordBatch>> LoadRecordBatch(const std::shared_ptr<Schema>& schema,
                                                     const Message& message,
                                                     const IpcReadOptions& options) {
  const RecordBatchMeta& meta = message.meta.batch;
  // Checked before loading because the body's size does not bound the row count: a null column
  // takes no buffers, so a tiny message could claim any number of rows.
  if (meta.length > options.max_batch_rows)
    return Status::Invalid("IPC: record batch of ", meta.length, " rows, more than the ",
                           options.max_batch_rows, " allowed");
  // One loader for all columns, since each column starts where the previous one stopped in the
  // node and buffer lists.
  ArrayLoader loader(meta, message.body, options.memory_pool);
  std::vector<std::shared_ptr<ArrayData>> columns;
  columns.reserve(size_t(schema->num_fields()));
  for (const auto& f : schema->fields()) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto column, loader.Load(f->type()));
    // Applies to top-level columns only; the child of a list may rightly have a different length
    // from its parent.
    if (column->length != meta.length)
      return Status::Invalid("IPC: column '", f->name(), "' has ", column->length,
                             " values in a record batch of ", meta.length, " rows");
    columns.push_back(std::move(column));
  }
  RIVUL_COLUMNAR_RETURN_NOT_OK(loader.CheckAllUsed());
  auto batch = RecordBatch::Make(schema, meta.length, columns);
  // The loader compared counts and sizes but did not look at the contents, so this must pass
  // before the batch reaches a caller.
  RIVUL_COLUMNAR_RETURN_NOT_OK(batch->ValidateFull().WithPrefix("IPC: invalid record batch: "));
  return batch;
}

}  // namespace

// Reads go through `stream`, while `owned` only keeps the stream alive. When the caller lends a
// raw pointer, `owned` holds that pointer without owning it.
struct RecordBatchStreamReader::Impl {
  std::shared_ptr<io::InputStream> owned;
  io::InputStream* stream = nullptr;
  IpcReadOptions options;
  std::shared_ptr<Schema> schema;
  // Set at the end of the stream; later calls then return OK with a null batch and do not touch
  // the stream again.
  bool finished = false;
  Status error;  // once a read fails, every later read reports it

  // OK with a null `*out` means the end of the stream. Errors are returned but not stored here;
  // ReadNext records them in `error`.
  Status Next(std::shared_ptr<RecordBatch>* out) {
    *out = nullptr;
    if (!error.ok()) return error;
    if (finished) return Status::OK();
    for (;;) {
      Message message;
      bool end = false;
      RIVUL_COLUMNAR_RETURN_NOT_OK(ReadMessage(stream, options, &message, &end));
      if (end) {
        // Runs before `finished` is set, so trailing bytes count as a failed read and not as a
        // normal end.
        RIVUL_COLUMNAR_RETURN_NOT_OK(CheckNothingFollows(stream));
        finished = true;
        return Status::OK();
      }
      switch (message.meta.type) {
        case MessageType::kRecordBatch: {
          RIVUL_COLUMNAR_ASSIGN_OR_RAISE(*out, LoadRecordBatch(schema, message, options));
          return Status::OK();
        }
        case MessageType::kSchema:
          return Status::Invalid("IPC: a second schema message in the stream");
        case MessageType::kDictionaryBatch:
          return Status::Invalid("IPC: dictionary batch in a stream without dictionary fields");
        default:
          return Status::Invalid("IPC: unexpected message type ", int(message.meta.type));
      }
    }
  }
};

RecordBatchStreamReader::RecordBatchStreamReader(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, because destroying a `unique_ptr<Impl>` requires
// it.
RecordBatchStreamReader::~RecordBatchStreamReader() = default;

namespace {

// Has to run before the first read, which uses the stream pointer. A row maximum of 0 is accepted
// and lets only empty batches through.
Status CheckReadOptions(const io::InputStream* stream, const IpcReadOptions& options) {
  if (stream == nullptr) return Status::Invalid("IPC: no input stream");
  if (options.memory_pool == nullptr) return Status::Invalid("IPC: no memory pool");
  if (options.max_batch_rows < 0) return Status::Invalid("IPC: negative maximum of rows per batch");
  return Status::OK();
}

}  // namespace

Result<std::shared_ptr<RecordBatchStreamReader>> RecordBatchStreamReader::Open(
    std::shared_ptr<io::InputStream> stream, const IpcReadOptions& options) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckReadOptions(stream.get(), options));
  std::shared_ptr<Schema> schema;
  // Consumes the schema message, leaving the stream where OpenAfterSchema expects it.
  RIVUL_COLUMNAR_RETURN_NOT_OK(ReadSchemaMessage(stream.get(), options, &schema));
  return OpenAfterSchema(std::move(stream), std::move(schema), options);
}

// The stream must stand just past the schema message, and `schema` must be the one that message
// described, since batches are matched to it by position alone.
Result<std::shared_ptr<RecordBatchStreamReader>> RecordBatchStreamReader::OpenAfterSchema(
    std::shared_ptr<io::InputStream> stream, std::shared_ptr<Schema> schema, const IpcReadOptions& options) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckReadOptions(stream.get(), options));
  if (schema == nullptr) return Status::Invalid("IPC: no schema");
  auto impl = std::make_unique<Impl>();
  // Taken before the move below, which leaves `stream` empty.
  impl->stream = stream.get();
  impl->owned = std::move(stream);
  impl->options = options;
  impl->schema = std::move(schema);
  return std::shared_ptr<RecordBatchStreamReader>(new RecordBatchStreamReader(std::move(impl)));
}

Result<std::shared_ptr<RecordBatchStreamReader>> RecordBatchStreamReader::Open(
    io::InputStream* stream, const IpcReadOptions& options) {
  if (stream == nullptr) return Status::Invalid("IPC: no input stream");
  // A non-owning handle: the caller keeps the stream alive.
  return Open(std::shared_ptr<io::InputStream>(std::shared_ptr<io::InputStream>(), stream),
              options);
}

std::shared_ptr<Schema> RecordBatchStreamReader::schema() const { return impl_->schema; }

// A failure can leave the stream in the middle of a message, where the next bytes would be misread
// as a prefix. Keeping the error makes later calls return it without reading on.
Status RecordBatchStreamReader::ReadNext(std::shared_ptr<RecordBatch>* batch) {
  Status st = impl_->Next(batch);
  if (!st.ok()) {
    *batch = nullptr;
    impl_->error = st;
  }
  return st;
}

// Reads no further than the schema message, so the same stream and the returned schema can then be
// given to OpenAfterSchema.
Result<std::shared_ptr<Schema>> ReadSchema(io::InputStream* stream, const IpcReadOptions& options) {
  if (stream == nullptr) return Status::Invalid("IPC: no input stream");
  std::shared_ptr<Schema> schema;
  RIVUL_COLUMNAR_RETURN_NOT_OK(ReadSchemaMessage(stream, options, &schema));
  return schema;
}

Result<PartialSchema> ReadPartialSchema(io::InputStream* stream, const IpcReadOptions& options) {
  if (stream == nullptr) return Status::Invalid("IPC: no input stream");
  Message message;
  // The partial flag makes DecodeMessage fill `meta.partial`, where fields of unsupported types
  // are left null and do not fail the whole schema.
  RIVUL_COLUMNAR_RETURN_NOT_OK(ReadSchemaMessage(stream, options, &message, true));
  return std::move(message.meta.partial);
}

}  // namespace rivul::columnar::ipc
