/*
 * Checks the elements that flow through a stream, the memory estimate made for them, and the
 * batches they carry, which can hold rows, columns or both. Expected sizes are worked out at run
 * time from capacities, since the allocator decides how much is really reserved. To show when rows
 * are built from columns, tests count the calls of their own materializer or read a shared counter
 * before and after. The rest covers the string layout and the writing of event times.
 */
#include "core/stream_element.h"

#include <gtest/gtest.h>

#include <limits>

#include "columnar/api.h"
#include "core/arrow_batcher.h"

namespace rivul {
namespace {

namespace col = columnar;

// The optional null goes in after the listed values, so {1, 2, 3} with a null makes a column of
// four rows.
std::shared_ptr<col::Array> int64s(std::initializer_list<std::int64_t> v, bool with_null = false) {
  col::Int64Builder b;
  for (auto x : v) EXPECT_TRUE(b.Append(x).ok());
  if (with_null) {
    EXPECT_TRUE(b.AppendNull().ok());
  }
  return *b.Finish();
}

// Follows the parent links up to the buffer that owns the allocation. Its capacity is what stays
// reserved as long as any slice of it lives, however small the slice.
std::uint64_t root_capacity(const std::shared_ptr<col::Buffer>& b) {
  const col::Buffer* r = b.get();
  while (r->parent()) r = r->parent().get();
  return static_cast<std::uint64_t>(r->capacity());
}

TEST(StreamElement, KindsAndConstruction) {
  StreamElement<std::int64_t> w = Watermark{5, true};
  StreamElement<std::int64_t> b = CheckpointBarrier{7};
  StreamElement<std::int64_t> d = DrainMarker{1, 2};
  Batch<std::int64_t> batch;
  batch.emplace(1);
  batch.emplace(2, 20);
  auto e = StreamElement<std::int64_t>::data(std::move(batch));
  // The kinds are pinned as numbers, so reordering the alternatives of the element fails here.
  EXPECT_EQ(e.kind(), 0u);
  EXPECT_EQ(w.kind(), 1u);
  EXPECT_EQ(b.kind(), 2u);
  EXPECT_EQ(d.kind(), 3u);
  EXPECT_EQ(e.batch().records[0].event_time, std::nullopt);
  EXPECT_EQ(e.batch().records[1].event_time, 20);
  EXPECT_EQ(e.batch().records[1].partition, std::nullopt);
  // This is the largest unsigned 64-bit value, so no ordinary checkpoint id can be above that of
  // the terminal barrier.
  EXPECT_EQ(CheckpointBarrier::terminal_barrier().checkpoint_id, 18446744073709551615u);
  EXPECT_TRUE(CheckpointBarrier::terminal_barrier().terminal);
  EXPECT_EQ(Watermark::kEndOfInput, 9223372036854775807);
}

TEST(StreamElement, RetainedBytesOfRowsAndControlElements) {
  using S = StreamElement<std::string>;
  // A control element and an empty batch cost the same flat 120 bytes; whatever a batch holds is
  // added to that.
  EXPECT_EQ(stream_element_retained_bytes(S(Watermark{1})), 120u);
  EXPECT_EQ(stream_element_retained_bytes(S(CheckpointBarrier{1})), 120u);
  EXPECT_EQ(stream_element_retained_bytes(S(DrainMarker{})), 120u);
  EXPECT_EQ(stream_element_retained_bytes(S::data(Batch<std::string>{})), 120u);

  Batch<std::int64_t> ints;
  // Room for ten records with one in use: the estimate charges for all ten, because that is the
  // memory held.
  ints.records.reserve(10);
  ints.emplace(1);
  EXPECT_EQ(stream_element_retained_bytes(StreamElement<std::int64_t>::data(std::move(ints))),
            120u + 10 * sizeof(Record<std::int64_t>));

  Batch<std::string> strs;
  strs.records.reserve(2);
  strs.emplace(std::string(100, 'x'));
  strs.emplace("short");
  const auto& r = strs.records;
  // Each string adds its capacity and one byte for the terminator, even "short", which may well
  // sit inside the string object itself. The sum has to be taken before the batch is moved away,
  // since r refers into it.
  const std::uint64_t expected =
      120u + 2 * sizeof(Record<std::string>) + (r[0].value.capacity() + 1) + (r[1].value.capacity() + 1);
  EXPECT_EQ(stream_element_retained_bytes(S::data(std::move(strs))), expected);

  // Adding 2 to the maximum less 1 would wrap around to 0 and make a huge element look free, so
  // the addition must throw instead.
  std::uint64_t total = std::numeric_limits<std::uint64_t>::max() - 1;
  try {
    detail::add_retained(total, 2);
    FAIL();
  } catch (const MemoryLimitExceeded& e) {
    EXPECT_STREQ(e.what(), "MEMORY_LIMIT_EXCEEDED retained-size overflow");
  }
}

TEST(StreamElement, ArrowBuffersCountOncePerAllocation) {
  EXPECT_EQ(arrow_retained_bytes(nullptr), 0u);
  auto a = int64s({1, 2, 3}, true);
  const auto& data = a->data();
  std::uint64_t one = 0;
  // A column may lack a buffer, which then appears as a null entry.
  for (const auto& buf : data->buffers) {
    if (buf) one += root_capacity(buf);
  }
  ASSERT_GT(one, 0u);

  // Two columns over the same buffers count them once.
  auto schema = col::schema({col::field("x", col::int64()), col::field("y", col::int64())});
  auto shared = col::RecordBatch::Make(schema, 4, col::ArrayVector{a, a});
  EXPECT_EQ(arrow_retained_bytes(shared), one);

  // A slice of a buffer counts the buffer it was cut from, by its capacity.
  auto parent = data->buffers[1];
  // Sixteen bytes from offset 8 are the values 2 and 3 of the column, yet the estimate must charge
  // the whole parent.
  auto slice = col::SliceBuffer(parent, 8, 16);
  auto sliced = std::make_shared<col::ArrayData>(col::int64(), 2, col::BufferVector{nullptr, slice});
  auto one_col = col::RecordBatch::Make(col::schema({col::field("x", col::int64())}), 2,
                                        std::vector<std::shared_ptr<col::ArrayData>>{sliced});
  EXPECT_EQ(arrow_retained_bytes(one_col), root_capacity(parent));

  // The batch estimate adds the record batch to the 120 bytes of the element.
  Batch<std::int64_t> columnar(shared, 4, nullptr);
  EXPECT_EQ(stream_element_retained_bytes(StreamElement<std::int64_t>::data(columnar)), 120u + one);
}

TEST(Batch, ColumnarRowsAreBuiltOnceOnFirstAccess) {
  auto rb = col::RecordBatch::Make(col::schema({col::field("value", col::int64())}), 3,
                                   col::ArrayVector{int64s({4, 5, 6})});
  int calls = 0;
  auto materialize = [&calls](const col::RecordBatch& b) {
    ++calls;
    col::Int64Array v(b.column_data(0));
    Batch<std::int64_t>::Rows rows;
    for (std::int64_t i = 0; i < b.num_rows(); ++i) rows.push_back({v.Value(i), std::nullopt, std::nullopt});
    return rows;
  };
  // The batch is const and still builds and keeps its rows on first access, so a call to rows() on
  // a const batch may change what it holds.
  const Batch<std::int64_t> batch(rb, 3, materialize);
  const auto before = detail::batch_materialize_counter().load();
  // The size comes from the count given at construction, so asking for it builds nothing.
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_TRUE(batch.records.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(batch.rows().size(), 3u);
  EXPECT_EQ(batch.rows()[2].value, 6);
  // Two calls of rows() above, one run of the materializer: the second was served from the kept
  // rows.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(detail::batch_materialize_counter().load(), before + 1);
  EXPECT_TRUE(batch.is_columnar());  // both forms now

  // Parts cut from it carry the materializer but no rows.
  auto part = batch.with_arrow(rb->Slice(1, 2), 2);
  EXPECT_TRUE(part.records.empty());
  EXPECT_EQ(part.size(), 2u);
  EXPECT_EQ(part.rows()[0].value, 5);
  EXPECT_EQ(calls, 2);

  // Without a materializer a columnar batch has no rows to offer.
  const Batch<std::int64_t> bare(rb, 3, nullptr);
  EXPECT_TRUE(bare.rows().empty());
  // The size stays 3 although rows() is empty, so size() is no bound for indexing the rows of such
  // a batch.
  EXPECT_EQ(bare.size(), 3u);
}

TEST(StringArrowBatcher, RoundTripsValuesAndMissingEventTimes) {
  const auto batcher = string_arrow_batcher();
  auto schema = batcher.schema();
  ASSERT_EQ(schema->num_fields(), 2);
  EXPECT_EQ(schema->field(0)->name(), "event_time");
  EXPECT_TRUE(schema->field(0)->nullable());
  EXPECT_TRUE(schema->field(0)->type()->Equals(*col::int64()));
  EXPECT_EQ(schema->field(1)->name(), "value");
  EXPECT_FALSE(schema->field(1)->nullable());
  EXPECT_TRUE(schema->field(1)->type()->Equals(*col::utf8()));

  Batch<std::string> in;
  in.emplace("a", 10);
  // An empty string without an event time: the value must come back as empty and only the time as
  // missing.
  in.emplace("");
  in.emplace(std::string(300, 'z'), -4);
  auto rb = batcher.build(in);
  ASSERT_NE(rb, nullptr);
  ASSERT_TRUE(rb->ValidateFull().ok());
  EXPECT_EQ(rb->num_rows(), 3);
  EXPECT_TRUE(rb->column(0)->IsNull(1));
  auto out = batcher.parse(*rb);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out->records[i].value, in.records[i].value);
    EXPECT_EQ(out->records[i].event_time, in.records[i].event_time);
    EXPECT_FALSE(out->records[i].partition);
  }
  // Parsing strings yields plain rows and keeps no hold on the record batch, unlike the integer
  // form, whose parsed batch stays columnar.
  EXPECT_FALSE(out->arrow);

