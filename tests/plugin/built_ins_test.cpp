#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/built_in_io.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "cluster/dag_builder_registry.h"
#include "common/error_of.h"
#include "common/gate.h"
#include "common/scoped_env.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"
#include "json/json.h"
#include "operators/sink_operator.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "state/in_memory_state_backend.h"
#include "support/subtasks.h"

namespace rivul::plugin {
namespace {

using rivul::testing::error_of;
using rivul::testing::read_file;
using rivul::testing::ScopedEnv;
using rivul::testing::TempDir;
using rivul::testing::write_file;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Params;
using testing::read_lines;

// Adds a registered operator type to the graph through its graph builder.
cluster::DagOpHandle add(Dag &dag, const std::string &type, Params params, std::vector<std::any> inputs = {},
                         std::uint32_t parallelism = 1) {
  cluster::ensure_built_ins_registered();
  auto builder = cluster::DagBuilderRegistry::default_instance().find(type);
  if (!builder) throw std::runtime_error("no graph builder for " + type);
  return (*builder)(dag, inputs, BuildContext{std::move(params), 0, parallelism});
}

// Runs the graph; the first stage failure, empty when none.
std::string run(Dag dag, JobConfig config = {}) {
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  const auto errors = executor.operator_errors();
  return errors.empty() ? std::string() : errors.front().second;
}

// source -> file sink, through their graph builders.
std::string write_to_file(const std::string &source, Params source_params, const std::string &sink,
                          const std::string &path, JobConfig config = {}) {
  Dag dag(64);
  auto out = add(dag, source, std::move(source_params));
  add(dag, sink, {{"path", path}}, {out.handle});
  return run(std::move(dag), std::move(config));
}

std::vector<std::string> range_lines(Params params) {
  TempDir dir;
  EXPECT_EQ(write_to_file("int64_range_source", std::move(params), "file_int64_sink", dir / "out.txt"), "");
  return read_lines(dir / "out.txt");
}

TEST(BuiltIns, RangeSourceSubtasksShareTheRangeAndWriteFilesOfTheirOwn) {
  TempDir dir;
  Dag dag(64);
  const auto source = add(dag, "int64_range_source", {{"count", "10"}}, {}, 3);
  EXPECT_EQ(source.parallelism, 3u);
  EXPECT_EQ(source.stage_index, 0u);
  const auto negated = add(dag, "multiply_int64", {{"factor", "-1"}}, {source.handle}, 3);
  const auto sink = add(dag, "file_int64_sink", {{"path", dir / "out.txt"}}, {negated.handle}, 3);
  EXPECT_EQ(sink.parallelism, 3u);
  std::vector<std::string> names;
  for (const auto &runner : dag.runners()) names.push_back(runner.name);
  EXPECT_THAT(names, ::testing::IsSupersetOf(
                         {"int64_range_source/sub0", "int64_range_source/sub1", "int64_range_source/sub2"}));
  ASSERT_EQ(run(std::move(dag)), "");
  EXPECT_THAT(read_lines(dir / "out.txt.0"), ElementsAre("-1", "-4", "-7", "-10"));
  EXPECT_THAT(read_lines(dir / "out.txt.1"), ElementsAre("-2", "-5", "-8"));
  EXPECT_THAT(read_lines(dir / "out.txt.2"), ElementsAre("-3", "-6", "-9"));

  for (std::uint32_t single : {0u, 1u}) {
    Dag one(64);
    const auto s = add(one, "int64_range_source", {{"count", "3"}}, {}, single);
    EXPECT_EQ(s.parallelism, 1u);
    EXPECT_EQ(one.runners().at(s.stage_index).name, "int64_range_source");
  }
}

TEST(BuiltIns, GraphBuildersCheckTheirUpstreams) {
  Dag dag(64);
  const auto one = add(dag, "int64_range_source", {{"count", "3"}});
  const auto three = add(dag, "int64_range_source", {{"count", "3"}}, {}, 3);
  struct Case {
    const char* what;
    std::string type;
    std::vector<std::any> inputs;
    std::uint32_t parallelism;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an operator without upstream", "identity_int64", {}, 1,
       "DagBuilder<operator>: expected exactly one upstream edge, got 0"},
      {"an operator with two", "identity_int64", {one.handle, one.handle}, 1,
       "DagBuilder<operator>: expected exactly one upstream edge, got 2"},
      {"a sink with two", "file_int64_sink", {one.handle, one.handle}, 1,
       "DagBuilder<sink>: expected exactly one upstream edge, got 2"},
      {"a parallel operator over one stage", "identity_int64", {one.handle}, 2, "bad any_cast"},
      {"a single operator over parallel stages", "identity_int64", {three.handle}, 1, "bad any_cast"},
      {"a string operator over integers", "int64_to_string", {one.handle}, 1, ""},
      {"an integer operator over strings", "string_to_int64", {one.handle}, 1, "bad any_cast"},
      {"parallelism other than the upstream's", "identity_int64", {three.handle}, 4,
       "add_parallel_operator: parallelism must equal upstream (use add_parallel_operator_shuffled for "
       "cross-parallelism edges)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    try {
      add(dag, c.type, {{"path", "/unused"}}, c.inputs, c.parallelism);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }

  // Parallel stages over parallel stages, one per subtask, named after it.
  const auto ops = add(dag, "even_filter_int64", {}, {three.handle}, 3);
  EXPECT_EQ(ops.parallelism, 3u);
  std::vector<std::string> names;
  for (const auto& runner : dag.runners()) names.push_back(runner.name);
  EXPECT_THAT(names,
              ::testing::IsSupersetOf({"even_filter_int64/sub0", "even_filter_int64/sub1", "even_filter_int64/sub2"}));
}

TEST(BuiltIns, RangeSourceParameters) {
  const auto max = std::to_string(std::numeric_limits<std::int64_t>::max());
  const auto min = std::to_string(std::numeric_limits<std::int64_t>::min());
  struct Case {
    Params params;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"count", "-3"}}, {}},
      {{{"count", "4"}, {"start", "0"}}, {"0", "1", "2", "3"}},
      {{{"count", "3"}, {"start", "7"}, {"step", "0"}}, {"7", "7", "7"}},
      {{{"count", "3"}, {"start", "0"}, {"step", "-2"}}, {"0", "-2", "-4"}},
      {{{"count", " +2 "}, {"start", max}}, {max, min}},  // blanks around; wraps around
      {{{"count", "2"}, {"delay_ms", "-5"}}, {"1", "2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    EXPECT_EQ(range_lines(c.params), c.lines);
  }
  // More than one batch.
  const auto many = range_lines({{"count", "2500"}});
  ASSERT_EQ(many.size(), 2500u);
  EXPECT_EQ(many.back(), "2500");
}

TEST(BuiltIns, AnUnusableIntegerParameterIsAnErrorNamingIt) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"count", "12abc"}, {"count", "abc"}, {"start", "env://HOME"}, {"step", "99999999999999999999"},
      {"delay_ms", ""},   {"count", "+-1"},
  };
  for (const auto &[param, value] : bad) {
    SCOPED_TRACE(param + "=" + value);
    Dag dag(64);
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                add(dag, "int64_range_source", {{param, value}});
              }),
              "int64_range_source: parameter '" + param + "' must be a base-10 64-bit integer, got '" + value + "'");
  }
}

