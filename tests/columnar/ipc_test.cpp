/*
 * Checks the IPC stream writer and reader against each other, then the reader against damaged and
 * hand-built input. The round-trip tests write batches into a buffer, read them back and compare
 * them through ExpectSameBatches. The corruption tests either alter a valid stream or join
 * SchemaHead, one framed message and kEndOfStream, and expect a specific kind of status. Schemas
 * that the writer would refuse come from SchemaMessage, which builds the FlatBuffers tables slot
 * by slot. The tests rely throughout on the stream order of schema message, batch messages and an
 * 8-byte end marker, which is why `size() - 8` cuts off just the marker.
 */
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "columnar/ipc.h"
#include "columnar/ipc_format.h"
#include "ipc_test_util.h"

namespace rivul::columnar {
namespace {

using testing::AllTypesBatch;
using testing::ReadStream;
using testing::WriteStream;

// The size assertion returns before the loop, so `actual[i]` cannot run past the end. A fatal
// assertion in here leaves this helper alone: the calling test carries on after it.
void ExpectSameBatches(const RecordBatchVector& expected, const RecordBatchVector& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Full validation comes before the comparison, so an inconsistent batch is reported as such
    // and not merely as unequal.
    ASSERT_OK(actual[i]->ValidateFull());
    EXPECT_TRUE(actual[i]->Equals(*expected[i], true))
        << "batch " << i << "\nexpected:\n" << expected[i]->ToString() << "\nactual:\n"
        << actual[i]->ToString();
  }
}

TEST(IpcRoundTrip, EveryTypeWithNullsMetadataAndEmptyBatches) {
  auto batch = AllTypesBatch();
  ASSERT_OK(batch->ValidateFull());
  ASSERT_OK_AND_ASSIGN(auto empty, RecordBatch::MakeEmpty(batch->schema()));
  // Zero rows are reached in two ways, by MakeEmpty and by a zero-length slice of a filled batch.
  // The filled batch follows again, to show that empty messages do not upset the reading of the
  // next one.
  const RecordBatchVector batches{batch, empty, batch->Slice(0, 0), batch};
  ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(batch->schema(), batches));
  ASSERT_OK_AND_ASSIGN(auto read, ReadStream(stream));

  EXPECT_TRUE(read.schema->Equals(*batch->schema(), true)) << read.schema->ToString(true);
  ASSERT_TRUE(read.schema->HasMetadata());
  EXPECT_EQ(read.schema->metadata()->keys(), batch->schema()->metadata()->keys());
  EXPECT_EQ(read.schema->metadata()->values(), batch->schema()->metadata()->values());
  EXPECT_EQ(read.schema->GetFieldByName("utf8")->metadata()->ToString(),
            batch->schema()->GetFieldByName("utf8")->metadata()->ToString());
  EXPECT_FALSE(read.schema->GetFieldByName("i32")->nullable());
  EXPECT_EQ(read.schema->GetFieldByName("ts_ms_utc")->type()->ToString(), "timestamp[ms, tz=UTC]");
  EXPECT_EQ(read.schema->GetFieldByName("list_f32")->type()->ToString(), "list<item: float>");
  ExpectSameBatches(batches, read.batches);
}

TEST(IpcRoundTrip, SlicesAtEveryOffsetAndLength) {
  // Bitmaps at bit offsets, offsets that must be rebased, nested children
  // addressed through sliced parents.
  auto batch = AllTypesBatch();
  RecordBatchVector slices;
  // Zero-length slices are included at each starting row. A batch of 8 rows, for example, would
  // give 9 slices at offset 0, 8 at offset 1 and so on down to 2 at offset 7, 44 in total.
  for (int64_t offset = 0; offset < batch->num_rows(); ++offset)
    for (int64_t length = 0; offset + length <= batch->num_rows(); ++length)
      slices.push_back(batch->Slice(offset, length));
  ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(batch->schema(), slices));
  ASSERT_OK_AND_ASSIGN(auto read, ReadStream(stream));
  ExpectSameBatches(slices, read.batches);
}

TEST(IpcRoundTrip, SliceWritesOnlyItsRows) {
  // Row 0 holds 1 MiB and row 1 four bytes, so the data of the slice starts at offset 1048576 of
  // the column. If the large value were written along with the slice, the stream would exceed the
  // 1024-byte limit about a thousand times over.
  std::string big(1 << 20, 'x');
  auto column = testing::Strings(binary(), {big, "tail"});
  auto batch = RecordBatch::Make(schema({field("b", binary())}), 2, {column});
  ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(batch->schema(), {batch->Slice(1, 1)}));
  EXPECT_LT(stream->size(), 1024);
  ASSERT_OK_AND_ASSIGN(auto read, ReadStream(stream));
  ASSERT_EQ(read.batches.size(), 1u);
  // Reading the value back shows that offsets and data were moved together: the row spans 1048576
  // to 1048580 in the source, but just four bytes of data belong to it.
  EXPECT_EQ(std::static_pointer_cast<BinaryArray>(read.batches[0]->column(0))->GetView(0), "tail");
}

TEST(IpcRoundTrip, SchemaOnlyStream) {
  auto s = schema({field("k", int64(), false), field("v", utf8())},
                  key_value_metadata({{"origin", "merge-of-nothing"}}));
  ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(s, {}));
  ASSERT_OK_AND_ASSIGN(auto read, ReadStream(stream));
  EXPECT_TRUE(read.schema->Equals(*s, true));
  EXPECT_TRUE(read.batches.empty());


  // Reading past the end keeps answering "no more batches".
  ASSERT_OK_AND_ASSIGN(auto reader, ipc::RecordBatchStreamReader::Open(
                                        std::make_shared<io::BufferReader>(stream)));
  std::shared_ptr<RecordBatch> batch;
  // The end is reported as an OK status with a null batch, so callers have to test the pointer and
  // not the status. The second call must give the same answer although the end marker has already
  // been consumed.
  ASSERT_OK(reader->ReadNext(&batch));
  EXPECT_EQ(batch, nullptr);
  ASSERT_OK(reader->ReadNext(&batch));
  EXPECT_EQ(batch, nullptr);
}

TEST(IpcRoundTrip, SchemaMessageAlone) {
  auto s = AllTypesBatch()->schema();
  ASSERT_OK_AND_ASSIGN(auto message, ipc::SerializeSchema(*s));
  // ReadSchema takes the message straight from an input stream, with no RecordBatchStreamReader
  // involved.
  io::BufferReader in(message);
  ASSERT_OK_AND_ASSIGN(auto read, ipc::ReadSchema(&in));
  EXPECT_TRUE(read->Equals(*s, true));
}

