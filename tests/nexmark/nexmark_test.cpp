// The Nexmark suite: every query of bench/nexmark/queries through the C
// interface over one small generated data set, its collect stream folded into
// the multiset of rows it leaves, and compared with DuckDB's answer of the
// query's reference in bench/nexmark/duckdb over the same files. A query the
// engine cannot run yet must be refused by rivul_exec with its text, having
// started nothing.
//
// When a query starts to run, its row in kQueries becomes Equal(n). Every
// query runs at parallelism 1, 2 and 4 in the host's process, and at
// parallelism 2 on two worker processes over loopback TCP.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "cluster/built_in_factories.h"
#include "cluster/operator_registry.h"
#include "common/child_process.h"
#include "common/worker_child.h"
#include "coordinator/coordinator.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"
#include "runtime/columnar_delivery.h"
#include "support/require_duckdb.h"
#include "support/rows.h"
#include "support/suite_tables.h"
#include "suite.h"
#include "plugin/plugin_loader.h"
#include "plugin/sql_install.h"
#include "plugin_loading/support/plugin_path.h"
#include "sql/catalog/catalog.h"
#include "sql/plan/script_runner.h"
#include "test_paths.h"

namespace rivul {
namespace {

constexpr int kEvents = 20000;
constexpr int kSeed = 20150715;
constexpr int kParallelism = 2;
constexpr std::int64_t kJobTimeoutMs = 120000;

// How a query is checked: its folded result must equal DuckDB's answer, or
// rivul_exec must refuse it with a text that holds `refusal`.
struct Query {
  int number;
  std::string refusal;
};

Query Equal(int number) { return {number, ""}; }
// Waits for an operator kind that is not built yet.
[[maybe_unused]] Query Pending(int number, const std::string& kind) {
  return {number, "no operator factory registered for type '" + kind + "'"};
}
// Cannot be expressed; refused for good.
Query Refused(int number, std::string text) { return {number, std::move(text)}; }

const Query kQueries[] = {
    Equal(0),
    Equal(1),
    Equal(2),
    Equal(3),
    Equal(4),
    Equal(5),
    Equal(6),
    Equal(7),
    Equal(8),
    Equal(9),
    Equal(10),
    Equal(11),
    Refused(12, "proctime() is not a known function"),
    Equal(13),
    Equal(14),
    Equal(15),
    Equal(16),
    Equal(17),
    Equal(18),
    Equal(19),
    Equal(20),
    Equal(21),
    Equal(22),
};

std::string source_dir() { return nexmark::source_dir(RIVUL_SOURCE_DIR); }

int generate(const std::string& dir, int events, int seed) {
  return nexmark::generate(RIVUL_NEXMARK_GENERATE, dir, events, seed);
}

// The data set every query reads, generated once per process.
const std::string& data_dir() {
  static testing::TempDir dir;
  static const bool generated = generate(dir.path().string(), kEvents, kSeed) == 0;
  if (!generated) ADD_FAILURE() << "the generator " << RIVUL_NEXMARK_GENERATE << " failed";
  static const std::string path = dir.path().string();
  return path;
}

std::vector<std::int64_t> times_in_file_order(const std::string& path) {
  std::vector<std::int64_t> times;
  std::ifstream in(path);
  static const std::string kKey = "\"date_time\":";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(kKey);
    times.push_back(at == std::string::npos ? -1 : std::stoll(line.substr(at + kKey.size())));
  }
  return times;
}

// The same seed and count give the same bytes, another seed other bytes; the
// proportions are 1 : 3 : 46, and within each file no event is 2000 ms or
// more behind one before it (the queries' watermark delay) nor shares its time.
TEST(NexmarkGenerator, IsReproducibleAndNoEventIsLate) {
  testing::TempDir dir;
  ASSERT_EQ(generate(dir / "a", 5000, 7), 0);
  ASSERT_EQ(generate(dir / "b", 5000, 7), 0);
  ASSERT_EQ(generate(dir / "c", 5000, 8), 0);
  for (const char* file : {"person.jsonl", "auction.jsonl", "bid.jsonl", "side_input.jsonl"}) {
    SCOPED_TRACE(file);
    const std::string a = testing::read_file(dir / "a" + "/" + file);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, testing::read_file(dir / "b" + "/" + file));
    EXPECT_NE(a, testing::read_file(dir / "c" + "/" + file));
  }
  const std::pair<const char*, std::size_t> files[] = {{"person", 100}, {"auction", 300}, {"bid", 4600}};
  for (const auto& [table, count] : files) {
    SCOPED_TRACE(table);
    const std::vector<std::int64_t> times = times_in_file_order(dir / "a" + "/" + table + ".jsonl");
    EXPECT_EQ(times.size(), count);
    std::int64_t latest = times.empty() ? 0 : times.front();
    std::int64_t behind = 0;
    for (const std::int64_t t : times) {
      behind = std::max(behind, latest - t);
      latest = std::max(latest, t);
    }
    EXPECT_LT(behind, 2000);
    std::vector<std::int64_t> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "two events share a time";
  }
}

