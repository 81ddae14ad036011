// Asynchronous reads of the remote-read backend: hits and tombstones finish
// at once, misses load on the executor and come back through the scheduler of
// the thread that read.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "state/remote_read_backend.h"
#include "support/recording_pool.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::str;
using testing::loads;
using testing::hits;

using Bytes = StateBackend::Bytes;
using Values = std::vector<std::optional<std::string>>;

Values strs(const std::vector<std::optional<Bytes>>& vs) {
  Values out;
  for (const auto& v : vs) out.push_back(str(v));
  return out;
}


// A thread pool that counts the jobs given to it.
class CountingExecutor final : public async::CompletionExecutor {
 public:
  void submit_blocking(std::function<void()> job) override {
    ++jobs;
    inner_.submit_blocking(std::move(job));
  }
  void submit_read(int fd, void* buf, std::size_t len, std::function<void(long long)> completion) override {
    inner_.submit_read(fd, buf, len, std::move(completion));
  }
  std::atomic<int> jobs{0};

 private:
  async::ThreadPoolCompletionExecutor inner_{1};
};

// Resumptions handed to a thread's schedulers, kept for that thread to run.
struct Resumptions {
  struct Entry {
    std::string via;  // "async:<thread>" or "deadline:<thread>"
    std::coroutine_handle<> handle;
    std::uint64_t deadline;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> entries;

  void add(Entry e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
    cv.notify_all();
  }
  // The first entry whose via names `thread`, waited for.
  Entry take(const std::string& thread) {
    std::unique_lock lock(mu);
    for (;;) {
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->via.ends_with(":" + thread)) {
          Entry e = *it;
          entries.erase(it);
          return e;
        }
      }
      cv.wait(lock);
    }
  }
  void register_on(StateBackend& b, const std::string& thread, bool async, bool deadline) {
    if (async)
      b.set_async_resume_scheduler([this, thread](std::coroutine_handle<> h) { add({"async:" + thread, h, 0}); });
    if (deadline)
      b.set_deadline_resume_scheduler(
          [this, thread](std::coroutine_handle<> h, std::uint64_t d) { add({"deadline:" + thread, h, d}); });
  }
};

struct Fixture {
  std::shared_ptr<testing::RecordingPool> pool = std::make_shared<testing::RecordingPool>();
  std::shared_ptr<CountingExecutor> io = std::make_shared<CountingExecutor>();
  RemoteReadBackend backend{pool, 1, 1000, io};
  Resumptions resumptions;

  // Keys cold1..cold4 committed in checkpoint 1 and evicted; "hot" resident.
  Fixture() {
    RemoteReadBackend writer(pool, 1, 0);
    for (const char* k : {"cold1", "cold2", "cold3", "cold4", "hot"}) writer.put(1, k, std::string("v-") + k);
    writer.snapshot(1);
    backend.restore(Snapshot{1, {}}, {});
    (void)backend.get(1, "hot");
  }
};

// Starts a task; a task that suspended is resumed on this thread once its
// scheduler entry for `thread` arrives, which is checked to be `via`.
template <typename T>
T run(async::Task<T>& task, Resumptions& r, const std::string& thread = "", const std::string& via = "",
      std::uint64_t deadline = 0) {
  task.resume();
  if (!task.done()) {
    EXPECT_FALSE(via.empty()) << "suspended unexpectedly";
    const Resumptions::Entry e = r.take(thread);
    EXPECT_EQ(e.via, via + ":" + thread);
    EXPECT_EQ(e.deadline, deadline);
    e.handle.resume();
  } else {
    EXPECT_TRUE(via.empty()) << "finished without suspending";
  }
  EXPECT_TRUE(task.done());
  return task.get();
}