TEST(BuiltIns, LinesSourceTakesItsLinesAsWritten) {
  ScopedEnv home("PLUGIN_TEST_LINES", "resolved");
  struct Case {
    Params params;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{}, {""}},
      {{{"lines", "a,,b,"}}, {"a", "", "b", ""}},
      {{{"lines", " a , b"}}, {" a ", " b"}},
      {{{"lines", "env://PLUGIN_TEST_LINES"}}, {"env://PLUGIN_TEST_LINES"}},  // data, never a secret reference
      {{{"lines", "x\ny"}}, {"x", "y"}},                                      // one record, written as two lines
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    TempDir dir;
    ASSERT_EQ(write_to_file("string_lines_source", c.params, "file_line_sink", dir / "out.txt"), "");
    EXPECT_EQ(read_lines(dir / "out.txt"), c.lines);
  }

  // Every subtask emits every line.
  TempDir dir;
  Dag dag(64);
  const auto source = add(dag, "string_lines_source", {{"lines", "p,q"}}, {}, 2);
  add(dag, "file_line_sink", {{"path", dir / "out"}}, {source.handle}, 2);
  ASSERT_EQ(run(std::move(dag)), "");
  EXPECT_EQ(read_file(dir / "out.0"), "p\nq\n");
  EXPECT_EQ(read_file(dir / "out.1"), "p\nq\n");
}

