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

namespace rivul::columnar {
namespace {

namespace fs = std::filesystem;
using interop::Node;
using interop::NodeRun;
using testing::CompareRows;
using testing::ParquetTypesBatch;

void WriteFile(const fs::path& path, const Buffer& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::shared_ptr<Buffer> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Buffer::FromString(std::string((std::istreambuf_iterator<char>(in)), {}));
}

std::string Hex(const uint8_t* p, int64_t n, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::shared_ptr<DataType> LeafOf(std::shared_ptr<DataType> t) {
  while (t->id() == Type::LIST) t = static_cast<const ListType&>(*t).value_type();
  return t;
}

// --------------------------------------------------------------- DuckDB text

// The SQL that makes DuckDB print column `c` (of our Arrow type) the way
// DuckText prints our values.
std::string DuckSql(const std::string& c, const DataType& type) {
  const std::string q = "\"" + c + "\"";
  switch (type.id()) {
    case Type::BINARY:
    case Type::FIXED_SIZE_BINARY: return "hex(" + q + ")";
    case Type::STRING: return q;
    case Type::DATE32: return "CAST(" + q + " - DATE '1970-01-01' AS VARCHAR)";
    case Type::TIMESTAMP: {
      const char* f[] = {"epoch", "epoch_ms", "epoch_us", "epoch_ns"};
      return std::string("CAST(") + f[static_cast<const TimestampType&>(type).unit()] + "(" + q + ") AS VARCHAR)";
    }
    // Times at their full unit: DuckDB keeps microseconds, or nanoseconds
    // for a time of day in nanoseconds.
    case Type::TIME32: return "CAST(epoch_us(" + q + ") AS VARCHAR)";
    case Type::TIME64:
      return std::string("CAST(") +
             (static_cast<const TimeUnitType&>(type).unit() == TimeUnit::NANO ? "epoch_ns(" : "epoch_us(") + q +
             ") AS VARCHAR)";
    default: return "CAST(" + q + " AS VARCHAR)";
  }
}

std::string Number(double v, bool single) {
  if (std::isnan(v)) return "nan";
  char buf[64];
  std::snprintf(buf, sizeof(buf), single ? "%.9g" : "%.17g", v);
  return buf;
}

// Value i of `d` as DuckDB prints it (numbers compare by value, see Same).
std::optional<std::string> DuckText(const ArrayData& d, int64_t i) {
  auto array = MakeArray(std::make_shared<ArrayData>(d));
  if (array->IsNull(i)) return std::nullopt;
  const auto& t = *d.type;
  auto fixed = [&](auto zero) {
    decltype(zero) v;
    std::memcpy(&v, d.buffers[1]->data() + (d.offset + i) * int64_t(sizeof(v)), sizeof(v));
    return v;
  };
  switch (t.id()) {
    case Type::BOOL: return static_cast<const BooleanArray&>(*array).Value(i) ? "true" : "false";
    case Type::INT8: return std::to_string(fixed(int8_t()));
    case Type::INT16: return std::to_string(fixed(int16_t()));
    case Type::INT32:
    case Type::DATE32: return std::to_string(fixed(int32_t()));
    case Type::INT64:
    case Type::TIMESTAMP: return std::to_string(fixed(int64_t()));
    case Type::UINT8: return std::to_string(fixed(uint8_t()));
    case Type::UINT16: return std::to_string(fixed(uint16_t()));
    case Type::UINT32: return std::to_string(fixed(uint32_t()));
    case Type::UINT64: return std::to_string(fixed(uint64_t()));
    case Type::TIME32:  // in microseconds
      return std::to_string(int64_t(fixed(int32_t())) *
                            (static_cast<const TimeUnitType&>(t).unit() == TimeUnit::SECOND ? 1000000 : 1000));
    case Type::TIME64: return std::to_string(fixed(int64_t()));
    case Type::FLOAT: return Number(fixed(float()), true);
    case Type::DOUBLE: return Number(fixed(double()), false);
    case Type::STRING: return std::string(static_cast<const StringArray&>(*array).GetView(i));
    case Type::BINARY: {
      auto v = static_cast<const BinaryArray&>(*array).GetView(i);
      return Hex(reinterpret_cast<const uint8_t*>(v.data()), int64_t(v.size()), true);
    }
    case Type::FIXED_SIZE_BINARY: {
      const auto& a = static_cast<const FixedSizeBinaryArray&>(*array);
      return Hex(a.GetValue(i), a.byte_width(), true);
    }
    case Type::DECIMAL128:
      return static_cast<const Decimal128Array&>(*array).Value(i).ToString(static_cast<const DecimalType&>(t).scale());
    case Type::LIST: {
      const auto& l = static_cast<const ListArray&>(*array);
      std::string out = "[";
      for (int32_t k = l.value_offset(i); k < l.value_offset(i + 1); ++k) {
        if (k != l.value_offset(i)) out += ", ";
        out += DuckText(*l.values()->data(), k).value_or("NULL");
      }
      return out + "]";
    }
    default: return "unsupported " + t.ToString();
  }
}

// Texts equal, numbers compared by value (bit for bit; NaN equals NaN).
bool Same(const std::string& a, const std::string& b, bool single) {
  if (a == b) return true;
  auto tokens = [](const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
      if (c == '[' || c == ']' || c == ',' || c == ' ') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
        out.push_back(std::string(1, c));
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  };
  const auto x = tokens(a), y = tokens(b);
  if (x.size() != y.size()) return false;
  for (size_t k = 0; k < x.size(); ++k) {
    if (x[k] == y[k]) continue;
    char* e1;
    char* e2;
    const double p = std::strtod(x[k].c_str(), &e1), q = std::strtod(y[k].c_str(), &e2);
    if (*e1 != '\0' || *e2 != '\0') return false;
    if (std::isnan(p) && std::isnan(q)) continue;
    if (single) {
      const float fp = float(p), fq = float(q);
      if (std::memcmp(&fp, &fq, 4) != 0) return false;
    } else if (std::memcmp(&p, &q, 8) != 0) {
      return false;
    }
  }
  return true;
}

class ParquetInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_INTEROP_PEERS();
    dir_ = fs::temp_directory_path() / ("rivul_pq_interop_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::string error;
    duck_ = interop::DuckDb::Get(&error);
    ASSERT_NE(duck_, nullptr) << error;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  interop::Table Query(const std::string& sql) {
    std::string error;
    auto rows = duck_->Query(sql, &error);
    EXPECT_EQ(error, "") << sql;
    return rows;
  }

  // DuckDB's text of `from` (a table expression) against ours of `batches`,
  // column by column and row by row.
  void ExpectDuckDbSees(const std::string& from, const Schema& schema, const RecordBatchVector& batches) {
    std::string select;
    for (const auto& f : schema.fields()) select += (select.empty() ? "" : ", ") + DuckSql(f->name(), *f->type());
    const auto rows = Query("SELECT " + select + " FROM " + from);
    int64_t total = 0;
    for (const auto& b : batches) total += b->num_rows();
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
    const fs::path arrows = dir_ / "arrow_rs_view.arrows";
    const NodeRun rs = Node("parquet_peer.mjs", {"arrow-rs-read", path, arrows.string()}, dir_);
    ASSERT_EQ(rs.status, 0) << rs.err;
    ASSERT_OK_AND_ASSIGN(auto theirs, testing::ReadStream(ReadFile(arrows)));
    EXPECT_TRUE(theirs.schema->Equals(*ours.schema)) << "arrow-rs:\n"
                                                     << theirs.schema->ToString() << "\nours:\n"
                                                     << ours.schema->ToString();
    EXPECT_EQ(CompareRows(theirs.batches, ours.batches), "");
  }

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

std::string HyparquetJson(const Schema& schema, const RecordBatchVector& batches);

TEST_F(ParquetInterop, OurFilesReadBackEqualInDuckDbArrowRsAndHyparquet) {
  const RecordBatchVector batches{ParquetTypesBatch(0, 1500), ParquetTypesBatch(1500, 1000)};
  const auto schema = batches[0]->schema();
  for (const auto& [name, codec] : kCodecs) {
    for (bool dictionary : {true, false}) {
      SCOPED_TRACE(std::string(name) + (dictionary ? " dictionary" : " plain"));
      parquet::WriterProperties::Builder props;
      props.compression(codec)->max_row_group_length(1000)->data_pagesize(8192);
      if (!dictionary) props.disable_dictionary();
      ASSERT_OK_AND_ASSIGN(auto file, testing::WriteParquet(schema, batches, props.build()));
      const std::string path = Path(std::string("ours_") + name + (dictionary ? "_dict" : "") + ".parquet");
      WriteFile(path, *file);

      ExpectDuckDbSees("read_parquet('" + path + "')", *schema, batches);
      // DuckDB takes our codec and statistics from the footer.
      const auto meta = Query("SELECT DISTINCT compression FROM parquet_metadata('" + path + "')");
      ASSERT_EQ(meta.size(), 1u);
      EXPECT_EQ(meta[0][0].value_or(""), name);
      EXPECT_EQ(Query("SELECT stats_min_value, stats_max_value, stats_null_count FROM parquet_metadata('" + path +
                      "') WHERE path_in_schema = 'i64' AND row_group_id = 0"),
                Query("SELECT min(i64)::VARCHAR, max(i64)::VARCHAR, (count(*) - count(i64))::VARCHAR FROM "
                      "(SELECT * FROM read_parquet('" + path + "') LIMIT 1000)"));

      const fs::path arrows = dir_ / "arrow_rs.arrows";
      const NodeRun rs = Node("parquet_peer.mjs", {"arrow-rs-read", path, arrows.string()}, dir_);
      ASSERT_EQ(rs.status, 0) << rs.err;
      ASSERT_OK_AND_ASSIGN(auto read, testing::ReadStream(ReadFile(arrows)));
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

TEST_F(ParquetInterop, AnEmptyFileReadsAsEmptyEverywhere) {
  auto batch = ParquetTypesBatch(0, 0);
  ASSERT_OK_AND_ASSIGN(auto file, testing::WriteParquet(batch->schema(), {}));
  const std::string path = Path("empty.parquet");
  WriteFile(path, *file);
  EXPECT_EQ(Query("SELECT count(*) FROM read_parquet('" + path + "')")[0][0].value_or(""), "0");
  EXPECT_EQ(Query("SELECT count(*) FROM (DESCRIBE SELECT * FROM read_parquet('" + path + "'))")[0][0].value_or(""),
            std::to_string(batch->num_columns()));
  const fs::path arrows = dir_ / "empty.arrows";
  const NodeRun rs = Node("parquet_peer.mjs", {"arrow-rs-read", path, arrows.string()}, dir_);
  ASSERT_EQ(rs.status, 0) << rs.err;
  ASSERT_OK_AND_ASSIGN(auto read, testing::ReadStream(ReadFile(arrows)));
  EXPECT_EQ(read.schema->num_fields(), batch->num_columns());
  const NodeRun hy = Node("parquet_peer.mjs", {"hyparquet-read", path}, dir_);
  ASSERT_EQ(hy.status, 0) << hy.err;
  EXPECT_EQ(hy.out.substr(0, 9), "{\"rows\":0");
}

// ------------------------------------------------------------ theirs → ours

TEST_F(ParquetInterop, DuckDbFilesReadBackEqualHere) {
  Query("SET TimeZone = 'UTC'");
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
                              "COMPRESSION zstd, PARQUET_VERSION V2", "COMPRESSION snappy, PARQUET_VERSION V2"}) {
    SCOPED_TRACE(options);
    const std::string path = Path("duckdb.parquet");
    Query("COPY src TO '" + path + "' (FORMAT parquet, ROW_GROUP_SIZE 2048, " + options + ")");
    ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(ReadFile(path), 0, &pool_));
    ASSERT_EQ(read.schema->num_fields(), 23) << read.schema->ToString();
    EXPECT_EQ(read.schema->field(16)->type()->ToString(), "timestamp[us, tz=UTC]");
    EXPECT_EQ(read.schema->field(20)->type()->ToString(), "decimal128(38, 4)");
    ExpectDuckDbSees("src", *read.schema, read.batches);
    std::string encodings;
    for (const auto& row : Query("SELECT DISTINCT encodings FROM parquet_metadata('" + path + "') ORDER BY 1"))
      encodings += row[0].value_or("") + ";";
    if (std::string(options).find("V2") != std::string::npos) {
      for (const char* e : {"DELTA_BINARY_PACKED", "DELTA_LENGTH_BYTE_ARRAY", "BYTE_STREAM_SPLIT", "RLE_DICTIONARY"})
        EXPECT_NE(encodings.find(e), std::string::npos) << encodings;
    }
  }
}

TEST_F(ParquetInterop, DuckDbStructsAndMapsReadAsArrowRsReadsThem) {
  const std::string path = Path("nested.parquet");
  Query("COPY (SELECT i::BIGINT AS id, "
        "CASE WHEN i % 5 = 4 THEN NULL ELSE {'a': CASE WHEN i % 3 = 1 THEN NULL ELSE i END, 'b': 'x' || i} END AS st, "
        "CASE WHEN i % 6 = 5 THEN NULL WHEN i % 6 = 4 THEN map([]::VARCHAR[], []::INTEGER[]) "
        "ELSE map(['k', 'z' || i], [i::INTEGER, NULL]) END AS m, "
        "CASE WHEN i % 4 = 3 THEN NULL ELSE [{'p': i, 'q': 'y' || i}, NULL, {'p': NULL, 'q': NULL}][1:(i % 4)] END AS ls, "
        "{'v': CASE WHEN i % 3 = 0 THEN NULL ELSE [i, NULL, i + 1] END, 'w': i::INTEGER} AS sl, "
        "map(['a'], [CASE WHEN i % 2 = 0 THEN NULL ELSE [i::INTEGER, NULL] END]) AS ml, "
        "i::INTEGER AS tail FROM range(3000) t(i)) TO '" + path + "' (FORMAT parquet, ROW_GROUP_SIZE 1000)");
  for (int64_t batch_size : {0, 7}) {
    SCOPED_TRACE(batch_size);
    ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(ReadFile(path), batch_size, &pool_));
    ASSERT_EQ(read.schema->num_fields(), 7);
    EXPECT_EQ(read.schema->field(1)->type()->ToString(), "struct<a: int64, b: string>");
    EXPECT_EQ(read.schema->field(2)->type()->ToString(), "map<string, int32>");
    ExpectArrowRsSees(path, read);
  }
  // The flat columns alone, as DuckDB sees them.
  ASSERT_OK_AND_ASSIGN(auto reader, parquet::arrow::OpenFile(std::make_shared<io::BufferReader>(ReadFile(path))));
  std::vector<int> groups;
  for (int g = 0; g < reader->num_row_groups(); ++g) groups.push_back(g);
  ASSERT_OK_AND_ASSIGN(auto flat, reader->GetRecordBatchReader(groups, {6, 0}));
  ASSERT_OK_AND_ASSIGN(auto batches, flat->ToRecordBatches());
  ExpectDuckDbSees("(SELECT i::INTEGER AS tail, i::BIGINT AS id FROM range(3000) t(i))", *flat->schema(), batches);
}

TEST_F(ParquetInterop, ArrowRsStoredTypesAndNestedColumnsReadHere) {
  for (const char* kind : {"stored", "nested"}) {
    for (const char* codec : {"ZSTD", "SNAPPY", "LZ4_RAW"}) {
      SCOPED_TRACE(std::string(kind) + " " + codec);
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
  for (size_t i = 0; i < values.size(); ++i) {
    defined.push_back(i % 4 != 2);
    if (i % 4 != 2) plain += Int96(values[i].first, values[i].second);
  }
  HandFile f = File({Leaf(PhysicalType::INT96, Repetition::OPTIONAL, "ts")}, int64_t(values.size()));
  f.pages = {V1(int32_t(values.size()), Encoding::PLAIN, Levels(defined) + plain)};
  const std::string path = Path("int96.parquet");
  WriteFile(path, *f.Build());
  ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(ReadFile(path), 0, &pool_));
  EXPECT_EQ(read.schema->ToString(), "ts: timestamp[ns]");
  // arrow-rs keeps the nanoseconds; DuckDB reads microseconds (rounded down).
  ExpectArrowRsSees(path, read);
  ASSERT_EQ(read.batches.size(), 1u);
  const auto duck = Query("SELECT epoch_us(ts)::VARCHAR FROM read_parquet('" + path + "')");
  ASSERT_EQ(duck.size(), values.size());
  const auto& column = *read.batches[0]->column(0);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(column.IsNull(int64_t(i)), !duck[i][0].has_value());
    if (column.IsNull(int64_t(i))) continue;
    const int64_t ns = column.data()->GetValues<int64_t>(1)[i];
    EXPECT_EQ(*duck[i][0], std::to_string(ns / 1000 - (ns % 1000 < 0 ? 1 : 0)));
  }
}

TEST_F(ParquetInterop, ArrowRsFilesReadBackEqualHere) {
  const RecordBatchVector batches{ParquetTypesBatch(0, 1200), ParquetTypesBatch(1200, 800)};
  ASSERT_OK_AND_ASSIGN(auto stream, testing::WriteStream(batches[0]->schema(), batches));
  const fs::path arrows = dir_ / "source.arrows";
  WriteFile(arrows, *stream);
  struct Case {
    const char* codec;
    const char* version;
    const char* dictionary;
  };
  for (const Case& c : {Case{"ZSTD", "V1", "1"}, Case{"SNAPPY", "V2", "1"}, Case{"UNCOMPRESSED", "V2", "0"},
                        Case{"ZSTD", "V1", "0"}, Case{"LZ4_RAW", "V2", "1"}}) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.version + " dictionary " + c.dictionary);
    const std::string path = Path("arrow_rs.parquet");
    const NodeRun w = Node("parquet_peer.mjs", {"arrow-rs-write", arrows.string(), path, c.codec, c.version, c.dictionary, "700"}, dir_);
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(ReadFile(path), 0, &pool_));
    EXPECT_EQ(read.row_groups, 3);
    EXPECT_TRUE(read.schema->Equals(*batches[0]->schema())) << read.schema->ToString();
    EXPECT_EQ(CompareRows(batches, read.batches), "");
  }
}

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
    EXPECT_EQ(HyparquetJson(*read.schema, read.batches), theirs.out);
    // And DuckDB reads the same file the same way.
    ExpectDuckDbSees("read_parquet('" + path + "')", *read.schema, read.batches);
  }
}

