/*
 * Writes record batches to an output stream as framed messages: the schema first, then one message
 * per batch, then an end marker on Close. For a batch, a BodyAssembler walks the columns depth
 * first, recording row counts and buffer positions while it gathers pointers to the bytes. The
 * metadata is encoded from those records and written ahead of the body they describe, so the walk
 * has to finish before the batch's first byte goes out. Most body bytes are borrowed from the
 * batch, which must stay alive and unchanged until the body is written.
 */
#include <cstring>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/bit_util.h"
#include "columnar/ipc.h"
#include "columnar/ipc_format.h"

namespace rivul::columnar::ipc {

namespace {

using internal::BufferSpec;
using internal::FieldNode;

constexpr uint32_t kContinuationMarker = 0xFFFFFFFFu;
// Source for all padding writes. A pad is shorter than the alignment, and CheckOptions caps that
// at 64, so raising the cap means enlarging this array.
alignas(64) constexpr uint8_t kZeros[64] = {};
constexpr int32_t kZeroOffset[1] = {0};

// Rounds up with a mask, which works only when the alignment is a power of two. With alignment 8,
// 13 becomes 16, while 16 and 0 stay as they are.
int64_t PadTo(int64_t n, int64_t alignment) { return (n + alignment - 1) & ~(alignment - 1); }

Status CheckOptions(const IpcWriteOptions& options) {
  const int32_t a = options.alignment;
  // The last test clears the lowest set bit, so only a power of two gives zero: 48 & 47 is 32, and
  // 48 is refused.
  if (a < 8 || a > 64 || (a & (a - 1)) != 0)
    return Status::Invalid("IPC: alignment must be 8, 16, 32 or 64, got ", a);
  if (options.memory_pool == nullptr) return Status::Invalid("IPC: no memory pool");
  return Status::OK();
}

// Writes the framing and the metadata padded so that the body starts aligned.
Status WriteMessage(io::OutputStream* sink, const std::string& metadata, int64_t alignment) {
  // The 8 prefix bytes count towards the alignment but not towards the stored length. With 100
  // bytes of metadata and alignment 64, 108 rounds up to 128, so the length says 120 and 20 zeros
  // follow the metadata.
  const int64_t padded = PadTo(8 + int64_t(metadata.size()), alignment) - 8;
  if (padded > INT32_MAX) return Status::CapacityError("IPC: metadata of ", padded, " bytes");
  const uint32_t prefix[2] = {kContinuationMarker, uint32_t(padded)};
  RIVUL_COLUMNAR_RETURN_NOT_OK(sink->Write(prefix, sizeof(prefix)));
  RIVUL_COLUMNAR_RETURN_NOT_OK(sink->Write(metadata.data(), int64_t(metadata.size())));
  return sink->Write(kZeros, padded - int64_t(metadata.size()));
}

// Collects the field nodes and body buffers of a batch. Sliced arrays are
// cut down to their rows: bitmaps at a bit offset are copied, offsets that
// do not start at zero are rebased; everything else is written from the
// array's own memory.
class BodyAssembler {
 public:
  BodyAssembler(MemoryPool* pool, int64_t alignment) : pool_(pool), alignment_(alignment) {}

  // Appends the node, then the validity bitmap, then the values or offsets, then the children. The
  // metadata lists nodes and buffers in exactly this order, so a new type must add its buffers in
  // the order a reader expects them.
  Status Visit(const ArrayData& d) {
    const int64_t length = d.length;
    const int64_t null_count = d.type->id() == Type::NA ? length : d.GetNullCount();
    nodes_.push_back({length, null_count});
    // A null-typed column has a node but no buffers at all, not even an empty validity entry.
    if (d.type->id() == Type::NA) return Status::OK();

    const Buffer* validity = d.buffers.empty() ? nullptr : d.buffers[0].get();
    if (null_count == 0) {
      // The empty entry holds the validity bitmap's place in the buffer list; without it the later
      // buffers would shift by one.
      Add(nullptr, 0);
    } else if (validity == nullptr) {
      // All null without a bitmap: readers need one.
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto zeros, AllocateEmptyBitmap(length, pool_));
      Add(zeros->data(), zeros->size());
      owned_.push_back(std::move(zeros));
    } else {
      RIVUL_COLUMNAR_RETURN_NOT_OK(AddBitmap(*validity, d.offset, length));
    }

