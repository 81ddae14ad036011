#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/error_of.h"
#include "core/line_run.h"
#include "memory/memory_budget.h"
#include "runtime/columnar_split.h"
#include "runtime/dag.h"
#include "runtime/key_routing.h"
#include "runtime/local_executor.h"
#include "runtime/split_stage.h"
#include "support/int64_columns.h"
#include "support/wiring.h"

namespace rivul {
namespace {

using Element = StreamElement<std::int64_t>;
using Seen = std::vector<std::string>;
using testing::barrier;
using testing::columnar_int64;
using testing::data;
using testing::describe_columnar;
using testing::drain;
using testing::record_each;
using testing::RecordingSink;
using testing::run_graph;
using testing::ScriptSource;
using testing::value_column;
using testing::value_keys;
using testing::wm;

const KeyFn<std::int64_t> kValueKey = [](const std::int64_t& v) { return v; };

StageHandle<std::int64_t> split_script(Dag& dag, std::vector<Element> elements) {
  return dag.add_source<std::int64_t>(std::make_shared<ScriptSource<std::int64_t>>(std::move(elements)));
}

std::vector<Seen> seen_by(const std::vector<std::shared_ptr<RecordingSink<std::int64_t>>>& sinks) {
  std::vector<Seen> out;
  for (const auto& s : sinks) out.push_back(s->seen);
  return out;
}

// Behind a split a branch may take the rows of consecutive batches as one
// batch: what each branch saw with consecutive data batches of one form
// ("d" rows, "c" columnar) written as one.
std::vector<Seen> joined(const std::vector<Seen>& seen) {
  std::vector<Seen> out;
  for (const Seen& branch : seen) {
    Seen merged;
    for (const std::string& entry : branch) {
      const bool data = !entry.empty() && (entry[0] == 'd' || entry[0] == 'c') && entry != "close" &&
                        entry != "close_cancelled";
      if (data && !merged.empty() && merged.back()[0] == entry[0] && merged.back().rfind("close", 0) != 0) {
        merged.back() += "," + entry.substr(1);
      } else {
        merged.push_back(entry);
      }
    }
    out.push_back(std::move(merged));
  }
  return out;
}

TEST(SplitStage, HashRoutingSendsEachKeyToTheBranchOwningItsKeyGroup) {
  struct Case {
    std::int64_t key;
    int key_group;
    int branch_of_4;
  };
  const Case cases[] = {{0, 69, 2}, {1, 36, 1}, {2, 7, 0}, {42, 111, 3}, {-1, 61, 1}};
  std::vector<std::int64_t> keys;
  for (const Case& c : cases) {
    EXPECT_EQ(key_group_of_int64(c.key), c.key_group) << c.key;
    EXPECT_EQ(key_group_target(static_cast<std::uint8_t>(c.key_group), 4), static_cast<std::uint32_t>(c.branch_of_4));
    keys.push_back(c.key);
  }
  // The many-keys form the columnar splitter uses agrees key by key.
  std::vector<std::uint8_t> groups(keys.size());
  key_groups_of_int64(keys.data(), keys.size(), groups.data());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(groups[i], cases[i].key_group) << keys[i];

  Dag dag(64);
  auto in = split_script(dag, {data({0, 1, 2, 42, -1})});
  auto sinks = record_each(dag, dag.add_split<std::int64_t>(in, make_hash_selector(kValueKey, 4), 4, "hash"));
  EXPECT_TRUE(run_graph(std::move(dag)).empty());
  EXPECT_EQ(seen_by(sinks),
            (std::vector<Seen>{{"d2", "close"}, {"d1,-1", "close"}, {"d0", "close"}, {"d42", "close"}}));
}

TEST(SplitStage, RebalanceTakesTheBranchesInTurnAcrossBatches) {
  Dag dag(64);
  auto in = split_script(dag, {data({10, 11, 12, 13}), data({14, 15})});
  auto sinks =
      record_each(dag, dag.add_split<std::int64_t>(in, make_rebalance_selector<std::int64_t>(3), 3, "rebalance"));
  EXPECT_TRUE(run_graph(std::move(dag)).empty());
  EXPECT_EQ(joined(seen_by(sinks)), (std::vector<Seen>{{"d10,13", "close"}, {"d11,14", "close"}, {"d12,15", "close"}}));
}

// Reads each line of a run as its integer.
const LineRun<std::int64_t>::DecodingPtr& integer_lines() {
  static const auto decoder = std::make_shared<const LineRun<std::int64_t>::Decoding>(
      [](const LineRun<std::int64_t>& run) {
        Batch<std::int64_t> batch;
        for (std::string_view v : run.line_views()) batch.emplace(std::stoll(std::string(v)));
        return batch;
      });
  return decoder;
}

// Undecoded lines of integer_lines().
Element line_run(const std::vector<std::string>& lines) {
  const auto& decoder = integer_lines();
  std::string joined;
  for (const auto& l : lines) joined += l;
  auto text = std::make_shared<const std::string>(joined);
  std::vector<std::string_view> views;
  std::size_t at = 0;
  for (const auto& l : lines) {
    views.emplace_back(text->data() + at, l.size());
    at += l.size();
  }
  std::vector<LineRun<std::int64_t>::Span> blocks{{text, views.size()}};
  return Element::data(
      Batch<std::int64_t>(std::make_shared<const LineRun<std::int64_t>>(decoder, std::move(blocks), std::move(views)), 0));
}

// The k-th record of a batch goes to branch k % 3, and the k-th line to
// branch (k / kRunLines) % 3, the turns counted across both: lines are
// handed on undecoded, gathered per branch until a control element or a
// batch of another form goes by, and a columnar batch is cut into columnar
// parts by their consumers.
TEST(SplitStage, RoundRobinSpreadsLinesByGroupsAndColumnarBatchesRecordByRecord) {
  Dag dag(64);
  auto in = split_script(dag, {line_run({"10", "11", "12", "13", "14"}), Element::data(columnar_int64({15, 16, 17})),
                         barrier(7), line_run({"18", "19"}), data({20, 21, 22})});
  auto sinks =
      record_each(dag, dag.add_split<std::int64_t>(in, make_rebalance_selector<std::int64_t>(3), 3, "rebalance"));
  for (auto& s : sinks) s->columnar_text = describe_columnar;
  EXPECT_TRUE(run_graph(std::move(dag)).empty());
  EXPECT_EQ(seen_by(sinks), (std::vector<Seen>{{"d10,11,12,13,14", "c16", "b7", "d18,19", "d22", "close"},
                                               {"c17", "b7", "d20", "close"},
                                               {"c15", "b7", "d21", "close"}}));
  // The source learns that three consumers decode its lines.
  EXPECT_EQ(integer_lines()->decoders.load(), 3u);
}

// Behind a round-robin split of n branches the input's lines go in groups
// of kRunLines in a row, group g to branch g % n, and each group leaves
// as one run once its last line came, whatever the sizes of the input's
// runs: a decoder reads lines that lie together, and a run holds no more of
// the reader's buffers than its own lines lie in. Only the end of the input
// (or a control element) cuts one short. The input is queued whole before
// the stage runs, so that no wait for input cuts a run.
TEST(SplitStage, RoundRobinRunsAreGroupsOfLinesInARow) {
  constexpr std::size_t kMin = detail::SplitStage<std::int64_t>::kRunLines;
  struct Case {
    std::size_t branches;
    std::size_t runs;
    std::size_t lines_per_run;
    std::vector<std::size_t> run_sizes;  // of branch 0
  };
  const Case cases[] = {
      // Small input runs: the lines are all of group 0, one run cut by the end.
      {3, 12, 3, {36}},
      // Input runs that end inside a group: their lines join the group's run.
      {4, 40, 256, {kMin}},
      {4, 80, 256, {kMin, kMin}},
      // Input runs of a group each, and longer ones cut at the groups' ends.
      {2, 5, kMin, {kMin, kMin, kMin}},
      {2, 3, kMin + 2, {kMin, kMin}},
      {1, 3, kMin + 2, {kMin, kMin, kMin, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.branches) + " branches, runs of " + std::to_string(c.lines_per_run));
    using Channel = BoundedChannel<Element>;
    auto input = std::make_shared<Channel>(c.runs + 1);
    std::int64_t next = 0;
    for (std::size_t r = 0; r < c.runs; ++r) {
      std::vector<std::string> lines;
      for (std::size_t l = 0; l < c.lines_per_run; ++l) lines.push_back(std::to_string(next++));
      ASSERT_TRUE(input->push(line_run(lines)));
    }
    input->close();
    std::vector<std::shared_ptr<Channel>> branches;
    for (std::size_t j = 0; j < c.branches; ++j) branches.push_back(std::make_shared<Channel>(c.runs + 1));
    detail::SplitStage<std::int64_t> stage(input, branches,
                                           make_rebalance_selector<std::int64_t>(static_cast<std::uint32_t>(c.branches)),
                                           {}, nullptr);
    RuntimeContext ctx;
    stage.run(ctx, [] { return false; });
    std::vector<std::int64_t> all;
    for (std::size_t j = 0; j < c.branches; ++j) {
      // Line k goes to branch (k / kMin) % n, in order.
      std::vector<std::int64_t> seen;
      std::vector<std::size_t> sizes;
      while (std::optional<Element> element = branches[j]->pop()) {
        ASSERT_TRUE(element->is_data());
        sizes.push_back(element->batch().size());
        for (const auto& record : element->batch().rows()) {
          EXPECT_EQ(static_cast<std::size_t>(record.value) / kMin % c.branches, j) << "line " << record.value;
          if (!seen.empty()) { EXPECT_LT(seen.back(), record.value); }
          seen.push_back(record.value);
        }
      }
      all.insert(all.end(), seen.begin(), seen.end());
      if (j == 0) { EXPECT_EQ(sizes, c.run_sizes); }
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), c.runs * c.lines_per_run);
    for (std::size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], static_cast<std::int64_t>(k));
  }
}