  // A columnar batch in this layout goes on as it is, without building rows;
  // one in another layout converts through its rows, and fails without any.
  const auto materialized = detail::batch_materialize_counter().load();
  const Batch<std::string> columnar(rb, 3, [&](const col::RecordBatch& b) { return batcher.parse(b)->records; });
  // This compares pointers: the same record batch is handed on, not an equal copy.
  EXPECT_EQ(batcher.build(columnar), rb);
  EXPECT_EQ(batcher.build(Batch<std::string>(rb, 3, nullptr)), rb);
  EXPECT_EQ(detail::batch_materialize_counter().load(), materialized);
  Batch<std::string> two;
  two.emplace("x", 1);
  two.emplace("y", 2);
  // An integer record batch has the wrong value type for this layout. That it has no rows does not
  // matter, because the materializer below ignores it and returns the two records.
  auto foreign = int64_arrow_batcher().build(Batch<std::int64_t>{});
  ASSERT_NE(foreign, nullptr);
  auto again = batcher.build(Batch<std::string>(foreign, 2, [&](const col::RecordBatch&) { return two.records; }));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->num_rows(), 2);
  EXPECT_EQ(batcher.build(Batch<std::string>(foreign, 2, nullptr)), nullptr);
}

TEST(StringArrowBatcher, RefusesRecordBatchesItCannotRead) {
  const auto batcher = string_arrow_batcher();
  auto empty = batcher.build(Batch<std::string>{});
  ASSERT_NE(empty, nullptr);
  auto parsed = batcher.parse(*empty);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->records.empty());

  // The event times alone, without a value column; the next batch has both columns but integers
  // for values.
  auto one = col::RecordBatch::Make(col::schema({arrow_event_time_field()}), 1, col::ArrayVector{int64s({1})});
  EXPECT_FALSE(batcher.parse(*one));
  auto wrong = col::RecordBatch::Make(col::schema({arrow_event_time_field(), col::field("value", col::int64())}), 1,
                                      col::ArrayVector{int64s({1}), int64s({2})});
  EXPECT_FALSE(batcher.parse(*wrong));
}

TEST(AppendEventTime, GrowsAndWritesNulls) {
  col::Int64Builder b;
  for (int i = 0; i < 100; ++i) {
    // Every third index from 0 to 99 is written as null, which makes 34 nulls among the 100 rows.
    ASSERT_TRUE(detail::append_event_time(b, i % 3 == 0 ? std::nullopt : std::optional<EventTime>(i)).ok());
  }
  auto a = std::static_pointer_cast<col::Int64Array>(*b.Finish());
  EXPECT_EQ(a->length(), 100);
  EXPECT_TRUE(a->IsNull(0));
  EXPECT_EQ(a->Value(1), 1);
  EXPECT_EQ(a->null_count(), 34);
}

}  // namespace
}  // namespace rivul
