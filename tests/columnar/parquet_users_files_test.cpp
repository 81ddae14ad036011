// What other writers put in ordinary files: types kept only in the stored
// Arrow schema, types the IPC reader lacks beside plain columns, structs
// and maps, stored schemas that do not describe the file, and footers whose
// counts do not add up. Read through OpenFile / GetRecordBatchReader.

#include <cstring>
#include <functional>

#include "columnar/parquet/format.h"
#include "columnar/parquet/schema.h"
#include "parquet_fixtures.h"
#include "parquet_test_util.h"

namespace rivul::columnar {
namespace {

using testing::CompareRows;
using testing::ReadParquet;

std::shared_ptr<Buffer> FromBase64(const char* text) {
  return Buffer::FromString(parquet::Base64Decode(text).ValueOrDie());
}

// The footer of a file, changed by `edit` and written back after its data.
std::shared_ptr<Buffer> EditFooter(const Buffer& file, const std::function<void(parquet::FileMetaData&)>& edit) {
  // A Parquet file ends with the footer, its length in four little-endian bytes and the four-byte
  // magic. For a file of 1000 bytes with a footer of 200, the length is read at 992 and the footer
  // starts at 792.
  uint32_t length;
  std::memcpy(&length, file.data() + file.size() - 8, 4);
  const int64_t start = file.size() - 8 - length;
  parquet::FileMetaData md;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // a buffer.
  EXPECT_OK(parquet::DecodeFileMetaData(file.data() + start, length, &md));
  edit(md);
  const std::string footer = parquet::EncodeFileMetaData(md);
  const uint32_t new_length = uint32_t(footer.size());
  // The bytes before the old footer keep their positions, so the column offsets stored in the
  // metadata still hold even if the new footer has another size.
  return Buffer::FromString(std::string(file.view().substr(0, size_t(start))) + footer +
                            std::string(reinterpret_cast<const char*>(&new_length), 4) + "PAR1");
}

// Replaces the value under an existing key; a footer without that key stays as it is.
void SetStoredSchema(parquet::FileMetaData& md, std::string value) {
  for (auto& kv : md.key_value_metadata)
    if (kv.key == "ARROW:schema") kv.value = std::move(value);
}

// Both `parquet` and `expected` are base64 text, the first of a Parquet file and the second of an
// IPC stream with the same rows. A batch size of 0 means the reader's own setting.
struct FixtureCase {
  const char* name;
  const char* parquet;
  const char* expected;
  std::vector<int64_t> batch_sizes;
};

TEST(ParquetUsersFiles, FixturesReadAsTheirWritersMeantThem) {
  for (const FixtureCase& c :
       {FixtureCase{"stored types beside plain columns", testing::kStoredTypesParquet, testing::kStoredTypesExpected,
                    {0, 4}},
        // Batches that end inside lists and maps of structs.
        FixtureCase{"structs, maps and lists of them in LZ4_RAW pages", testing::kNestedParquet,
                    testing::kNestedExpected, {0, 1, 3}}}) {
    SCOPED_TRACE(c.name);
    // The expected rows come through the IPC reader, so a mistake in the Parquet reader cannot
    // hide by appearing on both sides.
    ASSERT_OK_AND_ASSIGN(auto expected, testing::ReadStream(FromBase64(c.expected)));
    for (int64_t batch_size : c.batch_sizes) {
      SCOPED_TRACE(batch_size);
      ASSERT_OK_AND_ASSIGN(auto read, ReadParquet(FromBase64(c.parquet), batch_size));
      EXPECT_TRUE(read.schema->Equals(*expected.schema)) << read.schema->ToString() << "\nexpected\n"
                                                        << expected.schema->ToString();
      EXPECT_EQ(CompareRows(expected.batches, read.batches), "");
    }
  }
}

TEST(ParquetUsersFiles, StoredTypesAndFieldMetadataComeFromTheStoredSchema) {
  ASSERT_OK_AND_ASSIGN(auto read, ReadParquet(FromBase64(testing::kStoredTypesParquet)));
  // Kept only in the stored schema: the zone of a timestamp in seconds.
  EXPECT_EQ(read.schema->GetFieldByName("ts_s_tz")->type()->ToString(), "timestamp[s, tz=Asia/Tokyo]");
  // Parquet's DATE counts days and its TIME units start at milliseconds, so neither of these two
  // types can come from the Parquet types alone.
  EXPECT_EQ(read.schema->GetFieldByName("d64")->type()->ToString(), "date64[ms]");
  EXPECT_EQ(read.schema->GetFieldByName("t32s")->type()->ToString(), "time32[s]");
  // A dictionary stands for its values, whose type only the stored schema holds.
  EXPECT_EQ(read.schema->GetFieldByName("dict_ts")->type()->ToString(), "timestamp[s]");
  // Described by the file: the stored type is one the module does not hold.
  EXPECT_EQ(read.schema->GetFieldByName("large_text")->type()->ToString(), "string");
  EXPECT_EQ(read.schema->GetFieldByName("dict")->type()->ToString(), "string");
  EXPECT_EQ(read.schema->GetFieldByName("months")->type()->ToString(), "fixed_size_binary[12]");
}

// One file is written, then its stored schema is replaced by three unusable values in turn. Each
// time the read has to succeed with types derived from the Parquet schema, because the stored
// schema is a hint and not a condition for opening.
TEST(ParquetUsersFiles, StoredSchemasThatDoNotDescribeTheFileGiveWayToTheFilesOwn) {
  auto s = schema({field("ts", timestamp(TimeUnit::MILLI, "America/New_York")), field("n", int32())},
                  key_value_metadata({{"owner", "rivul"}}));
  auto batch = RecordBatch::Make(s, 2, {testing::Fixed(s->field(0)->type(), std::vector<int64_t>{1, -2}),
                                        testing::Fixed(int32(), std::vector<int32_t>{7, 8}, {true, false})});
  ASSERT_OK_AND_ASSIGN(auto file, testing::WriteParquet(s, {batch}));
  // A well-formed message that decodes without error but has another type for ts and one field too
  // many, so it can only be turned down by comparing it with the file.
  ASSERT_OK_AND_ASSIGN(auto other_schema,
                       ipc::SerializeSchema(*schema({field("ts", int64()), field("n", int32()), field("x", utf8())})));
  struct Case {
    const char* name;
    std::string value;
  };
  // The explicit length 8 keeps the zero bytes, at which a plain C string would end. The prefix is
  // a valid IPC marker followed by a length of 16, matching the 16 bytes after it, so decoding
  // gets past the framing and fails on the content.
  const std::string garbage_message =
      parquet::Base64Encode(std::string("\xFF\xFF\xFF\xFF\x10\x00\x00\x00", 8) + std::string(16, '\x7F'));
  for (const Case& c : {Case{"not base64", "%%% not base64 %%%"}, Case{"not a schema message", garbage_message},
                        Case{"a schema of other fields", parquet::Base64Encode(other_schema->view())}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from the untouched file, so no edit builds on an earlier one.
    auto edited = EditFooter(*file, [&](parquet::FileMetaData& md) { SetStoredSchema(md, c.value); });
    ASSERT_OK_AND_ASSIGN(auto read, ReadParquet(edited));
    // The zone only the stored schema held is gone; values read alike.
    EXPECT_EQ(read.schema->ToString(), "ts: timestamp[ms, tz=UTC]\nn: int32");
    ASSERT_EQ(read.batches.size(), 1u);
    EXPECT_TRUE(read.batches[0]->column(1)->Equals(*batch->column(1)));
    // The two timestamp types differ in their zone, so Equals on the arrays would fail. Buffer 1
    // holds the values, and comparing its bytes shows that the instants are unchanged.
    EXPECT_EQ(read.batches[0]->column(0)->data()->buffers[1]->view(), batch->column(0)->data()->buffers[1]->view());
  }
}

TEST(ParquetUsersFiles, RowCountsThatOverflowAreRefusedAtOpen) {
  auto s = schema({field("x", int64())});
  auto batch = RecordBatch::Make(s, 1, {testing::Fixed(int64(), std::vector<int64_t>{1})});
  ASSERT_OK_AND_ASSIGN(auto file, testing::WriteParquet(s, {batch}));
  struct Case {
    const char* name;
    std::vector<int64_t> rows;
    const char* message;
  };
  // The first two cases both add up to exactly 2^63, one above INT64_MAX. In the third the sum is
  // a harmless 4, so it takes a check of each group and not just of the total.
  for (const Case& c : {Case{"two groups of 2^62 rows", {int64_t(1) << 62, int64_t(1) << 62}, "more than 2^63 rows"},
                        Case{"2^63 - 1 and one more", {INT64_MAX, 1}, "more than 2^63 rows"},
                        Case{"negative count", {5, -1}, "negative row count"}}) {
    SCOPED_TRACE(c.name);
    auto edited = EditFooter(*file, [&](parquet::FileMetaData& md) {
      // The added groups are copies of the first and point at the same column data; just the row
      // counts are made up. Nothing is read after OpenFile, so the refusal has to come from the
      // footer.
      md.row_groups.resize(c.rows.size(), md.row_groups[0]);
      for (size_t g = 0; g < c.rows.size(); ++g) md.row_groups[g].num_rows = c.rows[g];
    });
    auto reader = parquet::arrow::OpenFile(std::make_shared<io::BufferReader>(edited));
    // The streamed part runs only when the assertion fails, which is when reader holds a value to
    // dereference.
    ASSERT_FALSE(reader.ok()) << (*reader)->num_rows();
    EXPECT_NE(reader.status().message().find(c.message), std::string::npos) << reader.status().ToString();
  }
}

TEST(ParquetWriter, TimesOfDayAreNotMarkedUtcAdjusted) {
  auto s = schema({field("ms", time32(TimeUnit::MILLI)), field("us", time64(TimeUnit::MICRO)),
                   field("ns", time64(TimeUnit::NANO)), field("ts", timestamp(TimeUnit::NANO, "UTC"))});
  // No batches are needed, since the footer carries the schema even for a file without rows.
  ASSERT_OK_AND_ASSIGN(auto file, testing::WriteParquet(s, {}));
  uint32_t length;
  std::memcpy(&length, file->data() + file->size() - 8, 4);
  parquet::FileMetaData md;
  ASSERT_OK(parquet::DecodeFileMetaData(file->data() + file->size() - 8 - length, length, &md));
  // The schema is a flattened tree with the root first, so four columns make five elements and the
  // fields are numbered 1 to 4.
  ASSERT_EQ(md.schema.size(), 5u);
  for (size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(md.schema[i].name);
    EXPECT_EQ(md.schema[i].logical_type.kind, parquet::LogicalType::TIME);
    EXPECT_FALSE(md.schema[i].logical_type.adjusted_to_utc);
  }
  EXPECT_TRUE(md.schema[4].logical_type.adjusted_to_utc);
  // Without the stored schema the times still read as times of their unit.
  ASSERT_OK_AND_ASSIGN(auto plain, testing::WriteParquet(s, {}, parquet::default_writer_properties(), false));
  ASSERT_OK_AND_ASSIGN(auto read, ReadParquet(plain));
  // The file records only that ts is adjusted to UTC, not a zone name. The comparison can succeed
  // because s uses "UTC" itself; another zone would be lost without the stored schema.
  EXPECT_TRUE(read.schema->Equals(*s)) << read.schema->ToString();
}

}  // namespace
}  // namespace rivul::columnar