// The framing, checked byte by byte: what any reader relies on.
TEST(IpcWrite, FramingPaddingAndEndMarker) {
  for (int32_t alignment : {8, 64}) {
    SCOPED_TRACE(alignment);
    ipc::IpcWriteOptions options;
    options.alignment = alignment;
    auto batch = AllTypesBatch()->Slice(3, 5);
    ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(batch->schema(), {batch}, options));
    const uint8_t* p = stream->data();
    // `pos` stands at the start of a message on each turn: 4 bytes of marker, 4 of length, then
    // the metadata, then the body.
    int64_t pos = 0;
    int messages = 0;
    for (;;) {
      uint32_t marker, length;
      // The words are copied out because `p + pos` is a plain byte address. They are taken in host
      // byte order, so the checks on `length` assume a little-endian host.
      std::memcpy(&marker, p + pos, 4);
      std::memcpy(&length, p + pos + 4, 4);
      // This has to be fatal: after a wrong marker the next word is no length, and the walk would
      // leave the buffer.
      ASSERT_EQ(marker, 0xFFFFFFFFu);
      // A zero length is the end marker. Leaving here keeps it out of `messages` and leaves `pos`
      // at its first byte, hence the `pos + 8` compared with the stream size below.
      if (length == 0) break;
      // The 8-byte prefix counts towards the alignment. With 64, a length of 56, 120 or 184 passes
      // while 64 does not. As bodies are padded too, each message starts on a multiple of the
      // alignment, and so does each body.
      ASSERT_EQ((8 + length) % uint32_t(alignment), 0u);
      ipc::internal::DecodedMessage m;
      ASSERT_OK(ipc::internal::DecodeMessage(p + pos + 8, length, &m));
      EXPECT_EQ(m.version, ipc::internal::kMetadataV5);
      EXPECT_EQ(m.body_length % alignment, 0);
      for (const auto& b : m.batch.buffers) {
        EXPECT_EQ(b.offset % alignment, 0);
        // Buffer offsets count from the start of the body. The end of a buffer may fall short of
        // the body's end, since the length of a buffer need not include its padding.
        EXPECT_LE(b.offset + b.length, m.body_length);
      }
      pos += 8 + length + m.body_length;
      ++messages;
    }
    // The schema message and one batch message.
    EXPECT_EQ(messages, 2);
    EXPECT_EQ(pos + 8, stream->size());
    ASSERT_OK_AND_ASSIGN(auto read, ReadStream(stream));
    ExpectSameBatches({batch}, read.batches);
  }
}

