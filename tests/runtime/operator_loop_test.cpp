/*
 * Drives the operator stage's loop with hand-made streams and checks the order in which it opens,
 * processes, snapshots, fires timers, flushes and closes. Apart from one full pipeline under the
 * executor and one check of the wait computation, the tests queue their elements first, close the
 * channel and then run the stage on the test thread, so the outcome doesn't depend on scheduling.
 * A probe operator logs what it is called with, and its hooks move a fake clock or request a stop
 * from inside the loop. Afterwards the log, the acknowledgements, the backend and the capture
 * files are compared with exact expectations.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "runtime/columnar_delivery.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "runtime/operator_stage.h"
#include "state/in_memory_state_backend.h"
#include "support/pipeline.h"

namespace rivul {
namespace {

using testing::AckLog;
using testing::CollectingSink;
using testing::CountingSource;
using testing::IdentityOp;
using testing::RecordingBackend;
using Element = StreamElement<std::int64_t>;

using testing::batch;
using testing::columnar_batch;

// Logs every call it gets and forwards everything.
class ProbeOp final : public Operator<std::int64_t, std::int64_t> {
 public:
  // Entries are appended in call order, so comparing the whole vector checks both what was called
  // and when.
  std::vector<std::string> log;
  bool columnar = false;
  bool take_columnar = false;
  std::function<void(ProbeOp&)> on_open;
  std::function<void(const Input&)> on_process;
  std::function<void()> on_snapshot_timers;  // may throw

  void open() override {
    log.push_back("open");
    if (on_open) on_open(*this);
  }
  void close() override { log.push_back("close"); }
  void flush(Output&) override { log.push_back("flush"); }
  // Each element is logged before it is forwarded or handed to the base class, so timers fired by
  // a watermark show up after its "wm:" entry. The on_process hook runs last: a clock or stop flag
  // it changes affects only what the loop does after this element.
  void process(const Input& e, Output& out) override {
    switch (e.kind()) {
      case Input::kData:
        // One entry per row, so a batch of 4 and 5 logs "data:4" and "data:5". A columnar batch
        // that lands here is therefore told apart from one taken by process_columnar, which logs a
        // single "columnar".
        for (const auto& r : e.batch().rows()) log.push_back("data:" + std::to_string(r.value));
        out.emit_data(e.batch());
        break;
      case Input::kWatermark:
        log.push_back("wm:" + std::to_string(e.watermark().timestamp));
        on_watermark(e.watermark(), out);
        break;
      case Input::kBarrier:
        log.push_back("barrier:" + std::to_string(e.barrier().checkpoint_id));
        on_barrier(e.barrier(), out);
        break;
      default:
        log.push_back("drain?");
    }
    if (on_process) on_process(e);
  }
  bool supports_columnar() const override { return columnar; }
  bool process_columnar(const Input&, Output&) override {
    log.push_back("columnar");
    // Returning false refuses the batch, and the loop then delivers the same batch through
    // process().
    return take_columnar;
  }
  void on_processing_time_timer(std::int64_t t, const std::string& k, Output&) override {
    log.push_back("pt:" + std::to_string(t) + ":" + k);
  }
  void on_event_time_timer(std::int64_t t, const std::string& k, Output&) override {
    log.push_back("et:" + std::to_string(t) + ":" + k);
  }
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) override {
    // The hook runs before the base class writes the timers, so if it throws, none of them are
    // stored by this call.
    if (on_snapshot_timers) on_snapshot_timers();
    Operator::snapshot_timers(backend, op, name);
  }
  std::string name() const override { return "probe"; }
};

// One or two operators fed by hand through the channel of a source that
// never runs; the stage under test runs on the test thread.
struct OpHarness {
  Dag dag{64};
  StageHandle<std::int64_t> input;
  // Shared with the dag, which lets a test set hooks before the run and read the log after it.
  std::shared_ptr<ProbeOp> op = std::make_shared<ProbeOp>();
  std::shared_ptr<ProbeOp> second;
  // Position of the stage under test in dag.runners(), needed both to run it and to look up its
  // id.
  std::size_t index = 0;
  RuntimeContext ctx;
  std::atomic<bool> stop{false};
  AckLog acks;

  explicit OpHarness(bool with_second = false, std::shared_ptr<const Codec<std::int64_t>> codec = nullptr) {
    input = dag.add_source<std::int64_t>(std::make_shared<CountingSource>(0, 1, true));
    auto out = dag.add_operator<std::int64_t, std::int64_t>(input, op, std::move(codec));
    index = out.index;
    if (with_second) {
      second = std::make_shared<ProbeOp>();
      dag.add_operator<std::int64_t, std::int64_t>(out, second);
    }
    ctx.on_checkpoint_ack = acks.callback();
  }
  // Elements are queued before run() starts on the same thread, so nothing drains the channel
  // meanwhile and a test's whole input has to fit in it. A failed assertion here only leaves this
  // helper; the test itself carries on.
  void push(Element e) { ASSERT_TRUE(input.channel->push(std::move(e))); }
  void barrier(std::uint64_t id) { push(Element(CheckpointBarrier{id, false, CheckpointBarrier::Mode::Aligned})); }
  void run() {
    // Closing first lets the loop work through what is queued and then reach the end of input,
    // where it flushes and closes. Left open, the channel would keep it waiting for more.
    input.channel->close(false);
    // Lets a hook cancel the stage from within the loop by setting the flag. A cancelled run still
    // closes the operator but skips the flush.
    detail::StopPredicate pred = [this] { return stop.load(); };
    dag.runners()[index].run(ctx, pred);
  }
  OperatorId id() const { return dag.runners()[index].id; }
};

TEST(OperatorLoop, ChainOfTwoOperatorsWaitsForTheSingleSnapshotOfEachCheckpoint) {
  auto backend = std::make_shared<RecordingBackend>();
  Dag dag(4);
  auto op1 = std::make_shared<IdentityOp>();
  auto op2 = std::make_shared<IdentityOp>();
  std::vector<std::uint64_t> ran_ahead;  // barriers an operator passed before their snapshot
  for (auto* op : {op1.get(), op2.get()}) {
    // The init-capture gives each operator its own record of the last barrier it passed, and the
    // lambda must be mutable to update it. The backend and ran_ahead are shared by both.
    op->before = [&, forwarded = std::uint64_t{0}](const IdentityOp::Input& e) mutable {
      if (e.kind() == IdentityOp::Input::kBarrier) {
        forwarded = e.barrier().checkpoint_id;
        return;
      }
      // Checkpoint ids start at 1 here, so 0 means that no barrier has come by yet.
      if (forwarded == 0) return;
      const auto taken = backend->snapshots();
      // If an operator has passed barrier 3 and sees its next element while the backend holds only
      // 1 and 2, then 3 is recorded as run ahead.
      if (std::find(taken.begin(), taken.end(), forwarded) == taken.end()) ran_ahead.push_back(forwarded);
    };
  }
  // An unbounded source keeps data coming behind the barriers, which is what would expose an
  // operator running ahead. The pipeline is ended by cancel().
  auto src = dag.add_source<std::int64_t>(std::make_shared<CountingSource>(testing::kUnbounded, 5, false));
  auto a = dag.add_operator<std::int64_t, std::int64_t>(src, op1);
  auto b = dag.add_operator<std::int64_t, std::int64_t>(a, op2);
  dag.add_sink<std::int64_t>(b, std::make_shared<CollectingSink>());

  // Fetched now because the dag is moved into the executor below.
  auto inject = dag.barrier_injectors()[0];
  AckLog acks;
  JobConfig config;
  config.state_backend = backend;
  config.on_checkpoint_ack = acks.callback();
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.start();
  constexpr std::uint64_t n = 15;
  for (std::uint64_t id = 1; id <= n; ++id) inject(CheckpointBarrier{id, false, CheckpointBarrier::Mode::Aligned});
  // Cancelling before all the acknowledgements are in could drop barriers that are still under
  // way.
  acks.wait_for(n);
  executor.cancel();
  executor.await_termination();
  EXPECT_TRUE(executor.operator_errors().empty());
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 1; id <= n; ++id) expected.push_back(id);
  // Exactly 1 to 15, in order: if both operators of the chain took their own snapshot, ids would
  // appear twice.
  EXPECT_EQ(backend->snapshots(), expected);
  EXPECT_EQ(acks.entries().size(), n);
  EXPECT_TRUE(ran_ahead.empty());
}

TEST(OperatorLoop, AFailedSnapshotIsAcknowledgedAsFailedAndTheTerminalBarrierIsNeverTaken) {
  // Declared before the harness because the context keeps only a raw pointer to it, so it must
  // outlive the harness.
  RecordingBackend backend;
  backend.on_snapshot = [](std::uint64_t id) {
    if (id == 7) throw std::runtime_error("disk full at 7");
  };
  OpHarness h;
  h.ctx.state_backend = &backend;
  h.barrier(6);
  h.barrier(7);
  // Data and another barrier behind the failed checkpoint show that the loop carries on after the
  // exception.
  h.push(Element::data(batch({1})));
  h.barrier(8);
  h.barrier(CheckpointBarrier::kTerminalId);
  h.run();
  // The exception's text becomes the acknowledgement's message. The terminal barrier reaches the
  // operator, as the log shows, but yields neither an acknowledgement nor a snapshot.
  EXPECT_EQ(h.acks.entries(), (std::vector<AckLog::Entry>{{6, true, ""}, {7, false, "disk full at 7"}, {8, true, ""}}));
  EXPECT_EQ(backend.snapshots(), (std::vector<std::uint64_t>{6, 8}));
  EXPECT_EQ(h.op->log, (std::vector<std::string>{"open", "barrier:6", "barrier:7", "data:1", "barrier:8",
                                                 "barrier:" + std::to_string(CheckpointBarrier::kTerminalId),
                                                 "flush", "close"}));
}

TEST(OperatorLoop, PopWaitFollowsTheEarliestProcessingTimeTimer) {
  struct Case {
    std::optional<std::int64_t> deadline;
    std::int64_t now;
    std::int64_t wait;
  };
  // Without a deadline the wait is 30000 ms. Otherwise it is deadline minus now, 1250 - 1000 =
  // 250, and never below zero: a deadline of 900 gives 0, not -100.
  for (const Case& c : {Case{std::nullopt, 1000, 30000}, Case{1250, 1000, 250}, Case{1000, 1000, 0},
                        Case{900, 1000, 0}}) {
    EXPECT_EQ(detail::operator_pop_wait_ms(c.deadline, c.now), c.wait) << c.now;
  }
  // With an injected clock the operator's own deadline is what the loop waits on.
  OpHarness h;
  std::int64_t clock = 1000;
  h.ctx.timers.clock = [&] { return clock; };
  // Attached by hand because the stage isn't run here, and the operator needs a context to find
  // its timers.
  h.op->set_context(&h.ctx);
  EXPECT_EQ(detail::operator_pop_wait_ms(h.op->next_timer_deadline_ms(), clock), 30000);
  h.ctx.timers.register_processing_time_timer(1250, "k");
  EXPECT_EQ(detail::operator_pop_wait_ms(h.op->next_timer_deadline_ms(), clock), 250);
  // 50 ms past the timer at 1250, so the loop must not wait at all.
  clock = 1300;
  EXPECT_EQ(detail::operator_pop_wait_ms(h.op->next_timer_deadline_ms(), clock), 0);
  // The context is declared after the operator in the harness and so is destroyed first; detaching
  // keeps the operator from holding a dangling pointer.
  h.op->set_context(nullptr);
}

TEST(OperatorLoop, ColumnarBatchesGoToTheColumnarEntryAndRefusalsAreMaterialized) {
  // The value acts as an off switch: "1" disables columnar delivery, and so does "1x", while "0"
  // leaves it on.
  EXPECT_FALSE(detail::columnar_enabled_from_env("1"));
  EXPECT_FALSE(detail::columnar_enabled_from_env("1x"));
  EXPECT_TRUE(detail::columnar_enabled_from_env("0"));
  // Placed after the checks on the parsing, which hold whatever the environment says.
  if (!detail::columnar_enabled()) GTEST_SKIP() << "columnar delivery is disabled in this environment";
  for (bool take : {false, true}) {
    OpHarness h;
    h.op->columnar = true;
    h.op->take_columnar = take;
    h.push(Element::data(columnar_batch({4, 5})));
    h.push(Element::data(batch({6})));  // a row batch never reaches the columnar entry
    h.run();
    // When the batch is taken, its rows 4 and 5 never reach process(). When it is refused, they
    // follow right after the "columnar" entry and ahead of 6, so the order is kept.
    const std::vector<std::string> expected =
        take ? std::vector<std::string>{"open", "columnar", "data:6", "flush", "close"}
             : std::vector<std::string>{"open", "columnar", "data:4", "data:5", "data:6", "flush", "close"};
    EXPECT_EQ(h.op->log, expected) << take;
  }
}

TEST(OperatorLoop, TimersFireInOrderAsTheClockAndWatermarksAdvance) {
  OpHarness h;
  std::int64_t clock = 0;
  h.ctx.timers.clock = [&] { return clock; };
  // "b" is registered before "a" at the same time 150, and event timer 60 before 40, so
  // registration order can't pass for the expected order.
  h.op->on_open = [](ProbeOp& op) {
    auto& timers = op.context()->timers;
    timers.register_processing_time_timer(150, "b");
    timers.register_processing_time_timer(150, "a");
    timers.register_processing_time_timer(250, "c");
    timers.register_event_time_timer(60, "y");
    timers.register_event_time_timer(40, "x");
  };
  h.op->on_process = [&](const Element& e) {
    // A batch's first value becomes the new time once the batch is processed, so the timers it
    // makes due fire right behind it. Batches must not be empty here.
    if (e.is_data()) clock = e.batch().rows().front().value;
  };
  h.push(Element::data(batch({100})));
  h.push(Element(Watermark{50, false}));
  h.push(Element::data(batch({200})));
  h.push(Element(Watermark{70, false}));
  h.push(Element::data(batch({300})));
  h.run();
  // At clock 100 nothing is due. Watermark 50 releases only the event timer at 40, clock 200
  // releases both timers at 150 in key order, watermark 70 the one at 60, and clock 300 the one at
  // 250.
  EXPECT_EQ(h.op->log, (std::vector<std::string>{"open", "data:100", "wm:50", "et:40:x", "data:200", "pt:150:a",
                                                 "pt:150:b", "wm:70", "et:60:y", "data:300", "pt:250:c", "flush",
                                                 "close"}));
}

// An in-memory backend that keeps the bytes of every snapshot it takes.
class KeepingBackend final : public InMemoryStateBackend {
 public:
  std::map<std::uint64_t, Bytes> taken;
  Snapshot snapshot(CheckpointId checkpoint) override {
    Snapshot s = InMemoryStateBackend::snapshot(checkpoint);
    // Keyed by checkpoint id; a second snapshot under the same id would replace the first.
    taken[checkpoint.value()] = s.bytes;
    return s;
  }
};

TEST(OperatorLoop, TimersSurviveACheckpointAndARestore) {
  // Lives outside the block so that its bytes are all that passes from the first run to the
  // second.
  Snapshot checkpoint{CheckpointId(1), {}};
  {
    KeepingBackend backend;
    OpHarness h;
    h.ctx.state_backend = &backend;
    // The clock stays at 0 and no watermark is sent, so both timers are still pending when the
    // snapshot is taken.
    h.ctx.timers.clock = [] { return std::int64_t{0}; };
    h.op->on_open = [](ProbeOp& op) {
      op.context()->timers.register_processing_time_timer(150, "p");
      op.context()->timers.register_event_time_timer(40, "e");
    };
    h.op->on_process = [&](const Element& e) {
      // Requests the stop while the barrier is being processed; the checkpoint is still completed
      // and acknowledged before the loop leaves.
      if (e.kind() == Element::kBarrier) h.stop = true;
    };
    h.barrier(1);
    h.run();
    EXPECT_EQ(h.acks.entries(), (std::vector<AckLog::Entry>{{1, true, ""}}));
    EXPECT_EQ(h.op->log, (std::vector<std::string>{"open", "barrier:1", "close"}));  // cancelled: no flush
    ASSERT_EQ(backend.taken.count(1), 1u);
    checkpoint.bytes = backend.taken[1];
  }
  // The same graph again (same operator id) on a fresh backend that knows
  // only the checkpoint's bytes.
  InMemoryStateBackend restored;
  restored.restore(checkpoint, KeyGroupRange{});
  OpHarness h;
  h.ctx.state_backend = &restored;
  std::int64_t clock = 0;
  h.ctx.timers.clock = [&] { return clock; };
  // No on_open hook is set this time, so any timer that fires can only come from the restored
  // state.
  h.op->on_process = [&](const Element& e) {
    if (e.is_data()) clock = e.batch().rows().front().value;
  };
  h.push(Element(Watermark{50, false}));
  h.push(Element::data(batch({200})));
  h.run();
  // Watermark 50 passes the restored event timer at 40, and clock 200 the processing-time timer at
  // 150.
  EXPECT_EQ(h.op->log,
            (std::vector<std::string>{"open", "wm:50", "et:40:e", "data:200", "pt:150:p", "flush", "close"}));
}

// A file that can't be opened gives an empty vector rather than an error, so callers have to check
// what they decode from it.
std::vector<std::byte> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::byte> out(chars.size());
  std::transform(chars.begin(), chars.end(), out.begin(), [](char c) { return std::byte(c); });
  return out;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // The process id separates test processes running at once, and the counter separates
    // directories within one process.
    path = std::filesystem::temp_directory_path() /
           ("rivul-oploop-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    // Clears leftovers but doesn't create the directory, so its existence later shows that
    // something was written.
    std::filesystem::remove_all(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

TEST(OperatorLoop, CapturesEachEpochAndTheRestAfterACancel) {
  TempDir dir;
  auto codec = std::make_shared<const Codec<std::int64_t>>(int64_codec());
  OpHarness h(false, codec);
  h.ctx.capture_dir = dir.path.string();
  // The bound applies to each epoch separately, and counting starts afresh after a barrier.
  h.ctx.capture_records = 2;
  h.ctx.capture_subtask_index = 3;
  std::int64_t clock = 0;
  h.ctx.timers.clock = [&] { return clock; };
  // Due at 10, but the clock jumps from 0 to 20 after the record 100, so the timer fires late and
  // its capture can be told from its deadline.
  h.op->on_open = [](ProbeOp& op) { op.context()->timers.register_processing_time_timer(10, "t"); };
  h.op->on_process = [&](const Element& e) {
    if (e.is_data() && e.batch().rows().front().value == 100) clock = 20;
    if (e.is_data() && e.batch().rows().front().value == 200) h.stop = true;
  };
  h.push(Element::data(batch({1, 2, 3, 4, 5})));
  h.barrier(7);
  h.push(Element::data(batch({100})));
  h.push(Element(Watermark{30, true}));
  h.push(Element::data(batch({200})));
  h.push(Element::data(batch({300})));  // never taken: the stage is cancelled first
  h.run();

  // Built from the operator id and the subtask index 3 set above.
  const auto subtask = capture::capture_subtask_dir(dir.path, h.id().value(), 3);
  const auto epoch = capture::read_capture_events<std::int64_t>(read_file(subtask / "epoch-7.cap"), *codec);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->first.version, 2u);
  // Five records arrived before barrier 7 but only the first two, 1 and 2, were kept, hence
  // truncated with 5 seen.
  EXPECT_TRUE(epoch->first.truncated);
  EXPECT_EQ(epoch->first.records_seen, 5u);
  ASSERT_EQ(epoch->second.size(), 2u);
  EXPECT_EQ(std::get<0>(epoch->second[1]).value, 2);

  const auto final = capture::read_capture_events<std::int64_t>(read_file(subtask / "final.cap"), *codec);
  ASSERT_TRUE(final);
  // Records 100 and 200 just fill the bound of 2, so nothing is cut. The timer and the watermark
  // are stored between them without counting as records, which makes four events.
  EXPECT_FALSE(final->first.truncated);
  EXPECT_EQ(final->first.records_seen, 2u);
  ASSERT_EQ(final->second.size(), 4u);
  EXPECT_EQ(std::get<0>(final->second[0]).value, 100);
  // The captured time is the clock reading at firing, 20, not the 10 the timer was registered for.
  EXPECT_EQ(std::get<2>(final->second[1]).processing_time, 20);
  EXPECT_EQ(std::get<1>(final->second[2]), (capture::WatermarkEvent{30, true}));
  EXPECT_EQ(std::get<0>(final->second[3]).value, 200);

  struct stat st{};
  ASSERT_EQ(::stat((subtask / "final.cap").c_str(), &st), 0);
  // The mask keeps only the permission bits: the owner may read and write, others have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h.op->log.back(), "close");
  // The cancelled stage skips the flush, yet the unfinished epoch was still written to final.cap.
  EXPECT_EQ(std::count(h.op->log.begin(), h.op->log.end(), "flush"), 0);
}

// Once an epoch holds its bound of records, the capture only counts: the
// columnar batches behind it reach the operator without being materialised.
TEST(OperatorLoop, CaptureBeyondItsBoundLeavesColumnarBatchesAlone) {
  if (!detail::columnar_enabled()) GTEST_SKIP() << "columnar delivery is disabled in this environment";
  TempDir dir;
  auto codec = std::make_shared<const Codec<std::int64_t>>(int64_codec());
  OpHarness h(false, codec);
  h.ctx.capture_dir = dir.path.string();
  h.ctx.capture_records = 2;
  h.op->columnar = true;
  // The operator must take the batches itself; a refusal would turn them into rows and raise the
  // counters for a reason other than capture.
  h.op->take_columnar = true;
  int first = 0, second = 0;
  h.push(Element::data(columnar_batch({1, 2, 3}, &first)));
  h.push(Element::data(columnar_batch({4, 5}, &second)));
  h.run();
  EXPECT_EQ(first, 1);  // captured up to the bound
  EXPECT_EQ(second, 0);
  const auto subtask = capture::capture_subtask_dir(dir.path, h.id().value(), 0);
  const auto final = capture::read_capture_events<std::int64_t>(read_file(subtask / "final.cap"), *codec);
  ASSERT_TRUE(final);
  EXPECT_TRUE(final->first.truncated);
  // The second batch adds its 2 rows to the 3 already seen without being read, and the stored
  // events stay at 2.
  EXPECT_EQ(final->first.records_seen, 5u);
  EXPECT_EQ(final->second.size(), 2u);
}

TEST(OperatorLoop, NoCodecOrNoDirectoryCapturesNothing) {
  TempDir dir;
  // Each round leaves out one half: first a directory without a codec, then a codec without a
  // directory.
  for (bool with_codec : {false, true}) {
    OpHarness h(false, with_codec ? std::make_shared<const Codec<std::int64_t>>(int64_codec()) : nullptr);
    if (!with_codec) h.ctx.capture_dir = dir.path.string();
    h.push(Element::data(batch({1})));
    h.barrier(1);
    h.run();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path));
}

}  // namespace
}  // namespace rivul
