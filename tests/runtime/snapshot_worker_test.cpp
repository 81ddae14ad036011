/*
 * Tests a worker that persists queued checkpoint captures on its own thread and charges their
 * bytes to a memory budget meanwhile. Several tests hold a persist inside a gate, arrange the
 * queue behind it, then drain or cancel and read the results after the join. Stall reports are
 * timed by a fake clock shared by the worker and the joining thread, so they show exact seconds
 * without sleeping. Backend, callbacks and hooks are handed over by pointer, so each test declares
 * them before the worker, which they must outlive.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/snapshot_worker.h"
#include "support/pipeline.h"

namespace rivul {
namespace {

using testing::RecordingBackend;
using Clock = std::chrono::steady_clock;

// A controllable clock and a line collector. Timed waits of the joiner either
// end at their deadline at once (advancing the clock) or, once `real_waits`
// is set, block until notified.
class FakeHooks final : public detail::ChannelStallHooks {
 public:
  Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Returns false for a passed deadline and true for a wake. In the blocking mode `cv.wait` has no
  // predicate, so a wake may be spurious and the caller has to check its own condition again.
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline) override {
    if (real_waits_) {
      // The exchange empties `on_wait` before the call, so it runs once. The caller still holds
      // `lock` here, so the hook must not take that mutex.
      if (on_wait) std::exchange(on_wait, nullptr)();
      cv.wait(lock);
      return true;
    }
    std::lock_guard g(mu_);
    if (deadline > now_) now_ = deadline;
    return false;
  }
  void write(std::string_view line) override {
    std::function<void(std::size_t)> hook;
    std::size_t n;
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      n = lines_.size();
      // The hook is copied under the lock and called after its release, since a hook that calls
      // advance() or lines() would otherwise lock `mu_` twice.
      hook = on_line;
    }
    if (hook) hook(n);
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::function<void(std::size_t)> on_line;
  // Runs once, at the first blocking wait of the joiner.
  std::function<void()> on_wait;
  std::atomic<bool> real_waits_{false};

 private:
  std::mutex mu_;
  Clock::time_point now_{};
  std::vector<std::string> lines_;
};

// Blocks a persist until released.
struct PersistGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Runs on the worker's thread. `open` is never reset, so once the gate is released later
  // persists pass straight through.
  void enter_and_wait() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

struct Done {
  std::mutex mu;
  std::vector<std::tuple<std::uint64_t, bool, std::string>> calls;
  // The callback keeps `this`, so the object must outlive the worker. The tests read `calls`
  // without the lock because they do so only after the join.
  SnapshotWorker::Done fn() {
    return [this](std::uint64_t id, bool ok, std::string text) {
      std::lock_guard lock(mu);
      calls.emplace_back(id, ok, std::move(text));
    };
  }
};

SnapshotWorker::Job job(RecordingBackend& b, std::uint64_t id, std::size_t bytes, SnapshotWorker::Done done) {
  return SnapshotWorker::Job{CaptureHandle{CheckpointId(id), StateBackend::Bytes(bytes)}, &b, std::move(done)};
}

TEST(SnapshotWorker, DrainPersistsEverythingInOrder) {
  RecordingBackend backend(true);
  // A limit of 0 refuses nothing here: 100 + 50 bytes are charged against it below.
  auto budget = std::make_shared<MemoryBudget>(0, "execution");
  Done done;
  PersistGate gate;
  backend.on_persist = [&](std::uint64_t id) {
    if (id == 1) gate.enter_and_wait();
  };
  SnapshotWorker worker(1, budget);
  worker.start();
  ASSERT_TRUE(worker.enqueue(job(backend, 1, 100, done.fn())));
  gate.wait_entered();
  ASSERT_TRUE(worker.enqueue(job(backend, 2, 50, done.fn())));
  // Both captures are charged while one runs and one waits.
  EXPECT_EQ(budget->used_in(MemoryCategory::Checkpoint), 150u);
  gate.release();
  worker.drain_and_join();
  EXPECT_EQ(backend.persists(), (std::vector<std::uint64_t>{1, 2}));
  ASSERT_EQ(done.calls.size(), 2u);
  EXPECT_EQ(done.calls[0], std::make_tuple(std::uint64_t{1}, true, std::string()));
  EXPECT_EQ(done.calls[1], std::make_tuple(std::uint64_t{2}, true, std::string()));
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_FALSE(worker.enqueue(job(backend, 3, 10, done.fn())));  // closed: refused
  EXPECT_EQ(budget->used(), 0u);
}

TEST(SnapshotWorker, CancelFinishesTheRunningPersistAndDiscardsTheQueued) {
  RecordingBackend backend(true);
  auto budget = std::make_shared<MemoryBudget>(0, "execution");
  Done done;
  PersistGate gate;
  backend.on_persist = [&](std::uint64_t) { gate.enter_and_wait(); };
  FakeHooks hooks;
  // `on_wait` runs only in the blocking mode; with instant timeouts the gate would never open and
  // the running persist could not finish.
  hooks.real_waits_ = true;
  SnapshotWorker worker(1, budget);
  worker.set_stall_hooks(&hooks);
  worker.start();
  worker.enqueue(job(backend, 1, 8, done.fn()));
  gate.wait_entered();
  worker.enqueue(job(backend, 2, 8, done.fn()));
  // The running persist is let go only once the join has begun, so the
  // queued job is certainly discarded.
  hooks.on_wait = [&] { gate.release(); };
  worker.cancel_and_join();
  EXPECT_EQ(backend.persists(), (std::vector<std::uint64_t>{1}));
  // The discarded job gets no done callback, yet its 8 bytes go back to the budget as well.
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(std::get<0>(done.calls[0]), 1u);
  EXPECT_EQ(budget->used(), 0u);
}

TEST(SnapshotWorker, FailedPersistIsReportedAndTheNextJobRuns) {
  RecordingBackend backend(true);
  Done done;
  // Neither kind of exception may end the worker's thread: each becomes a failed result with a
  // text, and job 3 still persists.
  backend.on_persist = [](std::uint64_t id) {
    if (id == 1) throw std::runtime_error("disk full");
    if (id == 2) throw 7;  // not a std::exception
  };
  SnapshotWorker worker(1, nullptr);
  worker.start();
  for (std::uint64_t id : {1, 2, 3}) worker.enqueue(job(backend, id, 0, done.fn()));
  worker.drain_and_join();
  ASSERT_EQ(done.calls.size(), 3u);
  EXPECT_EQ(done.calls[0], std::make_tuple(std::uint64_t{1}, false, std::string("disk full")));
  EXPECT_EQ(done.calls[1], std::make_tuple(std::uint64_t{2}, false, std::string("unknown exception")));
  EXPECT_EQ(done.calls[2], std::make_tuple(std::uint64_t{3}, true, std::string()));
}

// Persists of 5 s and more are reported, failed ones too, while 4.9 s stays silent.
TEST(SnapshotWorker, SlowPersistIsReportedOnce) {
  struct Case {
    std::chrono::milliseconds took;
    bool ok;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {std::chrono::milliseconds(6000), true, {"SNAPSHOT_PERSIST_SLOW ckpt=4 took=6s ok=1\n"}},
      {std::chrono::milliseconds(5000), false, {"SNAPSHOT_PERSIST_SLOW ckpt=4 took=5s ok=0\n"}},
      {std::chrono::milliseconds(4900), true, {}},
  };
  for (const auto& c : cases) {
    RecordingBackend backend(true);
    FakeHooks hooks;
    // With instant timeouts the joiner would push the shared clock to its own deadlines and spoil
    // the measured time.
    hooks.real_waits_ = true;
    backend.on_persist = [&](std::uint64_t) {
      hooks.advance(c.took);
      if (!c.ok) throw std::runtime_error("failed");
    };
    SnapshotWorker worker(1, nullptr);
    worker.set_stall_hooks(&hooks);
    worker.start();
    worker.enqueue(job(backend, 4, 0, nullptr));
    worker.drain_and_join();
    EXPECT_EQ(hooks.lines(), c.lines) << c.took.count();
  }
}

TEST(SnapshotWorker, JoinReportsEveryThreeSecondsWhileAPersistRuns) {
  RecordingBackend backend(true);
  FakeHooks hooks;
  PersistGate gate;
  backend.on_persist = [&](std::uint64_t) { gate.enter_and_wait(); };
  hooks.on_line = [&](std::size_t n) {
    if (n == 2) {
      hooks.real_waits_ = true;  // the next wait lasts until the worker finishes
      gate.release();
    }
  };
  SnapshotWorker worker(1, nullptr);
  worker.set_stall_hooks(&hooks);
  worker.start();
  worker.enqueue(job(backend, 12, 0, nullptr));
  // The persist has to start while the clock is still at 0; otherwise the joiner's steps could
  // come first and the persist would report less than 6 s.
  gate.wait_entered();
  worker.drain_and_join();
  const auto lines = hooks.lines();
  // The persist itself took those six seconds, which it reports once done.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "SNAPSHOT_WORKER_JOIN_STUCK via=drain_and_join held=3s mid_persist_ckpt=12\n",
                       "SNAPSHOT_WORKER_JOIN_STUCK via=drain_and_join held=6s mid_persist_ckpt=12\n",
                       "SNAPSHOT_PERSIST_SLOW ckpt=12 took=6s ok=1\n",
                   }));
}

TEST(SnapshotWorker, BudgetRefusalQueuesNothing) {
  RecordingBackend backend(true);
  auto budget = std::make_shared<MemoryBudget>(100, "execution");
  SnapshotWorker worker(1, budget);
  worker.start();
  // Over the limit enqueue throws, whereas a closed worker makes it return false.
  EXPECT_THROW(worker.enqueue(job(backend, 1, 101, nullptr)), MemoryLimitExceeded);
  EXPECT_TRUE(worker.enqueue(job(backend, 2, 0, nullptr)));  // an empty capture charges nothing
  EXPECT_EQ(budget->refused(), 1u);
  worker.drain_and_join();
  EXPECT_EQ(backend.persists(), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(budget->used(), 0u);
}

TEST(SnapshotWorker, NeverStartedWorkerIsDestroyedWithoutWaiting) {
  RecordingBackend backend(true);
  auto budget = std::make_shared<MemoryBudget>(0, "execution");
  {
    SnapshotWorker worker(2, budget);
    // No thread runs, so the job stays queued with its 10 bytes charged until the destructor gives
    // them back.
    worker.enqueue(job(backend, 1, 10, nullptr));
    EXPECT_EQ(budget->used(), 10u);
  }
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_TRUE(backend.persists().empty());
}

}  // namespace
}  // namespace rivul