TEST(IpcWrite, RefusesWhatItCannotWrite) {
  auto s = schema({field("x", int32())});
  ASSERT_OK_AND_ASSIGN(auto sink, io::BufferOutputStream::Create(64));
  ASSERT_OK_AND_ASSIGN(auto writer, ipc::MakeStreamWriter(sink, s));
  // The type and the row count would fit; the field name "y" alone makes this schema differ from
  // the writer's.
  auto other = RecordBatch::Make(schema({field("y", int32())}), 1,
                                 {testing::Fixed<int32_t>(int32(), {1})});
  EXPECT_TRUE(writer->WriteRecordBatch(*other).IsInvalid());
  ASSERT_OK(writer->Close());
  // This batch matches the schema, so its refusal can come from nothing but the closed writer.
  auto same = RecordBatch::Make(s, 1, {testing::Fixed<int32_t>(int32(), {1})});
  EXPECT_TRUE(writer->WriteRecordBatch(*same).IsInvalid());

  // Batches that do not fit their schema are refused before a byte is
  // written: a reader decodes each column by its field.
  struct Case {
    const char* name;
    std::shared_ptr<RecordBatch> batch;
    // A part of the expected message, looked up with find(), so the text around it may vary.
    const char* error;
  };
  // In the first case five int32 rows need 20 bytes and the buffer has 4. The last case has zero
  // rows, so no buffer size can be at fault and the column count alone has to be noticed.
  const std::vector<Case> cases{
      {"buffer shorter than the column",
       RecordBatch::Make(s, 5, {MakeArray(ArrayData::Make(int32(), 5, {nullptr, Buffer::FromString("abcd")}, 0))}),
       "too small"},
      {"int64 column under an int32 field",
       RecordBatch::Make(s, 2, {testing::Fixed<int64_t>(int64(), {1, 2})}), "type not match schema: int64 vs int32"},
      {"no column", RecordBatch::Make(s, 0, ArrayVector{}), "Number of columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(auto out, io::BufferOutputStream::Create(64));
    ASSERT_OK_AND_ASSIGN(auto fresh, ipc::MakeStreamWriter(out, s));
    // MakeStreamWriter has already put the schema message into the sink, so the position is taken
    // after it. Finding the same position after the failed write proves that no part of the batch
    // got out.
    const int64_t schema_end = *out->Tell();
    const Status st = fresh->WriteRecordBatch(*c.batch);
    EXPECT_TRUE(st.IsInvalid()) << st.ToString();
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.ToString();
    EXPECT_EQ(*out->Tell(), schema_end);
  }

  // Unsupported types are refused when the writer is made, before there is any batch. In the
  // second schema the type sits inside a struct, so a check of the top-level fields alone would
  // miss it.
  auto dict = schema({field("d", dictionary(int32(), utf8()))});
  EXPECT_TRUE(ipc::MakeStreamWriter(sink, dict).status().IsNotImplemented());
  auto large = schema({field("l", struct_({field("s", large_utf8())}))});
  EXPECT_TRUE(ipc::MakeStreamWriter(sink, large).status().IsNotImplemented());
  ipc::IpcWriteOptions odd;
  // 12 is neither a power of two nor a multiple of 8.
  odd.alignment = 12;
  EXPECT_TRUE(ipc::MakeStreamWriter(sink, s, odd).status().IsInvalid());
}

// The writer checks structure only; values their type forbids are refused
// where bytes come in.
TEST(IpcRead, RefusesValuesTheirTypeForbids) {
  // The one child of a map type is its entries field, whose struct type is reused here so that the
  // entries match the map. The key of entry 1 is null.
  const auto map_type = map(utf8(), int64());
  const auto entries = testing::Nested(map_type->field(0)->type(), 3, {},
                                       {testing::Strings(utf8(), {"a", std::nullopt, "c"}),
                                        testing::Fixed<int64_t>(int64(), {1, 2, 3})});
  struct Case {
    const char* name;
    std::shared_ptr<Array> column;
    // Null marks a case that has to read back; otherwise the text is the end of the exact status
    // string.
    const char* error;
  };
  // A precision of 2 covers -99 to 99, so 99 passes and -100 is the value named in the error. A
  // precision of 40 is more than the 38 digits of a 128-bit decimal, so values there have to be
  // checked at 256 bits. The map offsets 0, 1, 3 put entries 1 and 2 into the second row, and with
  // them the null key.
  const std::vector<Case> cases{
      {"decimal256 within its precision",
       testing::Decimals(decimal256(40, 0), {1, -1}, {true, true}), nullptr},
      {"decimal256 beyond its precision",
       testing::Decimals(decimal256(2, 0), {99, -100}, {true, true}),
       "Decimal value -100 does not fit in precision of 2"},
      {"null map key", testing::Lists(map_type, {0, 1, 3}, {true, true}, entries),
       "Map array keys array should have no nulls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = schema({field("x", c.column->type())});
    auto batch = RecordBatch::Make(s, c.column->length(), {c.column});
    // Writing has to succeed even for the forbidden values, otherwise the error checked below
    // would not be the reader's.
    ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(s, {batch}));
    auto result = ReadStream(stream);
    if (c.error == nullptr) {
      ASSERT_OK(result.status());
      ExpectSameBatches({batch}, result->batches);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().ToString(),
              std::string("Invalid: IPC: invalid record batch: In column 0: ") + c.error);
  }
}

// Counts pool calls; the reader must not allocate when reading in place.
TEST(IpcRead, InPlaceFromAnAlignedBufferCopiesNothing) {
  auto batch = AllTypesBatch();
  ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(batch->schema(), {batch}));
  // The stream is written before this pool exists, so whatever it counts comes from reading.
  testing::CountingPool pool;
  ipc::IpcReadOptions options;
  options.memory_pool = &pool;
  ASSERT_OK_AND_ASSIGN(auto reader, ipc::RecordBatchStreamReader::Open(
                                        std::make_shared<io::BufferReader>(stream), options));
  ASSERT_OK_AND_ASSIGN(auto read, reader->Next());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(pool.calls(), 0);
  const uint8_t* begin = stream->data();
  const uint8_t* end = begin + stream->size();
  // Buffer 0 is the validity bitmap. A fixed-width column has its values in buffer 1, while a
  // string column has offsets there and its characters in buffer 2.
  const auto& values = read->GetColumnByName("i64")->data()->buffers[1];
  // An address inside the stream's memory shows that the column points into the input instead of
  // holding a copy. That is also why the input buffer has to stay alive as long as the batch.
  EXPECT_TRUE(values->data() >= begin && values->data() < end);
  const auto& chars = read->GetColumnByName("utf8")->data()->buffers[2];
  EXPECT_TRUE(chars->data() >= begin && chars->data() < end);

  // At an odd address the stream still reads, through copies.
  std::string shifted(1, '\0');
  shifted += stream->view();
  auto holder = Buffer::FromString(std::move(shifted));
  ipc::IpcReadOptions copy_options;
  copy_options.memory_pool = &pool;
  ASSERT_OK_AND_ASSIGN(auto shifted_reader,
                       ipc::RecordBatchStreamReader::Open(
                           std::make_shared<io::BufferReader>(SliceBuffer(holder, 1, stream->size())),
                           copy_options));
  ASSERT_OK_AND_ASSIGN(auto copy, shifted_reader->Next());
  ASSERT_NE(copy, nullptr);
  // The pool was still at zero after the first reader, so these calls belong to the shifted read.
  EXPECT_GT(pool.calls(), 0);
  EXPECT_TRUE(copy->Equals(*batch, true));
}

// An input stream that cannot lend its memory (as a file or socket).
class CopyingStream final : public io::InputStream {
 public:
  // Zero-copy support is not overridden, so the answer of the inner BufferReader is not passed on
  // to the caller.
  explicit CopyingStream(std::shared_ptr<Buffer> data) : reader_(std::move(data)) {}
  Result<int64_t> Read(int64_t nbytes, void* out) override {
    // Hand out at most 1000 bytes per call, as a pipe would.
    return reader_.Read(std::min<int64_t>(nbytes, 1000), out);
  }
  Result<std::shared_ptr<Buffer>> Read(int64_t) override {
    // Failing here makes a test notice if the reader asks this stream for a buffer instead of
    // supplying its own memory.
    return Status::NotImplemented("not used by the reader");
  }
  Status Close() override { return reader_.Close(); }
  bool closed() const override { return reader_.closed(); }
  Result<int64_t> Tell() const override { return reader_.Tell(); }

 private:
  io::BufferReader reader_;
};

TEST(IpcRead, FromAStreamWithoutZeroCopy) {
  auto batch = AllTypesBatch();
  // The second batch is read from wherever the first one stopped, so a short read that was
  // miscounted in the first would make the second fail.
  ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(batch->schema(), {batch, batch->Slice(2, 3)}));
  ASSERT_OK_AND_ASSIGN(auto reader, ipc::RecordBatchStreamReader::Open(
                                        std::make_shared<CopyingStream>(stream)));
  ASSERT_OK_AND_ASSIGN(auto all, reader->ToRecordBatches());
  ExpectSameBatches({batch, batch->Slice(2, 3)}, all);
}