// ------------------------------------------------------------ hyparquet JSON

void HyValue(std::string& out, const ArrayData& d, int64_t i) {
  auto array = MakeArray(std::make_shared<ArrayData>(d));
  if (array->IsNull(i)) {
    out += "null";
    return;
  }
  const auto& t = *d.type;
  auto bits = [&](int64_t width) {
    std::string be(reinterpret_cast<const char*>(d.buffers[1]->data() + (d.offset + i) * width), size_t(width));
    std::reverse(be.begin(), be.end());
    return Hex(reinterpret_cast<const uint8_t*>(be.data()), width);
  };
  switch (t.id()) {
    case Type::BOOL: out += static_cast<const BooleanArray&>(*array).Value(i) ? "true" : "false"; return;
    case Type::FLOAT: {
      // Through a double and back, as JavaScript numbers carry them.
      interop::JsonString(out, "f:" + bits(4));
      return;
    }
    case Type::DOUBLE: interop::JsonString(out, "d:" + bits(8)); return;
    case Type::STRING: interop::JsonString(out, static_cast<const StringArray&>(*array).GetView(i)); return;
    case Type::BINARY: {
      auto v = static_cast<const BinaryArray&>(*array).GetView(i);
      interop::JsonString(out, "x:" + Hex(reinterpret_cast<const uint8_t*>(v.data()), int64_t(v.size())));
      return;
    }
    case Type::FIXED_SIZE_BINARY: {
      const auto& a = static_cast<const FixedSizeBinaryArray&>(*array);
      interop::JsonString(out, "x:" + Hex(a.GetValue(i), a.byte_width()));
      return;
    }
    case Type::LIST: {
      const auto& l = static_cast<const ListArray&>(*array);
      out += '[';
      for (int32_t k = l.value_offset(i); k < l.value_offset(i + 1); ++k) {
        if (k != l.value_offset(i)) out += ',';
        HyValue(out, *l.values()->data(), k);
      }
      out += ']';
      return;
    }
    case Type::TIME32: {
      int32_t v;
      std::memcpy(&v, d.buffers[1]->data() + (d.offset + i) * 4, 4);
      interop::JsonString(out, std::to_string(v));
      return;
    }
    case Type::TIME64: {
      int64_t v;
      std::memcpy(&v, d.buffers[1]->data() + (d.offset + i) * 8, 8);
      interop::JsonString(out, std::to_string(v));
      return;
    }
    default:
      // Integers, dates and timestamps: the stored integer.
      interop::JsonString(out, DuckText(d, i).value_or(""));
      return;
  }
}

std::string HyparquetJson(const Schema& schema, const RecordBatchVector& batches) {
  int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  std::string out = "{\"rows\":" + std::to_string(rows) + ",\"columns\":{";
  bool first = true;
  for (int c = 0; c < schema.num_fields(); ++c) {
    if (LeafOf(schema.field(c)->type())->id() == Type::DECIMAL128) continue;
    if (!first) out += ',';
    first = false;
    interop::JsonString(out, schema.field(c)->name());
    out += ":[";
    bool first_value = true;
    for (const auto& b : batches) {
      for (int64_t i = 0; i < b->num_rows(); ++i) {
        if (!first_value) out += ',';
        first_value = false;
        HyValue(out, *b->column_data(c), i);
      }
    }
    out += ']';
  }
  return out + "}}\n";
}

}  // namespace
}  // namespace rivul::columnar
