// CREATE TABLE through the C interface: an option that none of the engine's
// own kinds of the connector reads is refused where it is written, naming
// the nearest option it knows, and so is a table without an option they
// need. Options of connectors that plugins add are theirs to read.

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace
}  // namespace connector_options
