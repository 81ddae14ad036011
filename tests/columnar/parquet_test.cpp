// Parquet files written and read back by this module.

#include <cstring>

#include "columnar/parquet/format.h"
#include "parquet_test_util.h"

namespace rivul::columnar {
namespace {

using testing::CompareRows;
using testing::ParquetTypesBatch;
using testing::ReadParquet;
using testing::WriteParquet;

struct RoundTripCase {
  const char* name;
  Compression::type codec;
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
  parquet::WriterProperties::Builder props;
  props.compression(c.codec)->max_row_group_length(c.row_group_length)->data_pagesize(c.page_size);
  if (!c.dictionary) props.disable_dictionary();
  ASSERT_OK_AND_ASSIGN(auto file, WriteParquet(batches[0]->schema(), batches, props.build()));
  ASSERT_OK_AND_ASSIGN(auto read, ReadParquet(file));
  EXPECT_TRUE(read.schema->Equals(*batches[0]->schema(), true)) << read.schema->ToString();
  EXPECT_EQ(read.row_groups, (2000 + c.row_group_length - 1) / c.row_group_length);
  EXPECT_EQ(CompareRows(batches, read.batches), "");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ParquetRoundTrip,
    ::testing::Values(RoundTripCase{"zstd_dictionary", Compression::ZSTD, true, 1 << 20, 1 << 20},
                      RoundTripCase{"snappy_plain_small_pages", Compression::SNAPPY, false, 600, 300},
                      RoundTripCase{"uncompressed_dictionary_small_groups", Compression::UNCOMPRESSED, true, 333, 64},
                      RoundTripCase{"zstd_plain_tiny_row_groups", Compression::ZSTD, false, 3, 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rivul::columnar
