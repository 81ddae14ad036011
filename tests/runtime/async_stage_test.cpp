#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "runtime/base/async_execution_controller.h"
#include "runtime/dag.h"
#include "runtime/operator_stage.h"
#include "state/in_memory_state_backend.h"
#include "state/remote_read_backend.h"
#include "state/support/recording_pool.h"
#include "support/pipeline.h"

namespace rivul {
namespace {

using testing::AckLog;
using testing::CountingSource;
using testing::batch;
using Element = StreamElement<std::int64_t>;
using Bytes = StateBackend::Bytes;

std::string text_of(const std::optional<Bytes>& bytes) {
  if (!bytes) return "";
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// In-memory state whose asynchronous reads either complete at once or, while
// `defer` is set, wait until the test completes them: a thread of the
// backend's own then writes the value into the waiting reader and hands it to
// the scheduler the reading thread registered, as a remote tier would.
class AsyncBackend final : public InMemoryStateBackend {
 public:
  std::atomic<bool> defer{false};
  std::atomic<int> snapshots_taken{0};
  std::function<void()> on_snapshot;
  mutable std::vector<std::vector<std::string>> batched_reads;

  bool supports_async_get() const override { return true; }

  async::Task<std::optional<Bytes>> get_async(OperatorId op, std::string_view key) const override {
    if (!defer) co_return get(op, key);
    Wait wait{this, op, std::string(key), std::nullopt};  // named: the reader's thread writes into it
    std::optional<Bytes> value = co_await wait;
    co_return value;
  }
  void set_async_resume_scheduler(std::function<void(std::coroutine_handle<>)> scheduler) override {
    std::lock_guard lock(mu_);
    scheduler_ = std::move(scheduler);
  }
  async::Task<std::vector<std::optional<Bytes>>> get_many_async(
      OperatorId op, const std::vector<std::string>& keys) const override {
    {
      std::lock_guard lock(mu_);
      batched_reads.push_back(keys);
    }
    return InMemoryStateBackend::get_many_async(op, keys);
  }
  Snapshot snapshot(CheckpointId checkpoint) override {
    if (on_snapshot) on_snapshot();
    ++snapshots_taken;
    return InMemoryStateBackend::snapshot(checkpoint);
  }
  // With `async_persist`, a barrier only captures and the snapshot worker
  // persists, after `on_persist` returns.
  std::atomic<bool> async_persist{false};
  std::function<void(CheckpointId)> on_persist;
  bool supports_async_persist() const override { return async_persist; }
  CaptureHandle capture(CheckpointId checkpoint) override { return CaptureHandle{checkpoint, {}}; }
  Snapshot persist(CaptureHandle handle) override {
    if (on_persist) on_persist(handle.checkpoint_id);
    return snapshot(handle.checkpoint_id);
  }

  void wait_for_waiting(std::size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_.size() >= n; });
  }
  // Completes every waiting read from another thread and waits for that
  // thread to finish handing them back.
  void complete_all() {
    std::vector<Parked> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(waiting_);
    }
    std::thread([this, taken = std::move(taken)] {
      for (const Parked& p : taken) {
        p.wait->result = get(p.wait->op, p.wait->key);
        p.scheduler(p.handle);
      }
    }).join();
  }

 private:
  struct Wait;
  struct Parked {
    Wait* wait;
    std::coroutine_handle<> handle;
    std::function<void(std::coroutine_handle<>)> scheduler;
  };
  struct Wait {
    const AsyncBackend* backend;
    OperatorId op;
    std::string key;
    std::optional<Bytes> result;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(backend->mu_);
      backend->waiting_.push_back(Parked{this, h, backend->scheduler_});
      backend->cv_.notify_all();
    }
    std::optional<Bytes> await_resume() { return std::move(result); }
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Parked> waiting_;
  std::function<void(std::coroutine_handle<>)> scheduler_;
};