// A query of kQueries at one parallelism.
struct Run {
  Query query;
  int parallelism = 1;
};

void PrintTo(const Run& run, std::ostream* os) {
  *os << nexmark::table_name(run.query.number) << " at parallelism " << run.parallelism;
}

std::vector<Run> at_parallelism(int parallelism) {
  std::vector<Run> runs;
  for (const Query& query : kQueries) runs.push_back({query, parallelism});
  return runs;
}

std::string run_name(const ::testing::TestParamInfo<Run>& info) { return nexmark::table_name(info.param.query.number); }

class Nexmark : public ::testing::TestWithParam<Run> {};

TEST_P(Nexmark, MatchesDuckDbOrIsRefused) {
  const Query& query = GetParam().query;
  const std::string name = nexmark::table_name(query.number);
  const std::string file = nexmark::file_name(query.number);
  const std::string& data = data_dir();
  const std::string script = nexmark::suite_file(source_dir(), "queries/" + file, data);
  ASSERT_FALSE(script.empty()) << "no bench/nexmark/queries/" << file;

  REQUIRE_DUCKDB_PEER();
  const std::string reference = nexmark::suite_file(source_dir(), "duckdb/" + file, data);
  nexmark::Table theirs;
  if (!reference.empty()) {
    theirs = nexmark::duckdb_answer(data, reference);
    ASSERT_FALSE(HasFailure()) << "duckdb/" << file;
    // A reference that finds nothing checks nothing.
    ASSERT_FALSE(theirs.empty()) << "DuckDB's answer to " << name << " is empty over the test data";
  } else {
    ASSERT_FALSE(query.refusal.empty()) << name << " runs but has no DuckDB reference to equal";
  }

  // q13's side input is looked up by a function of the user-code plugin, in the data directory.
  testing::ScopedEnv data_env("NEXMARK_DATA", data);
  const std::string plugins = testing::plugin_path("user_code_plugin");
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = GetParam().parallelism;
  options.plugins = plugins.c_str();
  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(&options), rivul_engine_close);
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  const int exec = rivul_exec(engine.get(), script.c_str());

  if (!query.refusal.empty()) {
    ASSERT_NE(exec, 0) << name << " ran; it is expected to be refused with \"" << query.refusal
                       << "\". If it now runs, make its row Equal(" << query.number << ").";
    EXPECT_NE(std::string(rivul_last_error(engine.get())).find(query.refusal), std::string::npos)
        << name << " was refused with another text: " << rivul_last_error(engine.get());
    EXPECT_EQ(rivul_job_count(engine.get()), 0u) << name << " started a job before its refusal";
    return;
  }

  ASSERT_EQ(exec, 0) << name << ": " << rivul_last_error(engine.get());
  for (std::size_t i = 0; i < rivul_job_count(engine.get()); ++i) {
    ASSERT_EQ(rivul_job_wait(engine.get(), rivul_job_id_at(engine.get(), i), kJobTimeoutMs), 0)
        << name << " did not finish within " << kJobTimeoutMs << " ms";
  }
  ArrowArrayStream stream{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), name.c_str(), &stream), 0) << rivul_last_error(engine.get());
  auto reader = columnar::ImportRecordBatchReader(&stream);
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  nexmark::Folded ours = nexmark::fold(**reader);
  ASSERT_EQ(ours.error, "") << name;
  EXPECT_EQ(rivul_await_all(engine.get(), 0), 0) << rivul_last_error(engine.get());

  const std::string difference = nexmark::compare(ours, theirs);
  if (!difference.empty()) ADD_FAILURE() << name << " differs from DuckDB's answer: " << difference;
}

