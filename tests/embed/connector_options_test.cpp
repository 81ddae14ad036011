// CREATE TABLE through the C interface: an option that none of the engine's
// own kinds of the connector reads is refused where it is written, naming
// the nearest option it knows, and so is a table without an option they
// need. Options of connectors that plugins add are theirs to read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "rivul/rivul.h"

namespace connector_options {
namespace {

struct Closer {
  void operator()(rivul_engine* e) const { rivul_engine_close(e); }
};

TEST(ConnectorOptions, CreateTableChecksTheOptionsOfTheEnginesOwnConnectors) {
  std::unique_ptr<rivul_engine, Closer> engine(rivul_engine_open(nullptr));
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  struct Case {
    const char* with;
    const char* refusal;  // a line of the error; null: the table is created
  };
  const Case cases[] = {
      {"connector = 'file', fromat = 'json', path = '/in'",
       "table 't': unknown option 'fromat' for connector 'file'; did you mean 'format'?"},
      {"connector = 'filesystem', format = 'json', paht = '/in', path = '/in'",
       "table 't': unknown option 'paht' for connector 'filesystem'; did you mean 'path'?"},
      {"connector = 'file', format = 'json'", "table 't': connector 'file' requires option 'path' or 'dir'"},
      {"connector = 'file', format = 'json', path = ''", "table 't': connector 'file' requires option 'path' or 'dir'"},
      {"connector = 'parquet', prefx = '/lake/'",
       "table 't': unknown option 'prefx' for connector 'parquet'; did you mean 'prefix'?"},
      {"connector = 'parquet', prefx = '/lake/'",
       "table 't': connector 'parquet' requires option 'path', 'prefix' or 'dir'"},
      {"connector = 'delta', format = 'json'", "table 't': connector 'delta' requires option 'path' or 'table_root'"},
      {"connector = 'queryable_state', coordinator_port = '8081', jb_id = '7'",
       "table 't': connector 'queryable_state' requires option 'job_id'"},
      // Each connector knows its own kinds' options, not another's.
      {"connector = 'changelog', format = 'json', path = '/out', append = 'true'",
       "table 't': unknown option 'append' for connector 'changelog'; did you mean '"},
      {"connector = 'blackhole', format = 'json', path = '/dev/null'",
       "table 't': unknown option 'path' for connector 'blackhole'; did you mean '"},
      // A likely misspelling of an option the SQL layer reads is named once, as such.
      {"connector = 'file', format = 'json', path = '/in', evnt_time_column = 'ts'",
       "table 't': unknown option 'evnt_time_column' looks like a misspelling of 'event_time_column', which rivul "
       "interprets."},
      // What the engine's kinds and the SQL layer read passes.
      {"connector = 'file', format = 'json', path = '/in', event_time_column = 'ts', watermark_delay_ms = '5', "
       "idle_timeout_ms = '9', allowed_lateness_ms = '1', batch_size = '64', append = 'true', row_count = '10', "
       "ndv_ts = '3'",
       nullptr},
      {"connector = 'file', format = 'json', dir = '/staging', delivery_guarantee = 'exactly_once'", nullptr},
      {"connector = 'parquet', prefix = '/lake/', recursive = 'false', suffix = '.parquet'", nullptr},
      {"connector = 'collect', changelog = 'true'", nullptr},
      // A format the connector does not read.
      {"connector = 'file', format = 'csv', path = '/in'",
       "table 't': option 'format' has value 'csv', which connector 'file' does not read; it reads 'json' and 'raw'"},
      {"connector = 'parquet', format = 'avro', path = '/in'",
       "table 't': option 'format' has value 'avro', which connector 'parquet' does not read; it reads only 'json'"},
      // A count is read whole and in range.
      {"connector = 'file', format = 'json', path = '/in', max_line_bytes = 'abc'",
       "table 't': option 'max_line_bytes' has value 'abc', which is not a whole number from 1 to "
       "9223372036854775807"},
      {"connector = 'file', format = 'json', path = '/in', max_line_bytes = '99999999999999999999'",
       "table 't': option 'max_line_bytes' has value '99999999999999999999', which is not a whole number"},
      {"connector = 'file', format = 'json', path = '/in', batch_size = '1e3'",
       "table 't': option 'batch_size' has value '1e3', which is not a whole number from 1"},
      {"connector = 'file', format = 'json', path = '/in', batch_size = '0'",
       "table 't': option 'batch_size' has value '0', which is not a whole number from 1"},
      {"connector = 'file', format = 'json', path = '/in', watermark_delay_ms = '-5'",
       "table 't': option 'watermark_delay_ms' has value '-5', which is not a whole number from 0"},
      {"connector = 'queryable_state', job_id = '7', coordinator_port = '70000'",
       "table 't': option 'coordinator_port' has value '70000', which is not a whole number from 1 to 65535"},
      {"connector = 'file', format = 'json', path = '/in', batch_size = 'env://RIVUL_BATCH'", nullptr},
      // Where only the exactly-once sink writes.
      {"connector = 'parquet', dir = '/lake'",
       "table 't': option 'dir' is read only by the exactly-once sink of connector 'parquet' (delivery_guarantee = "
       "'exactly_once'); any other reading or writing of the table takes its file or directory from 'path'"},
      {"connector = 'file', format = 'json', dir = '/staging'",
       "table 't': option 'dir' is read only by the exactly-once sink of connector 'file'"},
      // Options that would do nothing.
      {"connector = 'collect', changelog = 'false'",
       "table 't': option changelog='false' does nothing on a table of connector 'collect': its stream carries every "
       "row the query gives, each with its kind in a leading 'row_kind' column when the query updates its rows; "
       "remove the option"},
      {"connector = 'collect', mode = 'upsert', primary_key = 'v'",
       "table 't': option mode='upsert' does nothing on a table of connector 'collect'"},
      {"connector = 'collect', mode = 'upsert', primary_key = 'v'",
       "table 't': option primary_key='v' does nothing on a table of connector 'collect'"},
      // A misspelt connector.
      {"connector = 'colect'", "table 't': unknown connector 'colect'; did you mean 'collect'?"},
      {"connector = 'parqeut', path = '/in'", "table 't': unknown connector 'parqeut'; did you mean 'parquet'?"},
      // A connector a plugin adds reads its own options.
      {"connector = 'kafka', format = 'json', topic = 'bids', fromat = 'x', brokers = 'b:9092'", nullptr},
      {"connector = 'my_plugin_connector', anything = 'goes'", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with);
    const std::string script =
        std::string("CREATE TABLE t (ts BIGINT, v VARCHAR) WITH (") + c.with + "); DROP TABLE t;";
    const int status = rivul_exec(engine.get(), script.c_str());
    const std::string error = rivul_last_error(engine.get());
    if (c.refusal == nullptr) {
      EXPECT_EQ(status, 0) << error;
    } else {
      EXPECT_NE(status, 0);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
  }

  // Options set later are checked as those of CREATE TABLE.
  ASSERT_EQ(rivul_exec(engine.get(), "CREATE TABLE kept (v VARCHAR) WITH (connector = 'file', path = '/in');"), 0)
      << rivul_last_error(engine.get());
  EXPECT_NE(rivul_exec(engine.get(), "ALTER TABLE kept SET (apend = 'true');"), 0);
  EXPECT_NE(std::string(rivul_last_error(engine.get()))
                .find("table 'kept': unknown option 'apend' for connector 'file'; did you mean 'append'?"),
            std::string::npos)
      << rivul_last_error(engine.get());
}

// What a table's options cannot do is said where it is tried: a read from
// where only an exactly-once sink writes and a connector no row names are
// refused when the INSERT is planned, a directory whose Parquet files all lie
// deeper fails its job saying so.
TEST(ConnectorOptions, AReadThatCannotFindItsInputSaysWhy) {
  namespace fs = std::filesystem;
  rivul::testing::TempDir temp;
  const fs::path dir = temp.path();
  std::ofstream(dir / "in.jsonl") << "{\"v\":\"a\",\"n\":1}\n";
  std::unique_ptr<rivul_engine, Closer> engine(rivul_engine_open(nullptr));
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  const std::string tables =
      "CREATE TABLE src (v VARCHAR, n BIGINT) WITH (connector = 'file', format = 'json', path = '" +
      (dir / "in.jsonl").string() + "'); CREATE TABLE staged (v VARCHAR, n BIGINT) WITH (connector = 'file', "
      "format = 'json', dir = '" + (dir / "staging").string() + "', delivery_guarantee = 'exactly_once'); "
      "CREATE TABLE far (v VARCHAR, n BIGINT) WITH (connector = 'ftp'); "
      "CREATE TABLE nested (v VARCHAR, n BIGINT) WITH (connector = 'parquet', path = '" + (dir / "lake" / "day1").string() +
      "'); CREATE TABLE lake (v VARCHAR, n BIGINT) WITH (connector = 'parquet', path = '" + (dir / "lake").string() +
      "'); CREATE TABLE out (v VARCHAR, n BIGINT) WITH (connector = 'collect');";
  ASSERT_EQ(rivul_exec(engine.get(), tables.c_str()), 0) << rivul_last_error(engine.get());
  ASSERT_EQ(rivul_exec(engine.get(), "INSERT INTO nested SELECT v, n FROM src;"), 0) << rivul_last_error(engine.get());
  ASSERT_EQ(rivul_await_all(engine.get(), 60000), 0) << rivul_last_error(engine.get());

  struct Case {
    const char* insert;
    std::string error;  // a line of the exec's error, or of the job's when the exec succeeds
  };
  const Case cases[] = {
      {"INSERT INTO out SELECT v, n FROM staged;",
       "table staged is read from 'path', which it does not have; 'dir' names where its exactly-once sink writes"},
      {"INSERT INTO out SELECT v, n FROM far;",
       "unknown connector 'ftp' for table far; the nearest known connector is '"},
      {"INSERT INTO far SELECT v, n FROM src;", "unknown connector 'ftp' for table far; the nearest known connector is '"},
      {"INSERT INTO out SELECT v, n FROM lake;",
       "parquet_row_source: " + (dir / "lake").string() + " holds no Parquet file (*.parquet) of its own, only in its "
       "subdirectories (such as " + (dir / "lake" / "day1").string() + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    std::string error;
    if (rivul_exec(engine.get(), c.insert) != 0) {
      error = rivul_last_error(engine.get());
    } else {
      EXPECT_NE(rivul_await_all(engine.get(), 60000), 0);
      error = rivul_last_error(engine.get());
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace connector_options