TEST(IpcRead, LengthsBeyondTheInputAllocateNothingLarge) {
  // A schema, then a message that claims 1.5 GiB of metadata (and one that
  // claims a huge body) followed by a few bytes.
  auto s = schema({field("x", int32())});
  ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(s, {}));
  // The end marker is dropped so that another message can follow the schema.
  std::string bytes(stream->view().substr(0, size_t(stream->size() - 8)));
  // The length word is little-endian 0x60000000, or 1610612736 bytes, and 64 bytes follow. The
  // explicit count of 8 is needed because the literal contains zero bytes, at which a plain string
  // conversion would stop.
  std::string huge_metadata = bytes + std::string("\xff\xff\xff\xff\x00\x00\x00\x60", 8) +
                              std::string(64, '\0');

  std::string metadata;
  // One row with one field node, no bitmap and 8 bytes of values: a plausible message, except that
  // its body is declared as 1 TiB while 16 bytes follow.
  ipc::internal::EncodeRecordBatchMessage(1, {{1, 0}}, {{0, 0}, {0, 8}}, int64_t(1) << 40,
                                          &metadata);
  const uint32_t prefix[2] = {0xFFFFFFFFu, uint32_t(metadata.size())};
  std::string huge_body = bytes + std::string(reinterpret_cast<const char*>(prefix), 8) +
                          metadata + std::string(16, '\0');

  for (const std::string& input : {huge_metadata, huge_body}) {
    // The two inputs lead to different reads: BufferReader can lend its memory and knows its size,
    // while CopyingStream offers no size, so a shortage shows up there only as the bytes run out.
    for (bool zero_copy : {true, false}) {
      ProxyMemoryPool pool(system_memory_pool());
      ipc::IpcReadOptions options;
      options.memory_pool = &pool;
      std::shared_ptr<io::InputStream> in;
      if (zero_copy) {
        in = std::make_shared<io::BufferReader>(Buffer::FromString(input));
      } else {
        in = std::make_shared<CopyingStream>(Buffer::FromString(input));
      }
      // Opening succeeds because the schema message is intact. The damage is met by the first
      // ReadNext.
      ASSERT_OK_AND_ASSIGN(auto reader, ipc::RecordBatchStreamReader::Open(in, options));
      std::shared_ptr<RecordBatch> batch;
      const Status st = reader->ReadNext(&batch);
      EXPECT_TRUE(st.IsInvalid()) << st.ToString();
      EXPECT_NE(st.message().find("truncated"), std::string::npos) << st.ToString();
      // The peak is what counts: a large block allocated and freed again before the error returned
      // would still show up here.
      EXPECT_LT(pool.max_memory(), 1 << 20);
      // The error sticks.
      EXPECT_TRUE(reader->ReadNext(&batch).IsInvalid());
    }
  }
}

// ------------------------------------------------------------ corrupt input

// Every prefix of a stream is an error: also one cut on a message boundary,
// which lacks the end-of-stream marker. Only a reader told to accept a
// missing marker reads those as shorter streams.
TEST(IpcCorrupt, EveryTruncation) {
  // A slice that starts at row 1 has its bitmaps and offsets away from zero in the source. Seven
  // columns are picked to keep the stream short, since each prefix of it is read twice.
  auto all = AllTypesBatch()->Slice(1, 6);
  ArrayVector columns;
  FieldVector fields;
  for (const char* name : {"bool", "i64", "utf8", "dec128", "list_f32", "struct", "map"}) {
    const int i = all->schema()->GetFieldIndex(name);
    columns.push_back(all->column(i));
    fields.push_back(all->schema()->field(i));
  }
  auto batch = RecordBatch::Make(schema(fields, all->schema()->metadata()), 6, columns);
  ASSERT_OK_AND_ASSIGN(auto sink, io::BufferOutputStream::Create(4096));
  ASSERT_OK_AND_ASSIGN(auto writer, ipc::MakeStreamWriter(sink, batch->schema()));
  // Entry k is the end of the schema plus k batches, so an index into this list is also the number
  // of complete batches before the cut.
  std::vector<int64_t> boundaries{*sink->Tell()};
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK(writer->WriteRecordBatch(*batch));
    boundaries.push_back(*sink->Tell());
  }
  // Close appends the end marker after the last boundary. A cut inside the marker is therefore on
  // no boundary and has to fail for the lenient reader too.
  ASSERT_OK(writer->Close());
  ASSERT_OK_AND_ASSIGN(auto stream, sink->Finish());

  ipc::IpcReadOptions lenient;
  lenient.allow_missing_end_of_stream = true;
  // The full length is left out because it is no truncation; it is read at the end of the test.
  // Cut 0 is an error even when lenient, as an empty input has no schema.
  for (int64_t cut = 0; cut < stream->size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(stream->size()));
    auto result = ReadStream(SliceBuffer(stream, 0, cut));
    ASSERT_FALSE(result.ok());
    ASSERT_TRUE(result.status().IsInvalid()) << result.status().ToString();
    auto lenient_result = ReadStream(SliceBuffer(stream, 0, cut), lenient);
    const auto at = std::find(boundaries.begin(), boundaries.end(), cut);
    if (at == boundaries.end()) {
      ASSERT_FALSE(lenient_result.ok());
      ASSERT_TRUE(lenient_result.status().IsInvalid()) << lenient_result.status().ToString();
    } else {
      ASSERT_TRUE(lenient_result.ok()) << lenient_result.status().ToString();
      // A cut at boundaries[1], for example, leaves the schema and one batch, and the lenient read
      // returns that one batch.
      EXPECT_EQ(lenient_result->batches.size(), size_t(at - boundaries.begin()));
    }
  }
  // A cut at a boundary names what is missing.
  auto cut = ReadStream(SliceBuffer(stream, 0, boundaries[1]));
  EXPECT_EQ(cut.status().ToString(),
            "Invalid: IPC: stream ends without its end-of-stream marker");
  ASSERT_OK_AND_ASSIGN(auto whole, ReadStream(stream));
  EXPECT_EQ(whole.batches.size(), 2u);
}

// Every single-bit flip of a small stream: an error or batches that pass
// full validation; never a crash (the sanitizers watch).
TEST(IpcCorrupt, EveryBitFlip) {
  // The columns cover plain values, a string with offsets and data, and a list with a child, with
  // a null in row 1 of each. The list offsets 0, 1, 1, 3 give [1], null and [2, 3].
  auto s = schema({field("i", int32()), field("s", utf8()), field("l", list(float32()))});
  auto batch = RecordBatch::Make(
      s, 3,
      {testing::Fixed<int32_t>(int32(), {1, 2, 3}, {true, false, true}),
       testing::Strings(utf8(), {"ab", std::nullopt, "cde"}),
       testing::Lists(list(float32()), {0, 1, 1, 3}, {true, false, true},
                      testing::Fixed<float>(float32(), {1, 2, 3}))});
  ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(s, {batch}));
  std::string bytes(stream->view());
  int errors = 0, reads = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // Each flip starts from a fresh copy, so the damage is one bit at a time and does not add
      // up.
      std::string flipped = bytes;
      // Flipping bit 1 of a byte 0x01 gives 0x03. The cast to uint8_t keeps a negative char from
      // being sign-extended before the XOR.
      flipped[i] = char(uint8_t(flipped[i]) ^ (1u << bit));
      auto result = ReadStream(Buffer::FromString(std::move(flipped)));
      ++reads;
      if (!result.ok()) {
        ++errors;
        continue;
      }
      // A flip inside a value can go unnoticed, for instance an int32 1 that becomes 3. Such a
      // stream may read, but what it yields has to be valid.
      for (const auto& b : result->batches) ASSERT_OK(b->ValidateFull());
    }
  }
  // Most of a small stream is structure: most flips must be caught.
  EXPECT_GT(errors, reads / 2);
}

