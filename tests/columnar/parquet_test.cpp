// Parquet files written and read back by this module.

#include <cstring>

#include <unistd.h>

#include "columnar/file.h"
#include "columnar/filesystem.h"
#include "columnar/parquet/format.h"
#include "parquet_test_util.h"

namespace rivul::columnar {
namespace {

using testing::CompareRows;
using testing::ParquetTypesBatch;
using testing::ReadParquet;
using testing::WriteParquet;

// One file layout to test. The row and page limits decide where the writer must cut, so small
// values force cuts inside the input batches and large ones leave the data in one piece.
struct RoundTripCase {
  const char* name;
  Compression::type codec;
  // False switches dictionary encoding off; true leaves the builder's default untouched, so these
  // cases rely on dictionaries being on by default.
  bool dictionary;
  int64_t row_group_length;
  int64_t page_size;
};

class ParquetRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ParquetRoundTrip, EveryTypeReadsBackEqual) {
  const auto& c = GetParam();
  // Three input batches of uneven sizes, cut into row groups and pages
  // across their boundaries.
  const RecordBatchVector batches{ParquetTypesBatch(0, 700), ParquetTypesBatch(700, 1), ParquetTypesBatch(701, 1299)};
  // The second argument of ParquetTypesBatch above is a row count and the first a starting row, so
  // the batches join up: 700 + 1 + 1299 = 2000 rows, the total used in the row group check below.
  parquet::WriterProperties::Builder props;
  props.compression(c.codec)->max_row_group_length(c.row_group_length)->data_pagesize(c.page_size);
  if (!c.dictionary) props.disable_dictionary();
  ASSERT_OK_AND_ASSIGN(auto file, WriteParquet(batches[0]->schema(), batches, props.build()));
  ASSERT_OK_AND_ASSIGN(auto read, ReadParquet(file));
  EXPECT_TRUE(read.schema->Equals(*batches[0]->schema(), true)) << read.schema->ToString();
  // Rounded-up division, which holds only if a row group carries on from one input batch into the
  // next. With a limit of 600 it gives 2599 / 600 = 4 groups, whereas cutting at batch ends would
  // give 2 + 1 + 3 = 6.
  EXPECT_EQ(read.row_groups, (2000 + c.row_group_length - 1) / c.row_group_length);
  // CompareRows reports equality as an empty string. The two sides are cut into batches
  // differently, so rows are compared by position in the whole sequence, not batch by batch.
  EXPECT_EQ(CompareRows(batches, read.batches), "");
}

// The name of a case becomes the suffix of its test name, so it must be unique and use only
// letters, digits and underscores. Limits of 1 << 20 rows exceed the 2000 written and give one
// group; 333 gives 7 groups and 3 gives 667.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ParquetRoundTrip,
    ::testing::Values(RoundTripCase{"zstd_dictionary", Compression::ZSTD, true, 1 << 20, 1 << 20},
                      RoundTripCase{"snappy_plain_small_pages", Compression::SNAPPY, false, 600, 300},
                      RoundTripCase{"uncompressed_dictionary_small_groups", Compression::UNCOMPRESSED, true, 333, 64},
                      RoundTripCase{"zstd_plain_tiny_row_groups", Compression::ZSTD, false, 3, 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rivul::columnar

namespace rivul::columnar {
namespace {

using parquet::arrow::FileWriter;
using parquet::arrow::OpenFile;

// Sets only the row group limit and leaves the other properties at their defaults. The limit is a
// maximum: 10 rows with a limit of 4 become groups of 4, 4 and 2.
std::shared_ptr<parquet::WriterProperties> GroupsOf(int64_t rows) {
  return parquet::WriterProperties::Builder().max_row_group_length(rows)->build();
}

// Fifteen rows in groups of three make five groups. A batch size of 2 therefore yields 2 and then
// 1 in each group, because the odd row is not joined with the next group's first one. Size 0 gives
// whole groups here, just as size 3 does.
TEST(ParquetBatches, NeverCrossRowGroupsAndHaveAFixedSize) {
  auto batch = ParquetTypesBatch(0, 15);
  ASSERT_OK_AND_ASSIGN(auto file, WriteParquet(batch->schema(), {batch}, GroupsOf(3)));
  struct Case {
    int64_t batch_size;
    std::vector<int64_t> rows;
  };
  for (const Case& c : {Case{0, {3, 3, 3, 3, 3}}, Case{2, {2, 1, 2, 1, 2, 1, 2, 1, 2, 1}}, Case{3, {3, 3, 3, 3, 3}}}) {
    SCOPED_TRACE(c.batch_size);
    ASSERT_OK_AND_ASSIGN(auto read, ReadParquet(file, c.batch_size));
    std::vector<int64_t> rows;
    for (const auto& b : read.batches) rows.push_back(b->num_rows());
    EXPECT_EQ(rows, c.rows);
    // The sizes alone would not show rows lost, repeated or swapped at a cut, so the contents are
    // compared as well.
    EXPECT_EQ(CompareRows({batch}, read.batches), "");
  }
}

// Neither a row group limit nor a batch size is given, so this pins down the defaults: 200000 rows
// fit in one group and come back as three batches of 65536 and a rest of 200000 - 196608 = 3392.
TEST(ParquetBatches, LargeRowGroupsSplitIntoDefaultSizedBatches) {
  auto schema = rivul::columnar::schema({field("x", int64(), false)});
  std::vector<int64_t> values(200000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = int64_t(i);
  auto batch = RecordBatch::Make(schema, int64_t(values.size()), {testing::Fixed(int64(), values)});
  ASSERT_OK_AND_ASSIGN(auto file, WriteParquet(schema, {batch}));
  ASSERT_OK_AND_ASSIGN(auto read, ReadParquet(file));
  // Stops the test if there is more than one group, since batches end at group borders and the
  // sizes expected below would then mean nothing.
  ASSERT_EQ(read.row_groups, 1);
  std::vector<int64_t> rows;
  for (const auto& b : read.batches) rows.push_back(b->num_rows());
  EXPECT_EQ(rows, (std::vector<int64_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(CompareRows({batch}, read.batches), "");
}

// Covers both ways to have no rows: no batch written at all, and one batch of length zero. Neither
// may leave an empty row group behind, and the schema must survive although no data carries it.
TEST(ParquetWriter, EmptyInputGivesAValidZeroRowFile) {
  auto batch = ParquetTypesBatch(0, 0);
  for (bool write_empty_batch : {false, true}) {
    SCOPED_TRACE(write_empty_batch);
    RecordBatchVector batches;
    if (write_empty_batch) batches.push_back(batch);
    ASSERT_OK_AND_ASSIGN(auto file, WriteParquet(batch->schema(), batches));
    // A Parquet file starts and ends with the same four magic bytes, so both ends are checked even
    // when there is nothing between them but the footer.
    EXPECT_EQ(file->view().substr(0, 4), "PAR1");
    EXPECT_EQ(file->view().substr(size_t(file->size() - 4)), "PAR1");
    ASSERT_OK_AND_ASSIGN(auto read, ReadParquet(file));
    EXPECT_EQ(read.row_groups, 0);
    EXPECT_TRUE(read.batches.empty());
    EXPECT_TRUE(read.schema->Equals(*batch->schema(), true));
  }
}

// Ten rows in groups of four give groups holding rows 0 to 3, 4 to 7 and 8 to 9. The request below
// lists groups and columns out of file order to show that the result follows the request and is
// not sorted.
TEST(ParquetReader, ReadsChosenColumnsAndRowGroupsInTheGivenOrder) {
  auto batch = ParquetTypesBatch(0, 10);
  ASSERT_OK_AND_ASSIGN(auto file, WriteParquet(batch->schema(), {batch}, GroupsOf(4)));
  ASSERT_OK_AND_ASSIGN(auto reader, OpenFile(std::make_shared<io::BufferReader>(file)));
  EXPECT_EQ(reader->num_row_groups(), 3);
  EXPECT_EQ(reader->num_rows(), 10);
  const int utf8 = batch->schema()->GetFieldIndex("utf8");
  const int lists = batch->schema()->GetFieldIndex("list_f32");
  ASSERT_OK_AND_ASSIGN(auto rb, reader->GetRecordBatchReader({2, 0}, {lists, utf8}));
  EXPECT_EQ(rb->schema()->field_names(), (std::vector<std::string>{"list_f32", "utf8"}));
  ASSERT_OK_AND_ASSIGN(auto batches, rb->ToRecordBatches());
  ASSERT_EQ(batches.size(), 2u);
  // Builds the expected batch from the input rows, with the columns in the requested order and
  // under the reader's own schema, because the input schema has more columns in another order.
  auto expect = [&](int64_t offset, int64_t n) {
    auto b = batch->Slice(offset, n);
    return RecordBatch::Make(rb->schema(), n, {b->column(lists), b->column(utf8)});
  };
  // Group 2 comes first with its two rows from offset 8, then group 0 with its four rows from
  // offset 0.
  EXPECT_EQ(CompareRows({expect(8, 2), expect(0, 4)}, batches), "");
  // An empty column list means no columns, unlike leaving the argument out, which reads them all.
  // The batch still has to report the group's four rows, a count that no column can supply.
  ASSERT_OK_AND_ASSIGN(auto none, reader->GetRecordBatchReader({1}, {}));
  ASSERT_OK_AND_ASSIGN(auto bare, none->ToRecordBatches());
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0]->num_rows(), 4);

  // Bad requests fail in the call itself, before a batch is asked for: group 3 is one past the
  // last of three, -1 is below the range, column 99 does not exist, and column 1 is named twice.
  EXPECT_TRUE(reader->GetRecordBatchReader({3}).status().IsInvalid());
  EXPECT_TRUE(reader->GetRecordBatchReader({-1}).status().IsInvalid());
  EXPECT_TRUE(reader->GetRecordBatchReader({0}, {99}).status().IsInvalid());
  EXPECT_TRUE(reader->GetRecordBatchReader({0}, {1, 1}).status().IsInvalid());
}

TEST(ParquetReader, RestoresTheStoredArrowSchemaOrDescribesTheParquetOne) {
  // The empty value is deliberate input: a key without text must come back as a key and not
  // vanish.
  auto md = key_value_metadata({{"owner", "rivul"}, {"empty", ""}});
  auto s = schema({field("ts", timestamp(TimeUnit::MILLI, "America/New_York"), true, key_value_metadata({{"unit", "ms"}})),
                   field("u", uint16()), field("l", list(field("item", float32(), false)), false)},
                  md);
  // The offsets 0, 1, 1 make row 0 a list of one item and row 1 an empty list that is not null.
  // The value 65535 is the largest uint16 and would turn negative if read back as a signed 16-bit
  // number.
  auto batch = RecordBatch::Make(
      s, 2,
      {testing::Fixed(s->field(0)->type(), std::vector<int64_t>{1, 2}), testing::Fixed(uint16(), std::vector<uint16_t>{1, 65535}),
       testing::Lists(s->field(2)->type(), {0, 1, 1}, {true, true}, testing::Fixed(float32(), std::vector<float>{1.5f}))});
  ASSERT_OK_AND_ASSIGN(auto stored, WriteParquet(s, {batch}));
  ASSERT_OK_AND_ASSIGN(auto with, ReadParquet(stored));
  EXPECT_TRUE(with.schema->Equals(*s, /*check_metadata=*/true)) << with.schema->ToString(true);
  EXPECT_EQ(CompareRows({batch}, with.batches), "");

  // The last argument turns off storing the Arrow schema, so the reader has to derive the types
  // from the Parquet schema alone. That is why the list item comes back as "element" and not
  // "item", while its not-null mark survives.
  ASSERT_OK_AND_ASSIGN(auto plain, WriteParquet(s, {batch}, parquet::default_writer_properties(), false));
  ASSERT_OK_AND_ASSIGN(auto without, ReadParquet(plain));
  // A zone other than UTC is only kept by the stored schema; the values are
  // UTC-adjusted either way. Schema metadata travels as the file's own.
  EXPECT_EQ(without.schema->ToString(),
            "ts: timestamp[ms, tz=UTC]\nu: uint16\nl: list<element: float not null> not null");
  // Metadata attached to a field has no place in the file without the stored schema, so "unit" is
  // gone, while the schema's own metadata is still there.
  EXPECT_FALSE(without.schema->field(0)->HasMetadata());
  EXPECT_TRUE(without.schema->metadata()->Equals(*md));
}

// Structs and maps, nested in lists and holding lists, with null and empty
// values at every level, read back equal however pages, row groups and
// slices cut them.
TEST(ParquetWriter, StructsAndMapsNestedAnyWayReadBackEqual) {
  using testing::Fixed;
  using testing::Lists;
  using testing::Nested;
  using testing::Strings;
  // The null patterns below use different periods, so within 600 rows nulls at one level meet
  // nulls, empty lists and real values at another.
  constexpr int64_t kRows = 600;
  std::vector<bool> every_fifth, every_third;
  std::vector<int32_t> ints;
  std::vector<std::optional<std::string>> texts;
  for (int64_t i = 0; i < kRows; ++i) {
    // In these validity vectors true means present. The first has nulls at rows 4, 9, 14 and so
    // on, the second at rows 1, 4, 7 and so on.
    every_fifth.push_back(i % 5 != 4);
    every_third.push_back(i % 3 != 1);
    ints.push_back(int32_t(i * 7 - 1000));
    texts.push_back(i % 4 == 2 ? std::nullopt : std::optional<std::string>("t" + std::to_string(i)));
  }
  // struct<a: int32 not null, b: string>, null every fifth row.
  auto st_type = struct_({field("a", int32(), false), field("b", utf8())});
  // Row 14 is a null struct whose text child is null too, while row 4 is a null struct over a
  // child that holds text. Both must read back as the same null struct.
  auto st = Nested(st_type, kRows, every_fifth, {Fixed(int32(), ints), Strings(utf8(), texts)});
  // map<string, int32>: null every seventh row, empty every sixth, else up to three entries.
  std::vector<int32_t> map_offsets{0};
  std::vector<bool> map_valid, value_valid;
  std::vector<std::optional<std::string>> keys;
  std::vector<int32_t> values;
  for (int64_t i = 0; i < kRows; ++i) {
    map_valid.push_back(i % 7 != 3);
    // The condition covers the whole "or", so null rows and multiples of six get no entries.
    // Multiples of four get none either, as i % 4 is 0. Row 7 gets three entries, row 3 is null
    // and row 4 is empty.
    const int64_t n = i % 7 == 3 || i % 6 == 0 ? 0 : i % 4;
    for (int64_t k = 0; k < n; ++k) {
      // Keys start again at k0 in each row, so they are unique within a map but repeat across
      // rows.
      keys.push_back("k" + std::to_string(k));
      values.push_back(int32_t(i + k));
      // Only the value may be null, not the key. Row 11 holds the values 11, 12 and 13, and the
      // first is null because 11 % 5 is 1.
      value_valid.push_back((i + k) % 5 != 1);
    }
    // Pushed for null and empty rows too, where it repeats the last offset. The vector must end up
    // with one more element than there are rows.
    map_offsets.push_back(int32_t(keys.size()));
  }
  auto map_type = map(utf8(), int32());
  // A map is laid out as a list of key and value structs. The empty validity vector says that no
  // entry struct is null, and the nulls sit on the value child alone.
  auto entries = Nested(map_type->field(0)->type(), int64_t(keys.size()), {},
                        {Strings(utf8(), keys), Fixed(int32(), values, value_valid)});
  auto m = Lists(map_type, map_offsets, map_valid, entries);
  // list<struct<p: int32, q: string>>, the structs null now and then.
  std::vector<int32_t> list_offsets{0};
  std::vector<bool> list_valid, item_valid;
  std::vector<int32_t> ps;
  std::vector<std::optional<std::string>> qs;
  for (int64_t i = 0; i < kRows; ++i) {
    list_valid.push_back(i % 4 != 3);
    const int64_t n = i % 4 == 3 ? 0 : i % 3;
    for (int64_t k = 0; k < n; ++k) {
      ps.push_back(int32_t(i * 10 + k));
      // Together with the line below this gives row 2 a null struct first, as 2 % 5 is 2, and then
      // a struct with p = 21 and a null q, as 3 % 3 is 0.
      qs.push_back((i + k) % 3 == 0 ? std::nullopt : std::optional<std::string>("q"));
      item_valid.push_back((i + k) % 5 != 2);
    }
    list_offsets.push_back(int32_t(ps.size()));
  }
  auto item_type = struct_({field("p", int32()), field("q", utf8())});
  auto ls = Lists(list(item_type), list_offsets, list_valid,
                  Nested(item_type, int64_t(ps.size()), item_valid, {Fixed(int32(), ps), Strings(utf8(), qs)}));
  // struct<v: list<int32>, w: map<string, int32>> not null: lists and maps inside a struct.
  auto sl_type = struct_({field("v", list(int32())), field("w", map_type)});
  // The list reuses the map's offsets with another validity vector, so some null lists span items.
  // Row 1 is null here yet its offsets cover one value, which the writer must leave out without
  // shifting the values of later rows.
  const std::vector<std::shared_ptr<Array>> sl_children{
      Lists(list(int32()), map_offsets, every_third, Fixed(int32(), values)), m};
  auto sl = Nested(sl_type, kRows, {}, sl_children);
  auto s = schema({field("st", st_type), field("m", map_type), field("ls", list(item_type)),
                   field("sl", sl_type, false), field("id", int32(), false)});
  auto batch = RecordBatch::Make(s, kRows, {st, m, ls, sl, Fixed(int32(), ints)});
  // Checks the hand-built offsets, lengths and validity first, so that a later failure points at
  // writing or reading and not at the input.
  ASSERT_OK(batch->ValidateFull());
  // Slices of 250, 1 and 349 rows. The last two start inside the parent's buffers, so a writer
  // that ignored an array's offset would write the wrong rows.
  const RecordBatchVector batches{batch->Slice(0, 250), batch->Slice(250, 1), batch->Slice(251)};
  // A limit of 1000 keeps the 600 rows in one group, and 97 cuts them into seven, the last with
  // 600 - 582 = 18 rows.
  for (const int64_t group : {int64_t(1000), int64_t(97)}) {
    SCOPED_TRACE(group);
    parquet::WriterProperties::Builder props;
    props.max_row_group_length(group)->data_pagesize(512);
    for (const bool stored : {true, false}) {
      ASSERT_OK_AND_ASSIGN(auto file, WriteParquet(s, batches, props.build(), stored));
      ASSERT_OK_AND_ASSIGN(auto read, ReadParquet(file));
      EXPECT_TRUE(read.schema->Equals(*s)) << read.schema->ToString();
      EXPECT_EQ(CompareRows({batch}, read.batches), "");
    }
  }
  // A null where the schema says not null is refused.
  auto nulled = RecordBatch::Make(s, kRows, {st, m, ls, Nested(sl_type, kRows, every_third, sl_children),
                                             Fixed(int32(), ints)});
  auto sink = io::BufferOutputStream::Create().ValueOrDie();
  auto w = parquet::arrow::FileWriter::Open(*s, default_memory_pool(), sink).ValueOrDie();
  Status refused = w->WriteRecordBatch(*nulled);
  // The writer may hold rows back until a group is complete, so the refusal is accepted from
  // either the write or the close.
  if (refused.ok()) refused = w->Close();
  EXPECT_TRUE(refused.IsInvalid()) << refused.ToString();
  EXPECT_NE(refused.ToString().find("declared not null but holds a null struct"), std::string::npos)
      << refused.ToString();
}

// Types are checked when the writer is opened, so the refusal comes before a row is accepted. The
// check has to go down into nested types: the map fails for its duration value, and the last list
// for a float16 inside a struct inside the list.
TEST(ParquetWriter, RefusesWhatItCannotWriteFaithfully) {
  for (const auto& type : {struct_({}), map(utf8(), duration(TimeUnit::SECOND)), dictionary(int32(), utf8()),
                           duration(TimeUnit::SECOND), timestamp(TimeUnit::SECOND), large_utf8(), decimal256(40, 2),
                           float16(), time32(TimeUnit::SECOND), list(struct_({field("a", float16())}))}) {
    SCOPED_TRACE(type->ToString());
    auto sink = io::BufferOutputStream::Create().ValueOrDie();
    auto w = FileWriter::Open(*schema({field("x", type)}), default_memory_pool(), sink);
    EXPECT_TRUE(w.status().IsNotImplemented()) << w.status().ToString();
  }
  // GZIP pages are read, not written.
  auto sink = io::BufferOutputStream::Create().ValueOrDie();
  auto gzip = FileWriter::Open(*schema({field("x", int32())}), default_memory_pool(), sink,
                               parquet::WriterProperties::Builder().compression(Compression::GZIP)->build());
  EXPECT_TRUE(gzip.status().IsNotImplemented()) << gzip.status().ToString();
}

TEST(ParquetWriter, RefusesMismatchedBatchesAndNullsInRequiredColumnsAndStaysFailed) {
  // Two places are required, the id and the items inside the list, while the list itself may be
  // null. The null cases below break one of them each.
  auto s = schema({field("id", int64(), false), field("l", list(field("item", int32(), false)))});
  auto ok = RecordBatch::Make(s, 1, {testing::Fixed(int64(), std::vector<int64_t>{1}),
                                     testing::Lists(s->field(1)->type(), {0, 1}, {true},
                                                    testing::Fixed(int32(), std::vector<int32_t>{7}))});
  // The value 1 is still in the buffer and only the validity marks it null, so the writer has to
  // look at the validity to notice.
  auto null_id = RecordBatch::Make(s, 1, {testing::Fixed(int64(), std::vector<int64_t>{1}, {false}), ok->column(1)});
  auto null_item = RecordBatch::Make(
      s, 1, {ok->column(0), testing::Lists(s->field(1)->type(), {0, 1}, {true},
                                           testing::Fixed(int32(), std::vector<int32_t>{7}, {false}))});
  // Differs from the writer's schema only in the id's width, int32 for int64, with equal names and
  // nullability.
  auto other = RecordBatch::Make(schema({field("id", int32(), false), s->field(1)}), 1,
                                 {testing::Fixed(int32(), std::vector<int32_t>{1}), ok->column(1)});
  struct Case {
    const char* name;
    std::shared_ptr<RecordBatch> batch;
    const char* message;
  };
  for (const Case& c : {Case{"null in a required column", null_id, "declared not null"},
                        Case{"null list item", null_item, "declared not null"},
                        Case{"other schema", other, "does not match"}}) {
    SCOPED_TRACE(c.name);
    auto sink = io::BufferOutputStream::Create().ValueOrDie();
    // With one-row groups a single batch completes a group, so the error can be demanded from the
    // write itself and need not wait for the close.
    auto w = FileWriter::Open(*s, default_memory_pool(), sink, GroupsOf(1)).ValueOrDie();
    ASSERT_OK(w->WriteRecordBatch(*ok));
    auto st = w->WriteRecordBatch(*c.batch);
    EXPECT_TRUE(st.IsInvalid()) << st.ToString();
    EXPECT_NE(st.message().find(c.message), std::string::npos) << st.ToString();
    // After a failure the writer keeps its first error and returns that same status for a good
    // batch and for the close, so a caller who missed it once cannot finish the file unaware.
    EXPECT_EQ(w->WriteRecordBatch(*ok), st);
    EXPECT_EQ(w->Close(), st);
  }
  auto sink = io::BufferOutputStream::Create().ValueOrDie();
  auto w = FileWriter::Open(*s, default_memory_pool(), sink).ValueOrDie();
  // A second close is harmless and succeeds, but a write after the close must fail.
  ASSERT_OK(w->Close());
  ASSERT_OK(w->Close());
  EXPECT_FALSE(w->WriteRecordBatch(*ok).ok());
}

TEST(ParquetWriter, WritesStatisticsPerColumnChunk) {
  auto batch = ParquetTypesBatch(0, 40);
  ASSERT_OK_AND_ASSIGN(auto file, WriteParquet(batch->schema(), {batch}, GroupsOf(1000)));
  // The file ends with the footer length in four bytes and then the four magic bytes. The footer
  // itself therefore starts at size - 8 - footer_len, and it is decoded directly here to see what
  // the writer stored.
  uint32_t footer_len;
  std::memcpy(&footer_len, file->data() + file->size() - 8, 4);
  parquet::FileMetaData md;
  ASSERT_OK(parquet::DecodeFileMetaData(file->data() + file->size() - 8 - footer_len, footer_len, &md));
  ASSERT_EQ(md.row_groups.size(), 1u);
  EXPECT_EQ(md.created_by.value_or(""), "rivul version 0.1.0");
  // Column chunks are counted by leaf column, so using the field index is right only while the
  // fields before the one asked for have one leaf each. A struct or map placed earlier would shift
  // the index.
  auto stats = [&](const std::string& name) {
    const int i = batch->schema()->GetFieldIndex(name);
    return *md.row_groups[0].columns[size_t(i)].meta_data->statistics;
  };
  // Bounds are stored as the raw bytes of the value. The second argument only selects the type,
  // and the copy avoids reading from a string buffer that may not be aligned for it.
  auto as = [](const std::optional<std::string>& s, auto zero) {
    decltype(zero) v{};
    std::memcpy(&v, s->data(), sizeof(v));
    return v;
  };
  const auto i64 = stats("i64");
  EXPECT_EQ(i64.null_count, 13);
  EXPECT_EQ(as(i64.min_value, int64_t()), -99 * 1000003LL * 1000003LL);  // row 0 holds the maximum
  EXPECT_EQ(as(i64.max_value, int64_t()), INT64_MAX);
  const auto u32 = stats("u32");  // compared unsigned
  EXPECT_EQ(as(u32.min_value, uint32_t()), 0u);
  // In a signed comparison this bit pattern would be -1 and end up as the minimum.
  EXPECT_EQ(as(u32.max_value, uint32_t()), 4294967295u);
  const auto f32 = stats("f32");  // NaN left out (rows 0, 11, 22, 33)
  EXPECT_EQ(as(f32.min_value, float()), -2.5f);
  EXPECT_EQ(as(f32.max_value, float()), 6.5f);
  const auto text = stats("utf8");
  EXPECT_EQ(text.min_value, "");
  // Text is ordered by unsigned bytes. The first byte of é in UTF-8 is 0xC3, which sorts after
  // ASCII, and "row 9" sorts after "row 39" because 9 is greater than 3 at the first difference.
  EXPECT_EQ(text.max_value, "é\"\\ row 9");
  const auto dec = stats("dec30");  // signed big-endian
  // The most significant byte comes first, so 0xFF there shows that a negative minimum was
  // sign-extended to the full width.
  EXPECT_EQ(uint8_t((*dec.min_value)[0]), 0xFF);
  // Null and empty lists and null items: every entry short of a value.
  EXPECT_EQ(stats("list_f32").null_count.value_or(-1), 25);
}

TEST(ParquetWriter, UsesDictionariesWhereValuesRepeat) {
  // 20000 rows: values of few kinds, and values that hardly repeat.
  std::vector<std::optional<std::string>> few, distinct;
  std::vector<int64_t> ids;
  for (int i = 0; i < 20000; ++i) {
    few.push_back(std::string(i % 3 ? "yes" : "no"));
    distinct.push_back("value " + std::to_string(i * 7919));
    // Widened before multiplying, because the last product, 19999 * 1000003, is about 20 billion
    // and does not fit in 32 bits.
    ids.push_back(int64_t(i) * 1000003);
  }
  auto s = schema({field("few", utf8()), field("distinct", utf8()), field("ids", int64())});
  auto batch = RecordBatch::Make(s, 20000, {testing::Strings(utf8(), few), testing::Strings(utf8(), distinct),
                                            testing::Fixed(int64(), ids)});
  ASSERT_OK_AND_ASSIGN(auto file, WriteParquet(s, {batch}));
  uint32_t footer_len;
  std::memcpy(&footer_len, file->data() + file->size() - 8, 4);
  parquet::FileMetaData md;
  ASSERT_OK(parquet::DecodeFileMetaData(file->data() + file->size() - 8 - footer_len, footer_len, &md));
  const auto& columns = md.row_groups[0].columns;
  using parquet::Encoding;
  // PLAIN is for the values in the dictionary page, RLE for the levels, and RLE_DICTIONARY for the
  // indices in the data pages. The comparison is exact, so the order of the list matters too.
  EXPECT_EQ(columns[0].meta_data->encodings, (std::vector<Encoding>{Encoding::PLAIN, Encoding::RLE, Encoding::RLE_DICTIONARY}));
  EXPECT_TRUE(columns[0].meta_data->dictionary_page_offset.has_value());
  // Where values hardly repeat, the chunk must hold no dictionary page at all, not one that was
  // started and then given up.
  for (int c : {1, 2}) {
    EXPECT_EQ(columns[size_t(c)].meta_data->encodings, (std::vector<Encoding>{Encoding::PLAIN, Encoding::RLE}));
    EXPECT_FALSE(columns[size_t(c)].meta_data->dictionary_page_offset.has_value());
  }
  ASSERT_OK_AND_ASSIGN(auto read, ReadParquet(file));
  EXPECT_EQ(CompareRows({batch}, read.batches), "");
}

TEST(ParquetFiles, WriteThroughTheFileSystemAndReadBackFromAReadableFile) {
  // The process id keeps test runs at the same time from writing to the same path.
  const std::string path = ::testing::TempDir() + "rivul_parquet_" + std::to_string(::getpid()) + ".parquet";
  columnar::fs::LocalFileSystem local;
  auto batch = ParquetTypesBatch(0, 100);
  ASSERT_OK_AND_ASSIGN(auto out, local.OpenOutputStream(path));
  // One batch of 100 rows with a limit of 30 becomes groups of 30, 30, 30 and 10, which are the
  // four groups requested below.
  ASSERT_OK_AND_ASSIGN(auto writer, FileWriter::Open(*batch->schema(), default_memory_pool(), out, GroupsOf(30)));
  ASSERT_OK(writer->WriteRecordBatch(*batch));
  // The order matters: closing the writer puts the footer at the end of the file, so the stream
  // must still be open then. The stream is closed separately, before the path is opened for
  // reading.
  ASSERT_OK(writer->Close());
  ASSERT_OK(out->Close());
  ASSERT_OK_AND_ASSIGN(auto input, io::ReadableFile::Open(path));
  ASSERT_OK_AND_ASSIGN(auto reader, OpenFile(input));
  ASSERT_OK_AND_ASSIGN(auto rb, reader->GetRecordBatchReader({0, 1, 2, 3}));
  ASSERT_OK_AND_ASSIGN(auto batches, rb->ToRecordBatches());
  EXPECT_EQ(batches.size(), 4u);
  EXPECT_EQ(CompareRows({batch}, batches), "");
  ASSERT_OK(local.DeleteFile(path));
}

}  // namespace
}  // namespace rivul::columnar
