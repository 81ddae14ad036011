/*
 * Covers parallel sources and sinks from their builders to full checkpoint and restore runs.
 * Builder tests check counts, names, ids and refused wirings; subtask tests compare what sinks
 * saw, what sources emitted and which checkpoints were acknowledged. Factories append the objects
 * they make to a vector owned by the test, so index i is subtask i and the objects can be read
 * after the run. The ExactlyOnce fixture chains a paced first run, a cancel and a restored run
 * over one state directory, and the published values must add up to the full input without
 * repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "operators/map_filter_operators.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "runtime/stage_id.h"
#include "state/file_state_backend.h"
#include "state/support/scratch.h"
#include "support/parallel_io.h"
#include "support/pipeline.h"
#include "support/wiring.h"

namespace rivul {
namespace {

using Element = StreamElement<std::int64_t>;
using Handle = Dag::ParallelStageHandle<std::int64_t>;
using Mode = CheckpointBarrier::Mode;
using Seen = std::vector<std::string>;
using testing::add_parallel_feed;
using testing::barrier;
using testing::CollectingSink;
using testing::CountingSource;
using testing::data;
using testing::drain;
using testing::error_of;
using testing::RecordingSink;
using testing::wm;

constexpr std::uint64_t kMaxId = CheckpointBarrier::kTerminalId;

Dag::SubtaskSourceFactory<std::int64_t> counting(std::uint64_t total, bool bounded,
                                                 std::vector<std::shared_ptr<CountingSource>>* made = nullptr) {
  // The subtask index is ignored, so all subtasks count the same values. The made vector is
  // captured as a pointer and must outlive the building of the graph. With 5 values per batch, a
  // total of 10 takes two produce calls.
  return [=](std::uint64_t) {
    auto source = std::make_shared<CountingSource>(total, 5, bounded);
    if (made != nullptr) made->push_back(source);
    return source;
  };
}

template <typename S>
Dag::SubtaskSinkFactory<std::int64_t> sinks_into(std::vector<std::shared_ptr<S>>& made) {
  // Captures the caller's vector by reference, so the vector has to outlive the factory's calls.
  return [&made](std::uint64_t) {
    made.push_back(std::make_shared<S>());
    return made.back();
  };
}

TEST(ParallelSourceBuilder, OneSourceStagePerSubtaskNamedAndIdentifiedByItsSubtask) {
  Dag dag(16);
  const Handle none = dag.add_parallel_source<std::int64_t>(counting(1, true), 0);
  EXPECT_EQ(none.parallelism, 0u);
  EXPECT_TRUE(none.emitters.empty() && none.op_ids.empty());
  EXPECT_TRUE(dag.runners().empty());
  EXPECT_TRUE(dag.barrier_injectors().empty());

  (void)dag.add_source<std::int64_t>(std::make_shared<CountingSource>(1, 1, true));
  std::vector<std::uint64_t> calls;
  std::vector<std::shared_ptr<CountingSource>> made;
  const Handle handle = dag.add_parallel_source<std::int64_t>(
      [&](std::uint64_t i) {
        calls.push_back(i);
        // Subtask 1 is unbounded, which gives source_bounded a distinct entry at its place: the
        // plain source first, then 1, 0, 1.
        made.push_back(std::make_shared<CountingSource>(1, 1, i != 1));
        made.back()->label = "gen";
        // A uid set by the factory has no effect here: the id checks below expect the value
        // derived from position and name.
        made.back()->set_uid("ignored");
        return made.back();
      },
      3);
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_EQ(handle.parallelism, 3u);
  ASSERT_EQ(handle.emitters.size(), 3u);
  ASSERT_EQ(handle.op_ids.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name = "gen/sub" + std::to_string(i);
    // Runner 0 is the plain source added earlier, so subtask i is runner 1 + i.
    EXPECT_EQ(dag.runners()[1 + i].name, name);
    EXPECT_EQ(handle.op_ids[i], detail::derive_stage_id(1 + i, name));
    EXPECT_EQ(made[i]->id(), handle.op_ids[i]);
  }
  EXPECT_EQ(dag.barrier_injectors().size(), 4u);
  EXPECT_EQ(dag.source_bounded(), (std::vector<std::uint8_t>{1, 1, 0, 1}));
}

TEST(ParallelSinkBuilder, WiresEachSubtaskToItsUpstreamOrOneSubtaskToAll) {
  Dag dag(16);
  const Handle two = add_parallel_feed<std::int64_t>(dag, {{data({1}), data({2})}, {data({3})}});
  const std::size_t runners = dag.runners().size();
  const std::size_t channels = dag.budget_hooks().size();
  std::vector<std::shared_ptr<RecordingSink<std::int64_t>>> refused;
  EXPECT_EQ(error_of<std::invalid_argument>([&] { dag.add_parallel_sink<std::int64_t>(two, sinks_into(refused), 3); }),
            "add_parallel_sink: parallelism must equal upstream or be 1 (fan-in)");
  // The refusal comes before the factory is called and before a runner or channel is added.
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(dag.runners().size(), runners);
  EXPECT_EQ(dag.budget_hooks().size(), channels);

  // Two subtasks, one per upstream subtask.
  std::vector<std::shared_ptr<RecordingSink<std::int64_t>>> pair;
  dag.add_parallel_sink<std::int64_t>(two, sinks_into(pair), 2);
  ASSERT_EQ(dag.runners().size(), runners + 2);
  EXPECT_EQ(dag.runners()[runners].name, "sink/sub0");
  EXPECT_EQ(dag.runners()[runners + 1].id, detail::derive_stage_id(runners + 1, "sink/sub1"));
  EXPECT_EQ(pair[1]->id(), dag.runners()[runners + 1].id);

  // One subtask reading both, in upstream order; and a fan-in over nothing,
  // which opens and ends at once.
  const Handle also_two = add_parallel_feed<std::int64_t>(dag, {{data({4})}, {data({5})}});
  std::vector<std::shared_ptr<RecordingSink<std::int64_t>>> fan_in;
  dag.add_parallel_sink<std::int64_t>(also_two, sinks_into(fan_in), 1);
  std::vector<std::shared_ptr<CollectingSink>> over_nothing;
  // An empty handle has no upstream subtasks, but parallelism 1 still makes a sink, unlike the 0
  // below.
  dag.add_parallel_sink<std::int64_t>(Handle{}, sinks_into(over_nothing), 1);
  std::vector<std::shared_ptr<CollectingSink>> nothing;
  const std::size_t before_nothing = dag.runners().size();
  dag.add_parallel_sink<std::int64_t>(Handle{}, sinks_into(nothing), 0);
  EXPECT_EQ(dag.runners().size(), before_nothing);
  EXPECT_TRUE(nothing.empty());

  ASSERT_TRUE(testing::run_graph(std::move(dag)).empty());
  EXPECT_EQ(pair[0]->seen, (Seen{"d1", "d2", "close"}));
  EXPECT_EQ(pair[1]->seen, (Seen{"d3", "close"}));
  // The two inputs may arrive in either order, so the copy is sorted; that also moves close to the
  // front, as c sorts before d.
  Seen both = fan_in[0]->seen;
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (Seen{"close", "d4", "d5"}));
  EXPECT_EQ(over_nothing[0]->events, (std::vector<std::string>{"open", "flush", "close"}));
  EXPECT_TRUE(over_nothing[0]->fenced());
}

TEST(ParallelOutputs, AnUnwiredSourceSubtaskIsRefusedAtStart) {
  Dag dag(16);
  (void)dag.add_parallel_source<std::int64_t>(counting(3, true), 2);
  LocalExecutor executor(std::move(dag), JobConfig{});
  EXPECT_EQ(error_of<std::invalid_argument>([&] { executor.start(); }),
            "Dag: output 'output' of stage 'counting/sub0' is not wired to any consumer, so everything it emits would "
            "be dropped (and 1 more unwired outputs)");
}

// A fan-in sink subtask: barriers leave after every open input delivered them
// (or ended), watermarks combine, drain markers stay behind, and the forced
// mode applies before alignment.
TEST(ParallelSinkSubtask, AlignsBarriersCombinesWatermarksAndDropsDrainMarkers) {
  struct Case {
    const char* name;
    std::vector<std::vector<Element>> scripts;
    bool forced_unaligned;
    Seen before_barrier;  // sorted: everything the sink saw before the barrier
    Seen after_barrier;   // in order, up to the close
  };
  // In the second case the other input ends after d3 and its drain marker without a barrier 1; the
  // end counts as delivery, so b1 leaves and d2, held back behind it, follows. The drain marker
  // appears in neither list. The third case has no data: it shows that a barrier forced to
  // unaligned still leaves once for two inputs.
  const std::vector<Case> cases = {
      {"both inputs deliver", {{data({1}), barrier(1), data({2})}, {data({3}), barrier(1), data({4})}}, false,
       {"d1", "d3"}, {"b1", "d2", "d4", "close"}},
      {"an input ends without it", {{data({1}), barrier(1), data({2})}, {data({3}), drain(1)}}, false,
       {"d1", "d3"}, {"b1", "d2", "close"}},
      {"forced unaligned", {{barrier(1)}, {barrier(1)}}, true, {}, {"b1", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dag dag(16);
    const Handle feed = add_parallel_feed<std::int64_t>(dag, c.scripts);
    std::vector<std::shared_ptr<RecordingSink<std::int64_t>>> sinks;
    dag.add_parallel_sink<std::int64_t>(feed, sinks_into(sinks), 1);
    // The sink was added last, so it is the last runner. The id has to be read before the Dag is
    // moved.
    const OperatorId sink_id = dag.runners().back().id;
    // The config holds a plain pointer to the registry, so the registry is declared before the
    // executor and outlives it.
    MetricsRegistry metrics;
    JobConfig config;
    config.metrics = &metrics;
    if (c.forced_unaligned) config.operator_barrier_modes[sink_id] = std::uint8_t(Mode::Unaligned);
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.run();
    ASSERT_TRUE(executor.operator_errors().empty());
    // A barrier forced to the unaligned mode is still aligned at the fan-in.
    EXPECT_EQ(metrics.counter(metrics::op_metric_name(metrics::op_measure::barrier_forced_alignments_total,
                                                      sink_id.value()))
                  .value(),
              c.forced_unaligned ? 1u : 0u);
    const Seen& seen = sinks[0]->seen;
    // Data is sorted apart from its order; the barrier splits it.
    auto at = std::find_if(seen.begin(), seen.end(), [](const std::string& s) { return s[0] == 'b'; });
    // Data from two inputs may interleave in any order, but must not cross the barrier, so the two
    // sides are compared separately.
    Seen before(seen.begin(), at);
    std::sort(before.begin(), before.end());
    Seen after(at, seen.end());
    // Leaves the barrier first and the close last and sorts what lies between. This needs both to
    // be present; with just b1 and close the range is empty.
    std::sort(after.begin() + 1, after.end() - 1);
    EXPECT_EQ(before, c.before_barrier);
    EXPECT_EQ(after, c.after_barrier);
  }

  // One input: a late watermark does not go back, a drain marker is dropped.
  Dag dag(16);
  const Handle feed = add_parallel_feed<std::int64_t>(dag, {{wm(100), wm(90), drain(0), data({7})}});
  std::vector<std::shared_ptr<RecordingSink<std::int64_t>>> sinks;
  dag.add_parallel_sink<std::int64_t>(feed, sinks_into(sinks), 1);
  ASSERT_TRUE(testing::run_graph(std::move(dag)).empty());
  EXPECT_EQ(sinks[0]->seen, (Seen{"w100", "d7", "close"}));
}

TEST(ParallelSinkSubtask, AnInputClosedAsCancelledSkipsTheFlushAndClosesCancelled) {
  Dag dag(16);
  const Handle feed = add_parallel_feed<std::int64_t>(dag, {{data({1})}, {data({2})}}, /*end_cancelled=*/true);
  std::vector<std::shared_ptr<CollectingSink>> sinks;
  dag.add_parallel_sink<std::int64_t>(feed, sinks_into(sinks), 2);
  ASSERT_TRUE(testing::run_graph(std::move(dag)).empty());
  for (const auto& sink : sinks) {
    // After a normal end CollectingSink lists a flush before the close, as in the fan-in over
    // nothing above; a cancelled input leaves it out.
    EXPECT_EQ(sink->events, (std::vector<std::string>{"open", "close_cancelled"}));
    EXPECT_TRUE(sink->fenced());
  }
}