// Counts records per key in keyed state, one asynchronous record each; the
// key is the value modulo `keys`. Negative values fail their record. Logs
// what it sees; the log is safe to read while the stage runs.
class CountingAsyncOp final : public Operator<std::int64_t, std::int64_t> {
 public:
  int keys = 10;
  bool async_timers = false;
  bool coalesce = false;
  bool deadlines = false;
  std::thread::id stage_thread;
  std::atomic<int> off_thread_resumes{0};

  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

  void open() override {
    stage_thread = std::this_thread::get_id();
    if (on_open) on_open(*this);
  }
  std::function<void(CountingAsyncOp&)> on_open;

  bool supports_async() const override { return true; }
  bool coalesce_reads() const override { return coalesce; }
  bool deadline_aware() const override { return deadlines; }
  bool fires_async_event_time_timers() const override { return async_timers; }
  void process(const Input& e, Output& out) override {
    if (e.is_data()) note("sync:" + std::to_string(e.batch().rows().front().value));
    if (e.kind() == Input::kWatermark) on_watermark(e.watermark(), out);
    if (e.kind() == Input::kBarrier) {
      note("barrier:" + std::to_string(e.barrier().checkpoint_id));
      on_barrier(e.barrier(), out);
    }
  }
  void process_async(const Input& e, Output& out, AsyncExecutionController& controller) override {
    for (const auto& r : e.batch().rows()) {
      const std::int64_t v = r.value;
      const std::string key = "k" + std::to_string((v < 0 ? -v : v) % keys);
      ASSERT_TRUE(controller.submit_with_retry(key, [this, key, v, &out] { return count(key, v, out); }));
    }
  }
  void on_watermark(Watermark w, Output& out) override {
    note("wm:" + std::to_string(w.timestamp));
    Operator::on_watermark(w, out);
  }
  void on_watermark_observed(Watermark w) override { note("observed:" + std::to_string(w.timestamp)); }
  void on_event_time_timer(std::int64_t t, const std::string& k, Output& out) override {
    note("et:" + std::to_string(t) + ":" + k);
    Batch<std::int64_t> b;
    b.emplace(t);
    out.emit_data(std::move(b));
  }
  void on_processing_time_timer(std::int64_t t, const std::string& k, Output&) override {
    note("pt:" + std::to_string(t) + ":" + k);
  }
  void flush(Output&) override { note("flush"); }
  void close() override { note("close"); }

 private:
  async::Task<void> count(std::string key, std::int64_t value, Output& out) {
    StateBackend& backend = *ctx_->state_backend;
    const std::optional<Bytes> before = co_await backend.get_async(id(), key);
    if (std::this_thread::get_id() != stage_thread) ++off_thread_resumes;
    const std::string seen = text_of(before);
    const int n = seen.empty() ? 0 : std::stoi(seen);
    if (value < 0) throw std::runtime_error("record " + std::to_string(value) + " failed");
    backend.put(id(), key, std::to_string(n + 1));
    note("done:" + std::to_string(value) + ":" + key + "=" + std::to_string(n + 1));
    Batch<std::int64_t> b;
    b.emplace(value);
    out.emit_data(std::move(b));
  }
  void note(std::string s) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(s));
  }

  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

// One asynchronous operator fed by hand; its stage runs on a thread of its
// own, its output is read after it ends.
struct AsyncHarness {
  Dag dag{1024};
  StageHandle<std::int64_t> input;
  StageHandle<std::int64_t> output;
  std::shared_ptr<CountingAsyncOp> op = std::make_shared<CountingAsyncOp>();
  RuntimeContext ctx;
  std::atomic<bool> stop{false};
  AckLog acks;
  std::thread stage;
  std::exception_ptr failure;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stop_seen = false;

