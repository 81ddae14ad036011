// Parquet between the peers and the Parquet connectors: a file DuckDB writes
// (several row groups, its own column order, an extra column, no
// event_time) goes through parquet_row_source into parquet_row_sink, and
// DuckDB reads the sink's parts as the rows it wrote, nulls included; the
// files of every Parquet sink kind read the same in DuckDB, parquet-wasm
// and hyparquet as here.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/ipc_test_util.h"
#include "columnar/parquet_test_util.h"
#include "common/temp_dir.h"
#include "connectors/support/line_jobs.h"
#include "connectors/support/line_kinds.h"
#include "interop/node_peers.h"
#include "state/in_memory_state_backend.h"
#include "support/parquet_texts.h"
#include "support/require_duckdb.h"

namespace rivul {
namespace {

using interop::Table;
using Mode = CheckpointBarrier::Mode;

// Every layout-1 type, with nulls; ROW_GROUP_SIZE 2 gives two batches.
const char* const kRowSchema = "id:i64;b:bool;i:i32;f:f32;d:f64;s:str;m:dec_10_2;l:list_f32";

// Returns DuckDB's error text, empty on success; the result rows of COPY are of no use and are
// dropped. The types are set by the casts in the first VALUES row. Among the values are a null id,
// the smallest BIGINT, a negative zero, an empty string, an empty list and a list that holds a
// null.
std::string write_row_input(interop::DuckDb& db, const std::string& path) {
  std::string error;
  (void)db.Query("COPY (SELECT 'extra' AS x, * FROM (VALUES "
                 "(3::INTEGER, NULL::VARCHAR, 1.5::FLOAT, 30::BIGINT, true, -2.5::DOUBLE, 12.34::DECIMAL(10,2), "
                 "[1.0, 2.5]::FLOAT[]), "
                 "(1, 'a\"b', NULL, 10, false, 1e300, -0.01, []), "
                 "(2, '\xC3\xA9', -0.0, NULL, NULL, NULL, NULL, NULL), "
                 "(4, '', 2.0, -9223372036854775808, true, 0.1, 99999999.99, [NULL, 3.0])) "
                 "AS t(i, s, f, id, b, d, m, l)) TO '" +
                     path + "' (FORMAT PARQUET, ROW_GROUP_SIZE 2)",
                 &error);
  return error;
}

TEST(ParquetConnectorsInterop, RowsDuckDbWroteComeBackThroughTheSourceAndTheSinkAsDuckDbReadsThem) {
  REQUIRE_DUCKDB(db, error);
  testing::register_line_kinds();

  testing::TempDir dir;
  const std::string in = dir / "in.parquet";
  const std::string out = dir / "out";
  // As text: the C API gives no text for lists and decimals.
  std::string columns;
  // Columns are picked by name in the order of kRowSchema, so the input file, which starts with x,
  // i, s, and the sink's parts give tables of the same shape. The result begins "CAST(id AS
  // VARCHAR), CAST(b AS VARCHAR)".
  for (const char* c : {"id", "b", "i", "f", "d", "s", "m", "l"}) {
    columns += std::string(columns.empty() ? "" : ", ") + "CAST(" + c + " AS VARCHAR)";
  }
  ASSERT_EQ(write_row_input(*db, in), "");

  const std::string schema = kRowSchema;
  // Source and sink get the same eight-column schema. The input's extra column x is not in it.
  testing::LineJob<sql::Row> job(
      testing::source_by_kind<sql::Row>("parquet_row_source", {{"path", in}, {"schema_columns", schema}}),
      {testing::sink_by_kind<sql::Row>("parquet_row_sink", {{"path", out}, {"schema_columns", schema}})},
      [](const sql::Row&) { return std::uint64_t{0}; });
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  ASSERT_EQ(testing::errors_of(executor), std::vector<std::string>{});

  // The lambda returns a value, so it can only use EXPECT: a failed query is recorded and its rows
  // are still returned. ORDER BY id puts the single null id at the same end in both tables.
  const auto read = [&](const std::string& from) {
    std::string query_error;
    Table rows = db->Query("SELECT " + columns + " FROM " + from + " ORDER BY id ASC", &query_error);
    EXPECT_EQ(query_error, "") << from;
    return rows;
  };
  const Table original = read("read_parquet('" + in + "')");
  // Checked before the comparison, so that two empty results cannot pass as equal.
  ASSERT_EQ(original.size(), 4u);
  EXPECT_EQ(read("read_parquet('" + out + "/*.parquet')"), original);

  // Every part stores the Arrow schema and compresses its chunks with ZSTD.
  const Table meta = db->Query("SELECT count(*) FROM parquet_kv_metadata('" + out +
                                   "/*.parquet') WHERE decode(key) = 'ARROW:schema'",
                               &error);
  ASSERT_EQ(error, "");
  // The count covers all parts, and their number is not fixed here, so the check is only that it
  // is not zero.
  EXPECT_NE(meta, (Table{{"0"}}));
  const Table codecs =
      db->Query("SELECT DISTINCT compression FROM parquet_metadata('" + out + "/*.parquet')", &error);
  ASSERT_EQ(error, "");
  // DISTINCT runs over the column chunks of all parts, so one chunk with another codec would add a
  // second row and fail the comparison.
  EXPECT_EQ(codecs, (Table{{"ZSTD"}}));
}

// Runs a source into one sink to the end of the input.
template <typename T>
std::vector<std::string> run_to_end(const std::string& source_kind, testing::Params params,
                                    std::shared_ptr<Sink<T>> sink) {
  // The params, the sink and then the job's dag are moved on, so nothing here can be run twice.
  // The errors are collected after run() returns; an empty vector means success, and callers
  // compare with that.
  testing::LineJob<T> job(testing::source_by_kind<T>(source_kind, std::move(params)), {std::move(sink)},
                          [](const T&) { return std::uint64_t{0}; });
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  return testing::errors_of(executor);
}

// Any other file the sink leaves in the directory is passed over. The result holds full paths,
// ready to be put into SQL or a command line.
std::vector<std::string> parquet_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  for (const auto& name : testing::names_in(dir)) {
    if (name.ends_with(".parquet")) files.push_back((dir / name).string());
  }
  return files;
}

// Shared checks for files written by sinks. Our own reader's view of a file is the reference, and
// each of the three peers is compared with it, so a difference shows that a peer and our reader
// disagree, not which of them is wrong.
class ParquetSinkFilesInterop : public ::testing::Test {
 protected:
  // The REQUIRE macros come first: when they skip or fail they return from SetUp, and googletest
  // then does not run the test body. The DuckDb pointer is borrowed from Get and is not freed
  // here.
  void SetUp() override {
    REQUIRE_DUCKDB_PEER();
    REQUIRE_INTEROP_PEERS();
    std::string error;
    db_ = interop::DuckDb::Get(&error);
    ASSERT_NE(db_, nullptr) << error;
    testing::register_line_kinds();
  }