TEST(RemoteReadAsyncTest, HitsTombstonesAndThreadsWithoutASchedulerFinishAtOnce) {
  Fixture f;
  f.backend.erase(1, "cold3");
  f.resumptions.register_on(f.backend, "main", false, true);  // a deadline scheduler alone does not count
  const std::uint64_t loads_before = loads(), hits_before = hits();
  auto hot = f.backend.get_async(1, "hot");
  EXPECT_EQ(str(run(hot, f.resumptions)), "v-hot");
  auto erased = f.backend.get_async(1, "cold3", 9);
  EXPECT_EQ(run(erased, f.resumptions), std::nullopt);
  EXPECT_EQ(hits(), hits_before + 1);
  EXPECT_EQ(loads(), loads_before);

  auto cold = f.backend.get_async(1, "cold1", 9);
  EXPECT_EQ(str(run(cold, f.resumptions)), "v-cold1");
  EXPECT_EQ(loads(), loads_before + 1);
  EXPECT_EQ(f.pool->last_reader(), std::this_thread::get_id());
  const std::vector<std::string> keys{"hot", "cold2", "cold3"};
  auto many = f.backend.get_many_async(1, keys);
  EXPECT_EQ(strs(run(many, f.resumptions)), (Values{"v-hot", "v-cold2", std::nullopt}));
  EXPECT_EQ(f.io->jobs, 0);
  EXPECT_EQ(f.pool->reads("cold"), (std::vector<std::vector<std::string>>{{"cold1"}, {"cold2"}}));

  // Cleared schedulers: the thread reads synchronously again.
  f.resumptions.register_on(f.backend, "main", true, false);
  f.backend.set_async_resume_scheduler({});
  f.backend.set_deadline_resume_scheduler({});
  auto cleared = f.backend.get_async(1, "cold4");
  EXPECT_EQ(str(run(cleared, f.resumptions)), "v-cold4");
  EXPECT_EQ(f.io->jobs, 0);
}

// A miss loads on the executor's thread and resumes through the scheduler the
// reading thread registered: the deadline one, with the read's deadline, when
// there is one.
TEST(RemoteReadAsyncTest, MissesResumeThroughTheReadingThreadsScheduler) {
  struct Case {
    bool deadline_scheduler;
    std::optional<std::uint64_t> deadline;  // none: the plain get_async
    std::string via;
    std::uint64_t seen_deadline;
  };
  const Case cases[] = {{false, std::nullopt, "async", 0},
                        {false, 42, "async", 0},
                        {true, std::nullopt, "deadline", 0},
                        {true, 42, "deadline", 42}};
  for (const Case& c : cases) {
    Fixture f;
    f.resumptions.register_on(f.backend, "main", true, c.deadline_scheduler);
    const std::uint64_t before = loads();
    auto task = c.deadline ? f.backend.get_async(1, "cold1", *c.deadline) : f.backend.get_async(1, "cold1");
    EXPECT_EQ(str(run(task, f.resumptions, "main", c.via, c.seen_deadline)), "v-cold1");
    EXPECT_EQ(f.io->jobs, 1);
    EXPECT_EQ(loads(), before + 1);
    EXPECT_NE(f.pool->last_reader(), std::this_thread::get_id());
    auto again = f.backend.get_async(1, "cold1");
    EXPECT_EQ(str(run(again, f.resumptions)), "v-cold1") << "kept in the hot tier";
  }
}

// One backend serving two stage threads: each thread's misses come back
// through its own scheduler.
TEST(RemoteReadAsyncTest, EachThreadResumesThroughItsOwnScheduler) {
  Fixture f;
  auto reader = [&](const std::string name, const char* key) {
    f.resumptions.register_on(f.backend, name, true, name == "two");
    auto task = f.backend.get_async(1, key, 5);
    EXPECT_EQ(str(run(task, f.resumptions, name, name == "two" ? "deadline" : "async", name == "two" ? 5 : 0)),
              std::string("v-") + key);
  };
  std::thread one(reader, "one", "cold1");
  std::thread two(reader, "two", "cold2");
  one.join();
  two.join();
  EXPECT_EQ(f.io->jobs, 2);
}