    switch (d.type->id()) {
      case Type::BOOL:
        return AddBitmap(*d.buffers[1], d.offset, length);
      case Type::STRING:
      case Type::BINARY: {
        const int32_t* offsets = OffsetsOf(d);
        RIVUL_COLUMNAR_RETURN_NOT_OK(AddOffsets(offsets, length));
        const uint8_t* data = d.buffers[2] ? d.buffers[2]->data() : nullptr;
        // The data is cut to the same range that AddOffsets rebases. Offsets 5, 8, 12 are written
        // as 0, 3, 7, with 7 data bytes starting at byte 5. The length test avoids reading offsets
        // of an empty array.
        const int64_t begin = length > 0 ? offsets[0] : 0;
        const int64_t end = length > 0 ? offsets[length] : 0;
        Add(data == nullptr ? nullptr : data + begin, end - begin);
        return Status::OK();
      }
      case Type::LIST:
      case Type::MAP: {
        const int32_t* offsets = OffsetsOf(d);
        RIVUL_COLUMNAR_RETURN_NOT_OK(AddOffsets(offsets, length));
        const int64_t begin = length > 0 ? offsets[0] : 0;
        const int64_t end = length > 0 ? offsets[length] : 0;
        return VisitSlice(*d.child_data[0], begin, end - begin);
      }
      case Type::FIXED_SIZE_LIST: {
        const int64_t size = static_cast<const FixedSizeListType&>(*d.type).list_size();
        // There are no offsets to write, as the child range follows from the row range. With lists
        // of 3, rows 2 to 5 are child values 6 to 17: offset 6, length 12.
        return VisitSlice(*d.child_data[0], d.offset * size, length * size);
      }
      case Type::STRUCT:
        // The struct's own offset has to be passed down, because the children are sliced
        // separately from their parent.
        for (const auto& child : d.child_data)
          RIVUL_COLUMNAR_RETURN_NOT_OK(VisitSlice(*child, d.offset, length));
        return Status::OK();
      default: {
        // Fixed-width values.
        const int64_t width = d.type->byte_width();
        const uint8_t* values = d.buffers[1] ? d.buffers[1]->data() : nullptr;
        Add(values == nullptr ? nullptr : values + d.offset * width, length * width);
        return Status::OK();
      }
    }
  }

  const std::vector<FieldNode>& nodes() const { return nodes_; }
  const std::vector<BufferSpec>& specs() const { return specs_; }
  int64_t body_length() const { return body_length_; }

  // Must produce exactly the layout that Add recorded, so both pad with PadTo and the same
  // alignment. parts_ and specs_ run in parallel, and an empty buffer writes nothing.
  Status WriteBody(io::OutputStream* sink) const {
    for (size_t i = 0; i < parts_.size(); ++i) {
      const int64_t size = specs_[i].length;
      if (size > 0) RIVUL_COLUMNAR_RETURN_NOT_OK(sink->Write(parts_[i], size));
      const int64_t pad = PadTo(size, alignment_) - size;
      if (pad > 0) RIVUL_COLUMNAR_RETURN_NOT_OK(sink->Write(kZeros, pad));
    }
    return Status::OK();
  }

 private:
  static const int32_t* OffsetsOf(const ArrayData& d) {
    // An empty array may come without offsets; the shared zero stands in, whatever the array's
    // offset is.
    if (d.buffers[1] == nullptr || d.buffers[1]->size() == 0) return kZeroOffset;
    return d.buffers[1]->data_as<int32_t>() + d.offset;
  }

