// User code called from SQL through the C interface, brought by the test
// plugin user_code_plugin: ML_PREDICT over its model provider "test" in each
// form the provider picks, its process table function "count_per_key", and the
// texts a job fails with for user code that is not registered or fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "columnar/array.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "common/engine_handle.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "plugin_loading/support/plugin_path.h"
#include "rivul/rivul.h"

namespace rivul::external_calls {
namespace {

using rivul::testing::TempDir;

constexpr std::int64_t kJobTimeoutMs = 60000;

using rivul::testing::Engine;

Engine open_with_plugin(std::int32_t parallelism = 1) {
  static const std::string plugins = rivul::testing::plugin_path("user_code_plugin");
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = parallelism;
  options.plugins = plugins.c_str();
  Engine engine(rivul_engine_open(&options));
  EXPECT_NE(engine, nullptr) << rivul_open_error();
  return engine;
}

std::string cell(const columnar::Array& column, std::int64_t r) {
  if (column.IsNull(r)) return "null";
  switch (column.type()->id()) {
    case columnar::Type::INT64:
      return std::to_string(static_cast<const columnar::Int64Array&>(column).Value(r));
    case columnar::Type::DOUBLE: {
      std::ostringstream out;
      out << static_cast<const columnar::DoubleArray&>(column).Value(r);
      return out.str();
    }
    default:
      return static_cast<const columnar::StringArray&>(column).GetString(r);
  }
}

// Every row of a collect table once its jobs ended, as its cells apart by
// spaces, sorted.
std::vector<std::string> collected(rivul_engine* engine, const char* table) {
  std::vector<std::string> rows;
  EXPECT_EQ(rivul_await_all(engine, kJobTimeoutMs), 0) << rivul_last_error(engine);
  ArrowArrayStream stream{};
  if (rivul_collect_stream(engine, table, &stream) != 0) {
    ADD_FAILURE() << rivul_last_error(engine);
    return rows;
  }
  auto reader = columnar::ImportRecordBatchReader(&stream);
  if (!reader.ok()) {
    ADD_FAILURE() << reader.status().ToString();
    return rows;
  }
  for (;;) {
    std::shared_ptr<columnar::RecordBatch> batch;
    const auto status = (*reader)->ReadNext(&batch);
    if (!status.ok()) ADD_FAILURE() << status.ToString();
    if (!status.ok() || batch == nullptr) break;
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      std::string row;
      for (int c = 0; c < batch->num_columns(); ++c) row += (c > 0 ? " " : "") + cell(*batch->column(c), r);
      rows.push_back(std::move(row));
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string write_file(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = (dir.path() / name).string();
  std::ofstream(path) << text;
  return path;
}

std::string features(std::initializer_list<int> xs) {
  std::string out;
  int id = 0;
  for (int x : xs) out += "{\"id\":" + std::to_string(++id) + ",\"x\":" + std::to_string(x) + "}\n";
  return out;
}

std::string predict_script(const std::string& input, const std::string& model_options) {
  return "CREATE TABLE feats (id BIGINT, x DOUBLE PRECISION) WITH (connector = 'file', format = 'json', path = '" +
         input +
         "');"
         "CREATE MODEL m INPUT (x DOUBLE PRECISION) OUTPUT (score DOUBLE PRECISION, label VARCHAR, batch_rows BIGINT)"
         "  WITH ('provider' = 'test'" +
         model_options +
         ");"
         "CREATE TABLE scored (id BIGINT, x DOUBLE PRECISION, score DOUBLE PRECISION, label VARCHAR, batch_rows BIGINT)"
         "  WITH (connector = 'collect');"
         "INSERT INTO scored SELECT * FROM ML_PREDICT(TABLE feats, MODEL m, DESCRIPTOR(x));";
}

TEST(ExternalCalls, MlPredictGivesTheModelsRowsInEveryForm) {
  TempDir dir;
  const std::string seven = write_file(dir, "seven.jsonl", features({1, 2, 3, 4, 10, 11, 12}));
  const std::string negative = write_file(dir, "negative.jsonl", features({1, 2, -3, 4, 5}));
  // id x score label batch_rows; one row at a time the batch is 1.
  const std::vector<std::string> one_by_one = {"1 1 3.5 small 1",  "2 2 6 small 1",  "3 3 8.5 small 1",
                                               "4 4 11 small 1",   "5 10 26 big 1",   "6 11 28.5 big 1",
                                               "7 12 31 big 1"};
  // Calls of three rows; the seventh is predicted alone at end of input.
  const std::vector<std::string> in_threes = {"1 1 3.5 small 3", "2 2 6 small 3",  "3 3 8.5 small 3",
                                              "4 4 11 small 3",  "5 10 26 big 3",  "6 11 28.5 big 3",
                                              "7 12 31 big 1"};
  const struct {
    const char* name;
    std::string input;
    std::string options;
    std::vector<std::string> expected;
  } cases[] = {
      {"batch form", seven, ", 'form' = 'batch'", in_threes},
      {"asynchronous form", seven, ", 'form' = 'async'", one_by_one},
      {"per-row form", seven, "", one_by_one},
      {"per-row form, on_error null", negative, ", 'on_error' = 'null'",
       {"1 1 3.5 small 1", "2 2 6 small 1", "3 -3 null null null", "4 4 11 small 1", "5 5 13.5 small 1"}},
      {"asynchronous form, on_error null", negative, ", 'form' = 'async', 'on_error' = 'null'",
       {"1 1 3.5 small 1", "2 2 6 small 1", "3 -3 null null null", "4 4 11 small 1", "5 5 13.5 small 1"}},
      // The failing row fails its whole call of three.
      {"batch form, on_error null", negative, ", 'form' = 'batch', 'on_error' = 'null'",
       {"1 1 null null null", "2 2 null null null", "3 -3 null null null", "4 4 11 small 2", "5 5 13.5 small 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine = open_with_plugin();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(rivul_exec(engine.get(), predict_script(c.input, c.options).c_str()), 0)
        << rivul_last_error(engine.get());
    EXPECT_EQ(collected(engine.get(), "scored"), c.expected);
  }
}

TEST(ExternalCalls, AProcessTableFunctionCountsEachKeyOnItsOwnTimers) {
  TempDir dir;
  // Three keys over three seconds of event time; "c" only in the second.
  const std::string input = write_file(dir, "events.jsonl",
                                       "{\"k\":\"a\",\"ts\":100}\n{\"k\":\"b\",\"ts\":200}\n{\"k\":\"a\",\"ts\":900}\n"
                                       "{\"k\":\"c\",\"ts\":1100}\n{\"k\":\"a\",\"ts\":1500}\n{\"k\":\"c\",\"ts\":1600}\n"
                                       "{\"k\":\"c\",\"ts\":1700}\n{\"k\":\"b\",\"ts\":2300}\n{\"k\":\"b\",\"ts\":2400}\n"
                                       "{\"k\":\"a\",\"ts\":2500}\n");
  Engine engine = open_with_plugin();
  ASSERT_NE(engine, nullptr);
  const std::string script =
      "CREATE TABLE events (k VARCHAR, ts BIGINT) WITH (connector = 'file', format = 'json', path = '" + input +
      "', event_time_column = 'ts');"
      "CREATE TABLE counts (k VARCHAR, window_end BIGINT, n BIGINT) WITH (connector = 'collect');"
      "INSERT INTO counts SELECT * FROM count_per_key(TABLE events PARTITION BY k);";
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  // Each timer reads and clears its own key's count of its second; flush runs once.
  EXPECT_EQ(collected(engine.get(), "counts"),
            (std::vector<std::string>{"a 1999 1", "a 2999 1", "a 999 2", "b 2999 2", "b 999 1", "c 1999 3",
                                      "flush null 1"}));
}

// A job's end and its stream's end are reported before its state is freed:
// the instance of held_when_freed is freed only once the host has seen both
// and opened the gate, else it gives up waiting and the end comes after it.
TEST(ExternalCalls, AJobEndsBeforeItsStateIsFreed) {
  TempDir dir;
  const std::string input = write_file(dir, "events.jsonl", "{\"k\":\"a\"}\n{\"k\":\"b\"}\n");
  const std::string gate = dir / "gate";
  rivul::testing::ScopedEnv gate_env("USER_CODE_FREE_GATE", gate);
  {
    Engine engine = open_with_plugin();
    ASSERT_NE(engine, nullptr);
    const std::string script =
        "CREATE TABLE events (k VARCHAR) WITH (connector = 'file', format = 'json', path = '" + input + "');"
        "CREATE TABLE kept (k VARCHAR) WITH (connector = 'collect');"
        "INSERT INTO kept SELECT * FROM held_when_freed(TABLE events PARTITION BY k);";
    ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
    EXPECT_EQ(collected(engine.get(), "kept"), (std::vector<std::string>{"a", "b"}));
    std::ofstream(gate) << "open";
  }  // closing the engine waits for the state to be freed
  EXPECT_EQ(rivul::testing::read_file(gate + ".freed"), "after the gate");
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

// The stages of a chain that need no exchange between them (filter,
// projection, key computation, the sinks) run on their producer's thread:
// while the operator of held_at_first_row holds its first row, no thread
// bears their names, and the rows come out as a thread per stage gave them.
TEST(ExternalCalls, StagesWithoutExchangeRunOnTheirProducersThread) {
  TempDir dir;
  const std::string input =
      write_file(dir, "events.jsonl", "{\"k\":\"a\",\"v\":1}\n{\"k\":\"b\",\"v\":-2}\n{\"k\":\"c\",\"v\":3}\n");
  const std::string gate = dir / "hold";
  rivul::testing::ScopedEnv gate_env("USER_CODE_HOLD_GATE", gate);
  Engine engine = open_with_plugin();
  ASSERT_NE(engine, nullptr);
  const std::string script =
      "CREATE TABLE events (k VARCHAR, v BIGINT) WITH (connector = 'file', format = 'json', path = '" + input + "');"
      "CREATE TABLE kept (k VARCHAR, w BIGINT) WITH (connector = 'collect');"
      "INSERT INTO kept SELECT k, v * 10 AS w FROM held_at_first_row(TABLE events PARTITION BY k) WHERE v > 0;";
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  // The held operator's thread is up once the first row reached it.
  const auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::vector<std::string> names;
  for (int i = 0; i < 2000 && !has(names, "process_table_f"); ++i) {
    names = thread_names();
    if (!has(names, "process_table_f")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(has(names, "process_table_f"));
  for (const char* fused : {"filter_row_pred", "project_row", "row_bind_column", "row_compute_key", "sink"}) {
    EXPECT_FALSE(has(names, fused)) << fused;
  }
  std::ofstream(gate) << "open";
  EXPECT_EQ(collected(engine.get(), "kept"), (std::vector<std::string>{"a 10", "c 30"}));
}

// One call a row, or one a batch, which joins a columnar batch column by
// column unless the looked-up cells of a column differ in kind or are all
// missing; updates and deletes keep their kinds either way.
TEST(ExternalCalls, ALookupJoinGivesTheSameRowsThroughEitherFormOfItsFunction) {
  TempDir dir;
  // Bidder 3 has no person: in batches of one line its batch finds none.
  const std::string bids = write_file(dir, "bids.jsonl",
                                      "{\"id\":1,\"bidder\":1,\"ts\":1000}\n{\"id\":2,\"bidder\":3,\"ts\":2000}\n"
                                      "{\"id\":3,\"bidder\":2,\"ts\":11000}\n{\"id\":4,\"bidder\":5,\"ts\":12000}\n"
                                      "{\"id\":5,\"bidder\":1,\"ts\":13000}\n");
  const std::string changes = write_file(dir, "changes.jsonl",
                                         "{\"id\":1,\"bidder\":1,\"__row_kind\":\"insert\"}\n"
                                         "{\"id\":1,\"bidder\":1,\"__row_kind\":\"delete\"}\n");
  const std::string names = "{\"id\":1,\"name\":\"a\"}\n{\"id\":2,\"name\":\"b\"}\n";
  const struct {
    const char* name;
    std::string persons;
    std::vector<std::string> rows;
    std::string fifth;  // the name of the person of id 5
  } files[] = {
      {"names", write_file(dir, "names.jsonl", names + "{\"id\":5,\"name\":\"e\"}\n"),
       {"1 a", "2 null", "3 b", "4 e", "5 a"}, "e"},
      // A name the file holds as a number, next to texts.
      {"a number among the names", write_file(dir, "mixed.jsonl", names + "{\"id\":5,\"name\":7}\n"),
       {"1 a", "2 null", "3 b", "4 7", "5 a"}, "7"},
  };
  for (const auto& file : files) {
    for (const std::string function : {"person_by_bidder", "person_by_bidder_batch"}) {
      for (const std::string batch_size : {"1", "2"}) {
        SCOPED_TRACE(std::string(file.name) + ", " + function + ", batches of " + batch_size);
        rivul::testing::ScopedEnv person_file("USER_CODE_PERSON_FILE", file.persons);
        Engine engine = open_with_plugin();
        ASSERT_NE(engine, nullptr);
        const std::string script =
            "CREATE TABLE bids (id BIGINT, bidder BIGINT, ts TIMESTAMP(3)) WITH (connector = 'file', format = 'json', "
            "event_time_column = 'ts', batch_size = '" + batch_size + "', path = '" + bids + "');"
            "CREATE TABLE person (id BIGINT, name VARCHAR) WITH (connector = 'lookup', function = '" + function + "');"
            "CREATE TABLE joined (id BIGINT, name VARCHAR) WITH (connector = 'collect');"
            "INSERT INTO joined SELECT b.id, p.name FROM bids AS b LEFT JOIN person AS p ON b.bidder = p.id;"
            "CREATE TABLE counted (bidder BIGINT, n BIGINT, name VARCHAR) WITH (connector = 'collect', changelog = 'true');"
            "INSERT INTO counted WITH C AS (SELECT bidder, COUNT(*) AS n FROM bids GROUP BY bidder) "
            "SELECT c.bidder, c.n, p.name FROM C AS c JOIN person AS p ON c.bidder = p.id;"
            "CREATE TABLE changes (id BIGINT, bidder BIGINT, __row_kind VARCHAR) WITH (connector = 'file', "
            "format = 'json', path = '" + changes + "');"
            "CREATE TABLE changed (id BIGINT, name VARCHAR) WITH (connector = 'collect', changelog = 'true');"
            "INSERT INTO changed SELECT c.id, p.name FROM changes AS c LEFT JOIN person AS p ON c.bidder = p.id;";
        ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
        EXPECT_EQ(collected(engine.get(), "joined"), file.rows);
        // The probe's kinds: bidder 1's count goes from 1 to 2.
        EXPECT_EQ(collected(engine.get(), "counted"),
                  (std::vector<std::string>{"insert 1 1 a", "insert 2 1 b", "insert 5 1 " + file.fifth,
                                            "update_after 1 2 a", "update_before 1 1 a"}));
        EXPECT_EQ(collected(engine.get(), "changed"), (std::vector<std::string>{"delete 1 a", "insert 1 a"}));
      }
    }
  }
}

TEST(ExternalCalls, UserCodeThatIsNotRegisteredOrFailsFailsTheJobWithItsText) {
  TempDir dir;
  const std::string input = write_file(dir, "in.jsonl", features({1, 2}));
  // The second of three bidders has a key the lookups refuse.
  const std::string bidders =
      write_file(dir, "bidders.jsonl", "{\"id\":1,\"bidder\":1}\n{\"id\":2,\"bidder\":-3}\n{\"id\":3,\"bidder\":2}\n");
  const std::string persons = write_file(dir, "persons.jsonl", "{\"id\":1,\"name\":\"a\"}\n{\"id\":2,\"name\":\"b\"}\n");
  const auto lookup_join = [](const std::string& probes, const std::string& function) {
    return "CREATE TABLE feats (id BIGINT, bidder BIGINT) WITH (connector = 'file', format = 'json', path = '" +
           probes +
           "');"
           "CREATE TABLE dim (id BIGINT, name VARCHAR) WITH (connector = 'lookup', function = '" +
           function +
           "');"
           "CREATE TABLE joined (id BIGINT, name VARCHAR) WITH (connector = 'collect');"
           "INSERT INTO joined SELECT f.id, d.name FROM feats AS f LEFT JOIN dim AS d ON f.id = d.id;";
  };
  const struct {
    const char* name;
    std::string script;
    std::optional<std::string> person_file;
    std::string error;
  } cases[] = {
      {"a model provider", predict_script(input, "").replace(predict_script(input, "").find("'test'"), 6, "'nope'"),
       std::nullopt, "ML_PREDICT: model provider 'nope' is not registered (is its implementation linked / installed?)"},
      {"a lookup function", lookup_join(input, "nope"), std::nullopt,
       "async_lookup_join_row: function 'nope' is not registered in AsyncFunctionRegistry::global()"},
      // person_by_bidder fails every call without its file.
      {"a lookup that fails", lookup_join(input, "person_by_bidder"), std::nullopt,
       "person_by_bidder: no file to look up in"},
      {"a lookup that fails, one call a batch", lookup_join(input, "person_by_bidder_batch"), std::nullopt,
       "person_by_bidder_batch: no file to look up in"},
      {"one row's lookup fails", lookup_join(bidders, "person_by_bidder"), persons,
       "person_by_bidder: no row has a negative key (-3)"},
      {"one row's lookup fails inside a batch", lookup_join(bidders, "person_by_bidder_batch"), persons,
       "person_by_bidder_batch: no row has a negative key (-3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rivul::testing::ScopedEnv person_file("USER_CODE_PERSON_FILE", c.person_file);
    Engine engine = open_with_plugin();
    ASSERT_NE(engine, nullptr);
    std::string error;
    if (rivul_exec(engine.get(), c.script.c_str()) != 0) {
      error = rivul_last_error(engine.get());
    } else if (rivul_await_all(engine.get(), kJobTimeoutMs) != 0) {
      error = rivul_last_error(engine.get());
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace rivul::external_calls