// The subtasks of a parallel sink take each checkpoint once: after all of
// them passed its barrier, or ended.
TEST(ParallelSinkSubtask, SubtasksTakeAndAcknowledgeEachCheckpointOnceTogether) {
  for (const bool async_persist : {false, true}) {
    SCOPED_TRACE(async_persist ? "captured and persisted" : "snapshotted");
    Dag dag(16);
    // Subtask 2's input ends before checkpoint 2: it holds nothing back.
    const Handle feed = add_parallel_feed<std::int64_t>(
        dag, {{data({1}), barrier(1), data({2}), barrier(2), barrier(kMaxId, Mode::Aligned, true)},
              {barrier(1), barrier(2), barrier(kMaxId, Mode::Aligned, true)},
              {barrier(1), data({3})}});
    std::vector<std::shared_ptr<CollectingSink>> sinks;
    dag.add_parallel_sink<std::int64_t>(
        feed,
        [&](std::uint64_t) {
          sinks.push_back(std::make_shared<CollectingSink>());
          sinks.back()->staging = true;
          return sinks.back();
        },
        3);
    testing::AckLog acks;
    auto backend = std::make_shared<testing::RecordingBackend>(async_persist);
    JobConfig config;
    config.state_backend = backend;
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.run();
    ASSERT_TRUE(executor.operator_errors().empty());

    auto entries = acks.entries();
    std::sort(entries.begin(), entries.end());
    // Three subtasks, one entry per checkpoint: had each acknowledged for itself, 1 would appear
    // three times. The entries are sorted because their order is not part of the check.
    EXPECT_EQ(entries, (std::vector<testing::AckLog::Entry>{{1, true, ""}, {2, true, ""}}));
    std::vector<std::uint64_t> taken = async_persist ? backend->persists() : backend->snapshots();
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{1, 2}));
    // The terminal barrier commits in each subtask that sees it.
    EXPECT_EQ(sinks[0]->events, (std::vector<std::string>{"open", "commit:" + std::to_string(kMaxId), "flush",
                                                           "close"}));
    // Subtask 2's script has no terminal barrier, so it flushes and closes without a commit.
    EXPECT_EQ(sinks[2]->events, (std::vector<std::string>{"open", "flush", "close"}));
    EXPECT_EQ(sinks[0]->values, (std::vector<std::int64_t>{1, 2}));
  }
}