TEST(BuiltIns, OperatorsConvertAndFilter) {
  TempDir dir;
  Dag dag(64);
  auto text = add(dag, "string_lines_source",
                  {{"lines", "-4,-3,0,1,2,12abc, -7,abc,9223372036854775808,-9223372036854775808"}});
  auto numbers = add(dag, "string_to_int64", {}, {text.handle});
  auto same = add(dag, "identity_int64", {}, {numbers.handle});
  auto even = add(dag, "even_filter_int64", {}, {same.handle});
  auto back = add(dag, "int64_to_string", {}, {even.handle});
  add(dag, "file_line_sink", {{"path", dir / "out.txt"}}, {back.handle});
  ASSERT_EQ(run(std::move(dag)), "");
  // 12abc reads 12; abc and a number past the range read 0.
  EXPECT_THAT(read_lines(dir / "out.txt"), ElementsAre("-4", "0", "2", "12", "0", "0", "-9223372036854775808"));

  // The factor is the leading integer of its text, 1 without one; products
  // wrap around.
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> factors = {
      {"3", {"21", "-3", "9223372036854775805"}},
      {std::nullopt, {"7", "-1", "9223372036854775807"}},
      {"abc", {"7", "-1", "9223372036854775807"}},
      {"99999999999999999999", {"7", "-1", "9223372036854775807"}},
      {"2.5", {"14", "-2", "-2"}},
      {"-1", {"-7", "1", "-9223372036854775807"}},
  };
  for (const auto &[factor, expected] : factors) {
    SCOPED_TRACE(factor.value_or("(absent)"));
    Dag product(64);
    auto in = add(product, "string_lines_source", {{"lines", "7,-1,9223372036854775807"}});
    auto values = add(product, "string_to_int64", {}, {in.handle});
    Params params;
    if (factor) params["factor"] = *factor;
    auto times = add(product, "multiply_int64", params, {values.handle});
    add(product, "file_int64_sink", {{"path", dir / "product.txt"}}, {times.handle});
    ASSERT_EQ(run(std::move(product)), "");
    EXPECT_EQ(read_lines(dir / "product.txt"), expected);
  }

  // The string operators, by name.
  Dag words(64);
  text = add(words, "string_lines_source", {{"lines", "apple,pear,avocado"}});
  auto kept = add(words, "identity_string", {}, {text.handle});
  kept = add(words, "filter_string_predicate", {{"predicate", R"({"op":"like","col":"v","pattern":"a%"})"}},
             {kept.handle});
  add(words, "file_line_sink", {{"path", dir / "words.txt"}}, {kept.handle});
  ASSERT_EQ(run(std::move(words)), "");
  EXPECT_THAT(read_lines(dir / "words.txt"), ElementsAre("apple", "avocado"));
}

TEST(BuiltIns, ThePredicateFilterReadsTheWholeValueForEveryColumn) {
  struct Case {
    const char *predicate;
    std::vector<std::string> kept;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"op":"eq","col":"anything","literal":"abc"})", {"abc"}, ""},
      {R"({"op":"gt","col":"v","literal":10})", {"12"}, ""},  // "twelve" is no number: unknown, dropped
      {R"({"op":"is_null","col":"v"})", {}, ""},
      {R"({"op":"nope","col":"v"})", {}, "json_predicate: unknown op 'nope'"},  // builds; fails on the first record
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.predicate);
    TempDir dir;
    Dag dag(64);
    auto text = add(dag, "string_lines_source", {{"lines", "abc,abd,12,9,twelve"}});
    auto kept = add(dag, "filter_string_predicate", {{"predicate", c.predicate}}, {text.handle});
    add(dag, "file_line_sink", {{"path", dir / "out.txt"}}, {kept.handle});
    ASSERT_EQ(run(std::move(dag)), c.error);
    if (c.error.empty()) { EXPECT_EQ(read_lines(dir / "out.txt"), c.kept); }
  }

  // The predicate is data: a secret reference is not resolved, so it is no
  // JSON program even when the variable holds one.
  ScopedEnv program("PLUGIN_TEST_PREDICATE", R"({"op":"is_not_null","col":"v"})");
  Dag dag(64);
  auto text = add(dag, "string_lines_source", {{"lines", "a"}});
  EXPECT_THROW(add(dag, "filter_string_predicate", {{"predicate", "env://PLUGIN_TEST_PREDICATE"}}, {text.handle}),
               config::ParseError);
}