// The framing of one message around `metadata` and `body`.
std::string Frame(const std::string& metadata, const std::string& body) {
  // Metadata of 13 bytes is padded to 16 and the prefix states 16; a size of 16 stays as it is.
  // With the 8-byte prefix the body then starts a multiple of 8 bytes into the message. The body
  // is appended as given, so its padding is up to the caller.
  std::string padded = metadata;
  padded.resize((metadata.size() + 7) / 8 * 8, '\0');
  const uint32_t prefix[2] = {0xFFFFFFFFu, uint32_t(padded.size())};
  return std::string(reinterpret_cast<const char*>(prefix), 8) + padded + body;
}

// The length is given because the literal contains zero bytes.
const std::string kEndOfStream("\xff\xff\xff\xff\0\0\0\0", 8);

// The schema message of a stream of `s`, without the end-of-stream marker.
std::string SchemaHead(const std::shared_ptr<Schema>& s) {
  // gtest's fatal assertions need a void function. This helper returns a string, so it takes the
  // value with ValueOrDie.
  auto stream = WriteStream(s, {}).ValueOrDie();
  return std::string(stream->view().substr(0, size_t(stream->size() - 8)));
}

// Lays the values out as raw memory in host byte order and pads with zeros to a multiple of 8:
// three int32 values take 12 bytes and become 16, three chars become 8. Buffer specs state the
// unpadded length.
template <typename T>
std::string Raw(std::initializer_list<T> values) {
  std::string out(values.size() * sizeof(T), '\0');
  std::memcpy(out.data(), values.begin(), out.size());
  out.resize((out.size() + 7) / 8 * 8, '\0');
  return out;
}

TEST(IpcCorrupt, CraftedRecordBatches) {
  using ipc::internal::BufferSpec;
  using ipc::internal::FieldNode;
  // Schema: i: int32, s: utf8. Body: i values at 0, s offsets at 16, s data at 32.
  auto s = schema({field("i", int32()), field("s", utf8())});
  const std::string head = SchemaHead(s);
  const std::string ints = Raw<int32_t>({1, 2, 3});
  const std::string offsets = Raw<int32_t>({0, 1, 2, 3});
  const std::string chars = Raw<char>({'a', 'b', 'c'});
  // 16 + 16 + 8 = 40 bytes. The offsets have four entries for three strings, since the last one
  // closes the last string.
  const std::string body = ints + offsets + chars;
  // In order: validity and values of `i`, then validity, offsets and data of `s`. An empty
  // validity buffer is accepted here because both nodes state a null count of 0.
  const std::vector<BufferSpec> good_buffers{{0, 0}, {0, 12}, {0, 0}, {16, 16}, {32, 3}};
  const std::vector<FieldNode> good_nodes{{3, 0}, {3, 0}};

  struct Case {
    const char* name;
    // The row count of the batch itself, which the message states apart from the length in each
    // field node.
    int64_t length;
    std::vector<FieldNode> nodes;
    std::vector<BufferSpec> buffers;
    std::string body;
    int64_t body_length;  // as declared; -1: the body's size
    const char* error;
  };
  // Replaces one entry of the good buffers, so that a case differs from the valid message in a
  // single place.
  auto with_buffer = [&](size_t i, BufferSpec b) {
    auto out = good_buffers;
    out[i] = b;
    return out;
  };
  // Here the second string would run from 2 back to 1. Below, the last offset of 9 lies past the 3
  // bytes of data, and 0xFF is a byte that cannot occur in UTF-8.
  std::string bad_offsets = ints + Raw<int32_t>({0, 2, 1, 3}) + chars;
  std::string past_data = ints + Raw<int32_t>({0, 1, 2, 9}) + chars;
  std::string bad_utf8 = ints + offsets + Raw<char>({'a', '\xff', 'c'});
  // Sizes are missed narrowly: 8 bytes of values where three int32 need 12, and 12 bytes of
  // offsets where four entries need 16. In the null count case an extra byte at offset 40 holds 7,
  // binary 111, which marks three rows valid while the node claims one null. "bitmap too short"
  // claims a null with no bitmap at all.
  const std::vector<Case> cases{
      {"negative length", 3, {{-1, 0}, {3, 0}}, good_buffers, body, -1, "field node"},
      {"null count above length", 3, {{3, 4}, {3, 0}}, good_buffers, body, -1, "field node"},
      {"missing node", 3, {{3, 0}}, good_buffers, body, -1, "fewer field nodes"},
      {"extra node", 3, {{3, 0}, {3, 0}, {3, 0}}, good_buffers, body, -1, "field nodes"},
      {"missing buffer", 3, good_nodes, {{0, 0}, {0, 12}, {0, 0}, {16, 16}}, body, -1,
       "fewer buffers"},
      {"buffer past body", 3, good_nodes, with_buffer(4, {32, 100}), body, -1, "outside"},
      {"negative buffer offset", 3, good_nodes, with_buffer(1, {-8, 12}), body, -1, "outside"},
      {"values too short", 3, good_nodes, with_buffer(1, {0, 8}), body, -1, "too small"},
      {"offsets too short", 3, good_nodes, with_buffer(3, {16, 12}), body, -1, "too small"},
      {"bitmap too short", 3, {{3, 1}, {3, 0}}, good_buffers, body, -1, "too small"},
      {"offsets decrease", 3, good_nodes, good_buffers, bad_offsets, -1, "non-monotonic"},
      {"offsets past data", 3, good_nodes, good_buffers, past_data, -1, "out of bounds"},
      {"invalid utf8", 3, good_nodes, good_buffers, bad_utf8, -1, "UTF8"},
      {"null count not matching bitmap", 3, {{3, 1}, {3, 0}}, with_buffer(0, {40, 1}),
       body + Raw<uint8_t>({7}), -1, "null_count"},
      {"column shorter than batch", 4, good_nodes, good_buffers, body, -1, "rows"},
      {"body beyond input", 3, good_nodes, good_buffers, body, 4096, "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string metadata;
    const int64_t body_length = c.body_length < 0 ? int64_t(c.body.size()) : c.body_length;
    // The encoder takes nodes, buffers and body length as given, which lets a message contradict
    // itself or its body.
    ipc::internal::EncodeRecordBatchMessage(c.length, c.nodes, c.buffers, body_length, &metadata);
    auto result = ReadStream(Buffer::FromString(head + Frame(metadata, c.body) + kEndOfStream));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.status().IsInvalid()) << result.status().ToString();
    EXPECT_NE(result.status().message().find(c.error), std::string::npos)
        << result.status().ToString();
  }
  // The unchanged case reads.
  std::string metadata;
  // This baseline ties each refusal above to the one thing its case changed.
  ipc::internal::EncodeRecordBatchMessage(3, good_nodes, good_buffers, int64_t(body.size()),
                                          &metadata);
  ASSERT_OK_AND_ASSIGN(auto read,
                       ReadStream(Buffer::FromString(head + Frame(metadata, body) + kEndOfStream)));
  ASSERT_EQ(read.batches.size(), 1u);
  EXPECT_EQ(read.batches[0]->num_rows(), 3);
}