// Emits what `first` does, then waits until resumed; a source that defers
// its readers' wakes wakes them first, as it must before it waits.
struct PausedSource final : Source<std::int64_t> {
  std::function<void(Emitter<std::int64_t>&)> first;
  bool defers_wakes = false;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  int calls = 0;
  bool produce(Emitter<std::int64_t>& out) override {
    if (calls++ == 0) {
      first(out);
      return true;
    }
    if (defers_wakes) out.wake_owed();
    resumed.wait();
    return false;
  }
  bool wakes_owed_before_waiting() const override { return defers_wakes; }
  std::string name() const override { return "paused"; }
};

// Runs `source` into a split of `branches`: whether every branch had data
// while the source waited, and what each branch saw.
std::pair<bool, std::vector<Seen>> split_while_paused(const std::shared_ptr<PausedSource>& source,
                                                      std::function<int(const std::int64_t&)> selector,
                                                      std::size_t branches) {
  Dag dag(64);
  auto in = dag.add_source<std::int64_t>(source);
  auto sinks = record_each(dag, dag.add_split<std::int64_t>(in, std::move(selector), branches, "split"));
  std::promise<void> all_in;
  auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
  for (const auto& sink : sinks) {
    sink->on_data_hook = [arrived, &all_in, branches] {
      if (arrived->fetch_add(1) + 1 == branches) all_in.set_value();
    };
  }
  LocalExecutor executor(std::move(dag), JobConfig{});
  executor.start();
  const bool delivered = all_in.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  source->resume.set_value();
  executor.await_termination();
  return {delivered, seen_by(sinks)};
}