  // An error is recorded with its SQL but does not stop the test, so callers must cope with a
  // table that has fewer rows than they expect.
  Table Query(const std::string& sql) {
    std::string error;
    Table rows = db_->Query(sql, &error);
    EXPECT_EQ(error, "") << sql;
    return rows;
  }

  // DuckDB, parquet-wasm and hyparquet each read `path` as our reader does;
  // returns its row count.
  std::int64_t ExpectPeersReadAsWeDo(const std::string& path) {
    SCOPED_TRACE(path);
    std::ifstream file(path, std::ios::binary);
    auto bytes = columnar::Buffer::FromString(std::string(std::istreambuf_iterator<char>(file), {}));
    auto ours = columnar::testing::ReadParquet(bytes);
    EXPECT_TRUE(ours.ok()) << ours.status().ToString();
    // With nothing to compare against, the peers are not run. The 0 returned also breaks the row
    // count that the test expects.
    if (!ours.ok()) return 0;
    std::int64_t rows = 0;
    for (const auto& b : ours->batches) rows += b->num_rows();

    std::string select;
    // The SELECT list follows the schema our reader found, so cell c of a DuckDB row belongs to
    // column c of our batches.
    for (const auto& f : ours->schema->fields()) {
      select += (select.empty() ? "" : ", ") + interop::DuckSql(f->name(), *f->type());
    }
    // The query has no ORDER BY, and the loop below pairs rows by position, so DuckDB has to
    // return them in file order.
    const Table duck = Query("SELECT " + select + " FROM read_parquet('" + path + "')");
    EXPECT_EQ(std::int64_t(duck.size()), rows);
    std::size_t r = 0;
    for (const auto& b : ours->batches) {
      // r counts rows across batches while i restarts in each: after a batch of 2 rows, row 0 of
      // the next is r = 2. The bound on r keeps the loop inside the table when DuckDB returns
      // fewer rows, a difference already recorded above.
      for (std::int64_t i = 0; i < b->num_rows() && r < duck.size(); ++i, ++r) {
        for (int c = 0; c < b->num_columns(); ++c) {
          const auto mine = interop::DuckText(*b->column_data(c), i);
          const auto& theirs = duck[r][std::size_t(c)];
          // The leaf type is what counts, so a list of floats is compared as single precision just
          // like a plain float column.
          const bool single = interop::LeafOf(b->column(c)->type())->id() == columnar::Type::FLOAT;
          // A null matches only a null. The test of mine comes before both dereferences, which
          // would be undefined on an empty optional.
          EXPECT_TRUE(mine.has_value() == theirs.has_value() && (!mine || interop::Same(*mine, *theirs, single)))
              << "row " << r << " column " << b->column_name(c) << ": ours " << mine.value_or("NULL")
              << ", DuckDB " << theirs.value_or("NULL");
        }
      }
    }

    // Each file checked reuses this one name. That works because the stream is read back into
    // memory before the next peer run overwrites it.
    const std::filesystem::path arrows = dir_ / "parquet_wasm.arrows";
    const interop::NodeRun rs = interop::Node("parquet_peer.mjs", {"arrow-rs-read", path, arrows.string()}, dir_.path());
    EXPECT_EQ(rs.status, 0) << rs.err;
    std::ifstream stream(arrows, std::ios::binary);
    auto read = columnar::testing::ReadStream(
        columnar::Buffer::FromString(std::string(std::istreambuf_iterator<char>(stream), {})));
    EXPECT_TRUE(read.ok()) << read.status().ToString();
    if (read.ok()) {
      EXPECT_TRUE(read->schema->Equals(*ours->schema)) << read->schema->ToString() << "\nours:\n"
                                                       << ours->schema->ToString();
      // CompareRows returns a description of the difference, so the empty string means that the
      // rows are equal.
      EXPECT_EQ(columnar::testing::CompareRows(ours->batches, read->batches), "");
    }

    const interop::NodeRun hy = interop::Node("parquet_peer.mjs", {"hyparquet-read", path}, dir_.path());
    EXPECT_EQ(hy.status, 0) << hy.err;
    // The script's whole standard output is compared as text with JSON built from our batches, so
    // anything else it printed there would fail the test.
    EXPECT_EQ(hy.out, interop::HyparquetJson(*ours->schema, ours->batches));

    // The Arrow schema is stored, the chunks (a file without rows has none)
    // compressed with ZSTD.
    EXPECT_EQ(Query("SELECT count(*) FROM parquet_kv_metadata('" + path + "') WHERE decode(key) = 'ARROW:schema'"),
              (Table{{"1"}}));
    // DISTINCT over no chunks gives no rows at all, hence the empty table for a file without rows.
    EXPECT_EQ(Query("SELECT DISTINCT compression FROM parquet_metadata('" + path + "')"),
              rows == 0 ? Table{} : Table{{"ZSTD"}});
    return rows;
  }