  void Add(const uint8_t* data, int64_t size) {
    // The spec keeps the unpadded size while the running length advances by the padded one. With
    // alignment 8, buffers of 3 and 16 bytes get offsets 0 and 8, and the body is 24 bytes long.
    specs_.push_back({body_length_, size});
    parts_.push_back(data);
    body_length_ += PadTo(size, alignment_);
  }

  Status AddBitmap(const Buffer& bitmap, int64_t offset, int64_t length) {
    const int64_t nbytes = bit_util::BytesForBits(length);
    // An offset on a byte boundary needs no copy: at bit 16, 10 bits are the 2 bytes starting at
    // byte 2. Any other offset would need the bits shifted, so they are copied to start at bit 0.
    if (offset % 8 == 0) {
      Add(bitmap.data() + offset / 8, nbytes);
      return Status::OK();
    }
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto copy, AllocateEmptyBitmap(length, pool_));
    bit_util::CopyBitmap(bitmap.data(), offset, length, copy->mutable_data(), 0);
    Add(copy->data(), nbytes);
    owned_.push_back(std::move(copy));
    return Status::OK();
  }

  // length + 1 offsets starting at zero (one zero for an empty array).
  Status AddOffsets(const int32_t* offsets, int64_t length) {
    // The length is tested first so that an empty array's offsets are never read.
    if (length == 0 || offsets[0] == 0) {
      Add(reinterpret_cast<const uint8_t*>(length == 0 ? kZeroOffset : offsets),
          (length + 1) * int64_t(sizeof(int32_t)));
      return Status::OK();
    }
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto rebased,
                                   AllocateBuffer((length + 1) * int64_t(sizeof(int32_t)), pool_));
    int32_t* out = rebased->mutable_data_as<int32_t>();
    const int32_t base = offsets[0];
    for (int64_t i = 0; i <= length; ++i) out[i] = offsets[i] - base;
    Add(rebased->data(), rebased->size());
    owned_.push_back(std::move(rebased));
    return Status::OK();
  }

  Status VisitSlice(const ArrayData& child, int64_t offset, int64_t length) {
    if (offset == 0 && length == child.length) return Visit(child);
    // The slice is a temporary, but pointers recorded from it are used later in WriteBody. They
    // rely on the batch, not the slice, keeping the buffers alive.
    return Visit(*child.Slice(offset, length));
  }

  MemoryPool* pool_;
  int64_t alignment_;
  std::vector<FieldNode> nodes_;
  std::vector<BufferSpec> specs_;
  std::vector<const uint8_t*> parts_;
  // Holds the copied bitmaps and rebased offsets that parts_ points into, until the body has been
  // written. Moving a shared_ptr in does not move its buffer, so the pointers stay valid.
  std::vector<std::shared_ptr<Buffer>> owned_;
  int64_t body_length_ = 0;
};

class StreamWriter final : public RecordBatchWriter {
 public:
  StreamWriter(std::shared_ptr<io::OutputStream> owned, io::OutputStream* sink,
               std::shared_ptr<Schema> schema, const IpcWriteOptions& options)
      : owned_(std::move(owned)), sink_(sink), schema_(std::move(schema)), options_(options) {}

  // Has to run once before any batch, since the stream opens with the schema; MakeWriter does so
  // before handing out the writer.
  Status Start() {
    std::string metadata;
    RIVUL_COLUMNAR_RETURN_NOT_OK(internal::EncodeSchemaMessage(*schema_, &metadata));
    return WriteMessage(sink_, metadata, options_.alignment);
  }