TEST(ParallelSinkBuilder, ASinkOfSeveralSubtasksCountsAsOneSinkOfItsChain) {
  auto staging = [](std::uint64_t) {
    auto sink = std::make_shared<CollectingSink>();
    sink->staging = true;
    return sink;
  };
  Dag dag(16);
  // Three staging subtasks are accepted as one sink. The refusal comes with the second sink, even
  // though that one reads from a source of its own.
  dag.add_parallel_sink<std::int64_t>(add_parallel_feed<std::int64_t>(dag, {{}, {}, {}}), staging, 3);
  const std::string second = error_of<std::logic_error>([&] {
    dag.add_sink<std::int64_t>(dag.add_source<std::int64_t>(std::make_shared<CountingSource>(1, 1, true)),
                               staging(0));
  });
  EXPECT_EQ(second.rfind("Dag::add_sink: this chain already has a sink that stages state at the checkpoint barrier", 0),
            0u)
      << second;
}

// What each source subtask emits, through a reader per subtask.
struct SourceRun {
  std::vector<std::shared_ptr<CountingSource>> sources;
  std::vector<Seen> seen;
  std::vector<LocalExecutor::StageError> errors;
};

SourceRun run_sources(std::uint64_t total, bool bounded, JobConfig config,
                      const std::vector<std::uint64_t>& injected = {}) {
  SourceRun run;
  Dag dag(64);
  const Handle handle = dag.add_parallel_source<std::int64_t>(counting(total, bounded, &run.sources), 2);
  // Queued before the executor starts, so both sources find the barriers waiting before they have
  // produced anything. This also has to precede the move of the Dag.
  for (std::uint64_t id : injected) {
    for (const auto& inject : dag.barrier_injectors()) inject(CheckpointBarrier{id, false, Mode::Aligned});
  }
  auto recorded = testing::record_parallel<std::int64_t>(dag, handle);
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  run.errors = executor.operator_errors();
  run.seen = recorded->seen;
  return run;
}