// A source that wakes its readers every few batches without waiting does not
// cut the runs of a split in its loop short; the wake it owes before it waits
// does, so that its lines reach their decoders before more input comes. The
// lines fill two groups of kRunLines, which leave whole as they end, and
// begin a third, which only the wait lets go.
TEST(SplitStage, LineRunsGoWhenTheSourceWaitsNotAtItsWakesInBetween) {
  constexpr int kRuns = 2 * Emitter<std::int64_t>::kDeferredWakes;
  constexpr int kGroup = static_cast<int>(detail::SplitStage<std::int64_t>::kRunLines);
  constexpr int kLines = 2 * kGroup / kRuns + 3;
  auto source = std::make_shared<PausedSource>();
  source->defers_wakes = true;
  source->first = [](Emitter<std::int64_t>& out) {
    for (int r = 0; r < kRuns; ++r) {
      std::vector<std::string> lines;
      for (int l = 0; l < kLines; ++l) lines.push_back(std::to_string(r * kLines + l));
      out.emit_data(line_run(lines).batch());
    }
  };
  const auto [delivered, seen] = split_while_paused(source, make_rebalance_selector<std::int64_t>(3), 3);
  EXPECT_TRUE(delivered) << "lines waited for more input before their decoders were woken";
  ASSERT_GT(kRuns * kLines, 2 * kGroup);
  std::vector<Seen> expected(3);
  for (int j = 0; j < 3; ++j) {
    std::string run = "d";
    for (int v = j * kGroup; v < std::min((j + 1) * kGroup, kRuns * kLines); ++v) {
      run += (run.size() > 1 ? "," : "") + std::to_string(v);
    }
    expected[static_cast<std::size_t>(j)] = {run, "close"};
  }
  EXPECT_EQ(seen, expected);
}