// All misses of a batch are one pool read, one job and one counted load;
// tombstoned keys are never asked for.
TEST(RemoteReadAsyncTest, ABatchOfMissesIsOneLoad) {
  Fixture f;
  f.resumptions.register_on(f.backend, "main", true, true);
  f.backend.erase(1, "cold3");
  const std::vector<std::string> none;
  auto empty = f.backend.get_many_async(1, none);
  EXPECT_TRUE(run(empty, f.resumptions).empty());
  const std::vector<std::string> resident{"hot", "hot"};
  auto hot = f.backend.get_many_async(1, resident);
  EXPECT_EQ(strs(run(hot, f.resumptions)), (Values{"v-hot", "v-hot"}));
  EXPECT_EQ(f.io->jobs, 0);

  const std::uint64_t before = loads();
  const std::vector<std::string> keys{"cold1", "hot", "cold3", "absent", "cold2"};
  auto many = f.backend.get_many_async(1, keys);
  EXPECT_EQ(strs(run(many, f.resumptions, "main", "deadline", 0)),
            (Values{"v-cold1", "v-hot", std::nullopt, std::nullopt, "v-cold2"}));
  EXPECT_EQ(f.io->jobs, 1);
  EXPECT_EQ(loads(), before + 1);
  EXPECT_EQ(f.pool->reads("cold"), (std::vector<std::vector<std::string>>{{"cold1", "absent", "cold2"}}));
  const std::vector<std::string> filled{"cold1", "cold2"};
  auto again = f.backend.get_many_async(1, filled);
  EXPECT_EQ(strs(run(again, f.resumptions)), (Values{"v-cold1", "v-cold2"})) << "filled";
}

// What changed while a load was in flight wins over the loaded value: an
// erase, a newer write, a commit. The reader still gets what was loaded.
TEST(RemoteReadAsyncTest, ALoadDoesNotRefillWhatChangedWhileItRan) {
  enum class Change { kErase, kWrite, kCommit };
  for (const Change change : {Change::kErase, Change::kWrite, Change::kCommit}) {
    Fixture f;
    f.resumptions.register_on(f.backend, "main", true, false);
    const std::uint64_t resident = f.backend.hot_bytes();
    auto task = f.backend.get_async(1, "cold1");
    task.resume();
    const Resumptions::Entry e = f.resumptions.take("main");
    if (change == Change::kErase) f.backend.erase(1, "cold1");
    if (change == Change::kWrite) f.backend.put(1, "cold1", "new");
    if (change == Change::kCommit) f.backend.snapshot(2);
    e.handle.resume();
    ASSERT_TRUE(task.done());
    EXPECT_EQ(str(task.get()), "v-cold1");
    switch (change) {
      case Change::kErase:
        EXPECT_EQ(f.backend.hot_bytes(), resident);
        EXPECT_EQ(f.backend.get(1, "cold1"), std::nullopt);
        break;
      case Change::kWrite:
        EXPECT_EQ(str(f.backend.get(1, "cold1")), "new");
        break;
      case Change::kCommit:
        EXPECT_EQ(f.backend.hot_bytes(), resident);
        break;
    }
  }
}

// A load that fails reaches every reader as its error, never as an absent key.
TEST(RemoteReadAsyncTest, AFailedLoadFailsItsReaders) {
  for (const bool with_scheduler : {false, true}) {
    Fixture f;
    if (with_scheduler) f.resumptions.register_on(f.backend, "main", true, false);
    f.pool->fail_reads = true;
    const std::string via = with_scheduler ? "async" : "";
    auto one = f.backend.get_async(1, "cold1");
    EXPECT_THROW(run(one, f.resumptions, "main", via), std::runtime_error);
    const std::vector<std::string> keys{"hot", "cold2"};
    auto many = f.backend.get_many_async(1, keys);
    EXPECT_THROW(run(many, f.resumptions, "main", via), std::runtime_error);
    f.pool->fail_reads = false;
    auto retried = f.backend.get_many_async(1, keys);
    EXPECT_EQ(strs(run(retried, f.resumptions, "main", via)), (Values{"v-hot", "v-cold2"}));
  }
}

}  // namespace
}  // namespace rivul