  Status WriteRecordBatch(const RecordBatch& batch) override {
    if (closed_) return Status::Invalid("IPC: write to a closed stream writer");
    if (!batch.schema()->Equals(*schema_, false))
      return Status::Invalid("IPC: tried to write a record batch with a different schema");
    // Column types against the fields (a reader decodes by the schema),
    // lengths, buffer sizes and end offsets, in constant time per column:
    // what the copy relies on.
    RIVUL_COLUMNAR_RETURN_NOT_OK(batch.Validate().WithPrefix("IPC: cannot write the batch: "));
    // Nothing has reached the sink yet, so a failure while assembling leaves the stream as it was
    // after the previous message.
    BodyAssembler body(options_.memory_pool, options_.alignment);
    for (int i = 0; i < batch.num_columns(); ++i)
      RIVUL_COLUMNAR_RETURN_NOT_OK(body.Visit(*batch.column_data(i)));
    std::string metadata;
    internal::EncodeRecordBatchMessage(batch.num_rows(), body.nodes(), body.specs(),
                                       body.body_length(), &metadata);
    // One growth step for the whole message instead of several.
    RIVUL_COLUMNAR_RETURN_NOT_OK(
        sink_->Reserve(8 + int64_t(metadata.size()) + options_.alignment + body.body_length()));
    RIVUL_COLUMNAR_RETURN_NOT_OK(WriteMessage(sink_, metadata, options_.alignment));
    return body.WriteBody(sink_);
  }

  Status Close() override {
    if (closed_) return Status::OK();
    // Set before the write, so a second Close does nothing, even if writing the marker failed.
    closed_ = true;
    // A zero length after the marker ends the stream. The sink itself is not closed here.
    const uint32_t eos[2] = {kContinuationMarker, 0};
    return sink_->Write(eos, sizeof(eos));
  }

 private:
  // Null when the caller kept ownership of the stream; writes go through sink_ in both cases.
  std::shared_ptr<io::OutputStream> owned_;
  io::OutputStream* sink_;
  std::shared_ptr<Schema> schema_;
  IpcWriteOptions options_;
  bool closed_ = false;
};

Result<std::shared_ptr<RecordBatchWriter>> MakeWriter(std::shared_ptr<io::OutputStream> owned,
                                                      io::OutputStream* sink,
                                                      const std::shared_ptr<Schema>& schema,
                                                      const IpcWriteOptions& options) {
  if (sink == nullptr) return Status::Invalid("IPC: no output stream");
  if (schema == nullptr) return Status::Invalid("IPC: no schema");
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckOptions(options));
  auto writer = std::make_shared<StreamWriter>(std::move(owned), sink, schema, options);
  RIVUL_COLUMNAR_RETURN_NOT_OK(writer->Start());
  return std::shared_ptr<RecordBatchWriter>(std::move(writer));
}

}  // namespace

Result<std::shared_ptr<RecordBatchWriter>> MakeStreamWriter(std::shared_ptr<io::OutputStream> sink,
                                                            const std::shared_ptr<Schema>& schema,
                                                            const IpcWriteOptions& options) {
  // Taken before the move: argument evaluation order is unspecified, so sink.get() inside the call
  // could see an already emptied pointer.
  io::OutputStream* raw = sink.get();
  return MakeWriter(std::move(sink), raw, schema, options);
}

Result<std::shared_ptr<RecordBatchWriter>> MakeStreamWriter(io::OutputStream* sink,
                                                            const std::shared_ptr<Schema>& schema,
                                                            const IpcWriteOptions& options) {
  // The writer holds only the raw pointer here, so the caller must keep the stream alive until the
  // last write or Close.
  return MakeWriter(nullptr, sink, schema, options);
}

Result<std::shared_ptr<Buffer>> SerializeSchema(const Schema& schema, MemoryPool* pool) {
  std::string metadata;
  RIVUL_COLUMNAR_RETURN_NOT_OK(internal::EncodeSchemaMessage(schema, &metadata));
  // The 16 spare bytes cover the 8-byte prefix and at most 7 bytes of padding at alignment 8. No
  // end marker follows the schema message.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto out,
                                 io::BufferOutputStream::Create(int64_t(metadata.size()) + 16, pool));
  RIVUL_COLUMNAR_RETURN_NOT_OK(WriteMessage(out.get(), metadata, 8));
  return out->Finish();
}

}  // namespace rivul::columnar::ipc
