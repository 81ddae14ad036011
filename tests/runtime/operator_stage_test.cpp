/*
 * Runs small pipelines on LocalExecutor and checks what a stage does with checkpoint barriers,
 * failed snapshots, record batches and the end of its input. The checkpoint tests go through
 * checkpoint_and_stop, which queues barriers at the first source, waits for the acknowledgements
 * and cancels, so they add an unbounded source to the Dag first. The other two tests use bounded
 * input and let run() finish by itself. Sinks and backends are held by shared_ptr, so the tests
 * can read what they recorded after the executor has stopped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "support/pipeline.h"

namespace rivul {
namespace {

using testing::AckLog;
using testing::CollectingSink;
using testing::CountingSource;
using testing::IdentityOp;
using testing::RecordingBackend;

// Injects barriers 1..n into the first source of a running job, waits for
// their acknowledgements, then stops the job.
std::vector<AckLog::Entry> checkpoint_and_stop(Dag dag, std::shared_ptr<RecordingBackend> backend, std::uint64_t n,
                                               std::vector<LocalExecutor::StageError>* errors = nullptr) {
  // Taken before the Dag is moved into the executor. Index 0 is the source that was added first;
  // sources added later get no barrier from here.
  auto inject = dag.barrier_injectors()[0];
  AckLog acks;
  JobConfig config;
  config.state_backend = std::move(backend);
  config.on_checkpoint_ack = acks.callback();
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.start();
  for (std::uint64_t id = 1; id <= n; ++id) inject(CheckpointBarrier{id, false, CheckpointBarrier::Mode::Aligned});
  // Cancelling before all n acknowledgements are in could stop the job with barriers still on
  // their way, and the callers compare the full list.
  acks.wait_for(n);
  executor.cancel();
  executor.await_termination();
  if (errors) *errors = executor.operator_errors();
  return acks.entries();
}

// Every stage of the chain takes part; the checkpoint is taken and
// acknowledged once for all of them.
TEST(OperatorStage, OneCheckpointForAnOperatorAndTwoSinks) {
  auto backend = std::make_shared<RecordingBackend>();
  Dag dag(4);
  auto a = std::make_shared<CollectingSink>();
  auto b = std::make_shared<CollectingSink>();
  auto mid = dag.add_operator<std::int64_t, std::int64_t>(
      dag.add_source<std::int64_t>(std::make_shared<CountingSource>(testing::kUnbounded, 5, false)),
      std::make_shared<IdentityOp>());
  dag.add_sink<std::int64_t>(mid, a);
  // The second source is bounded and receives no barrier, since the helper injects into the first
  // one alone; the checkpoints have to complete all the same.
  dag.add_sink<std::int64_t>(dag.add_source<std::int64_t>(std::make_shared<CountingSource>(3, 3, true)), b);

  const auto acks = checkpoint_and_stop(std::move(dag), backend, 5);
  ASSERT_EQ(acks.size(), 5u);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(acks[i], (AckLog::Entry{i + 1, true, ""}));
  // One id per checkpoint: had the operator and the sinks each triggered a snapshot, ids would
  // repeat here.
  EXPECT_EQ(backend->snapshots(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(OperatorStage, AnOperatorWaitsForTheCheckpointBeforeItGoesOn) {
  auto backend = std::make_shared<RecordingBackend>();
  Dag dag(4);
  auto op = std::make_shared<IdentityOp>();
  // Id of the last barrier the operator met; 0 means none yet, which works because the injected
  // ids start at 1.
  std::uint64_t forwarded = 0;
  std::vector<std::uint64_t> missing;  // barriers the operator ran past before their snapshot
  // The hook captures locals by reference. That holds because checkpoint_and_stop returns after
  // the job has terminated, and the results are read after that.
  op->before = [&](const IdentityOp::Input& e) {
    if (e.kind() == IdentityOp::Input::kBarrier) {
      forwarded = e.barrier().checkpoint_id;
      return;
    }
    if (forwarded == 0) return;
    // An element that is not a barrier shows that the operator moved on. After barrier 1 the next
    // data batch looks for id 1 among the snapshots; if it is absent, the operator overtook its
    // checkpoint.
    const auto taken = backend->snapshots();
    if (std::find(taken.begin(), taken.end(), forwarded) == taken.end()) missing.push_back(forwarded);
  };
  auto mid = dag.add_operator<std::int64_t, std::int64_t>(
      dag.add_source<std::int64_t>(std::make_shared<CountingSource>(testing::kUnbounded, 5, false)), op);
  dag.add_sink<std::int64_t>(mid, std::make_shared<CollectingSink>());

  const auto acks = checkpoint_and_stop(std::move(dag), backend, 20);
  EXPECT_EQ(acks.size(), 20u);
  EXPECT_TRUE(missing.empty());
}

TEST(OperatorStage, FailedSnapshotIsAcknowledgedAsFailedAndProcessingGoesOn) {
  auto backend = std::make_shared<RecordingBackend>();
  backend->on_snapshot = [](std::uint64_t id) {
    if (id == 2) throw std::runtime_error("snapshot 2 failed");
  };
  Dag dag(4);
  auto sink = std::make_shared<CollectingSink>();
  auto mid = dag.add_operator<std::int64_t, std::int64_t>(
      dag.add_source<std::int64_t>(std::make_shared<CountingSource>(testing::kUnbounded, 5, false)),
      std::make_shared<IdentityOp>());
  auto branches = dag.fork(mid, 2);
  dag.add_sink<std::int64_t>(branches[0], sink);
  dag.add_sink<std::int64_t>(branches[1], std::make_shared<CollectingSink>());

  std::vector<LocalExecutor::StageError> errors;
  const auto acks = checkpoint_and_stop(std::move(dag), backend, 3, &errors);
  // A failed snapshot counts against the checkpoint, not the stage: it shows up as acknowledgement
  // 2 with the exception's text and not as an operator error.
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0], (AckLog::Entry{1, true, ""}));
  EXPECT_EQ(acks[1], (AckLog::Entry{2, false, "snapshot 2 failed"}));
  EXPECT_EQ(acks[2], (AckLog::Entry{3, true, ""}));
}

// Emits batches of 100 records and remembers where each batch's records live.
class AddressSource final : public Source<std::int64_t> {
 public:
  std::vector<const void*> storage;
  bool produce(Emitter<std::int64_t>& out) override {
    Batch<std::int64_t> b;
    for (std::int64_t i = 0; i < 100; ++i) b.emplace(i);
    // Has to come before the move, which may leave b without its storage.
    storage.push_back(b.records.data());
    out.emit_data(std::move(b));
    return storage.size() < 20;
  }
  bool is_bounded() const override { return true; }
};

class AddressSink final : public Sink<std::int64_t> {
 public:
  std::vector<const void*> storage;
  std::int64_t sum = 0;
  // The stage must choose the rvalue overload; landing here would mean the sink was not given the
  // batch to keep.
  void on_data(const Batch<std::int64_t>&) override { ADD_FAILURE() << "the stage handed over a const batch"; }
  void on_data(Batch<std::int64_t>&& b) override {
    storage.push_back(b.records.data());
    for (const auto& r : b.rows()) sum += r.value;
  }
};

// The stage hands each element to the operator to keep: one that forwards
// by moving passes the source's record storage through untouched; one that
// only reads (the const form) sends copies of the same records on.
TEST(OperatorStage, EachElementIsHandedOverForTheOperatorToKeep) {
  for (const bool moving : {true, false}) {
    SCOPED_TRACE(moving ? "moving operator" : "reading operator");
    Dag dag(4);
    auto source = std::make_shared<AddressSource>();
    auto sink = std::make_shared<AddressSink>();
    auto op = std::make_shared<IdentityOp>();
    op->take_over = moving;
    dag.add_sink<std::int64_t>(dag.add_operator<std::int64_t, std::int64_t>(dag.add_source<std::int64_t>(source), op),
                               sink);
    LocalExecutor executor(std::move(dag), JobConfig{});
    executor.run();
    ASSERT_TRUE(executor.operator_errors().empty());
    // Each batch holds 0 to 99, which add up to 4950, and the source stops after 20 batches.
    EXPECT_EQ(sink->sum, 20 * 4950);
    ASSERT_EQ(sink->storage.size(), source->storage.size());
    for (std::size_t i = 0; i < sink->storage.size(); ++i) {
      // Checks both directions: with moving the addresses must match, without it they must differ,
      // because a copy made while the original is alive has storage of its own.
      EXPECT_EQ(sink->storage[i] == source->storage[i], moving) << i;
    }
  }
}

// Passes everything through; storing its timers fails at checkpoint 2.
class TimerFailingOp final : public Operator<std::int64_t, std::int64_t> {
 public:
  void process(const Input& e, Output& out) override {
    if (e.is_data()) out.emit_data(e.batch());
    if (e.kind() == Input::kBarrier) on_barrier(e.barrier(), out);
  }
  // Counts calls, not checkpoint ids. The second call stands for checkpoint 2 because the helper
  // injects 1, 2, 3 in order and the stage stores its timers once for each.
  void snapshot_timers(StateBackend&, OperatorId, const std::string&) override {
    if (++barriers_ == 2) throw std::runtime_error("timers of 2 not stored");
  }
  std::string name() const override { return "timer-failing"; }

 private:
  int barriers_ = 0;
};

// A stage that cannot store its timers makes the subtask acknowledge that
// checkpoint once, as failed, and persist nothing for it, whichever stage
// takes the checkpoint.
TEST(OperatorStage, AStageThatCannotStoreItsTimersFailsTheCheckpointsOnlyAcknowledgement) {
  struct Case {
    const char* name;
    bool more_stages;
    bool async_persist;
  };
  const Case cases[] = {
      {"operator, two sinks, snapshot", true, false},
      {"operator, two sinks, snapshot worker", true, true},
      {"one sink, snapshot", false, false},
      {"one sink, snapshot worker", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<RecordingBackend>(c.async_persist);
    Dag dag(4);
    auto tail = dag.add_operator<std::int64_t, std::int64_t>(
        dag.add_source<std::int64_t>(std::make_shared<CountingSource>(testing::kUnbounded, 5, false)),
        std::make_shared<TimerFailingOp>());
    // With more stages the failing operator sits ahead of another operator, and a second source
    // with its own sink joins the graph, so the failure must reach the shared acknowledgement;
    // otherwise a single sink follows it directly.
    if (c.more_stages) {
      tail = dag.add_operator<std::int64_t, std::int64_t>(tail, std::make_shared<IdentityOp>());
      dag.add_sink<std::int64_t>(tail, std::make_shared<CollectingSink>());
      dag.add_sink<std::int64_t>(dag.add_source<std::int64_t>(std::make_shared<CountingSource>(3, 3, true)),
                                 std::make_shared<CollectingSink>());
    } else {
      dag.add_sink<std::int64_t>(tail, std::make_shared<CollectingSink>());
    }

    // A failure is acknowledged at once, a persist when the worker is done:
    // the order across checkpoints may differ.
    auto acks = checkpoint_and_stop(std::move(dag), backend, 3);
    std::sort(acks.begin(), acks.end());
    EXPECT_EQ(acks, (std::vector<AckLog::Entry>{{1, true, ""}, {2, false, "timers of 2 not stored"}, {3, true, ""}}));
    // The list of persists is checked for the worker cases; 2 must be missing from it, which is
    // how the test sees that nothing was stored for the failed checkpoint.
    if (c.async_persist) {
      EXPECT_EQ(backend->persists(), (std::vector<std::uint64_t>{1, 3}));
    }
  }
}

// The input is bounded and no barrier is injected, so the one barrier the sink meets is the
// terminal one. It must pass the stages in both backend modes without leaving a trace in the
// backend or the acknowledgement log.
TEST(OperatorStage, TheTerminalBarrierIsNeitherSnapshotNorAcknowledged) {
  for (bool async_persist : {false, true}) {
    auto backend = std::make_shared<RecordingBackend>(async_persist);
    Dag dag(8);
    auto a = std::make_shared<CollectingSink>();
    auto mid = dag.add_operator<std::int64_t, std::int64_t>(
        dag.add_source<std::int64_t>(std::make_shared<CountingSource>(50, 10, true)), std::make_shared<IdentityOp>());
    dag.add_sink<std::int64_t>(mid, a);
    dag.add_sink<std::int64_t>(dag.add_source<std::int64_t>(std::make_shared<CountingSource>(5, 5, true)),
                               std::make_shared<CollectingSink>());
    AckLog acks;
    JobConfig config;
    config.state_backend = backend;
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.run();
    EXPECT_TRUE(executor.operator_errors().empty());
    EXPECT_EQ(a->values.size(), 50u);
    ASSERT_EQ(a->barriers.size(), 1u);
    EXPECT_TRUE(a->barriers[0].terminal);
    EXPECT_TRUE(acks.entries().empty());
    EXPECT_TRUE(backend->snapshots().empty());
    EXPECT_TRUE(backend->captures().empty());
    EXPECT_TRUE(backend->staged().empty());
  }
}

}  // namespace
}  // namespace rivul