  AsyncHarness() {
    input = dag.add_source<std::int64_t>(std::make_shared<CountingSource>(0, 1, true));
    output = dag.add_operator<std::int64_t, std::int64_t>(input, op);
    ctx.on_checkpoint_ack = acks.callback();
  }
  ~AsyncHarness() {
    if (stage.joinable()) stage.join();
  }
  void push(Element e) { ASSERT_TRUE(input.channel->push(std::move(e))); }
  void start() {
    stage = std::thread([this] {
      detail::StopPredicate pred = [this] {
        if (!stop) return false;
        std::lock_guard lock(stop_mu);
        stop_seen = true;
        stop_cv.notify_all();
        return true;
      };
      try {
        dag.runners()[output.index].run(ctx, pred);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  }
  void finish() {
    input.channel->close(false);
    stage.join();
  }
  // Everything the stage emitted, as text.
  std::vector<std::string> emitted() {
    std::vector<std::string> out;
    while (auto e = output.channel->pop_for(0)) {
      switch (e->kind()) {
        case Element::kData:
          for (const auto& r : e->batch().rows()) out.push_back(std::to_string(r.value));
          break;
        case Element::kWatermark:
          out.push_back("wm:" + std::to_string(e->watermark().timestamp));
          break;
        case Element::kBarrier:
          out.push_back("barrier:" + std::to_string(e->barrier().checkpoint_id));
          break;
        default:
          out.push_back("drain");
      }
    }
    return out;
  }
};

TEST(AsyncStage, SynchronousModeWhenTheBackendCannotReadAsynchronously) {
  testing::RecordingBackend backend;
  AsyncHarness h;
  h.ctx.state_backend = &backend;
  h.push(Element::data(batch({1})));
  h.start();
  h.finish();
  EXPECT_EQ(h.op->log(), (std::vector<std::string>{"sync:1", "flush", "close"}));
}

TEST(AsyncStage, WatermarkWaitsForEarlierRecordsWhileADrainMarkerDoesNot) {
  AsyncBackend backend;
  backend.defer = true;
  AsyncHarness h;
  h.ctx.state_backend = &backend;
  h.push(Element::data(batch({1, 11, 2})));  // 1 and 11 share key k1: 11 waits for 1
  h.push(Element(Watermark{50, false}));
  h.push(Element(DrainMarker{1, 2}));
  h.start();
  backend.wait_for_waiting(2);
  // The records wait on their reads: the drain marker is out already, the
  // watermark is held.
  const auto first = h.output.channel->pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind(), Element::kDrain);
  h.input.channel->close(false);  // the end of input drains the records
  backend.complete_all();         // 1 and 2 finish; 11 starts and reads
  backend.wait_for_waiting(1);
  backend.complete_all();
  h.stage.join();
  ASSERT_FALSE(h.failure);
  EXPECT_EQ(h.emitted(), (std::vector<std::string>{"1", "2", "11", "wm:50"}));
  const auto log = h.op->log();
  EXPECT_EQ(log, (std::vector<std::string>{"observed:50", "done:1:k1=1", "done:2:k2=1", "done:11:k1=2", "wm:50",
                                           "flush", "close"}));
  EXPECT_EQ(h.op->off_thread_resumes.load(), 0);  // resumed on the stage thread, not the backend's
  EXPECT_EQ(text_of(backend.get(h.op->id(), "k1")), "2");
}

TEST(AsyncStage, BarrierWaitsForRecordsInFlightBeforeTheSnapshot) {
  AsyncBackend backend;
  backend.defer = true;
  AsyncHarness h;
  h.ctx.state_backend = &backend;
  std::string k3_at_snapshot;
  backend.on_snapshot = [&] { k3_at_snapshot = text_of(backend.get(h.op->id(), "k3")); };
  h.push(Element::data(batch({3, 13})));
  h.push(Element(CheckpointBarrier{4, false, CheckpointBarrier::Mode::Aligned}));
  h.start();
  backend.wait_for_waiting(1);
  backend.complete_all();
  backend.wait_for_waiting(1);
  EXPECT_EQ(backend.snapshots_taken.load(), 0);
  backend.complete_all();
  h.acks.wait_for(1);
  h.finish();
  ASSERT_FALSE(h.failure);
  EXPECT_EQ(k3_at_snapshot, "2");
  EXPECT_EQ(h.acks.entries(), (std::vector<AckLog::Entry>{{4, true, ""}}));
  EXPECT_EQ(h.emitted(), (std::vector<std::string>{"3", "13", "barrier:4"}));
}

TEST(AsyncStage, EventTimeTimersRunAsTasksBeforeTheirWatermarkGoesOn) {
  AsyncBackend backend;
  AsyncHarness h;
  h.ctx.state_backend = &backend;
  h.op->async_timers = true;
  std::int64_t clock = 0;
  h.ctx.timers.clock = [&] { return clock; };
  h.op->on_open = [](CountingAsyncOp& op) {
    auto& timers = op.context()->timers;
    timers.register_event_time_timer(1000, "b");
    timers.register_event_time_timer(900, "a");
    timers.register_event_time_timer(2000, "c");
    timers.register_processing_time_timer(5, "p");
  };
  h.push(Element::data(batch({7})));
  h.push(Element(Watermark{1000, false}));
  h.push(Element(Watermark{1500, true}));  // idle: fires nothing, still forwarded in order
  h.start();
  h.finish();
  ASSERT_FALSE(h.failure);
  EXPECT_EQ(h.emitted(), (std::vector<std::string>{"7", "900", "1000", "wm:1000", "wm:1500"}));
  EXPECT_EQ(h.op->log(), (std::vector<std::string>{"done:7:k7=1", "observed:1000", "et:900:a", "et:1000:b",
                                                   "wm:1000", "observed:1500", "wm:1500", "flush", "close"}));
  // The processing-time timer at 5 never fell due, 2000 never passed.
  EXPECT_EQ(h.ctx.timers.event_timers().size(), 1u);
}

TEST(AsyncStage, DueProcessingTimeTimersFireThroughTheController) {
  AsyncBackend backend;
  AsyncHarness h;
  h.ctx.state_backend = &backend;
  h.ctx.timers.clock = [] { return std::int64_t{15}; };
  h.op->on_open = [](CountingAsyncOp& op) {
    op.context()->timers.register_processing_time_timer(20, "late");
    op.context()->timers.register_processing_time_timer(10, "early");
  };
  h.push(Element::data(batch({1})));
  h.start();
  h.finish();
  ASSERT_FALSE(h.failure);
  EXPECT_EQ(h.op->log(), (std::vector<std::string>{"pt:10:early", "done:1:k1=1", "flush", "close"}));
  EXPECT_EQ(h.ctx.timers.processing_timers().size(), 1u);
}

TEST(AsyncStage, AFailedRecordFailsTheStage) {
  AsyncBackend backend;
  AsyncHarness h;
  h.ctx.state_backend = &backend;
  h.push(Element::data(batch({1, -2, 3})));
  h.start();
  h.finish();
  ASSERT_TRUE(h.failure);
  try {
    std::rethrow_exception(h.failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "record -2 failed");
  }
  const auto log = h.op->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "close"), 0);  // a failed stage is not closed
  EXPECT_EQ(h.ctx.state_backend, &backend);
}