TEST(ParallelSourceSubtask, DrainsStopsAndEndsOfInput) {
  auto with_backend = [](JobConfig c) {
    c.state_backend = std::make_shared<testing::RecordingBackend>();
    return c;
  };
  JobConfig drain_request;
  drain_request.drain_request = std::make_shared<std::atomic<std::uint32_t>>(5);
  JobConfig armed;
  armed.drain_checkpoint_id = std::make_shared<std::atomic<std::uint64_t>>(7);
  JobConfig stopped = with_backend({});
  // True from the outset, yet one produce call still happens: the flag takes effect after the
  // first batch.
  stopped.end_input = std::make_shared<std::atomic<bool>>(true);
  JobConfig granted = with_backend({});
  // The request hands out id 9 and the wait succeeds for 9 alone, so the case fails unless the
  // source waits for the very id it was given.
  granted.request_final_checkpoint = [](const std::function<void()>&) { return std::uint64_t{9}; };
  granted.await_final_checkpoint = [](std::uint64_t id, std::chrono::milliseconds) { return id == 9; };

  struct Case {
    const char* name;
    JobConfig config;
    std::vector<std::uint64_t> injected;
    // What subtask i emits, with "<i>" standing for its index.
    Seen emitted;
    int produce_calls;
    int flushes;
  };
  // An input of 10 takes two produce calls, so a count of 1 or 0 shows where a source was stopped.
  // Flushing happens when the input ends or is stopped, not on a drain. At the end, a backend
  // without a final checkpoint gives the terminal barrier bmaxt, a granted final checkpoint gives
  // b9 in its place, and no backend gives neither.
  const std::vector<Case> cases = {
      // The request stops the subtask behind its marker after one produce.
      {"drain request", drain_request, {}, {"d0,1,2,3,4", "m<i>/5", "end"}, 1, 0},
      // Stopped behind the armed checkpoint's barrier and the one queued
      // behind it, before producing anything.
      {"armed drain checkpoint", armed, {7, 8}, {"b7", "b8", "m<i>", "end"}, 0, 0},
      // The input ends as if exhausted.
      {"stop request", stopped, {}, {"d0,1,2,3,4", "wmax", "bmaxt", "end"}, 1, 1},
      {"final checkpoint", granted, {}, {"d0,1,2,3,4", "d5,6,7,8,9", "wmax", "b9", "end"}, 2, 1},
      {"no state backend", JobConfig{}, {}, {"d0,1,2,3,4", "d5,6,7,8,9", "wmax", "end"}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceRun run = run_sources(10, true, c.config, c.injected);
    // The streamed message is evaluated when the assertion fails, so errors[0] is not touched
    // while the list is empty.
    ASSERT_TRUE(run.errors.empty()) << run.errors[0].second;
    for (std::size_t i = 0; i < 2; ++i) {
      Seen expected = c.emitted;
      for (auto& e : expected) {
        // Swaps the three characters of the placeholder for the index, so the marker of the drain
        // request is expected as m0/5 from subtask 0 and m1/5 from subtask 1.
        if (auto at = e.find("<i>"); at != std::string::npos) e.replace(at, 3, std::to_string(i));
      }
      EXPECT_EQ(run.seen[i], expected);
      EXPECT_EQ(run.sources[i]->produce_calls, c.produce_calls);
      EXPECT_EQ(run.sources[i]->flushes, c.flushes);
      EXPECT_TRUE(run.sources[i]->closed);
    }
  }
}

TEST(ParallelSourceSubtask, AFinalCheckpointThatNeverCommitsFailsTheSubtask) {
  JobConfig config;
  config.state_backend = std::make_shared<testing::RecordingBackend>();
  config.request_final_checkpoint = [](const std::function<void()>&) { return std::uint64_t{4}; };
  config.await_final_checkpoint = [](std::uint64_t, std::chrono::milliseconds) { return false; };
  const SourceRun run = run_sources(3, true, std::move(config));
  ASSERT_FALSE(run.errors.empty());
  // Either subtask may report first, so just the common part of the stage name is compared.
  EXPECT_EQ(run.errors[0].first.rfind("counting/sub", 0), 0u);
  EXPECT_EQ(run.errors[0].second, "source EOS final checkpoint did not commit within timeout");
}

TEST(ParallelSourceSubtask, ABarrierThatCannotBeDeliveredIsDeclinedAndTheSourceGoesOn) {
  Dag dag(64);
  std::vector<std::shared_ptr<CountingSource>> sources;
  const Handle handle = dag.add_parallel_source<std::int64_t>(counting(10, true, &sources), 1);
  auto closed = std::make_shared<BoundedChannel<Element>>(8);
  // Closed before the source ever sends, so delivery of the barrier fails. Attaching it still
  // counts as wiring the output, which lets the executor start.
  closed->close();
  handle.emitters[0]->attach({closed}, {});
  dag.barrier_injectors()[0](CheckpointBarrier{3, false, Mode::Aligned});
  testing::AckLog acks;
  JobConfig config;
  config.on_checkpoint_ack = acks.callback();
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  EXPECT_TRUE(executor.operator_errors().empty());
  EXPECT_EQ(acks.entries(),
            (std::vector<testing::AckLog::Entry>{
                {3, false,
                 "source could not deliver the barrier to every downstream channel (a channel is closed or a remote "
                 "push failed)"}}));
  // All 10 values were still produced, in two batches of 5: the failed delivery cost the
  // checkpoint, not the source.
  EXPECT_EQ(sources[0]->produce_calls, 2);
}

// Three source subtasks, a parallel operator and a sink: checkpoints 1 and 2,
// a cancel, a restore from 2 and a run to the end deliver every value once.
class ExactlyOnce : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kTotal = 3000;
  static constexpr std::uint64_t kSubtasks = 3;

  // The graph, built the same way in both runs so that its ids match.
  Dag build(const std::shared_ptr<testing::Pace>& pace, const Dag::SubtaskSinkFactory<std::int64_t>& sink,
            std::uint64_t sink_parallelism) {
    Dag dag(32);
    const Handle sources = dag.add_parallel_source<std::int64_t>(
        [&](std::uint64_t i) { return std::make_shared<testing::RangeSource>(pace, i, kSubtasks, kTotal, 10); },
        kSubtasks);
    const Handle scaled = dag.add_parallel_operator<std::int64_t, std::int64_t>(
        sources,
        [](std::uint64_t) {
          return std::make_shared<MapOperator<std::int64_t, std::int64_t>>([](const std::int64_t& v) { return v * 10; },
                                                                          "times10");
        },
        kSubtasks);
    dag.add_parallel_sink<std::int64_t>(scaled, sink, sink_parallelism);
    return dag;
  }

  // Checkpoints 1 and 2 (each committed through `commit` once acknowledged,
  // when given), more data, then a cancel.
  void run_until_cancel(Dag dag, const std::shared_ptr<testing::Pace>& pace,
                        const std::function<void(std::uint64_t)>& commit) {
    // The limit is raised step by step: 300 before the start, 600 after checkpoint 1, 900 after
    // checkpoint 2. Raising it after the acknowledgement keeps the next round's data behind the
    // barrier.
    pace->allow(300);
    testing::AckLog acks;
    // Copied out because the Dag is moved away below. Each source subtask has its own injector,
    // and a checkpoint needs its barrier in all three.
    std::vector<Dag::BarrierInjector> injectors = dag.barrier_injectors();
    JobConfig config;
    // run_restored opens a backend on the same directory, which is how the second run gets at the
    // state of the first.
    config.state_backend = std::make_shared<FileBackedStateBackend>(scratch_ / "state");
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.start();
    for (std::uint64_t id = 1; id <= 2; ++id) {
      pace->wait_emitted(300 * id);
      for (const auto& inject : injectors) inject(CheckpointBarrier{id, false, Mode::Aligned});
      pace->poke();
      acks.wait_for(id);
      pace->allow(300 * (id + 1));
      if (commit) commit(id);
    }
    // Makes sure that there is data beyond checkpoint 2, which the restored run must produce again
    // rather than lose or double.
    pace->wait_emitted(900);
    executor.cancel();
    executor.await_termination();
    EXPECT_EQ(acks.entries(), (std::vector<testing::AckLog::Entry>{{1, true, ""}, {2, true, ""}}));
  }

  void run_restored(Dag dag) {
    JobConfig config;
    config.state_backend = std::make_shared<FileBackedStateBackend>(scratch_ / "state");
    // Restores from checkpoint 2, the last one acknowledged; anything the first run emitted later
    // is not part of it.
    config.restore_snapshot = Snapshot{CheckpointId(2), {}};
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.run();
    EXPECT_TRUE(executor.operator_errors().empty());
  }

  // Takes a copy because it sorts. Comparing with the full list from 0 in steps of 10 up to 29990
  // catches a lost value as well as a repeated one.
  static void expect_each_value_once(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    std::vector<std::int64_t> expected(kTotal);
    std::iota(expected.begin(), expected.end(), 0);
    for (auto& v : expected) v *= 10;
    EXPECT_EQ(values, expected);
  }

  // As a member it is built before the test body runs, so the variable is set before a
  // FileBackedStateBackend is created.
  testing::ScopedEnv no_fsync_{"RIVUL_STATE_FSYNC", "0"};
  testing::ScratchDir scratch_;
};

