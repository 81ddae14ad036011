/*
 * Checks how record batches are validated, sliced, edited, compared and read in sequence, and how
 * many bytes they keep alive. Most tests start from sample(), a batch of four rows built by the
 * small array helpers, and derive other batches from it. Comparing pointers shows where arrays and
 * buffers are shared, while Equals shows where separately built data has the same content. The
 * expected error texts are exact, so rewording a message in the library means changing it here
 * too.
 */
#include <gtest/gtest.h>

#include "test_util.h"

namespace rivul::columnar {
namespace {

using testing::CountingPool;

// The pool is a parameter so that a test can pass a CountingPool and watch the allocations.
std::shared_ptr<Array> int64s(std::vector<int64_t> v, MemoryPool* pool = default_memory_pool()) {
  Int64Builder b(pool);
  EXPECT_OK(b.AppendValues(v));
  return *b.Finish();
}

// The text "<null>" stands for a null entry and so cannot be stored as a value.
std::shared_ptr<Array> strings(std::vector<std::string> v) {
  StringBuilder b;
  for (const auto& s : v) EXPECT_OK(s == "<null>" ? b.AppendNull() : b.Append(s));
  return *b.Finish();
}

// Row 2 of `value` is null although its field is declared not null. The tests expect ValidateFull
// to accept this batch, so nullability is not among the things it enforces. Just the int64 column
// draws on `pool`; the strings use the default one.
std::shared_ptr<RecordBatch> sample(MemoryPool* pool = default_memory_pool()) {
  auto s = schema({field("event_time", int64()), field("value", utf8(), false)},
                  key_value_metadata({{"k", "v"}}));
  return RecordBatch::Make(s, 4, {int64s({1, 2, 3, 4}, pool), strings({"a", "bb", "<null>", "d"})});
}

TEST(RecordBatchTest, AccessorsAndValidation) {
  auto batch = sample();
  ASSERT_OK(batch->ValidateFull());
  EXPECT_EQ(batch->num_rows(), 4);
  EXPECT_EQ(batch->num_columns(), 2);
  EXPECT_EQ(batch->column_name(1), "value");
  // This compares shared pointers: the lookup must return the very same array, not an equal one.
  EXPECT_EQ(batch->GetColumnByName("value"), batch->column(1));
  EXPECT_EQ(batch->GetColumnByName("nope"), nullptr);
  EXPECT_FALSE(batch->ToString().empty());

  struct Case {
    std::shared_ptr<RecordBatch> batch;
    std::string error;
  };
  auto s = batch->schema();
  // Make accepts these inconsistent parts without complaint, and the fault comes out in Validate.
  // Each case breaks one rule: the number of columns, their length, or their type.
  const std::vector<Case> bad = {
      {RecordBatch::Make(s, 4, {batch->column(0)}),
       "Invalid: Number of columns did not match schema: 1 columns, 2 fields"},
      {RecordBatch::Make(s, 5, batch->columns()),
       "Invalid: Number of rows in column 0 did not match batch: 4 vs 5"},
      {RecordBatch::Make(s, 4, {batch->column(1), batch->column(0)}),
       "Invalid: Column 0 type not match schema: string vs int64"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(c.batch->Validate().ToString(), c.error);
    EXPECT_EQ(c.batch->ValidateFull().ToString(), c.error);
  }
  // Deep faults show only in ValidateFull.
  auto bad_utf8 = MakeArray(ArrayData::Make(
      utf8(), 1, {nullptr, Buffer::FromString(std::string("\0\0\0\0\1\0\0\0", 8)), Buffer::FromString("\xFF")}, 0));
  // The offsets are 0 and 1 and the single data byte is FF, which cannot occur in UTF-8. The
  // layout is sound, so Validate passes, and only reading the text itself reveals the fault.
  auto corrupt = RecordBatch::Make(schema({field("s", utf8())}), 1, {bad_utf8});
  EXPECT_OK(corrupt->Validate());
  EXPECT_EQ(corrupt->ValidateFull().ToString(),
            "Invalid: In column 0: Invalid UTF8 sequence at string index 0");
}

TEST(RecordBatchTest, SliceIsZeroCopy) {
  CountingPool pool;
  auto batch = sample(&pool);
  // Taken after sample() has made its own allocations, so that a later rise could come only from
  // slicing.
  const int64_t calls = pool.calls();
  auto slice = batch->Slice(1, 2);
  auto tail = batch->Slice(3);
  // A length past the end is cut to the rows left, here 4 - 2 = 2. An offset past the end, as in
  // the next slice, gives zero rows and not an error.
  auto clamped = batch->Slice(2, 100);
  auto empty = batch->Slice(10, 5);
  EXPECT_EQ(pool.calls(), calls);
  EXPECT_EQ(slice->num_rows(), 2);
  EXPECT_EQ(tail->num_rows(), 1);
  EXPECT_EQ(clamped->num_rows(), 2);
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(slice->schema(), batch->schema());
  for (int c = 0; c < 2; ++c)
    for (size_t b = 0; b < batch->column_data(c)->buffers.size(); ++b)
      EXPECT_EQ(slice->column_data(c)->buffers[b], batch->column_data(c)->buffers[b]);
  ASSERT_OK(slice->ValidateFull());
  ASSERT_OK(empty->ValidateFull());
  // Built from fresh arrays that start at offset 0, so Equals must compare the rows in view and
  // not buffers or offsets.
  auto expected = RecordBatch::Make(batch->schema(), 2, {int64s({2, 3}), strings({"bb", "<null>"})});
  EXPECT_TRUE(slice->Equals(*expected));
  EXPECT_EQ(std::static_pointer_cast<StringArray>(tail->column(1))->GetView(0), "d");
}

TEST(RecordBatchTest, ColumnEdits) {
  auto batch = sample();
  // Each edit returns a new batch that shares the columns it does not touch, and schema metadata
  // is carried along.
  ASSERT_OK_AND_ASSIGN(auto removed, batch->RemoveColumn(0));
  EXPECT_EQ(removed->schema()->ToString(), "value: string not null");
  EXPECT_EQ(removed->column(0), batch->column(1));
  EXPECT_TRUE(removed->schema()->HasMetadata());

  ASSERT_OK_AND_ASSIGN(auto replaced,
                       batch->SetColumn(0, field("event_time", int64()), int64s({9, 9, 9, 9})));
  EXPECT_EQ(std::static_pointer_cast<Int64Array>(replaced->column(0))->Value(3), 9);
  EXPECT_EQ(replaced->column(1), batch->column(1));

  // Index 2 equals the number of columns, so this appends. Below, AddColumn refuses 3, while
  // SetColumn already refuses 2 because it needs an existing column.
  ASSERT_OK_AND_ASSIGN(auto added, batch->AddColumn(2, "__key", int64s({5, 6, 7, 8})));
  EXPECT_EQ(added->schema()->ToString(), "event_time: int64\nvalue: string not null\n__key: int64");
  ASSERT_OK(added->ValidateFull());
  ASSERT_OK_AND_ASSIGN(auto front, batch->AddColumn(0, field("x", utf8()), strings({"", "", "", ""})));
  EXPECT_EQ(front->column_name(0), "x");

  EXPECT_EQ(batch->AddColumn(0, "short", int64s({1})).status().ToString(),
            "Invalid: Added column's length must match record batch's length. Expected length 4 "
            "but got length 1");
  EXPECT_TRUE(batch->AddColumn(0, field("t", utf8()), int64s({1, 2, 3, 4})).status().IsTypeError());
  EXPECT_FALSE(batch->AddColumn(3, "x", int64s({1, 2, 3, 4})).ok());
  EXPECT_FALSE(batch->SetColumn(2, field("x", int64()), int64s({1, 2, 3, 4})).ok());
  EXPECT_FALSE(batch->RemoveColumn(-1).ok());
  EXPECT_EQ(batch->num_columns(), 2);  // untouched
}

TEST(RecordBatchTest, EqualityAndMetadata) {
  auto a = sample();
  auto b = sample();
  EXPECT_TRUE(a->Equals(*b, true));
  auto other_md = b->ReplaceSchemaMetadata(key_value_metadata({{"k", "w"}}));
  // Metadata counts only when the second argument is true, so these two batches are equal by
  // default and different on request.
  EXPECT_TRUE(a->Equals(*other_md));
  EXPECT_FALSE(a->Equals(*other_md, true));
  EXPECT_EQ(other_md->schema()->metadata()->value(0), "w");
  auto changed = RecordBatch::Make(a->schema(), 4, {int64s({1, 2, 3, 5}), a->column(1)});
  EXPECT_FALSE(a->Equals(*changed));
  EXPECT_FALSE(a->Equals(*a->Slice(0, 3)));
}

TEST(RecordBatchTest, EmptyBatches) {
  auto s = schema({field("a", int64()), field("b", list(float32())), field("c", decimal128(12, 3))});
  ASSERT_OK_AND_ASSIGN(auto empty, RecordBatch::MakeEmpty(s));
  EXPECT_EQ(empty->num_rows(), 0);
  ASSERT_OK(empty->ValidateFull());
  EXPECT_TRUE(empty->Equals(*empty->Slice(0)));
  // With no columns there is no array to take a length from, so the row count is what the caller
  // states.
  auto no_columns = RecordBatch::Make(schema({}), 0, ArrayVector{});
  ASSERT_OK(no_columns->ValidateFull());
}

TEST(RecordBatchReaderTest, ReadsBatchesThenEnd) {
  auto batch = sample();
  ASSERT_OK_AND_ASSIGN(auto reader, RecordBatchReader::Make({batch, batch->Slice(1)}));
  EXPECT_TRUE(reader->schema()->Equals(*batch->schema()));
  ASSERT_OK_AND_ASSIGN(auto all, reader->ToRecordBatches());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->num_rows(), 3);
  // Starts out non-null, so the check for nullptr proves that ReadNext wrote the end marker.
  // ToRecordBatches has already drained the reader by then.
  std::shared_ptr<RecordBatch> next = batch;
  ASSERT_OK(reader->ReadNext(&next));
  EXPECT_EQ(next, nullptr);

  // An empty list is accepted when a schema comes with it; without one there is no batch to take
  // the schema from, and Make fails.
  ASSERT_OK_AND_ASSIGN(auto schema_only, RecordBatchReader::Make({}, batch->schema()));
  ASSERT_OK_AND_ASSIGN(auto none, schema_only->Next());
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(RecordBatchReader::Make({}).ok());
  auto other = RecordBatch::Make(schema({field("x", int64())}), 1, {int64s({1})});
  EXPECT_FALSE(RecordBatchReader::Make({batch, other}).ok());
}

TEST(RetainedBytesTest, CountsRootBuffersOnce) {
  Int64Builder b;
  ASSERT_OK(b.Reserve(1000));
  for (int i = 0; i < 1000; ++i) ASSERT_OK(b.Append(i));
  ASSERT_OK_AND_ASSIGN(auto column, b.Finish());
  const int64_t capacity = column->data()->buffers[1]->capacity();
  // 1000 values of 8 bytes. Reserving them up front keeps the builder from growing in steps, which
  // could leave a larger capacity.
  EXPECT_EQ(capacity, 8000);
  auto s = schema({field("a", int64()), field("b", int64())});
  // The same column twice counts once.
  auto batch = RecordBatch::Make(s, 1000, {column, column});
  EXPECT_EQ(RetainedBytes(*batch), uint64_t(capacity));
  // A slice retains its whole parent.
  EXPECT_EQ(RetainedBytes(*batch->Slice(10, 5)), uint64_t(capacity));
  // A buffer slice walks up to its owner.
  auto owner = column->data()->buffers[1];
  // The nested slices cover bytes 80 to 160 of the owner, that is rows 10 to 19. Both columns of
  // `mixed` lead back to this one owner, so the result is 8000 and not the 80 bytes in view.
  auto view = MakeArray(ArrayData::Make(int64(), 10, {nullptr, SliceBuffer(SliceBuffer(owner, 80, 160), 0, 80)}, 0));
  auto mixed = RecordBatch::Make(s, 10, {view, column->Slice(0, 10)});
  EXPECT_EQ(RetainedBytes(*mixed), uint64_t(capacity));
  // List children count too.
  auto values = std::make_shared<FloatBuilder>();
  // The builder shares `values` with the test: Append opens a list, and what is then added to
  // `values` becomes its items.
  ListBuilder lists(default_memory_pool(), values);
  ASSERT_OK(lists.Append());
  ASSERT_OK(values->Append(1.0f));
  ASSERT_OK_AND_ASSIGN(auto list_array, lists.Finish());
  auto list_batch = RecordBatch::Make(schema({field("l", list(float32()))}), 1, {list_array});
  // Two int32 offsets take 8 bytes and one float takes 4, but capacity is what counts, and each
  // buffer occupies 64.
  EXPECT_EQ(RetainedBytes(*list_batch), 64u + 64u);  // offsets + child values
}

}  // namespace
}  // namespace rivul::columnar
