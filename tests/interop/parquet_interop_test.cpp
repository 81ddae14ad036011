// Parquet files checked against independent implementations: DuckDB (its
// shared library from npm, driven by SQL), parquet-wasm (the Rust
// implementation) and hyparquet / hyparquet-writer (JavaScript), run with
// node on tests/interop/parquet_peer.mjs. Files we write must read back
// equal in each of them, and files they write must read back equal here.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "columnar/decimal.h"
#include "columnar/ipc.h"
#include "columnar/parquet/reader.h"
#include "columnar/parquet/writer.h"
#include "columnar/parquet_hand_files.h"
#include "columnar/parquet_test_util.h"
#include "interop/node_peers.h"
#include "support/duckdb.h"
#include "support/parquet_texts.h"

namespace rivul::columnar {
namespace {

namespace fs = std::filesystem;
using interop::Node;
using interop::NodeRun;
using interop::DuckSql;
using interop::DuckText;
using interop::HyparquetJson;
using interop::LeafOf;
using interop::Same;
using testing::CompareRows;
using testing::ParquetTypesBatch;

// The temporary stream is closed when the statement ends, so DuckDB or a node process started next
// finds the whole file.
void WriteFile(const fs::path& path, const Buffer& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A file that cannot be opened gives an empty buffer and no error here; callers check the peer's
// exit status first, so that a failed run is not taken for bad data.
std::shared_ptr<Buffer> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Buffer::FromString(std::string((std::istreambuf_iterator<char>(in)), {}));
}

// Each test gets its own directory and the DuckDB handle. Files pass between our code and the
// peers through that directory: Parquet files both ways, and Arrow IPC streams to compare with
// arrow-rs.
class ParquetInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_INTEROP_PEERS();
    // The process id and the test name keep tests that run in parallel processes out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("rivul_pq_interop_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::string error;
    duck_ = interop::DuckDb::Get(&error);
    ASSERT_NE(duck_, nullptr) << error;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when dir_ is still empty. The overload with an
    // error_code reports failure there instead of throwing, and a failed cleanup does not fail the
    // test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A failed query is recorded but does not end the test, so callers check the size of the result
  // before they index into it, or compare it as a whole.
  interop::Table Query(const std::string& sql) {
    std::string error;
    auto rows = duck_->Query(sql, &error);
    EXPECT_EQ(error, "") << sql;
    return rows;
  }