TEST(AsyncStage, CoalescedReadsAlternateFlushesAndPolls) {
  AsyncBackend backend;
  AsyncHarness h;
  h.ctx.state_backend = &backend;
  h.op->coalesce = true;
  h.op->deadlines = true;
  std::ostringstream lines;
  auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  logger->set_pattern("%l %v");
  h.ctx.logger = logger.get();
  h.push(Element::data(batch({1, 2, 11})));  // 11 waits behind 1 on key k1
  h.push(Element::data(batch({3})));
  h.start();
  h.finish();
  ASSERT_FALSE(h.failure);
  EXPECT_EQ(backend.batched_reads,
            (std::vector<std::vector<std::string>>{{"k1", "k2"}, {"k1"}, {"k3"}}));
  EXPECT_EQ(h.emitted(), (std::vector<std::string>{"1", "2", "11", "3"}));
  EXPECT_EQ(lines.str(),
            "warning operator declares both coalesce_reads() and deadline_aware(): read coalescing resumes batches "
            "inline, so deadline (priority) reordering is inert and the order_key is ignored\n");
  EXPECT_EQ(h.ctx.state_backend, &backend);  // the wrapper is gone with the stage
}

// The stage's read-coalescing wrapper goes with the stage while the snapshot
// worker may still have its captures to persist: they persist on the backend
// it wraps. The first persist is held until the stage has ended.
TEST(AsyncStage, CapturesPersistAfterTheCoalescingStageEnded) {
  AsyncBackend backend;
  backend.async_persist = true;
  AsyncHarness h;
  h.ctx.state_backend = &backend;
  h.op->coalesce = true;
  std::mutex mu;
  std::condition_variable cv;
  bool persisting = false;
  bool stage_gone = false;
  backend.on_persist = [&](CheckpointId id) {
    if (id.value() != 4) return;
    std::unique_lock lock(mu);
    persisting = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return stage_gone; });
  };
  h.push(Element::data(batch({1, 2})));
  h.push(Element(CheckpointBarrier{4, false, CheckpointBarrier::Mode::Aligned}));
  h.push(Element::data(batch({11})));
  h.push(Element(CheckpointBarrier{5, false, CheckpointBarrier::Mode::Aligned}));
  h.start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return persisting; }));
  }
  h.input.channel->close(false);
  // The stage puts the wrapped backend back when its run is over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::atomic_ref<StateBackend*>(h.ctx.state_backend).load() != &backend &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lock(mu);
    stage_gone = true;
  }
  cv.notify_all();
  h.stage.join();
  ASSERT_FALSE(h.failure);
  EXPECT_EQ(h.acks.entries(), (std::vector<AckLog::Entry>{{4, true, ""}, {5, true, ""}}));
  EXPECT_EQ(text_of(backend.get(h.op->id(), "k1")), "2");
}