TEST_F(ExactlyOnce, AFanInSinkPublishesEveryValueOnceAcrossACancelAndARestore) {
  // Uninterrupted.
  auto whole_pace = std::make_shared<testing::Pace>(kSubtasks);
  std::vector<std::shared_ptr<testing::CoveringSink>> whole;
  Dag whole_dag = build(whole_pace, sinks_into(whole), 1);
  JobConfig plain;
  LocalExecutor executor(std::move(whole_dag), std::move(plain));
  executor.run();
  ASSERT_TRUE(executor.operator_errors().empty());
  expect_each_value_once(whole[0]->values);

  // What the first run published up to checkpoint 2, then the restored run.
  auto pace = std::make_shared<testing::Pace>(kSubtasks);
  std::vector<std::shared_ptr<testing::CoveringSink>> first;
  run_until_cancel(build(pace, sinks_into(first), 1), pace, nullptr);
  ASSERT_EQ(first.size(), 1u);
  // Fatal if absent, since covered[2] would otherwise insert a zero and the test would go on with
  // nothing published.
  ASSERT_TRUE(first[0]->covered.contains(2));
  // Here covered[2] is the number of values the sink held at checkpoint 2. Whatever follows came
  // after the checkpoint and is replayed by the restored run, so keeping it would give duplicates.
  std::vector<std::int64_t> published(first[0]->values.begin(),
                                      first[0]->values.begin() + static_cast<std::ptrdiff_t>(first[0]->covered[2]));

  auto second_pace = std::make_shared<testing::Pace>(kSubtasks);
  std::vector<std::shared_ptr<testing::CoveringSink>> second;
  run_restored(build(second_pace, sinks_into(second), 1));
  EXPECT_EQ(second[0]->commits, (std::vector<std::uint64_t>{kMaxId}));
  published.insert(published.end(), second[0]->values.begin(), second[0]->values.end());
  expect_each_value_once(published);
}