// Columns whose values take no memory (zero-width, no fields, the null type)
// let a tiny stream claim any row count. Such counts are refused by the
// row bound, and every size computed from them is overflow-checked.
TEST(IpcCorrupt, RowCountsNearInt64Max) {
  using ipc::internal::BufferSpec;
  using ipc::internal::FieldNode;
  // With this many rows even the usual rounding to bitmap bytes, (rows + 7) / 8, would overflow
  // int64. Doubling 2^62 would overflow as well.
  constexpr int64_t kMax = INT64_MAX;
  constexpr int64_t k2e62 = int64_t{1} << 62;
  ipc::IpcReadOptions unbounded;
  // Lifts the row bound, so that the size checks behind it are reached.
  unbounded.max_batch_rows = kMax;
  struct Case {
    const char* name;
    std::shared_ptr<DataType> type;
    int64_t rows;
    std::vector<FieldNode> nodes;
    std::vector<BufferSpec> buffers;
    // A reference, so `defaults` and `unbounded` have to outlive the cases; both are declared
    // before the vector.
    const ipc::IpcReadOptions& options;
    const char* error;  // null: reads
  };
  const auto defaults = ipc::IpcReadOptions::Defaults();
  // One claimed null makes a bitmap necessary: for kMax rows that is 2^60 bytes, and the buffer
  // has 8. The last case is consistent in spite of its row count, as kMax lists of zero items need
  // a child of length 0, which is what its second node says.
  const std::vector<Case> cases{
      {"fixed_size_binary[0]", fixed_size_binary(0), kMax, {{kMax, 0}}, {{0, 0}, {0, 0}}, defaults,
       "record batch of 9223372036854775807 rows, more than the 2147483647 allowed"},
      {"struct<>", struct_({}), kMax, {{kMax, 0}}, {{0, 0}}, defaults, "more than the"},
      {"fixed_size_list[0]", fixed_size_list(int32(), 0), kMax, {{kMax, 0}, {0, 0}},
       {{0, 0}, {0, 0}, {0, 0}}, defaults, "more than the"},
      {"2^62 nulls", null(), k2e62, {{k2e62, k2e62}}, {}, defaults, "more than the"},
      {"fixed_size_binary[0] with nulls, unbounded", fixed_size_binary(0), kMax, {{kMax, 1}},
       {{0, 8}, {0, 0}}, unbounded, "validity bitmap buffer too small"},
      {"struct<> with nulls, unbounded", struct_({}), kMax, {{kMax, 1}}, {{0, 8}}, unbounded,
       "validity bitmap buffer too small"},
      {"fixed_size_list[0], unbounded", fixed_size_list(int32(), 0), kMax, {{kMax, 0}, {0, 0}},
       {{0, 0}, {0, 0}, {0, 0}}, unbounded, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = SchemaHead(schema({field("f", c.type)}));
    std::string metadata;
    // Backs the 8-byte bitmaps of two cases. In the others the buffers are empty and these bytes
    // are not referred to.
    const std::string body(8, '\0');
    ipc::internal::EncodeRecordBatchMessage(c.rows, c.nodes, c.buffers, int64_t(body.size()),
                                            &metadata);
    const std::string stream = head + Frame(metadata, body) + kEndOfStream;
    auto result = ReadStream(Buffer::FromString(stream), c.options);
    if (c.error == nullptr) {
      ASSERT_OK(result.status());
      ASSERT_EQ(result->batches.size(), 1u);
      // The row count has to survive unchanged, neither clipped nor wrapped.
      EXPECT_EQ(result->batches[0]->num_rows(), c.rows);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.status().IsInvalid()) << result.status().ToString();
    EXPECT_NE(result.status().message().find(c.error), std::string::npos)
        << result.status().ToString();
  }
}

// A schema message of one field "f" with the given type union tag and type
// table, built by hand.
std::string SchemaMessage(uint8_t type_tag,
                          const std::function<void(flatbuffers::FlatBufferBuilder&)>& type_fields,
                          int16_t endianness = 0, bool dictionary = false, int16_t version = 4,
                          int copies = 1) {
  namespace fb = flatbuffers;
  // FlatBuffers does not allow a table to be built inside another, so the parts are finished from
  // the inside out: type, name and children, then the field, the schema and the message.
  fb::FlatBufferBuilder b;
  // Without this the builder leaves out a scalar equal to its default. The default passed to the
  // calls below is 0, so an explicit 0 would be missing from the table.
  b.ForceDefaults(true);
  // A FlatBuffers vtable starts with two 16-bit sizes, followed by a 16-bit entry per field. Field
  // 0 is therefore at 4 and field 3 at 10.
  const auto slot = [](int id) { return fb::voffset_t(4 + 2 * id); };
  std::vector<fb::Offset<fb::Table>> field_tables;
  // The copies are identical fields, all named "f".
  for (int copy = 0; copy < copies; ++copy) {
    fb::Offset<fb::Table> dict = 0;
    if (dictionary) {
      const auto start = b.StartTable();
      b.AddElement<int64_t>(slot(0), 0, 0);
      dict = fb::Offset<fb::Table>(b.EndTable(start));
    }
    const auto type_start = b.StartTable();
    // The callback runs while the type table is open, so it may add scalars but must not create
    // strings, vectors or tables.
    type_fields(b);
    const fb::Offset<void> type_table(b.EndTable(type_start));
    const auto name = b.CreateString("f");
    // The vector is present but empty, so a type that needs a child meets a count of zero and not
    // a missing vector.
    const auto children = b.CreateVector(std::vector<fb::Offset<fb::Table>>{});
    const auto start = b.StartTable();
    b.AddOffset(slot(0), name);
    b.AddElement<uint8_t>(slot(1), 1, 0);
    // A union takes two slots, the tag here and the table right after it. The tag is written as
    // given, so it need not agree with the table or be known at all.
    b.AddElement<uint8_t>(slot(2), type_tag, 0);
    b.AddOffset(slot(3), type_table);
    // Without a dictionary the slot is left out altogether, which a reader sees as an absent
    // table.
    if (dictionary) b.AddOffset(slot(4), dict);
    b.AddOffset(slot(5), children);
    field_tables.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }
  const auto fields = b.CreateVector(field_tables);
  auto start = b.StartTable();
  b.AddElement<int16_t>(slot(0), endianness, 0);
  b.AddOffset(slot(1), fields);
  const fb::Offset<void> schema_table(b.EndTable(start));
  start = b.StartTable();
  b.AddElement<int16_t>(slot(0), version, 0);
  b.AddElement<uint8_t>(slot(1), 1, 0);
  b.AddOffset(slot(2), schema_table);
  // The declared body length is 0, in keeping with the empty body passed to Frame.
  b.AddElement<int64_t>(slot(3), 0, 0);
  b.Finish(fb::Offset<fb::Table>(b.EndTable(start)));
  // The bytes are copied with their size, as they contain zeros, and before the builder that owns
  // them goes out of scope.
  return Frame(std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()), "") +
         kEndOfStream;
}