TEST(SplitStage, OutOfRangeRecordsAreDroppedControlReachesEveryBranchAndEmptyBatchesPushNothing) {
  struct Case {
    const char* name;
    std::size_t branches;
    std::vector<Seen> expected;
  };
  const std::vector<Case> cases = {
      {"four branches",
       4,
       {{"d0", "w5", "b7", "m0", "end"},
        {"d1", "w5", "b7", "m0", "end"},
        {"w5", "b7", "m0", "end"},  // nothing selected it: no push at all
        {"d3,3", "w5", "b7", "m0", "end"}}},
      {"one branch", 1, {{"d0", "w5", "b7", "m0", "end"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dag dag(64);
    // The selector answers the value itself: -1 and the branch count are out
    // of range.
    auto in = split_script(dag, {data({0, -1, static_cast<std::int64_t>(c.branches), 3, 1, 3}), Element::data({}), wm(5),
                           barrier(7), drain(0)});
    auto out = testing::record_stages(
        dag, dag.add_split<std::int64_t>(
                 in, [](const std::int64_t& v) { return static_cast<int>(v); }, c.branches, "split"));
    EXPECT_TRUE(run_graph(std::move(dag)).empty());
    EXPECT_EQ(out->seen, c.expected);
  }
}

TEST(SplitStage, KeyedColumnarPathCutsArrowBatchesWithoutBuildingRows) {
  Dag dag(64);
  auto in = split_script(dag, {Element::data(columnar_int64({0, 1, 2, 42, -1})), data({0, 42}), wm(3)});
  auto sinks = record_each(dag, dag.add_split<std::int64_t>(in, make_hash_selector(kValueKey, 4), 4, "hash",
                                                            make_keyed_columnar_split<std::int64_t>(value_keys, 4)));
  for (auto& s : sinks) s->columnar_text = describe_columnar;
  const std::uint64_t built = detail::batch_materialize_counter().load();
  EXPECT_TRUE(run_graph(std::move(dag)).empty());
  EXPECT_EQ(detail::batch_materialize_counter().load(), built);
  // The same branches as the row path takes for the same keys.
  EXPECT_EQ(seen_by(sinks), (std::vector<Seen>{{"c2", "w3", "close"},
                                               {"c1,-1", "w3", "close"},
                                               {"c0", "d0", "w3", "close"},
                                               {"c42", "d42", "w3", "close"}}));
}

// The stage holds its parts for a few batches and pushes each branch's as a
// run, over channels with room for two elements here: every branch still
// gets its rows in input order, each control element after the rows before
// it, and the budgeted queues give back every byte they were charged.
TEST(SplitStage, KeyedColumnarPartsKeepTheirOrderAndBudgetOverSmallChannels) {
  std::vector<Element> script;
  std::vector<Seen> expected(4);
  std::int64_t next = 0;
  for (int b = 0; b < 40; ++b) {
    std::vector<std::int64_t> values;
    std::vector<std::string> parts(4);
    for (int i = 0; i < 7; ++i, ++next) {
      values.push_back(next * 13);
      std::string& part = parts[key_group_target(key_group_of_int64(next * 13), 4)];
      part += (part.empty() ? "c" : ",") + std::to_string(next * 13);
    }
    script.push_back(Element::data(columnar_int64(values)));
    for (std::size_t j = 0; j < 4; ++j) {
      if (!parts[j].empty()) expected[j].push_back(parts[j]);
    }
    if (b % 9 == 8) script.push_back(wm(b));
    if (b == 20) script.push_back(barrier(3));
    for (auto& seen : expected) {
      if (b % 9 == 8) seen.push_back("w" + std::to_string(b));
      if (b == 20) seen.push_back("b3");
    }
  }
  for (auto& seen : expected) seen.push_back("close");

  Dag dag(2);
  auto in = split_script(dag, std::move(script));
  auto sinks = record_each(dag, dag.add_split<std::int64_t>(in, make_hash_selector(kValueKey, 4), 4, "hash",
                                                            make_keyed_columnar_split<std::int64_t>(value_keys, 4)));
  for (auto& s : sinks) s->columnar_text = describe_columnar;
  JobConfig config;
  config.memory_budget = std::make_shared<MemoryBudget>(std::uint64_t{1} << 30, "execution");
  LocalExecutor executor(std::move(dag), config);
  executor.run();
  EXPECT_TRUE(executor.operator_errors().empty());
  EXPECT_EQ(joined(seen_by(sinks)), joined(expected));
  EXPECT_GT(config.memory_budget->peak(), 0u);
  EXPECT_EQ(config.memory_budget->used_in(MemoryCategory::Queue), 0u);
}

// A branch is handed the rows of many input batches at once, not a quarter
// of each: row batches join the branch's pending batch until the stage wakes
// its consumers (every 8 input batches here, the input being queued whole),
// and parts still to be cut that queue behind each other are cut out as one
// batch by the branch's reader. Each branch keeps its rows in input order
// and a watermark still falls between the rows before and after it.
TEST(SplitStage, ABranchTakesTheRowsOfConsecutiveBatchesAsOneBatch) {
  struct Case {
    const char* name;
    bool columnar;
    bool rebalance;
    std::size_t batches_per_branch;  // 16 input batches, a watermark after the 12th
  };
  const Case cases[] = {
      {"rows by hash", false, false, 3},  // batches 0-7, 8-11, 12-15
      {"columnar by hash", true, false, 2},
      {"columnar round robin", true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    using Channel = BoundedChannel<Element>;
    auto input = std::make_shared<Channel>(64);
    std::int64_t next = 0;
    for (int b = 0; b < 16; ++b) {
      std::vector<std::int64_t> values;
      for (int i = 0; i < 8; ++i) values.push_back(next++);
      Batch<std::int64_t> rows_of;
      for (const std::int64_t v : values) rows_of.emplace(v);
      ASSERT_TRUE(input->push(Element::data(c.columnar ? columnar_int64(values) : std::move(rows_of))));
      if (b == 11) { ASSERT_TRUE(input->push(wm(11))); }
    }
    input->close();
    std::vector<std::shared_ptr<Channel>> branches;
    for (int j = 0; j < 4; ++j) branches.push_back(std::make_shared<Channel>(64));
    detail::SplitStage<std::int64_t> stage(
        input, branches,
        c.rebalance ? make_rebalance_selector<std::int64_t>(4) : make_hash_selector(kValueKey, 4),
        c.columnar && !c.rebalance ? make_keyed_columnar_split<std::int64_t>(value_keys, 4) : nullptr, nullptr);
    RuntimeContext ctx;
    stage.run(ctx, [] { return false; });
    std::vector<std::vector<std::int64_t>> rows(4);
    for (int j = 0; j < 4; ++j) {
      std::size_t batches = 0;
      bool after_watermark = false;
      while (std::optional<Element> element = branches[j]->pop()) {
        if (element->kind() == Element::kWatermark) {
          after_watermark = true;
          continue;
        }
        ASSERT_TRUE(element->is_data());
        ++batches;
        EXPECT_EQ(element->batch().is_columnar(), c.columnar);
        for (const auto& record : element->batch().rows()) {
          // Rows of the first 12 batches come before the watermark, the rest after.
          EXPECT_EQ(record.value >= 12 * 8, after_watermark) << record.value;
          rows[static_cast<std::size_t>(j)].push_back(record.value);
        }
      }
      EXPECT_EQ(batches, c.batches_per_branch) << "branch " << j;
    }
    std::vector<std::vector<std::int64_t>> expected_rows(4);
    for (std::int64_t v = 0; v < next; ++v) {
      const auto branch = c.rebalance ? static_cast<std::size_t>(v % 4)
                                      : static_cast<std::size_t>(key_group_target(key_group_of_int64(v), 4));
      expected_rows[branch].push_back(v);
    }
    EXPECT_EQ(rows, expected_rows);
  }
}

TEST(SplitStage, ArrowBatchesGoRowWiseWithoutAnAcceptingSplitter) {
  using Splitter = ColumnarSplitter<std::int64_t>;
  struct Case {
    const char* name;
    Splitter splitter;
    std::vector<Seen> expected;
    std::uint64_t rows_built;
  };
  const std::vector<Seen> row_wise = {{"d2", "close"}, {"d1", "close"}, {"d0", "close"}, {"d42", "close"}};
  const std::vector<Case> cases = {
      {"no splitter", nullptr, row_wise, 1},
      {"a declining splitter",
       [](const Batch<std::int64_t>&) { return std::optional<std::vector<Batch<std::int64_t>>>(); }, row_wise, 1},
      {"a splitter with two parts for four branches",
       [](const Batch<std::int64_t>&) {
         return std::optional<std::vector<Batch<std::int64_t>>>({columnar_int64({7}), columnar_int64({8})});
       },
       {{"c7", "close"}, {"c8", "close"}, {"close"}, {"close"}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dag dag(64);
    auto in = split_script(dag, {Element::data(columnar_int64({0, 1, 2, 42}))});
    auto sinks =
        record_each(dag, dag.add_split<std::int64_t>(in, make_hash_selector(kValueKey, 4), 4, "hash", c.splitter));
    // Branch batches that still carried Arrow data would be written "c...".
    for (auto& s : sinks) s->columnar_text = describe_columnar;
    const std::uint64_t built = detail::batch_materialize_counter().load();
    EXPECT_TRUE(run_graph(std::move(dag)).empty());
    EXPECT_EQ(detail::batch_materialize_counter().load() - built, c.rows_built);
    EXPECT_EQ(seen_by(sinks), c.expected);
  }
}

TEST(SplitStage, BranchesCloseAsTheInputDid) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled);
    Dag dag(64);
    auto source = std::make_shared<ScriptSource<std::int64_t>>(std::vector<Element>{data({1, 2})});
    source->end_cancelled = cancelled;
    auto handles = dag.add_split<std::int64_t>(dag.add_source<std::int64_t>(source),
                                               make_rebalance_selector<std::int64_t>(2), 2, "rebalance");
    auto sinks = record_each(dag, handles);
    EXPECT_TRUE(run_graph(std::move(dag)).empty());
    const std::string end = cancelled ? "close_cancelled" : "close";
    EXPECT_EQ(seen_by(sinks), (std::vector<Seen>{{"d1", end}, {"d2", end}}));
    for (const auto& h : handles) EXPECT_EQ(h.channel->closed_aborted(), cancelled);
  }
}

// Parts may wait a little for their consumer's wake while the stage keeps
// busy, never while it waits for input: with nothing more coming for now,
// every part pushed already reaches its consumer.
TEST(SplitStage, PartsReachTheirConsumersBeforeTheStageWaitsForInput) {
  auto source = std::make_shared<PausedSource>();
  source->first = [](Emitter<std::int64_t>& out) { out.emit_data(data({0, 1, 2, 42}).batch()); };
  const auto [delivered, seen] = split_while_paused(source, make_hash_selector(kValueKey, 4), 4);
  EXPECT_TRUE(delivered) << "parts waited for more input before their consumers were woken";
  EXPECT_EQ(seen, (std::vector<Seen>{{"d2", "close"}, {"d1", "close"}, {"d0", "close"}, {"d42", "close"}}));
}

// A source whose wakes wait until it waits, as a file source's do: it emits
// its batches without a wake in between, and before the second one waits
// (20 s at most) for `ready`.
struct UnwakingSource final : Source<std::int64_t> {
  std::vector<Batch<std::int64_t>> batches;
  std::shared_future<void> ready;
  bool waited = false;
  std::size_t next = 0;
  bool produce(Emitter<std::int64_t>& out) override {
    if (next == 1) waited = ready.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    out.emit_data(batches[next++]);
    return next < batches.size();
  }
  bool wakes_owed_before_waiting() const override { return true; }
  std::string name() const override { return "unwaking"; }
};

// The stage pushes its parts every few input batches, but parts that keep
// many bytes alive go at once: behind one hot key each producer would hold
// several large batches back from the one consumer that waits for them.
TEST(SplitStage, PartsHoldingManyBytesGoWithoutWaitingForMoreBatches) {
  auto source = std::make_shared<UnwakingSource>();
  const std::vector<std::int64_t> hot(40000, 5);
  source->batches = {columnar_int64(hot), columnar_int64({1, 2, 3})};
  std::promise<void> seen;
  source->ready = seen.get_future().share();
  Dag dag(64);
  auto in = dag.add_source<std::int64_t>(source);
  auto sinks = record_each(dag, dag.add_split<std::int64_t>(in, make_hash_selector(kValueKey, 4), 4, "hash",
                                                            make_keyed_columnar_split<std::int64_t>(value_keys, 4)));
  auto once = std::make_shared<std::once_flag>();
  for (auto& sink : sinks) sink->on_data_hook = [once, &seen] { std::call_once(*once, [&] { seen.set_value(); }); };
  EXPECT_TRUE(run_graph(std::move(dag)).empty());
  EXPECT_TRUE(source->waited) << "the parts of a large batch waited for the next batch";
  std::size_t rows = 0;
  for (const auto& sink : sinks) {
    for (const std::string& entry : sink->seen) {
      if (entry[0] == 'd') rows += 1 + static_cast<std::size_t>(std::count(entry.begin(), entry.end(), ','));
    }
  }
  EXPECT_EQ(rows, hot.size() + 3);
}

TEST(SplitStage, ZeroBranchesAreRefusedAndAddNothing) {
  Dag dag(64);
  auto in = split_script(dag, {});
  const std::size_t runners = dag.runners().size();
  EXPECT_EQ(testing::error_of<std::invalid_argument>(
                [&] { dag.add_split<std::int64_t>(in, make_rebalance_selector<std::int64_t>(1), 0, "split"); }),
            "add_split: branch_count must be > 0");
  EXPECT_EQ(dag.runners().size(), runners);
}

TEST(GatherColumnarByTarget, KeepsInputOrderPerTargetAndDropsOutOfRangeRows) {
  const Batch<std::int64_t> batch = columnar_int64({10, 11, 12, 13, 14});
  auto values = [](const Batch<std::int64_t>& b) {
    return b.arrow ? value_column(*b.arrow) : std::vector<std::int64_t>{};
  };

  auto parts = gather_columnar_by_target(batch, {0, 2, 0, 5, -1}, 3);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ(values((*parts)[0]), (std::vector<std::int64_t>{10, 12}));
  EXPECT_TRUE((*parts)[1].empty());  // a branch without rows gets an empty batch
  EXPECT_EQ(values((*parts)[2]), (std::vector<std::int64_t>{11}));
  // Parts stay materializable through the input's materializer.
  EXPECT_EQ(testing::describe((*parts)[0]), "d10,12");

  auto whole = gather_columnar_by_target(batch, {0, 0, 0, 0, 0}, 1);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(values((*whole)[0]), (std::vector<std::int64_t>{10, 11, 12, 13, 14}));

  auto none = gather_columnar_by_target(batch, {0, 0, 0, 0, 0}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  EXPECT_FALSE(gather_columnar_by_target(batch, {0, 0}, 2).has_value());                    // count differs
  EXPECT_FALSE(gather_columnar_by_target(testing::data({1}).batch(), {0}, 1).has_value());  // no Arrow
  auto no_keys = make_keyed_columnar_split<std::int64_t>(
      [](const Batch<std::int64_t>&) { return std::optional<std::vector<std::int64_t>>(); }, 2);
  EXPECT_FALSE(no_keys(batch).has_value());
}

}  // namespace
}  // namespace rivul