TEST_F(ExactlyOnce, ATwoPhaseFileSinkOfThreeSubtasksPublishesEachCheckpointOnce) {
  const auto out = scratch_.path() / "out";
  std::filesystem::create_directories(out);
  std::vector<std::shared_ptr<testing::TwoPhaseFileSink>> first;
  auto file_sinks = [&](std::vector<std::shared_ptr<testing::TwoPhaseFileSink>>& made) {
    // The reference made leads to the test's own vector and stays valid after the outer lambda has
    // returned; out is copied into the factory.
    return [&made, out](std::uint64_t j) {
      made.push_back(std::make_shared<testing::TwoPhaseFileSink>(out, j));
      return made.back();
    };
  };

  // Checkpoint 1 is committed by the dispatch; checkpoint 2 is acknowledged
  // but the job is cancelled before its commit goes out.
  auto pace = std::make_shared<testing::Pace>(kSubtasks);
  // The callback runs for 1 and 2 but passes on 1 alone, which leaves checkpoint 2 acknowledged
  // and uncommitted.
  run_until_cancel(build(pace, file_sinks(first), kSubtasks), pace, [&](std::uint64_t id) {
    if (id != 1) return;
    for (const auto& sink : first) sink->on_commit(id);
  });
  std::vector<std::string> names;
  (void)testing::published_values(out, &names);
  // In each subtask, c1 was committed and is published as data, c2 is staged and still pending,
  // and the open file holds what came after checkpoint 2.
  EXPECT_EQ(names, (std::vector<std::string>{"sub0-c1.data", "sub0-c2.pending", "sub0.open", "sub1-c1.data",
                                             "sub1-c2.pending", "sub1.open", "sub2-c1.data", "sub2-c2.pending",
                                             "sub2.open"}));

  // The restored run commits checkpoint 2 from the state it staged, drops
  // what came after it, and publishes the rest at the end of its input.
  auto second_pace = std::make_shared<testing::Pace>(kSubtasks);
  std::vector<std::shared_ptr<testing::TwoPhaseFileSink>> second;
  run_restored(build(second_pace, file_sinks(second), kSubtasks));
  names.clear();
  // No trimming here, unlike the fan-in test: the published files in the directory must hold each
  // value once, those of the first run included.
  expect_each_value_once(testing::published_values(out, &names));
  std::vector<std::string> expected;
  for (const char* sub : {"sub0", "sub1", "sub2"}) {
    // Three published files per subtask, for checkpoints 1 and 2 and for the terminal id, plus an
    // open file, make 12 names in all.
    for (const std::string& end : std::vector<std::string>{"-c1.data", "-c2.data", "-c" + std::to_string(kMaxId) + ".data", ".open"}) {
      expected.push_back(std::string(sub) + end);
    }
  }
  // The loop builds the names in checkpoint order; as text, the digits of the terminal id may fall
  // elsewhere, so the list is sorted before it is compared.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace rivul