// A worker process with the SQL operators and the user-code plugin, as the
// embedded engine's own worker has them.
const bool kSqlWorkerRole = testing::register_child_role("sql_worker", [](const testing::ChildArgs& args) {
  cluster::ensure_built_ins_registered();
  plugin::PluginRegistry registry;
  sql::install(registry);
  const cluster::PluginLoadResult loaded =
      cluster::PluginLoader::default_instance().load(testing::plugin_path("user_code_plugin"));
  if (!loaded.ok) {
    testing::tell_parent("RIVUL_CHILD_CONNECT_FAILED permanent=1 " + loaded.error);
    return 1;
  }
  return testing::run_worker_child(args);
});

// The query's script with its collect table written instead as the net
// result of its changelog, to `path` (subtask i of several writes
// "<path>.<i>"); the table's column list goes to `columns`. Empty when the
// script has no such table.
std::string into_net_file(const std::string& script, const std::string& table, const std::string& path,
                          std::string* columns) {
  return nexmark::with_sink_options(script, table, "connector = 'changelog', path = '" + path + "'", columns);
}

// Two worker processes registered with a coordinator in this process; every
// child is reaped by its destructor.
class TwoWorkers {
 public:
  TwoWorkers() {
    static std::once_flag installed;
    std::call_once(installed, [] {
      cluster::ensure_built_ins_registered();
      plugin::PluginRegistry registry;
      sql::install(registry);
    });
    cluster::Coordinator::Config config;
    config.listen_host = "127.0.0.1";
    config.cluster_token = kToken;
    coordinator_ = std::make_unique<cluster::Coordinator>(std::move(config));
    const std::uint16_t port = coordinator_->start(0);
    coordinator_->expect_workers({"w1", "w2"});
    for (const char* id : {"w1", "w2"}) {
      workers_.push_back(std::make_unique<testing::ChildProcess>(
          "sql_worker", testing::ChildArgs{{"id", id}, {"port", std::to_string(port)}, {"cluster_token", kToken}, {"slots", "64"}}));
    }
  }
  ~TwoWorkers() {
    for (auto& worker : workers_) worker->stop();
    coordinator_->stop();
  }

  bool registered() {
    for (auto& worker : workers_)
      if (!worker->wait_for_line("RIVUL_CHILD_REGISTERED")) return false;
    return coordinator_->await_registrations(std::chrono::seconds(20));
  }

  // Runs the script's one job at `parallelism`; "" when it completed without errors.
  std::string run(const std::string& script, int parallelism) {
    sql::Catalog catalog;
    sql::ScriptRunOptions options;
    options.parallelism = static_cast<std::uint32_t>(parallelism);
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::uint64_t> jobs;
    const int status = sql::run_script(script, catalog, options, {out, err},
                                       [&](const cluster::JobGraphSpec& graph, const std::string&) {
                                         jobs.push_back(coordinator_->submit_job(
                                             graph, cluster::OperatorRegistry::default_instance()));
                                         return 0;
                                       });
    if (status != 0) return "the script failed: " + err.str();
    if (jobs.size() != 1) return "the script submitted " + std::to_string(jobs.size()) + " jobs";
    if (!coordinator_->await_job_completion(jobs[0], std::chrono::milliseconds(kJobTimeoutMs)))
      return "the job did not finish within " + std::to_string(kJobTimeoutMs) + " ms";
    std::string errors;
    for (const std::string& error : coordinator_->job_errors(jobs[0])) errors += error + "; ";
    return errors;
  }