TEST(IpcCorrupt, CraftedSchemas) {
  using Fields = std::function<void(flatbuffers::FlatBufferBuilder&)>;
  const auto slot = [](int id) { return flatbuffers::voffset_t(4 + 2 * id); };
  // Adds nothing, which leaves an empty type table for cases decided by the tag or the missing
  // child.
  const Fields none = [](flatbuffers::FlatBufferBuilder&) {};
  const Fields int7 = [&](flatbuffers::FlatBufferBuilder& b) {
    b.AddElement<int32_t>(slot(0), 7, 0);
    b.AddElement<uint8_t>(slot(1), 1, 0);
  };
  const Fields int32_fields = [&](flatbuffers::FlatBufferBuilder& b) {
    b.AddElement<int32_t>(slot(0), 32, 0);
    b.AddElement<uint8_t>(slot(1), 1, 0);
  };
  // A 32-bit time holds seconds or milliseconds; microseconds need 64 bits. Unit and width are
  // each known here, and their combination is what has to be refused.
  const Fields time_us_32 = [&](flatbuffers::FlatBufferBuilder& b) {
    b.AddElement<int16_t>(slot(0), 2, 0);
    b.AddElement<int32_t>(slot(1), 32, 0);
  };
  const Fields unit9 = [&](flatbuffers::FlatBufferBuilder& b) {
    b.AddElement<int16_t>(slot(0), 9, 0);
  };
  // 99 digits do not fit in 128 bits, which hold at most 38.
  const Fields decimal_precision_99 = [&](flatbuffers::FlatBufferBuilder& b) {
    b.AddElement<int32_t>(slot(0), 99, 0);
    b.AddElement<int32_t>(slot(1), 0, 0);
    b.AddElement<int32_t>(slot(2), 128, 0);
  };
  struct Case {
    const char* name;
    std::string message;
    // The code separates the two kinds of refusal: Invalid for a schema that makes no sense,
    // NotImplemented for one that is well formed but uses something this reader does not support.
    StatusCode code;
  };
  // The version numbers in the metadata count from 0, so version 3 is passed as 2, and the default
  // argument 4 stands for version 5.
  const std::vector<Case> cases{
      {"unknown type", SchemaMessage(200, none), StatusCode::Invalid},
      {"no type", SchemaMessage(0, none), StatusCode::Invalid},
      {"int of 7 bits", SchemaMessage(2, int7), StatusCode::Invalid},
      {"time32 in microseconds", SchemaMessage(9, time_us_32), StatusCode::Invalid},
      {"timestamp unit 9", SchemaMessage(10, unit9), StatusCode::Invalid},
      {"decimal precision 99", SchemaMessage(7, decimal_precision_99), StatusCode::Invalid},
      {"list without child", SchemaMessage(12, none), StatusCode::Invalid},
      {"union", SchemaMessage(14, none), StatusCode::NotImplemented},
      {"large utf8", SchemaMessage(20, none), StatusCode::NotImplemented},
      {"big endian", SchemaMessage(2, int32_fields, 1), StatusCode::NotImplemented},
      {"dictionary", SchemaMessage(2, int32_fields, 0, true), StatusCode::NotImplemented},
      {"metadata version 3", SchemaMessage(2, int32_fields, 0, false, 2),
       StatusCode::NotImplemented},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ReadStream(Buffer::FromString(c.message));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code(), c.code) << result.status().ToString();
  }
  // The same builder with ordinary arguments gives a readable stream, so the refusals above come
  // from what each case varied.
  ASSERT_OK_AND_ASSIGN(auto good, ReadStream(Buffer::FromString(SchemaMessage(2, int32_fields))));
  EXPECT_EQ(good.schema->ToString(), "f: int32");
}