  // Every part in `dir` through ExpectPeersReadAsWeDo; the rows of all.
  std::int64_t ExpectPeersReadEveryPart(const std::filesystem::path& dir) {
    const auto files = parquet_files_in(dir);
    // Without this, a sink that wrote no parts would pass every check in the loop below.
    EXPECT_FALSE(files.empty()) << dir;
    std::int64_t rows = 0;
    for (const auto& f : files) rows += ExpectPeersReadAsWeDo(f);
    return rows;
  }

  testing::TempDir dir_;
  // Stays null until SetUp has passed its requirements, so it may be used only from a test body or
  // the helpers called there.
  interop::DuckDb* db_ = nullptr;
};

// DuckDB writes three inputs, each goes through the matching source and sink, and rows_in goes
// through the two-phase sink as well. Every part is then checked against the peers, and finally
// DuckDB compares outputs with inputs.
TEST_F(ParquetSinkFilesInterop, EverySinkKindsFilesReadTheSameInDuckDbParquetWasmAndHyparquet) {
  const std::string rows_in = dir_ / "rows.parquet";
  const std::string ints_in = dir_ / "ints.parquet";
  const std::string texts_in = dir_ / "texts.parquet";
  ASSERT_EQ(write_row_input(*db_, rows_in), "");
  // For i from 0 to 4 the event times are 0, 10, NULL, 30 and 40. The values run from -2 to 2
  // times 4611686018427387903, that is from -9223372036854775806 to 9223372036854775806, which
  // just fits a BIGINT.
  Query("COPY (SELECT CASE WHEN i = 2 THEN NULL ELSE i * 10 END::BIGINT AS event_time, "
        "((i - 2) * 4611686018427387903)::BIGINT AS value FROM range(5) t(i)) TO '" +
        ints_in + "' (FORMAT PARQUET, ROW_GROUP_SIZE 2)");
  // Row i holds i copies of a two-byte character, so row 0 is the empty string. Row 3 also gets
  // double quotes and a backslash followed by n, which a reader that prints JSON has to escape.
  Query("COPY (SELECT (i * 10)::BIGINT AS event_time, repeat('\xC3\xA9', i::INTEGER) || CASE WHEN i = 3 THEN "
        "'\"q\"\\n' ELSE '' END AS value FROM range(5) t(i)) TO '" +
        texts_in + "' (FORMAT PARQUET, ROW_GROUP_SIZE 2)");

  const std::string rows_out = dir_ / "rows";
  ASSERT_EQ(run_to_end<sql::Row>("parquet_row_source", {{"path", rows_in}, {"schema_columns", kRowSchema}},
                                 testing::sink_by_kind<sql::Row>("parquet_row_sink",
                                                                 {{"path", rows_out}, {"schema_columns", kRowSchema}})),
            std::vector<std::string>{});
  const std::string ints_out = dir_ / "ints";
  ASSERT_EQ(run_to_end<std::int64_t>("parquet_int64_source", {{"path", ints_in}},
                                     testing::sink_by_kind<std::int64_t>("parquet_int64_sink", {{"path", ints_out}})),
            std::vector<std::string>{});
  const std::string texts_out = dir_ / "texts";
  ASSERT_EQ(run_to_end<std::string>("parquet_string_source", {{"path", texts_in}},
                                    testing::sink_by_kind<std::string>("parquet_string_sink", {{"path", texts_out}})),
            std::vector<std::string>{});

  // The exactly-once sink: checkpoint 1 after the second (last) batch, then its commit.
  const std::filesystem::path xo_out = dir_.path() / "xo";
  {
    testing::LineJob<sql::Row> job(
        testing::source_by_kind<sql::Row>("parquet_row_source", {{"path", rows_in}, {"schema_columns", kRowSchema}}),
        {testing::sink_by_kind<sql::Row>("parquet_row_2pc_sink",
                                         {{"dir", xo_out.string()}, {"schema_columns", kRowSchema}})},
        [](const sql::Row&) { return std::uint64_t{0}; }, 1);
    // The sink and the barrier injector are taken out of the job before its dag is moved into the
    // executor, because the test still drives both while the job runs.
    auto sink = job.sinks[0];
    auto inject = job.injectors().front();
    testing::Acks acks;
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.start();
    // The order matters. The barrier is injected while the source is still held back, and only
    // then is the source released. Releasing it first could let the input end before the
    // checkpoint was taken.
    ASSERT_TRUE(job.source->wait_entered(2));
    inject(CheckpointBarrier{1, false, Mode::Aligned});
    job.source->allow(testing::PacedSource<sql::Row>::kUnlimited);
    ASSERT_TRUE(acks.wait_for(1));
    // The commit follows the acknowledgement of checkpoint 1, as two-phase commit requires. The
    // parts are later looked for in the "committed" directory.
    sink->on_commit(1);
    executor.await_termination();
    ASSERT_EQ(testing::errors_of(executor), std::vector<std::string>{});
  }

  // The four rows of write_row_input must arrive through either row sink, and the five of range(5)
  // through the integer and the text sink. Fewer means lost rows, more means duplicates.
  EXPECT_EQ(ExpectPeersReadEveryPart(rows_out), 4);
  EXPECT_EQ(ExpectPeersReadEveryPart(xo_out / "committed"), 4);
  EXPECT_EQ(ExpectPeersReadEveryPart(ints_out), 5);
  EXPECT_EQ(ExpectPeersReadEveryPart(texts_out), 5);

  // And what the sinks wrote is what the sources read.
  const auto same_rows = [&](const std::string& select, const std::string& in, const std::string& out_glob) {
    // ORDER BY ALL sorts by every selected column, so it does not matter how the rows are spread
    // over parts. DuckDB reads both sides, which makes this check independent of our reader.
    EXPECT_EQ(Query(select + " FROM read_parquet('" + out_glob + "') ORDER BY ALL"),
              Query(select + " FROM read_parquet('" + in + "') ORDER BY ALL"))
        << out_glob;
  };
  const std::string row_columns =
      "SELECT id::VARCHAR, b::VARCHAR, i::VARCHAR, f::VARCHAR, d::VARCHAR, s, m::VARCHAR, l::VARCHAR";
  same_rows(row_columns, rows_in, rows_out + "/*.parquet");
  same_rows(row_columns, rows_in, (xo_out / "committed").string() + "/*.parquet");
  same_rows("SELECT event_time::VARCHAR, value::VARCHAR", ints_in, ints_out + "/*.parquet");
  same_rows("SELECT event_time::VARCHAR, value", texts_in, texts_out + "/*.parquet");
}

}  // namespace
}  // namespace rivul