 private:
  static constexpr char kToken[] = "nexmark-two-workers-token";
  std::unique_ptr<cluster::Coordinator> coordinator_;
  std::vector<std::unique_ptr<testing::ChildProcess>> workers_;
};

class NexmarkOnTwoWorkers : public ::testing::TestWithParam<Run> {};

// The subtasks of parallelism 2 are placed one on each worker, so that every
// exchange between operators crosses the data plane between the processes.
// The rows the sink files hold are read back through the C interface; as the
// net file writes each distinct row once, the answers compare as sets.
TEST_P(NexmarkOnTwoWorkers, MatchesDuckDb) {
  const Query& query = GetParam().query;
  if (!query.refusal.empty()) GTEST_SKIP() << "refused in the host's process already";
  const std::string name = nexmark::table_name(query.number);
  const std::string file = nexmark::file_name(query.number);
  const std::string& data = data_dir();
  testing::TempDir out;
  std::string columns;
  const std::string script = into_net_file(nexmark::suite_file(source_dir(), "queries/" + file, data), name,
                                           (out / name) + ".jsonl", &columns);
  ASSERT_FALSE(script.empty()) << "no collect table " << name << " in bench/nexmark/queries/" << file;

  REQUIRE_DUCKDB_PEER();
  // The net file holds each distinct row once: both sides compare as sets.
  std::string reference = nexmark::suite_file(source_dir(), "duckdb/" + file, data);
  while (!reference.empty() && (std::isspace(static_cast<unsigned char>(reference.back())) || reference.back() == ';'))
    reference.pop_back();
  const nexmark::Table theirs = nexmark::duckdb_answer(data, "SELECT DISTINCT * FROM (\n" + reference + "\n)");
  ASSERT_FALSE(HasFailure()) << "duckdb/" << file;

  testing::ScopedEnv data_env("NEXMARK_DATA", data);
  {
    TwoWorkers cluster;
    ASSERT_TRUE(cluster.registered()) << "the workers did not register";
    ASSERT_EQ(cluster.run(script, GetParam().parallelism), "") << name;
  }

  const std::string all = (out / name) + ".all.jsonl";
  {
    // Each subtask's file holds its distinct rows; a row two of them hold is one row.
    std::set<std::string> lines;
    const std::string base = (out / name) + ".jsonl";
    for (int i = -1; i < GetParam().parallelism; ++i) {
      std::istringstream in(testing::read_file(i < 0 ? base : base + "." + std::to_string(i)));
      for (std::string line; std::getline(in, line);) lines.insert(line);
    }
    std::ofstream joined(all);
    for (const std::string& line : lines) joined << line << '\n';
  }
  const nexmark::Folded ours = nexmark::read_back(all, columns, kJobTimeoutMs);
  ASSERT_EQ(ours.error, "") << name;
  const std::string difference = nexmark::compare(ours, theirs);
  if (!difference.empty()) ADD_FAILURE() << name << " differs from DuckDB's answer on two workers: " << difference;
}

INSTANTIATE_TEST_SUITE_P(TwoWorkerProcesses, NexmarkOnTwoWorkers, ::testing::ValuesIn(at_parallelism(2)), run_name);