// The schema a file keeps beside data of another format may name types
// this module lacks: those fields are left out, dictionaries stand for their
// values, the rest decode, and a damaged message is still an error.
TEST(IpcPartialSchema, FieldsOfTypesNotHeldComeBackNull) {
  using Fields = std::function<void(flatbuffers::FlatBufferBuilder&)>;
  const auto slot = [](int id) { return flatbuffers::voffset_t(4 + 2 * id); };
  const Fields none = [](flatbuffers::FlatBufferBuilder&) {};
  const Fields int32_fields = [&](flatbuffers::FlatBufferBuilder& b) {
    b.AddElement<int32_t>(slot(0), 32, 0);
    b.AddElement<uint8_t>(slot(1), 1, 0);
  };
  // Precision and scale are ordinary; the width of 512 bits is what the module has no type for.
  const Fields decimal_512 = [&](flatbuffers::FlatBufferBuilder& b) {
    b.AddElement<int32_t>(slot(0), 10, 0);
    b.AddElement<int32_t>(slot(1), 0, 0);
    b.AddElement<int32_t>(slot(2), 512, 0);
  };
  struct Case {
    const char* name;
    std::string message;
    // Whether the field comes back as a field, or as a null pointer in its place.
    bool held;
  };
  for (const Case& c : {Case{"large utf8", SchemaMessage(20, none), false},
                        Case{"utf8 view", SchemaMessage(24, none), false},
                        Case{"interval", SchemaMessage(11, none), false},
                        // Its values: what a file beside it holds.
                        Case{"dictionary of int32", SchemaMessage(2, int32_fields, 0, true), true},
                        Case{"decimal of 512 bits", SchemaMessage(7, decimal_512), false},
                        Case{"int32", SchemaMessage(2, int32_fields), true},
                        // Each field opens and closes its tables: many of them
                        // leave the verifier's depth as it was.
                        Case{"200 large utf8 fields", SchemaMessage(20, none, 0, false, 4, 200), false}}) {
    SCOPED_TRACE(c.name);
    // The reader borrows the bytes of the message, which stay alive for this turn of the loop.
    io::BufferReader in(c.message);
    ASSERT_OK_AND_ASSIGN(auto partial, ipc::ReadPartialSchema(&in));
    // With an empty list the loop below would pass without having checked anything.
    ASSERT_FALSE(partial.fields.empty());
    for (const auto& f : partial.fields) {
      // Null entries are a normal result here, so a caller has to test each field before using it.
      EXPECT_EQ(f != nullptr, c.held);
      if (f != nullptr) {
        // The dictionary case gives the plain type of its values, with no trace of the dictionary.
        EXPECT_EQ(f->ToString(), "f: int32");
      }
    }
  }
  // The message to be truncated is the large utf8 one accepted above, cut to its 8-byte prefix and
  // 12 bytes of metadata, so its failure is due to the cut and not to the type. An unknown tag,
  // unlike a known type that is not held, is an error here as well.
  for (const char* what : {"big endian", "unknown type", "truncated"}) {
    SCOPED_TRACE(what);
    std::string message = std::string(what) == "big endian"     ? SchemaMessage(2, int32_fields, 1)
                          : std::string(what) == "unknown type" ? SchemaMessage(200, none)
                                                                 : SchemaMessage(20, none).substr(0, 20);
    io::BufferReader in(message);
    EXPECT_FALSE(ipc::ReadPartialSchema(&in).ok());
  }
}

// Every change of one byte of a stream of two batches: an error, or both
// batches. Never a shorter stream that reads as complete (a message length
// changed to 0 reads as the end-of-stream marker).
TEST(IpcCorrupt, EveryByteChangeGivesAnErrorOrTheWholeStream) {
  auto s = schema({field("i", int32()), field("s", utf8())});
  auto batch = RecordBatch::Make(s, 3,
                                 {testing::Fixed<int32_t>(int32(), {1, 2, 3}, {true, false, true}),
                                  testing::Strings(utf8(), {"ab", std::nullopt, "cde"})});
  ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(s, {batch, batch}));
  const std::string bytes(stream->view());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Both extremes, the lowest bit and the top bit. For a byte of 0x01 this tries 0x00, 0xFF,
    // 0x00 again and 0x81.
    for (uint8_t value : {uint8_t(0), uint8_t(0xFF), uint8_t(uint8_t(bytes[i]) ^ 1), uint8_t(uint8_t(bytes[i]) ^ 0x80)}) {
      // Writing the byte's own value would leave the stream unchanged and test nothing.
      if (value == uint8_t(bytes[i])) continue;
      std::string changed = bytes;
      changed[i] = char(value);
      auto result = ReadStream(Buffer::FromString(std::move(changed)));
      if (!result.ok()) continue;
      // A length word of F8 00 00 00 becomes zero by changing its first byte and then looks like
      // the end marker. The batches behind it must turn that into an error, so a successful read
      // with fewer than two batches is a failure.
      EXPECT_EQ(result->batches.size(), 2u) << "byte " << i << " set to " << int(value);
      for (const auto& b : result->batches) ASSERT_OK(b->ValidateFull());
    }
  }
}

TEST(IpcCorrupt, FramingErrors) {
  auto s = schema({field("x", int32())});
  ASSERT_OK_AND_ASSIGN(auto stream, WriteStream(s, {}));
  const std::string good(stream->view());
  struct Case {
    const char* name;
    std::string input;
  };
  std::string negative = good;
  // Bytes 4 to 7 are the length word. Byte 7 is its highest, and 0x80 there sets the sign bit,
  // which makes the length negative as an int32.
  negative[4] = '\x80';
  negative[7] = '\x80';
  std::string garbage_metadata = good;
  // The metadata starts at byte 8, and a FlatBuffer begins with the 4-byte offset of its root
  // table. 0x7f7f7f7f points about 2 GB ahead, far outside the message.
  for (size_t i = 8; i < 16; ++i) garbage_metadata[i] = '\x7f';
  // In the two schemas case the first end marker is cut off, so the second schema arrives where a
  // batch is expected. The case after it keeps the marker and has eight zero bytes behind it,
  // which must not be ignored.
  const std::vector<Case> cases{
      {"empty input", ""},
      {"half a prefix", good.substr(0, 2)},
      {"marker without length", good.substr(0, 6)},
      {"negative metadata length", negative},
      {"garbage metadata", garbage_metadata},
      {"end marker first", std::string("\xff\xff\xff\xff\0\0\0\0", 8)},
      {"batch before schema",
       [] {
         std::string m;
         ipc::internal::EncodeRecordBatchMessage(0, {}, {}, 0, &m);
         return Frame(m, "");
       }()},
      {"two schemas", good.substr(0, good.size() - 8) + good},
      {"bytes after the end marker", good + std::string(8, '\0')},
      {"a batch whose length reads 0",
       [&] {
         // Both streams have the same schema, so the batch message in `two` starts where the end
         // marker starts in `good`, at good.size() - 8. The length word is 4 bytes further on.
         auto batch = RecordBatch::Make(s, 1, {testing::Fixed<int32_t>(int32(), {5})});
         std::string two(WriteStream(s, {batch}).ValueOrDie()->view());
         // The batch message follows the schema message: its length word
         // is the end marker's, the rest is left unread.
         std::memset(two.data() + good.size() - 8 + 4, 0, 4);
         return two;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ReadStream(Buffer::FromString(c.input));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.status().IsInvalid()) << result.status().ToString();
  }
}

}  // namespace
}  // namespace rivul::columnar