TEST(BuiltIns, FileSinksWriteOneLinePerRecordAndKeepARestoredRunsLines) {
  TempDir dir;
  const std::string path = dir / "out.txt";
  write_file(path, "old\n");
  auto numbers = [&](const std::string &lines, JobConfig config = {}) {
    Dag dag(64);
    auto text = add(dag, "string_lines_source", {{"lines", lines}});
    auto values = add(dag, "string_to_int64", {}, {text.handle});
    add(dag, "file_int64_sink", {{"path", path}}, {values.handle});
    return run(std::move(dag), std::move(config));
  };
  ASSERT_EQ(numbers("-5,0,42"), "");
  EXPECT_EQ(read_file(path), "-5\n0\n42\n");  // a fresh run empties the file

  JobConfig restored;
  restored.restore_from_checkpoint_id = 7;
  ASSERT_EQ(numbers("43", std::move(restored)), "");
  EXPECT_EQ(read_file(path), "-5\n0\n42\n43\n");

  ASSERT_EQ(write_to_file("int64_range_source", {}, "file_int64_sink", dir / "empty.txt"), "");
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.txt"));
  EXPECT_EQ(read_file(dir / "empty.txt"), "");
}

TEST(BuiltIns, FileSinkFailuresNameTheFileButNeverASecret) {
  // A sink makes a missing parent directory, but not one under a plain file.
  TempDir blocked;
  write_file(blocked / "plain", "");
  const std::string under_file = blocked / "plain/out.txt";
  ScopedEnv secret_dir("PLUGIN_TEST_SECRET_PATH", blocked / "plain/private-marker.txt");
  ScopedEnv empty("PLUGIN_TEST_EMPTY_PATH", "");
  ScopedEnv unset("PLUGIN_TEST_UNSET_PATH", std::nullopt);
  struct Case {
    const char *what;
    Params params;
    std::string error;
  };
  const std::vector<Case> at_build = {
      {"no path", {}, "file_int64_sink: 'path' param is required"},
      {"an empty path", {{"path", ""}}, "file_int64_sink: 'path' param is required"},
      {"a reference to an empty variable",
       {{"path", "env://PLUGIN_TEST_EMPTY_PATH"}},
       "file_int64_sink: 'path' param is required"},
      {"a reference to an unset variable",
       {{"path", "env://PLUGIN_TEST_UNSET_PATH"}},
       "file_int64_sink: parameter 'path': secret reference "
       "'env://PLUGIN_TEST_UNSET_PATH': the environment variable "
       "PLUGIN_TEST_UNSET_PATH is not set"},
  };
  for (const Case &c : at_build) {
    SCOPED_TRACE(c.what);
    Dag dag(64);
    auto source = add(dag, "int64_range_source", {});
    EXPECT_EQ(error_of<std::runtime_error>([&] { add(dag, "file_int64_sink", c.params, {source.handle}); }), c.error);
  }
  const std::vector<Case> at_open = {
      {"a directory that is a file",
       {{"path", under_file}},
       "FileInt64Sink: failed to open " + under_file + ": Not a directory"},
      {"a path from a secret reference",
       {{"path", "env://PLUGIN_TEST_SECRET_PATH"}},
       "FileInt64Sink: failed to open env://PLUGIN_TEST_SECRET_PATH: Not a directory"},
      {"a full disk", {{"path", "/dev/full"}}, "FileInt64Sink: failed to write /dev/full: No space left on device"},
  };
  for (const Case &c : at_open) {
    SCOPED_TRACE(c.what);
    Dag dag(64);
    auto source = add(dag, "int64_range_source", {{"count", "3"}});
    add(dag, "file_int64_sink", c.params, {source.handle});
    const std::string error = run(std::move(dag));
    EXPECT_EQ(error, c.error);
    EXPECT_THAT(error, Not(HasSubstr("private-marker")));
  }

  // A write error the file system reports only when the file is closed.
  TempDir dir;
  const std::string path = dir / "closed.txt";
  Dag dag(64);
  auto source = add(dag, "int64_range_source", {{"count", "3"}});
  add(dag, "file_int64_sink", {{"path", path}}, {source.handle});
  std::string error;
  {
    rivul::testing::CloseFailure deferred("closed.txt");
    error = run(std::move(dag));
  }
  EXPECT_EQ(error, "FileInt64Sink: failed to close " + path + ": " + std::strerror(EIO));
}