  // DuckDB's text of `from` (a table expression) against ours of `batches`,
  // column by column and row by row.
  void ExpectDuckDbSees(const std::string& from, const Schema& schema, const RecordBatchVector& batches) {
    // Columns are selected by the names in `schema`, so `from` may hold them in another order or
    // hold more of them. Its rows must come in the order of `batches`, as nothing here sorts them.
    std::string select;
    for (const auto& f : schema.fields()) select += (select.empty() ? "" : ", ") + DuckSql(f->name(), *f->type());
    const auto rows = Query("SELECT " + select + " FROM " + from);
    int64_t total = 0;
    for (const auto& b : batches) total += b->num_rows();
    // This has to be an ASSERT, since the loops index rows by r. It leaves only this helper: the
    // calling test goes on.
    ASSERT_EQ(int64_t(rows.size()), total);
    int64_t r = 0;
    int mismatches = 0;
    for (const auto& b : batches) {
      for (int64_t i = 0; i < b->num_rows(); ++i, ++r) {
        for (int c = 0; c < b->num_columns(); ++c) {
          const auto ours = DuckText(*b->column_data(c), i);
          const auto& theirs = rows[size_t(r)][size_t(c)];
          const bool single = LeafOf(b->column(c)->type())->id() == Type::FLOAT;
          const bool same = ours.has_value() == theirs.has_value() && (!ours || Same(*ours, *theirs, single));
          // Every mismatch is counted but only the first five are printed, so one wrong column in
          // thousands of rows does not flood the log. The total is reported by the check after the
          // loops.
          if (!same && ++mismatches <= 5)
            ADD_FAILURE() << "row " << r << " column " << b->column_name(c) << ": ours "
                          << ours.value_or("NULL") << ", DuckDB " << theirs.value_or("NULL");
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }

  // arrow-rs reading the file at `path` sees what we read.
  void ExpectArrowRsSees(const std::string& path, const testing::ParquetRead& ours) {
    // The name is fixed, so each call overwrites the stream of the call before, which has been
    // read into memory by then.
    const fs::path arrows = dir_ / "arrow_rs_view.arrows";
    const NodeRun rs = Node("parquet_peer.mjs", {"arrow-rs-read", path, arrows.string()}, dir_);
    ASSERT_EQ(rs.status, 0) << rs.err;
    ASSERT_OK_AND_ASSIGN(auto theirs, testing::ReadStream(ReadFile(arrows)));
    // Schemas must be equal as a whole, and both are printed if they are not. The rows are
    // compared afterwards even when the schemas differ.
    EXPECT_TRUE(theirs.schema->Equals(*ours.schema)) << "arrow-rs:\n"
                                                     << theirs.schema->ToString() << "\nours:\n"
                                                     << ours.schema->ToString();
    EXPECT_EQ(CompareRows(theirs.batches, ours.batches), "");
  }

  // The path ends up between single quotes, both in SQL and in the shell command that Node builds,
  // so `name` must not contain a single quote.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Peers' files read here through a pool that refuses any request above
  // 256 MiB: memory follows what the files hold.
  testing::RefusingPool pool_{int64_t(256) << 20};
  fs::path dir_;
  interop::DuckDb* duck_ = nullptr;
};

// ------------------------------------------------------------ ours → theirs

const std::vector<std::pair<const char*, Compression::type>> kCodecs{
    {"ZSTD", Compression::ZSTD}, {"SNAPPY", Compression::SNAPPY}, {"UNCOMPRESSED", Compression::UNCOMPRESSED}};

// Writes the same rows with each codec, with and without dictionary encoding, and has all three
// peers read each of the six files. The reference is the batches that went in, not our own reading
// of the file.
TEST_F(ParquetInterop, OurFilesReadBackEqualInDuckDbArrowRsAndHyparquet) {
  const RecordBatchVector batches{ParquetTypesBatch(0, 1500), ParquetTypesBatch(1500, 1000)};
  const auto schema = batches[0]->schema();
  for (const auto& [name, codec] : kCodecs) {
    for (bool dictionary : {true, false}) {
      SCOPED_TRACE(std::string(name) + (dictionary ? " dictionary" : " plain"));
      parquet::WriterProperties::Builder props;
      // The limits are small on purpose of the check: the first batch alone has 1500 rows, more
      // than one group of 1000 may hold, so it has to be split, and columns wider than 8 KiB in a
      // group need several pages.
      props.compression(codec)->max_row_group_length(1000)->data_pagesize(8192);
      if (!dictionary) props.disable_dictionary();
      ASSERT_OK_AND_ASSIGN(auto file, testing::WriteParquet(schema, batches, props.build()));
      const std::string path = Path(std::string("ours_") + name + (dictionary ? "_dict" : "") + ".parquet");
      WriteFile(path, *file);

      ExpectDuckDbSees("read_parquet('" + path + "')", *schema, batches);
      // DuckDB takes our codec and statistics from the footer.
      const auto meta = Query("SELECT DISTINCT compression FROM parquet_metadata('" + path + "')");
      // A single row means that all column chunks share one codec; it also makes meta[0][0] valid
      // to read.
      ASSERT_EQ(meta.size(), 1u);
      EXPECT_EQ(meta[0][0].value_or(""), name);
      // Row group 0 must hold the first 1000 rows, so its footer statistics for i64 are compared
      // with the minimum, maximum and null count that DuckDB computes over LIMIT 1000. Nulls are
      // count(*) minus count(i64), as the latter skips them.
      EXPECT_EQ(Query("SELECT stats_min_value, stats_max_value, stats_null_count FROM parquet_metadata('" + path +
                      "') WHERE path_in_schema = 'i64' AND row_group_id = 0"),
                Query("SELECT min(i64)::VARCHAR, max(i64)::VARCHAR, (count(*) - count(i64))::VARCHAR FROM "
                      "(SELECT * FROM read_parquet('" + path + "') LIMIT 1000)"));

      const fs::path arrows = dir_ / "arrow_rs.arrows";
      const NodeRun rs = Node("parquet_peer.mjs", {"arrow-rs-read", path, arrows.string()}, dir_);
      ASSERT_EQ(rs.status, 0) << rs.err;
      ASSERT_OK_AND_ASSIGN(auto read, testing::ReadStream(ReadFile(arrows)));
      // Guards the loop below, which asks both schemas for field c.
      ASSERT_EQ(read.schema->num_fields(), schema->num_fields());
      for (int c = 0; c < schema->num_fields(); ++c)
        EXPECT_TRUE(read.schema->field(c)->Equals(*schema->field(c))) << read.schema->field(c)->ToString();
      EXPECT_EQ(CompareRows(batches, read.batches), "");

      const NodeRun hy = Node("parquet_peer.mjs", {"hyparquet-read", path}, dir_);
      ASSERT_EQ(hy.status, 0) << hy.err;
      EXPECT_EQ(hy.out, HyparquetJson(*schema, batches));
    }
  }
}

// The schema comes from a batch of zero rows and no batch at all is written, so the file has
// columns but no data. Each peer must still open it.
TEST_F(ParquetInterop, AnEmptyFileReadsAsEmptyEverywhere) {
  auto batch = ParquetTypesBatch(0, 0);
  ASSERT_OK_AND_ASSIGN(auto file, testing::WriteParquet(batch->schema(), {}));
  const std::string path = Path("empty.parquet");
  WriteFile(path, *file);
  EXPECT_EQ(Query("SELECT count(*) FROM read_parquet('" + path + "')")[0][0].value_or(""), "0");
  // DESCRIBE gives one row for each column, so this counts the columns DuckDB finds in a file
  // without rows.
  EXPECT_EQ(Query("SELECT count(*) FROM (DESCRIBE SELECT * FROM read_parquet('" + path + "'))")[0][0].value_or(""),
            std::to_string(batch->num_columns()));
  const fs::path arrows = dir_ / "empty.arrows";
  const NodeRun rs = Node("parquet_peer.mjs", {"arrow-rs-read", path, arrows.string()}, dir_);
  ASSERT_EQ(rs.status, 0) << rs.err;
  ASSERT_OK_AND_ASSIGN(auto read, testing::ReadStream(ReadFile(arrows)));
  EXPECT_EQ(read.schema->num_fields(), batch->num_columns());
  const NodeRun hy = Node("parquet_peer.mjs", {"hyparquet-read", path}, dir_);
  ASSERT_EQ(hy.status, 0) << hy.err;
  // Only the first nine characters, {"rows":0, are compared; the rest of the script's output is
  // left open. A JSON number cannot start with a 0 followed by another digit, so this means
  // exactly zero rows.
  EXPECT_EQ(hy.out.substr(0, 9), "{\"rows\":0");
}

// ------------------------------------------------------------ theirs → ours

TEST_F(ParquetInterop, DuckDbFilesReadBackEqualHere) {
  // DuckDB prints a TIMESTAMPTZ in the session's time zone. Without this, the text of tstz would
  // change with the machine's zone.
  Query("SET TimeZone = 'UTC'");
  // The nulls follow different moduli, so they fall in different rows from column to column. For
  // i64, i = 1 gives -1000003, i = 2 gives 2000006 and i = 3 gives NULL. For lf, i = 0 to 3 give
  // NULL, an empty list, [2.0] and [3.0, NULL, 0.5], which covers a missing list, an empty one and
  // a null inside one.
  Query(R"(CREATE OR REPLACE TABLE src AS SELECT
      i::INTEGER AS i32,
      CASE WHEN i % 7 = 3 THEN NULL ELSE (i * 1000003 * (1 - 2 * (i % 2)))::BIGINT END AS i64,
      (i % 200 - 100)::TINYINT AS i8,
      (i * 7 % 60000 - 30000)::SMALLINT AS i16,
      (i % 256)::UTINYINT AS u8,
      (i * 7 % 65536)::USMALLINT AS u16,
      (i * 2654435761 % 4294967296)::UINTEGER AS u32,
      (i * 1000000007)::UBIGINT AS u64,
      CASE WHEN i % 5 = 0 THEN NULL ELSE i / 7.0 END::DOUBLE AS d,
      CASE WHEN i % 9 = 0 THEN 'nan'::FLOAT ELSE (i * 0.25 - 100)::FLOAT END AS f,
      CASE WHEN i % 6 = 5 THEN NULL ELSE i % 3 = 0 END AS b,
      CASE WHEN i % 11 = 0 THEN NULL ELSE 'str-' || (i % 97) END AS s,
      md5(i::VARCHAR) || repeat('é', i % 4) AS h,
      encode('bytes-' || i) AS bin,
      DATE '2020-01-01' + (i - 2500)::INTEGER AS dt,
      TIMESTAMP '2020-01-01 00:00:00' + INTERVAL (i * 1001) MILLISECOND AS ts,
      (TIMESTAMP '2020-01-01 00:00:00' + INTERVAL (i) MINUTE)::TIMESTAMPTZ AS tstz,
      TIME '00:00:00' + INTERVAL (i * 17) SECOND AS tm,
      CASE WHEN i % 8 = 0 THEN NULL ELSE (i * 1.01 - 40)::DECIMAL(9, 2) END AS dec9,
      (i * 123456789.123 - 1e9)::DECIMAL(18, 3) AS dec18,
      ((i - 2000)::DECIMAL(38, 0) * 1000000000000000000 + i)::DECIMAL(38, 4) AS dec38,
      CASE i % 4 WHEN 0 THEN NULL WHEN 1 THEN []::FLOAT[] WHEN 2 THEN [i::FLOAT] ELSE [i::FLOAT, NULL, 0.5] END AS lf,
      CASE i % 3 WHEN 0 THEN [[i, i + 1], [], NULL] WHEN 1 THEN [] ELSE NULL END::INTEGER[][] AS ll
    FROM range(0, 5000) t(i))");
  for (const char* options : {"COMPRESSION zstd", "COMPRESSION snappy", "COMPRESSION gzip", "COMPRESSION uncompressed",
                              "COMPRESSION brotli", "COMPRESSION zstd, PARQUET_VERSION V2",
                              "COMPRESSION snappy, PARQUET_VERSION V2", "COMPRESSION brotli, PARQUET_VERSION V2"}) {
    SCOPED_TRACE(options);
    const std::string path = Path("duckdb.parquet");
    // All option sets write to the same path, one after the other. The 5000 rows do not fit one
    // group of 2048, so our reader has to join several row groups.
    Query("COPY src TO '" + path + "' (FORMAT parquet, ROW_GROUP_SIZE 2048, " + options + ")");
    ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(ReadFile(path), 0, &pool_));
    // The indexes used below count from 0 in the order of the SELECT: 16 is tstz and 20 is dec38.
    // A column added to src in front of them would shift both, and would change the 23 here.
    ASSERT_EQ(read.schema->num_fields(), 23) << read.schema->ToString();
    EXPECT_EQ(read.schema->field(16)->type()->ToString(), "timestamp[us, tz=UTC]");
    EXPECT_EQ(read.schema->field(20)->type()->ToString(), "decimal128(38, 4)");
    // The comparison is with the table src, not with DuckDB's reading of the file, so both the
    // file and our reading of it are held against the original values.
    ExpectDuckDbSees("src", *read.schema, read.batches);
    std::string encodings;
    for (const auto& row : Query("SELECT DISTINCT encodings FROM parquet_metadata('" + path + "') ORDER BY 1"))
      encodings += row[0].value_or("") + ";";
    if (std::string(options).find("V2") != std::string::npos) {
      // Reading the V2 files back proves something about these encodings only if DuckDB really
      // used them, so their names must appear in the file's metadata.
      for (const char* e : {"DELTA_BINARY_PACKED", "DELTA_LENGTH_BYTE_ARRAY", "BYTE_STREAM_SPLIT", "RLE_DICTIONARY"})
        EXPECT_NE(encodings.find(e), std::string::npos) << encodings;
    }
  }
}

// DuckDB's nested columns read here as arrow-rs reads them, and written back
// by our writer they read in DuckDB and arrow-rs as DuckDB wrote them.
TEST_F(ParquetInterop, DuckDbStructsAndMapsReadAsArrowRsReadsThem) {
  const std::string path = Path("nested.parquet");
  // The moduli mix missing and empty values at each level. For i = 1, st is present but its a is
  // NULL; for i = 4, st itself is NULL and m is an empty map. The slice [1:(i % 4)] leaves ls
  // empty for i = 0, with one struct for i = 1, and with a struct and a NULL for i = 2.
  Query("COPY (SELECT i::BIGINT AS id, "
        "CASE WHEN i % 5 = 4 THEN NULL ELSE {'a': CASE WHEN i % 3 = 1 THEN NULL ELSE i END, 'b': 'x' || i} END AS st, "
        "CASE WHEN i % 6 = 5 THEN NULL WHEN i % 6 = 4 THEN map([]::VARCHAR[], []::INTEGER[]) "
        "ELSE map(['k', 'z' || i], [i::INTEGER, NULL]) END AS m, "
        "CASE WHEN i % 4 = 3 THEN NULL ELSE [{'p': i, 'q': 'y' || i}, NULL, {'p': NULL, 'q': NULL}][1:(i % 4)] END AS ls, "
        "{'v': CASE WHEN i % 3 = 0 THEN NULL ELSE [i, NULL, i + 1] END, 'w': i::INTEGER} AS sl, "
        "map(['a'], [CASE WHEN i % 2 = 0 THEN NULL ELSE [i::INTEGER, NULL] END]) AS ml, "
        "i::INTEGER AS tail FROM range(3000) t(i)) TO '" + path + "' (FORMAT parquet, ROW_GROUP_SIZE 1000)");
  // A batch size of 7 does not divide the 1000 rows asked for in each group, so batch borders and
  // group borders fall in different places. The result must be the same for both sizes.
  for (int64_t batch_size : {0, 7}) {
    SCOPED_TRACE(batch_size);
    ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(ReadFile(path), batch_size, &pool_));
    ASSERT_EQ(read.schema->num_fields(), 7);
    EXPECT_EQ(read.schema->field(1)->type()->ToString(), "struct<a: int64, b: string>");
    EXPECT_EQ(read.schema->field(2)->type()->ToString(), "map<string, int32>");
    ExpectArrowRsSees(path, read);
  }
  ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(ReadFile(path), 0, &pool_));
  parquet::WriterProperties::Builder props;
  // Groups of 700 rows do not line up with the groups of the file that was read, so the writer has
  // to cut the nested columns at new places, and the small pages split them further.
  props.max_row_group_length(700)->data_pagesize(4096);
  ASSERT_OK_AND_ASSIGN(auto file, testing::WriteParquet(read.schema, read.batches, props.build()));
  const std::string ours = Path("nested_ours.parquet");
  WriteFile(ours, *file);
  ASSERT_OK_AND_ASSIGN(auto again, testing::ReadParquet(file, 0, &pool_));
  // The file we wrote is read back here first, so a fault in our own round trip shows up before
  // the peers are asked.
  EXPECT_TRUE(again.schema->Equals(*read.schema)) << again.schema->ToString();
  EXPECT_EQ(CompareRows(read.batches, again.batches), "");
  ExpectArrowRsSees(ours, again);
  // Nested columns are compared as text, because the query result holds each cell as an optional
  // string. id stays a number in the query, so ORDER BY id sorts by value and not by text.
  const std::string columns = "id, st::VARCHAR, m::VARCHAR, ls::VARCHAR, sl::VARCHAR, ml::VARCHAR, tail";
  const auto theirs = Query("SELECT " + columns + " FROM read_parquet('" + path + "') ORDER BY id");
  // Makes sure the reference has all its rows, since two empty or failed queries would otherwise
  // compare equal.
  ASSERT_EQ(theirs.size(), 3000u);
  EXPECT_EQ(Query("SELECT " + columns + " FROM read_parquet('" + ours + "') ORDER BY id"), theirs);
  // Equal text does not prove equal types, so the names and types that DuckDB derives from both
  // files are compared as well.
  EXPECT_EQ(Query("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet('" + ours + "'))"),
            Query("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet('" + path + "'))"));
  // The flat columns alone, as DuckDB sees them.
  ASSERT_OK_AND_ASSIGN(auto reader, parquet::arrow::OpenFile(std::make_shared<io::BufferReader>(ReadFile(path))));
  std::vector<int> groups;
  for (int g = 0; g < reader->num_row_groups(); ++g) groups.push_back(g);
  // Column 6 is tail and column 0 is id, so the five nested columns between them are left out.
  // This checks that a reader can be given just some of the columns, in an order other than the
  // file's.
  ASSERT_OK_AND_ASSIGN(auto flat, reader->GetRecordBatchReader(groups, {6, 0}));
  ASSERT_OK_AND_ASSIGN(auto batches, flat->ToRecordBatches());
  // The expected rows are generated again from range(3000) instead of being read from the file.
  // The helper selects by name, so it follows whatever order flat's schema has.
  ExpectDuckDbSees("(SELECT i::INTEGER AS tail, i::BIGINT AS id FROM range(3000) t(i))", *flat->schema(), batches);
}

TEST_F(ParquetInterop, ArrowRsStoredTypesAndNestedColumnsReadHere) {
  // For each kind and codec the peer writes two files from one run: the Parquet file under test
  // and an Arrow stream with the rows it should hold. The stream is the reference for our reader.
  for (const char* kind : {"stored", "nested"}) {
    for (const char* codec : {"ZSTD", "SNAPPY", "LZ4_RAW"}) {
      SCOPED_TRACE(std::string(kind) + " " + codec);
      // The name holds the kind but not the codec, so each codec overwrites the file of the one
      // before. The peer's exit status is checked before the file is read.
      const std::string path = Path(std::string("arrow_rs_") + kind + ".parquet");
      const fs::path expected_path = dir_ / "expected.arrows";
      const NodeRun w = Node("parquet_peer.mjs", {"arrow-rs-fixture", kind, "3000", codec, path, expected_path.string()}, dir_);
      ASSERT_EQ(w.status, 0) << w.err;
      ASSERT_OK_AND_ASSIGN(auto expected, testing::ReadStream(ReadFile(expected_path)));
      for (int64_t batch_size : {0, 1000}) {
        SCOPED_TRACE(batch_size);
        ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(ReadFile(path), batch_size, &pool_));
        EXPECT_TRUE(read.schema->Equals(*expected.schema)) << read.schema->ToString();
        EXPECT_EQ(CompareRows(expected.batches, read.batches), "");
        // The nested kind holds no type our stream reader lacks: arrow-rs's
        // own reading of the file must agree as well.
        if (std::string(kind) == "nested") ExpectArrowRsSees(path, read);
      }
    }
  }
}