// Reads still in flight when the stage is cancelled complete into frames that
// must still exist: the stage waits for them before it lets its records go.
TEST(AsyncStage, CancelWaitsForReadsStillInFlight) {
  AsyncBackend backend;
  backend.defer = true;
  AsyncHarness h;
  h.ctx.state_backend = &backend;
  h.push(Element::data(batch({1, 2, 3})));
  h.start();
  backend.wait_for_waiting(3);
  h.stop = true;
  h.input.channel->close(true);
  {
    std::unique_lock lock(h.stop_mu);
    h.stop_cv.wait(lock, [&] { return h.stop_seen; });
  }
  backend.complete_all();
  h.stage.join();
  ASSERT_FALSE(h.failure);
  const auto log = h.op->log();
  EXPECT_EQ(log, (std::vector<std::string>{"done:1:k1=1", "done:2:k2=1", "done:3:k3=1", "close"}));
  EXPECT_TRUE(h.output.channel->closed_aborted());
}

// Over the remote-read backend, reads that miss its hot tier load on the
// backend's executor and hand their records back to the stage thread; with
// coalesced reads the misses of one flush are one pool read.
TEST(AsyncStage, RemoteReadMissesResumeOnTheStageThread) {
  for (const bool coalesce : {false, true}) {
    AsyncHarness h;
    h.op->coalesce = coalesce;
    auto pool = std::make_shared<testing::RecordingPool>();
    const Bytes five{std::byte{'5'}};
    pool->commit(1, 0, {{h.op->id(), "k1", five}, {h.op->id(), "k2", five}}, {});
    RemoteReadBackend backend(pool, 1, 0);
    backend.restore(Snapshot{1, {}}, {});
    h.ctx.state_backend = &backend;
    h.push(Element::data(batch({1, 2, 11})));  // 11 reads k1 after 1 wrote it
    h.start();
    h.finish();
    ASSERT_FALSE(h.failure);
    EXPECT_EQ(h.op->off_thread_resumes, 0);
    const auto log = h.op->log();
    for (const char* line : {"done:1:k1=6", "done:2:k2=6", "done:11:k1=7"})
      EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    using Reads = std::vector<std::vector<std::string>>;
    EXPECT_EQ(pool->reads("k"), coalesce ? (Reads{{"k1", "k2"}}) : (Reads{{"k1"}, {"k2"}})) << "coalesce=" << coalesce;
  }
}

}  // namespace
}  // namespace rivul