// Records the batches and watermarks that reach it.
class RecordingSink final : public Sink<std::int64_t> {
 public:
  struct Seen {
    std::mutex mu;
    std::vector<std::vector<std::int64_t>> batches;
    std::vector<std::int64_t> watermarks;
    rivul::testing::Gate first_batch;
  };
  explicit RecordingSink(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void on_data(const Batch<std::int64_t> &batch) override {
    std::vector<std::int64_t> values;
    for (const auto &r : batch.rows()) values.push_back(r.value);
    {
      std::lock_guard lock(seen_->mu);
      seen_->batches.push_back(std::move(values));
    }
    seen_->first_batch.open();
  }
  void on_watermark(Watermark w) override {
    std::lock_guard lock(seen_->mu);
    seen_->watermarks.push_back(w.timestamp);
  }

 private:
  std::shared_ptr<Seen> seen_;
};

TEST(BuiltIns, APacedRangeSourceEmitsOneRecordPerBatchAndStopsInAPauseWhenCancelled) {
  {
    auto seen = std::make_shared<RecordingSink::Seen>();
    Dag dag(64);
    auto source = add(dag, "int64_range_source", {{"count", "3"}, {"delay_ms", "1"}});
    dag.add_sink(std::any_cast<StageHandle<std::int64_t>>(source.handle),
                 std::shared_ptr<Sink<std::int64_t>>(std::make_shared<RecordingSink>(seen)));
    ASSERT_EQ(run(std::move(dag)), "");
    EXPECT_EQ(seen->batches, (std::vector<std::vector<std::int64_t>>{{1}, {2}, {3}}));
    EXPECT_THAT(seen->watermarks, AllOf(Not(IsEmpty()), Each(Watermark::kEndOfInput)));
  }
  {
    // A pause of ten minutes ends at the cancel.
    auto seen = std::make_shared<RecordingSink::Seen>();
    Dag dag(64);
    auto source = add(dag, "int64_range_source", {{"count", "2"}, {"delay_ms", "600000"}});
    dag.add_sink(std::any_cast<StageHandle<std::int64_t>>(source.handle),
                 std::shared_ptr<Sink<std::int64_t>>(std::make_shared<RecordingSink>(seen)));
    LocalExecutor executor(std::move(dag), {});
    executor.start();
    seen->first_batch.wait();
    executor.cancel();
    executor.await_termination();
    EXPECT_EQ(seen->batches, (std::vector<std::vector<std::int64_t>>{{1}}));
    EXPECT_TRUE(seen->watermarks.empty());
  }
}

TEST(BuiltIns, SourcesGoOnFromTheirSavedOffset) {
  struct Case {
    const char *what;
    std::string type;
    Params params;
    std::string key;  // the state key the offset is saved under
    std::uint64_t offset;
    std::vector<std::vector<std::int64_t>> batches;
  };
  const std::string key = StateBackend::prefix_operator_key_("__vector_source_offset__");
  const std::vector<Case> cases = {
      {"paced, 2 of 5 emitted", "int64_range_source", {{"count", "5"}, {"delay_ms", "1"}}, key, 2, {{3}, {4}, {5}}},
      {"saved under the older key", "int64_range_source", {{"count", "5"}}, "__vector_source_offset__", 3, {{4, 5}}},
      {"everything emitted", "int64_range_source", {{"count", "5"}}, key, 5, {}},
      {"lines, 3 of 5 emitted", "string_lines_source", {{"lines", "0,1,2,3,4"}}, key, 3, {{3, 4}}},
      {"lines, past the end", "string_lines_source", {{"lines", "0,1,2,3,4"}}, key, 7, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto seen = std::make_shared<RecordingSink::Seen>();
    Dag dag(64);
    auto source = add(dag, c.type, c.params);
    const OperatorId op = dag.runners().at(source.stage_index).id;
    const std::any numbers =
        c.type == "string_lines_source" ? add(dag, "string_to_int64", {}, {source.handle}).handle : source.handle;
    dag.add_sink(std::any_cast<StageHandle<std::int64_t>>(numbers),
                 std::shared_ptr<Sink<std::int64_t>>(std::make_shared<RecordingSink>(seen)));
    auto backend = std::make_shared<InMemoryStateBackend>();
    std::string value(8, '\0');
    for (int i = 0; i < 8; ++i) value[i] = static_cast<char>((c.offset >> (8 * i)) & 0xFF);
    backend->put(op, c.key, value);
    JobConfig config;
    config.state_backend = backend;
    ASSERT_EQ(run(std::move(dag), std::move(config)), "");
    EXPECT_EQ(seen->batches, c.batches);
    EXPECT_THAT(seen->watermarks, AllOf(Not(IsEmpty()), Each(Watermark::kEndOfInput)));
  }
}

TEST(BuiltIns, TheJoinIsARunnerOnly) {
  cluster::ensure_built_ins_registered();
  const auto &runners = cluster::RunnerRegistry::default_instance();
  const auto join = runners.find_join("int64_int64_match_join", "int64", "int64", "string");
  ASSERT_TRUE(join);
  EXPECT_FALSE(runners.find_source("int64_int64_match_join", "string"));
  EXPECT_FALSE(runners.find_operator("int64_int64_match_join", "int64", "string"));
  EXPECT_FALSE(runners.find_sink("int64_int64_match_join", "int64"));
  EXPECT_FALSE(cluster::OperatorRegistry::default_instance().knows_type("int64_int64_match_join"));
  cluster::RunnerContext ctx;
  ctx.input_bridges.resize(1);
  EXPECT_EQ(error_of<std::runtime_error>([&] { (*join)(ctx); }),
            "int64_int64_match_join: needs exactly 2 input bridges, got 1");
}

TEST(BuiltIns, ACollectingSinkKeepsWhatItReceives) {
  Dag dag(64);
  auto text = add(dag, "string_lines_source", {{"lines", "x,,y"}});
  auto sink = std::make_shared<CollectingSink<std::string>>();
  EXPECT_EQ(sink->last_watermark().timestamp, std::numeric_limits<std::int64_t>::min());
  dag.add_sink(std::any_cast<StageHandle<std::string>>(text.handle), std::shared_ptr<Sink<std::string>>(sink));
  ASSERT_EQ(run(std::move(dag)), "");
  EXPECT_THAT(sink->values(), ElementsAre("x", "", "y"));
  EXPECT_EQ(sink->records().size(), 3u);
  EXPECT_EQ(sink->timestamped_values().front().second, std::nullopt);
  EXPECT_EQ(sink->last_watermark().timestamp, Watermark::kEndOfInput);

  // Registered by name for both element types.
  cluster::ensure_built_ins_registered();
  for (const auto &[name, channel] : std::vector<std::pair<std::string, std::string>>{
           {"collecting_int64_sink", "int64"}, {"collecting_string_sink", "string"}}) {
    const auto factory = cluster::OperatorRegistry::default_instance().find_sink(name, channel);
    ASSERT_TRUE(factory) << name;
    EXPECT_TRUE(factory->build(BuildContext{}));
  }
}

}  // namespace
}  // namespace rivul::plugin