TEST_F(ParquetInterop, Int96TimestampsReadAsDuckDbAndArrowRsReadThem) {
  using namespace parquet;        // NOLINT: the format's many names
  using namespace parquet::hand;  // NOLINT
  // Around the epoch, before it, with digits below the microsecond, and far
  // from it in both directions.
  const std::vector<std::pair<int64_t, int32_t>> values{{0, 2440588},
                                                        {1, 2440588},
                                                        {86399999999999, 2440587},
                                                        {43200123456789, 2451545},
                                                        {999, 2340588},
                                                        {86399999999000, 2540588}};
  std::string plain;
  std::vector<uint32_t> defined;
  // A null has a definition level of 0 and no bytes in the value section. Only i = 2 is null here,
  // so the page has six levels but five values; writing bytes for the null would shift all values
  // after it.
  for (size_t i = 0; i < values.size(); ++i) {
    defined.push_back(i % 4 != 2);
    if (i % 4 != 2) plain += Int96(values[i].first, values[i].second);
  }
  HandFile f = File({Leaf(PhysicalType::INT96, Repetition::OPTIONAL, "ts")}, int64_t(values.size()));
  // The page's count includes nulls, so it is the number of levels and not the number of stored
  // values. In the page body the levels come before the values.
  f.pages = {V1(int32_t(values.size()), Encoding::PLAIN, Levels(defined) + plain)};
  const std::string path = Path("int96.parquet");
  WriteFile(path, *f.Build());
  ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(ReadFile(path), 0, &pool_));
  EXPECT_EQ(read.schema->ToString(), "ts: timestamp[ns]");
  // arrow-rs keeps the nanoseconds; DuckDB reads microseconds (rounded down).
  ExpectArrowRsSees(path, read);
  // The loop below takes all six rows from batch 0, so a second batch would make its indexes
  // wrong.
  ASSERT_EQ(read.batches.size(), 1u);
  const auto duck = Query("SELECT epoch_us(ts)::VARCHAR FROM read_parquet('" + path + "')");
  ASSERT_EQ(duck.size(), values.size());
  const auto& column = *read.batches[0]->column(0);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(column.IsNull(int64_t(i)), !duck[i][0].has_value());
    if (column.IsNull(int64_t(i))) continue;
    // Buffer 1 of a fixed-width Arrow column holds the values; buffer 0 is the validity bitmap,
    // which is why nulls are skipped first.
    const int64_t ns = column.data()->GetValues<int64_t>(1)[i];
    // C++ division truncates toward zero, so a negative remainder needs one more step down. The
    // value {999, 2340588} is -8639999999999999001 ns: the division gives -8639999999999999 with
    // remainder -1, and the result is -8640000000000000.
    EXPECT_EQ(*duck[i][0], std::to_string(ns / 1000 - (ns % 1000 < 0 ? 1 : 0)));
  }
}