// A GROUP BY into a collect table that does not say changelog: its rows
// reach the host with their kinds, and folding them gives DuckDB's GROUP BY
// of the same bids.
TEST(NexmarkGroupBy, AnUpdatingQueryReachesAPlainCollectTableAsAChangelog) {
  const std::string& data = data_dir();
  REQUIRE_DUCKDB_PEER();
  const nexmark::Table theirs =
      nexmark::duckdb_answer(data, "SELECT auction, count(*), max(price), sum(price) FROM bid GROUP BY auction");
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(theirs.empty());

  const std::string script =
      "CREATE TABLE bid (auction BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '" + data +
      "/bid.jsonl'); CREATE TABLE per_auction (auction BIGINT, bids BIGINT, top BIGINT, total BIGINT) "
      "WITH (connector = 'collect'); INSERT INTO per_auction SELECT auction, COUNT(*), MAX(price), SUM(price) "
      "FROM bid GROUP BY auction;";
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = kParallelism;
  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(&options), rivul_engine_close);
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  ASSERT_EQ(rivul_job_wait(engine.get(), rivul_job_id_at(engine.get(), 0), kJobTimeoutMs), 0);
  ArrowArrayStream stream{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), "per_auction", &stream), 0) << rivul_last_error(engine.get());
  auto reader = columnar::ImportRecordBatchReader(&stream);
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  EXPECT_EQ((*reader)->schema()->field(0)->name(), "row_kind");
  columnar::RecordBatchVector batches;
  for (std::shared_ptr<columnar::RecordBatch> batch; (*reader)->ReadNext(&batch).ok() && batch != nullptr;) {
    batches.push_back(batch);
  }
  // Each update_before has its group's update_after right behind it.
  std::vector<std::pair<std::string, std::int64_t>> changes;
  for (const auto& batch : batches) {
    const auto& kinds = static_cast<const columnar::StringArray&>(*batch->column(0));
    const auto& auctions = static_cast<const columnar::Int64Array&>(*batch->column(1));
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) changes.emplace_back(kinds.GetString(r), auctions.Value(r));
  }
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].first != "update_before") continue;
    ++pairs;
    ASSERT_LT(i + 1, changes.size());
    EXPECT_EQ(changes[i + 1], std::make_pair(std::string("update_after"), changes[i].second)) << "change " << i;
  }
  EXPECT_GT(pairs, 0u);
  auto again = columnar::RecordBatchReader::Make(batches, (*reader)->schema());
  ASSERT_TRUE(again.ok()) << again.status().ToString();
  const nexmark::Folded ours = nexmark::fold(**again);
  ASSERT_EQ(ours.error, "");
  // Each group leaves one row once its changes are folded.
  EXPECT_EQ(ours.rows.size(), theirs.size());
  const std::string difference = nexmark::compare(ours, theirs);
  EXPECT_EQ(difference, "");
}

// The setting is read once per process, so the run without columnar
// processing is a process of its own: q11's session window then folds rows
// where it folds Arrow batches otherwise, and q17's projection and GROUP BY
// make a row of each bid and each change where they write columns otherwise;
// both must give the same answer.
TEST(NexmarkWithoutColumnar, Q11AndQ17EqualDuckDbsAnswer) {
  if (!detail::columnar_enabled()) GTEST_SKIP() << "columnar processing is off in this process already";
  for (const char* run : {"Parallelism2/Nexmark.MatchesDuckDbOrIsRefused/q11",
                          "Parallelism1/Nexmark.MatchesDuckDbOrIsRefused/q17"}) {
    SCOPED_TRACE(run);
    testing::ChildProcess child(
        testing::ChildProgram{"/proc/self/exe", {"/proc/self/exe", std::string("--gtest_filter=") + run}},
        {"RIVUL_DISABLE_COLUMNAR=1"});
    EXPECT_EQ(child.wait_exit(std::chrono::milliseconds(3 * kJobTimeoutMs)), 0);
  }
}

// One suite per parallelism, so that each runs as a process of its own.
INSTANTIATE_TEST_SUITE_P(Parallelism1, Nexmark, ::testing::ValuesIn(at_parallelism(1)), run_name);
INSTANTIATE_TEST_SUITE_P(Parallelism2, Nexmark, ::testing::ValuesIn(at_parallelism(2)), run_name);
INSTANTIATE_TEST_SUITE_P(Parallelism4, Nexmark, ::testing::ValuesIn(at_parallelism(4)), run_name);

}  // namespace
}  // namespace rivul