TEST_F(ParquetInterop, ArrowRsFilesReadBackEqualHere) {
  const RecordBatchVector batches{ParquetTypesBatch(0, 1200), ParquetTypesBatch(1200, 800)};
  // The peer gets our rows as an Arrow IPC stream, so it writes Parquet from the same values,
  // types and nulls that are compared at the end.
  ASSERT_OK_AND_ASSIGN(auto stream, testing::WriteStream(batches[0]->schema(), batches));
  const fs::path arrows = dir_ / "source.arrows";
  WriteFile(arrows, *stream);
  struct Case {
    const char* codec;
    const char* version;
    const char* dictionary;
  };
  // The cases are a selection, not every combination, but each page version is read both with and
  // without a dictionary. All of them reuse one path, which the peer overwrites.
  for (const Case& c : {Case{"ZSTD", "V1", "1"}, Case{"SNAPPY", "V2", "1"}, Case{"UNCOMPRESSED", "V2", "0"},
                        Case{"ZSTD", "V1", "0"}, Case{"LZ4_RAW", "V2", "1"}, Case{"BROTLI", "V1", "1"},
                        Case{"BROTLI", "V2", "0"}}) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.version + " dictionary " + c.dictionary);
    const std::string path = Path("arrow_rs.parquet");
    const NodeRun w = Node("parquet_peer.mjs", {"arrow-rs-write", arrows.string(), path, c.codec, c.version, c.dictionary, "700"}, dir_);
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(ReadFile(path), 0, &pool_));
    // The 1200 + 800 rows are written with a limit of 700 rows a group, which makes groups of 700,
    // 700 and 600. The count shows that the limit took effect and that our reader went through
    // several groups.
    EXPECT_EQ(read.row_groups, 3);
    EXPECT_TRUE(read.schema->Equals(*batches[0]->schema())) << read.schema->ToString();
    EXPECT_EQ(CompareRows(batches, read.batches), "");
  }
}

// The rows are made by the script, so there is no copy of them here to compare with. The reference
// is hyparquet's own reading of its file, and DuckDB serves as a second opinion.
TEST_F(ParquetInterop, HyparquetFilesReadBackEqualHere) {
  for (const char* codec : {"SNAPPY", "UNCOMPRESSED"}) {
    SCOPED_TRACE(codec);
    const std::string path = Path(std::string("hyparquet_") + codec + ".parquet");
    const NodeRun w = Node("parquet_peer.mjs", {"hyparquet-write", path, codec}, dir_);
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(ReadFile(path), 0, &pool_));
    EXPECT_EQ(read.row_groups, 3);
    const NodeRun theirs = Node("parquet_peer.mjs", {"hyparquet-read", path}, dir_);
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    // Our batches are rendered as JSON in the form the script prints, and the two texts must be
    // identical, so the order of rows and columns counts as well.
    EXPECT_EQ(HyparquetJson(*read.schema, read.batches), theirs.out);
    // And DuckDB reads the same file the same way.
    ExpectDuckDbSees("read_parquet('" + path + "')", *read.schema, read.batches);
  }
}


}  // namespace
}  // namespace rivul::columnar
