/*
 * Drives CoalescingBackend from a single thread, with coroutines standing in for records. A record
 * suspends in get_async, flush() hands the parked reads to the inner backend as one get_many_async
 * call per operator, and the batch's end resumes the records, which then write to a log. The order
 * of that log is therefore the order in which readers were resumed. BatchBackend notes what
 * reaches it; tests seed it through the qualified InMemoryStateBackend::put so that the seeding
 * leaves no trace in its call list. When a batch is told to finish later, the test must resume the
 * collected handle itself. The last tests put the same wrapper over RemoteReadBackend and
 * KeyedState.
 */
#include "state/coalescing_backend.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_pool.h"
#include "state/remote_read_backend.h"
#include "common/error_of.h"

namespace rivul {
namespace {

using Bytes = StateBackend::Bytes;
using Results = std::vector<std::optional<Bytes>>;
using rivul::testing::error_of;

// Built from pointer and size, so zero bytes inside a value are kept.
std::string text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

Bytes bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}

// How the inner backend answers a batched read.
enum class Answer { values, throw_on_call, task_throws, one_short, one_extra };

// An in-memory backend that reads asynchronously, records its batched reads
// and the names of the other operations that reach it, and answers batches
// as told: at once, or later through the resume scheduler it was given.
class BatchBackend : public InMemoryStateBackend {
 public:
  // Read while a batch is being answered, so a test can change it between two flushes.
  Answer answer = Answer::values;
  bool later = false;
  bool tag_positions = false;  // values come back as "<value>@<position>"
  // Operator id and keys of each batched read, in call order and with duplicates kept. It is
  // mutable because reads are const.
  mutable std::vector<std::pair<std::uint64_t, std::vector<std::string>>> batches;
  // Batched reads and supports_async_get are left out of this list, so a forwarded operation can
  // be checked as exactly one name.
  mutable std::vector<std::string> calls;
  std::function<void(std::coroutine_handle<>)> scheduler;

  bool supports_async_get() const override { return true; }

  // Deliberately not a coroutine. The batch is recorded and throw_on_call throws during the call
  // itself, before any task exists, whereas an exception in answer_ is kept in the task. The
  // wrapper has to cope with both.
  async::Task<Results> get_many_async(OperatorId op, const std::vector<std::string>& keys) const override {
    batches.emplace_back(op.value(), keys);
    if (answer == Answer::throw_on_call) throw std::runtime_error("inner refused the batch");
    return answer_(op, keys);
  }
  void set_async_resume_scheduler(std::function<void(std::coroutine_handle<>)> s) override {
    calls.push_back("set_async_resume_scheduler");
    scheduler = std::move(s);
  }
  void set_deadline_resume_scheduler(std::function<void(std::coroutine_handle<>, std::uint64_t)> s) override {
    calls.push_back("set_deadline_resume_scheduler");
    // Keeps only whether a callable arrived: a wrapper that forwarded the call but passed on an
    // empty function would leave this false.
    deadline_scheduler_set = static_cast<bool>(s);
  }
  bool deadline_scheduler_set = false;

  // Recorded, then done as the in-memory backend does.
  void put(OperatorId op, std::string_view k, std::string_view v) override {
    log_("put");
    InMemoryStateBackend::put(op, k, v);
  }
  std::optional<Bytes> get(OperatorId op, std::string_view k) const override {
    log_("get");
    return InMemoryStateBackend::get(op, k);
  }
  void erase(OperatorId op, std::string_view k) override {
    log_("erase");
    InMemoryStateBackend::erase(op, k);
  }
  void scan(OperatorId op, const ScanFn& fn) const override {
    log_("scan");
    InMemoryStateBackend::scan(op, fn);
  }
  void stage_operator_rows(OperatorId op, CheckpointId c) override {
    log_("stage_operator_rows");
    InMemoryStateBackend::stage_operator_rows(op, c);
  }
  Snapshot snapshot(CheckpointId c) override {
    log_("snapshot");
    return InMemoryStateBackend::snapshot(c);
  }
  bool supports_async_persist() const override {
    log_("supports_async_persist");
    return InMemoryStateBackend::supports_async_persist();
  }
  CaptureHandle capture(CheckpointId c) override {
    log_("capture");
    return InMemoryStateBackend::capture(c);
  }
  Snapshot persist(CaptureHandle h) override {
    log_("persist");
    // The size is taken before the bytes are moved out on the next line. The base class is not
    // called, since its capture refuses async persist; the snapshot is built straight from the
    // handle.
    persisted_bytes = h.bytes.size();
    return Snapshot{h.checkpoint_id, std::move(h.bytes)};
  }
  void restore(const Snapshot& s, const KeyGroupRange& r) override {
    log_("restore");
    InMemoryStateBackend::restore(s, r);
  }
  Snapshot combine_snapshots(std::vector<Snapshot> s) const override {
    log_("combine_snapshots");
    return InMemoryStateBackend::combine_snapshots(std::move(s));
  }
  void purge_checkpoint(CheckpointId c) override {
    log_("purge_checkpoint");
    InMemoryStateBackend::purge_checkpoint(c);
  }
  std::vector<CheckpointId> list_checkpoints() const override {
    log_("list_checkpoints");
    // A fixed answer that the stored state could not produce, so a caller seeing 3 knows it came
    // from here.
    return {CheckpointId(3)};
  }
  void set_state_versions(StateVersionMap v) override {
    log_("set_state_versions");
    InMemoryStateBackend::set_state_versions(std::move(v));
  }
  StateVersionMap restored_state_versions() const override {
    log_("restored_state_versions");
    return InMemoryStateBackend::restored_state_versions();
  }
  void record_state_fingerprint(OperatorId op, const std::string& s, std::uint64_t f) override {
    log_("record_state_fingerprint");
    InMemoryStateBackend::record_state_fingerprint(op, s, f);
  }
  std::optional<std::uint64_t> restored_state_fingerprint(OperatorId op, const std::string& s) const override {
    log_("restored_state_fingerprint");
    return InMemoryStateBackend::restored_state_fingerprint(op, s);
  }
  void clear_state_fingerprint(OperatorId op, const std::string& s) override {
    log_("clear_state_fingerprint");
    InMemoryStateBackend::clear_state_fingerprint(op, s);
  }
  Bytes export_arrow_snapshot() const override {
    log_("export_arrow_snapshot");
    return InMemoryStateBackend::export_arrow_snapshot();
  }
  void set_restore_base(const std::string& l) override {
    log_("set_restore_base");
    InMemoryStateBackend::set_restore_base(l);
  }
  // Operations the wrapper keeps to itself.
  void set_memory_budget(std::shared_ptr<MemoryBudget> b) override {
    log_("set_memory_budget");
    InMemoryStateBackend::set_memory_budget(std::move(b));
  }
  // This and the overrides below answer differently from what the wrapper must report (no, 0,0 and
  // none), so a call that leaked through would show in the outcome as well as in the call list.
  bool supports_expiry_compaction() const override {
    log_("supports_expiry_compaction");
    return true;
  }
  void set_expiry_filter(std::function<bool(OperatorId, std::string_view, std::string_view)>) override {
    log_("set_expiry_filter");
  }
  std::pair<std::uint64_t, std::uint64_t> compact_expired(OperatorId) override {
    log_("compact_expired");
    return {5, 6};
  }
  std::optional<std::size_t> last_snapshot_bytes() const override {
    log_("last_snapshot_bytes");
    return 42;
  }

  std::size_t persisted_bytes = 0;

 private:
  // Awaiter that always suspends and gives the coroutine's handle to the scheduler, leaving the
  // resumption to whoever holds the handle. It points at the backend's scheduler member, which
  // must be set before a delayed batch runs, because calling an empty std::function throws.
  struct Handoff {
    const std::function<void(std::coroutine_handle<>)>* scheduler;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { (*scheduler)(h); }
    void await_resume() const noexcept {}
  };

  void log_(const char* name) const { calls.emplace_back(name); }

  // The keys are held by reference across the suspension, so the caller's vector has to live until
  // the task ends. The operator id is copied into the frame.
  async::Task<Results> answer_(OperatorId op, const std::vector<std::string>& keys) const {
    // With later set, everything below waits for the handle to be resumed, which is how
    // task_throws becomes a failure that arrives after flush() has returned.
    if (later) co_await Handoff{&scheduler};
    if (answer == Answer::task_throws) throw std::runtime_error("inner batch failed");
    Results out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The qualified call skips the recording override, so answering a batch adds no "get" to the
      // call list.
      auto v = InMemoryStateBackend::get(op, keys[i]);
      // An absent key stays absent and gets no tag. A value "A" found at position 2 becomes "A@2".
      if (v && tag_positions) v = bytes(text(*v) + "@" + std::to_string(i));
      out.push_back(std::move(v));
    }
    // Both wrong counts are made from a correct answer: three keys give two results here, or four
    // with the stray one below. Dropping one needs a batch of at least one key.
    if (answer == Answer::one_short) out.pop_back();
    if (answer == Answer::one_extra) out.push_back(bytes("stray"));
    co_return out;
  }
};

// A record that reads one key and logs what it got when it continues:
// "key=value", "key=<absent>", or "key!" when the read failed (the failure
// then ends the record).
async::Task<void> record(const StateBackend& b, OperatorId op, std::string key, std::vector<std::string>& log) {
  try {
    // The key belongs to this coroutine's frame, so it stays alive for as long as the read is
    // suspended.
    auto v = co_await b.get_async(op, key);
    log.push_back(key + "=" + (v ? text(*v) : "<absent>"));
  } catch (const std::exception&) {
    log.push_back(key + "!");
    // Rethrown so that the task ends with the error and its get() reports it. Without this the
    // record would look successful.
    throw;
  }
}

// Started records, kept alive until the test ends.
struct Records {
  // Each task holds a reference to the log below, so a Records object must stay where it is once a
  // record has started.
  std::vector<async::Task<void>> tasks;
  std::vector<std::string> log;

  void start(const StateBackend& b, OperatorId op, std::string key) {
    // The task is stored before it first runs; resuming it carries the record up to its read,
    // where it suspends.
    tasks.push_back(record(b, op, std::move(key), log));
    tasks.back().resume();
  }
  // With no tasks, both this and none_done() return true, so they say something only after
  // start().
  bool all_done() const {
    for (const auto& t : tasks)
      if (!t.done()) return false;
    return true;
  }
  bool none_done() const {
    for (const auto& t : tasks)
      if (t.done()) return false;
    return true;
  }
};

using Batches = std::vector<std::pair<std::uint64_t, std::vector<std::string>>>;

// The position tags prove that each reader gets the result at its own place. The two reads of "a"
// are not merged: they sit at positions 0 and 2 and come back as A@0 and A@2.
TEST(CoalescingBackendTest, ReadsOfOneOperatorBecomeOneBatchAnsweredByPosition) {
  BatchBackend inner;
  inner.tag_positions = true;
  inner.InMemoryStateBackend::put(1, "a", "A");
  inner.InMemoryStateBackend::put(1, "b", "B");
  CoalescingBackend co(inner);
  EXPECT_TRUE(co.supports_async_get());

  Records r;
  for (const char* k : {"a", "b", "a", "missing"}) r.start(co, 1, k);
  // Starting the records has only parked their reads; the inner backend hears of them at the
  // flush.
  EXPECT_TRUE(inner.batches.empty());
  EXPECT_TRUE(r.none_done());

  EXPECT_TRUE(co.flush_pending_reads());
  EXPECT_EQ(inner.batches, (Batches{{1, {"a", "b", "a", "missing"}}}));
  EXPECT_EQ(r.log, (std::vector<std::string>{"a=A@0", "b=B@1", "a=A@2", "missing=<absent>"}));
  EXPECT_TRUE(r.all_done());
  // get() rethrows a stored failure, so this confirms that the records ended normally and not
  // merely that they ended.
  for (auto& t : r.tasks) EXPECT_NO_THROW(t.get());
  EXPECT_FALSE(co.flush());
}

// The reads arrive as 9, 4, 9, yet operator 4 is sent first. Within operator 9 the order of
// arrival holds, giving x and then y. The differing values for the shared key "x" would expose
// answers mixed up between operators.
TEST(CoalescingBackendTest, OneBatchPerOperatorSmallestIdFirst) {
  BatchBackend inner;
  inner.InMemoryStateBackend::put(9, "x", "nine");
  inner.InMemoryStateBackend::put(4, "x", "four");
  CoalescingBackend co(inner);
  Records r;
  r.start(co, 9, "x");
  r.start(co, 4, "x");
  r.start(co, 9, "y");

  EXPECT_TRUE(co.flush());
  EXPECT_EQ(inner.batches, (Batches{{4, {"x"}}, {9, {"x", "y"}}}));
  EXPECT_EQ(r.log, (std::vector<std::string>{"x=four", "x=nine", "y=<absent>"}));
}

TEST(CoalescingBackendTest, NothingParkedMeansNothingCalled) {
  BatchBackend inner;
  CoalescingBackend co(inner);
  EXPECT_FALSE(co.flush_pending_reads());
  {
    // A read that is never awaited parks nothing.
    auto never_awaited = co.get_async(1, "a");
    EXPECT_FALSE(co.flush());
  }
  EXPECT_TRUE(inner.batches.empty());
  // Building the wrapper must not touch the inner backend through a recorded operation either.
  EXPECT_TRUE(inner.calls.empty());
}

// Both keys have to be stored beforehand, as the results are dereferenced without a check.
async::Task<void> two_reads(const StateBackend& b, std::vector<std::string>& log) {
  auto first = co_await b.get_async(1, "a");
  log.push_back("a=" + text(*first));
  auto second = co_await b.get_async(1, "b");
  log.push_back("b=" + text(*second));
}

// The inner batch finishes inside flush(), so the reader resumes there and parks its read of "b"
// while that flush is still running. The read must stay for the next flush; otherwise a chain of
// dependent reads would be drained by a single call.
TEST(CoalescingBackendTest, ReadIssuedByAResumedReaderWaitsForTheNextFlush) {
  BatchBackend inner;
  inner.InMemoryStateBackend::put(1, "a", "1");
  inner.InMemoryStateBackend::put(1, "b", "2");
  CoalescingBackend co(inner);
  std::vector<std::string> log;
  auto t = two_reads(co, log);
  t.resume();

  EXPECT_TRUE(co.flush());
  EXPECT_EQ(log, (std::vector<std::string>{"a=1"}));
  EXPECT_FALSE(t.done());
  // Returns true because the read parked during the previous flush is now the pending one.
  EXPECT_TRUE(co.flush());
  EXPECT_EQ(log, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(t.done());
  EXPECT_FALSE(co.flush());
  EXPECT_EQ(inner.batches, (Batches{{1, {"a"}}, {1, {"b"}}}));
}

// A parked read holds its key and no value. The lookup happens at the flush, after the second put
// has reached the inner backend, so the reader sees "new" although it was started while "old" was
// stored.
TEST(CoalescingBackendTest, WriteBeforeTheFlushIsSeenByTheParkedRead) {
  BatchBackend inner;
  CoalescingBackend co(inner);
  co.put(1, "k", "old");
  Records r;
  r.start(co, 1, "k");
  co.put(1, "k", "new");
  EXPECT_TRUE(co.flush());
  EXPECT_EQ(r.log, (std::vector<std::string>{"k=new"}));
}

async::Task<void> deadline_read(const StateBackend& b, std::vector<std::string>& log) {
  // The third argument selects the deadline form of the read, which the wrapper must park in the
  // same way as the plain form.
  auto v = co_await b.get_async(1, "a", 77);
  log.push_back("a=" + text(*v));
}

TEST(CoalescingBackendTest, DeadlineReadsAreCoalescedToo) {
  BatchBackend inner;
  inner.InMemoryStateBackend::put(1, "a", "1");
  CoalescingBackend co(inner);
  std::vector<std::string> log;
  Records r;
  r.start(co, 1, "a");
  auto t = deadline_read(co, log);
  t.resume();
  EXPECT_TRUE(inner.batches.empty());
  EXPECT_TRUE(co.flush());
  // One batch with the key twice: the deadline read joins the plain read of its operator and keeps
  // its own position.
  EXPECT_EQ(inner.batches, (Batches{{1, {"a", "a"}}}));
  EXPECT_TRUE(t.done());
  EXPECT_EQ(log, (std::vector<std::string>{"a=1"}));
}

TEST(CoalescingBackendTest, BatchCompletedLaterThroughTheForwardedScheduler) {
  BatchBackend inner;
  inner.later = true;
  inner.InMemoryStateBackend::put(1, "a", "1");
  CoalescingBackend co(inner);
  std::vector<std::coroutine_handle<>> ready;
  // The scheduler only collects handles, so nothing continues until the test resumes one. It has
  // to be set before the flush, because the inner batch uses it as soon as it starts.
  co.set_async_resume_scheduler([&](std::coroutine_handle<> h) { ready.push_back(h); });

  Records r;
  r.start(co, 1, "a");
  r.start(co, 1, "b");
  // True means that reads were launched, not that they were answered: both readers are still
  // suspended here.
  EXPECT_TRUE(co.flush());
  // One handle for two readers, because it is the batch that suspends in the inner backend. The
  // readers wait on the batch.
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(r.none_done());
  EXPECT_FALSE(co.flush());  // launched reads are no longer parked

  // This single call finishes the batch and resumes both readers in the order in which they
  // parked.
  ready.front().resume();
  EXPECT_TRUE(r.all_done());
  EXPECT_EQ(r.log, (std::vector<std::string>{"a=1", "b=<absent>"}));
}

// A failed batch must never read as "absent": each reader is resumed once, in
// order, and its read ends with an error that fails its record.
TEST(CoalescingBackendTest, FailedBatchFailsEveryReaderInsteadOfReadingAbsent) {
  // The message is compared in full, so an inner error has to arrive unchanged and a wrong count
  // has to name the operator and both numbers.
  struct Case {
    const char* name;
    Answer answer;
    bool later;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"call throws", Answer::throw_on_call, false, "inner refused the batch"},
      {"task throws at once", Answer::task_throws, false, "inner batch failed"},
      {"task throws later", Answer::task_throws, true, "inner batch failed"},
      {"one result short", Answer::one_short, false,
       "CoalescingBackend: batched read of operator 7 returned 2 results for 3 keys"},
      {"one result extra", Answer::one_extra, true,
       "CoalescingBackend: batched read of operator 7 returned 4 results for 3 keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchBackend inner;
    inner.answer = c.answer;
    inner.later = c.later;
    // All three keys are stored, so a reader that logged "<absent>" would have turned the failure
    // into a wrong answer.
    for (const char* k : {"a", "b", "c"}) inner.InMemoryStateBackend::put(7, k, "stored");
    CoalescingBackend co(inner);
    std::vector<std::coroutine_handle<>> ready;
    co.set_async_resume_scheduler([&](std::coroutine_handle<> h) { ready.push_back(h); });

    Records r;
    for (const char* k : {"a", "b", "c"}) r.start(co, 7, k);
    EXPECT_TRUE(co.flush());
    // Walked by index because resuming a handle may push another one, and growth of the vector
    // would invalidate iterators.
    for (std::size_t i = 0; i < ready.size(); ++i) ready[i].resume();
    // A batch told to finish later suspends once for all three keys, and the other cases never use
    // the scheduler.
    EXPECT_EQ(ready.size(), c.later ? 1u : 0u);

    EXPECT_EQ(r.log, (std::vector<std::string>{"a!", "b!", "c!"}));
    ASSERT_TRUE(r.all_done());
    // Every reader is given the batch's error, not just the first one resumed.
    for (auto& t : r.tasks) EXPECT_EQ(error_of([&] { t.get(); }), c.error);

    // The wrapper still serves the next batch.
    inner.answer = Answer::values;
    // The handles collected so far have already been resumed and must not be resumed again. The
    // delay setting is unchanged, so the new read may still need the loop below.
    ready.clear();
    Records again;
    again.start(co, 7, "a");
    EXPECT_TRUE(co.flush());
    for (std::size_t i = 0; i < ready.size(); ++i) ready[i].resume();
    EXPECT_EQ(again.log, (std::vector<std::string>{"a=stored"}));
  }
}

TEST(CoalescingBackendTest, DestroyedWrapperResumesNoReader) {
  BatchBackend inner;
  inner.later = true;
  std::vector<std::coroutine_handle<>> ready;
  // Both groups of records are declared outside the block so that their suspended frames outlive
  // the wrapper.
  Records parked;
  Records in_flight;
  {
    CoalescingBackend co(inner);
    co.set_async_resume_scheduler([&](std::coroutine_handle<> h) { ready.push_back(h); });
    // This read is launched by the flush, while the one started after the flush stays parked.
    // Together they cover both states a reader can be in when the wrapper goes away.
    in_flight.start(co, 1, "a");
    EXPECT_TRUE(co.flush());
    parked.start(co, 1, "b");
  }
  ASSERT_EQ(ready.size(), 1u);
  // The inner coroutine still reads its keys by reference here, so the batch's own data must have
  // outlived the wrapper. The batch runs to its end but must leave its reader suspended.
  ready.front().resume();  // the batch ends after the wrapper is gone
  EXPECT_TRUE(parked.none_done());
  EXPECT_TRUE(in_flight.none_done());
  EXPECT_TRUE(parked.log.empty());
  EXPECT_TRUE(in_flight.log.empty());
  // The records still own their suspended frames and destroy them cleanly.
}

// Each row performs one operation on the wrapper and checks both the value returned and the single
// name recorded by the inner backend. The rows run in order and share state: "p" is erased before
// the scan, which therefore sees only k=v, and the snapshot row fills the value that the restore
// row uses.
TEST(CoalescingBackendTest, ForwardsStateOperationsAndKeepsTheRestToItself) {
  BatchBackend inner;
  inner.InMemoryStateBackend::put(1, "k", "v");
  CoalescingBackend co(inner);
  EXPECT_EQ(co.description(), "coalescing(in-memory state backend)");

  struct Case {
    const char* forwarded_as;  // empty: not forwarded
    std::function<std::string()> act;
    std::string outcome;
  };
  // Wraps an action without a result so that it fits the table; an exception from it would still
  // fail the test.
  auto ok = [](auto&& f) {
    return [f]() -> std::string {
      f();
      return "ok";
    };
  };
  // Declared ahead of the table because its lambdas capture these by reference.
  Snapshot taken;
  StateVersionMap versions;
  const std::vector<Case> cases = {
      {"put", ok([&] { co.put(1, "p", "q"); }), "ok"},
      {"get", [&] { return text(*co.get(1, "k")); }, "v"},
      {"erase", ok([&] { co.erase(1, "p"); }), "ok"},
      {"scan", [&] {
         std::string seen;
         co.scan(1, [&](std::string_view k, std::string_view v) { seen += std::string(k) + "=" + std::string(v); });
         return seen;
       }, "k=v"},
      {"stage_operator_rows", ok([&] { co.stage_operator_rows(1, 2); }), "ok"},
      {"snapshot", [&] {
         taken = co.snapshot(2);
         return std::to_string(taken.checkpoint_id.value()) + (taken.bytes.empty() ? " empty" : " bytes");
       }, "2 bytes"},
      {"supports_async_persist", [&] { return std::string(co.supports_async_persist() ? "yes" : "no"); }, "no"},
      {"capture", [&] { return error_of([&] { co.capture(2); }); },
       "StateBackend::capture: async persist not supported"},
      {"persist", [&] {
         // The three bytes of "xyz" must reach the inner backend, which reports the size it was
         // given.
         co.persist(CaptureHandle{4, bytes("xyz")});
         return std::to_string(inner.persisted_bytes);
       }, "3"},
      {"restore", ok([&] { co.restore(taken, KeyGroupRange{}); }), "ok"},
      {"combine_snapshots", [&] {
         std::vector<Snapshot> one;
         one.push_back(Snapshot{5, bytes("s")});
         return text(co.combine_snapshots(std::move(one)).bytes);
       }, "s"},
      {"purge_checkpoint", ok([&] { co.purge_checkpoint(2); }), "ok"},
      {"list_checkpoints", [&] { return std::to_string(co.list_checkpoints().at(0).value()); }, "3"},
      {"set_state_versions", ok([&] { co.set_state_versions(versions); }), "ok"},
      {"restored_state_versions", ok([&] { (void)co.restored_state_versions(); }), "ok"},
      {"record_state_fingerprint", ok([&] { co.record_state_fingerprint(1, "slot", 9); }), "ok"},
      {"restored_state_fingerprint", ok([&] { (void)co.restored_state_fingerprint(1, "slot"); }), "ok"},
      {"clear_state_fingerprint", ok([&] { co.clear_state_fingerprint(1, "slot"); }), "ok"},
      {"export_arrow_snapshot", [&] { return std::string(co.export_arrow_snapshot().empty() ? "empty" : "bytes"); },
       "bytes"},
      {"set_restore_base", ok([&] { co.set_restore_base("/x"); }), "ok"},
      {"set_async_resume_scheduler", ok([&] { co.set_async_resume_scheduler([](std::coroutine_handle<>) {}); }),
       "ok"},
      {"set_deadline_resume_scheduler", [&] {
         co.set_deadline_resume_scheduler([](std::coroutine_handle<>, std::uint64_t) {});
         // Checks the callable itself as well as the call: it must still be non-empty after
         // passing through the wrapper.
         return std::string(inner.deadline_scheduler_set ? "moved" : "lost");
       }, "moved"},
      {"", ok([&] { co.set_memory_budget(nullptr); }), "ok"},
      {"", [&] { return std::string(co.supports_expiry_compaction() ? "yes" : "no"); }, "no"},
      {"", ok([&] { co.set_expiry_filter([](OperatorId, std::string_view, std::string_view) { return true; }); }),
       "ok"},
      {"", [&] {
         auto [a, b] = co.compact_expired(1);
         return std::to_string(a) + "," + std::to_string(b);
       }, "0,0"},
      {"", [&] { return std::string(co.last_snapshot_bytes() ? "some" : "none"); }, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwarded_as[0] ? c.forwarded_as : "kept");
    // Cleared for each row, so that the comparison below sees only what this row's operation
    // caused.
    inner.calls.clear();
    EXPECT_EQ(c.act(), c.outcome);
    if (c.forwarded_as[0])
      EXPECT_EQ(inner.calls, std::vector<std::string>{c.forwarded_as});
    else
      EXPECT_TRUE(inner.calls.empty()) << inner.calls.front();
  }

  // A batched read of the caller's own goes straight through, not parked.
  std::vector<std::string> keys = {"k", "none"};
  auto many = co.get_many_async(1, keys);
  // The inner backend has the batch before the returned task is first resumed, and no flush was
  // needed.
  EXPECT_EQ(inner.batches, (Batches{{1, {"k", "none"}}}));
  // No delay is set on the inner backend, so one resume carries the batch to its end and get() has
  // its results.
  many.resume();
  auto got = many.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(text(*got[0]), "v");
  EXPECT_FALSE(got[1]);
  EXPECT_FALSE(co.flush());
}

// A record that reads through the lent entry point and copies the bytes
// before it ends.
async::Task<void> lent_record(const StateBackend& b, OperatorId op, std::string key, std::vector<std::string>& log) {
  // No suspension stands between receiving the lent value and copying it into the log, so no later
  // batch can rewrite the buffer in the meantime.
  const StateBackend::ReadValue v = co_await b.get_async_lent(op, key);
  const auto bytes = v.bytes();
  log.push_back(key + "=" + (v ? std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) : "<absent>"));
}

// The batches of the remote-read backend write each value into the buffer
// its position held in the batch before: a position that held a longer
// value, or one whose key is now absent or cold, must give its own key's
// bytes only.
TEST(CoalescingBackendTest, BatchesOverTheRemoteReadBackendGiveEachPositionItsOwnKeysBytes) {
  // Both ways of reading must give the same logs, whether the reader receives its own copy or a
  // view of the batch's buffer.
  for (const bool lent : {false, true}) {
    SCOPED_TRACE(lent ? "lent" : "copied");
    RemoteReadBackend remote(std::make_shared<InMemoryRemotePool>(), 1, 0);
    remote.put(1, "cold", "from the pool");
    // The snapshot and restore come before the other two puts, so only "cold" goes through them.
    // "long" and "short" are written to the live state afterwards.
    remote.restore(remote.snapshot(CheckpointId(1)), KeyGroupRange{});
    remote.put(1, "long", "a value longer than the others");
    remote.put(1, "short", "s");
    CoalescingBackend co(remote);
    std::vector<async::Task<void>> tasks;
    std::vector<std::string> log;
    // Runs one round: starts a reader per key, flushes, and returns a copy of the log. Readers of
    // earlier rounds have finished by then, so clearing the shared log loses nothing they still
    // need.
    const auto read = [&](std::initializer_list<const char*> keys) {
      log.clear();
      for (const char* k : keys) {
        tasks.push_back(lent ? lent_record(co, 1, k, log) : record(co, 1, k, log));
        tasks.back().resume();
      }
      EXPECT_TRUE(co.flush());
      return log;
    };
    // The first round leaves 30 bytes at position 0, one byte at position 1 and nothing at
    // position 2, which the next rounds then have to replace.
    EXPECT_EQ(read({"long", "short", "never"}),
              (std::vector<std::string>{"long=a value longer than the others", "short=s", "never=<absent>"}));
    remote.erase(1, "long");
    // Position 0 shrinks from 30 bytes to the single "s", position 1 goes from a value to absent,
    // and position 2 from absent to a cold value. Leftover bytes would show in any of them.
    EXPECT_EQ(read({"short", "long", "cold"}),
              (std::vector<std::string>{"short=s", "long=<absent>", "cold=from the pool"}));
    remote.put(1, "long", "back");
    // Position 0 now grows from 1 byte to 13, position 1 is filled again after an absent key,
    // position 2 shrinks from 13 bytes to 4, and position 3 is used for the first time.
    EXPECT_EQ(read({"cold", "short", "long", "never"}),
              (std::vector<std::string>{"cold=from the pool", "short=s", "long=back", "never=<absent>"}));
    for (auto& t : tasks) EXPECT_NO_THROW(t.get());
  }
}

// The clock is passed as a plain function, which can carry no state of its own, so the time lives
// in a global that the test moves by hand.
std::int64_t g_coalesced_now_ms = 0;
std::int64_t coalesced_test_clock() { return g_coalesced_now_ms; }

// A time-to-live read that refreshes the expiry writes a copy of the bytes
// the batch lent, and the refreshed entry outlives the first expiry.
TEST(CoalescingBackendTest, KeyedStateRefreshesTheExpiryOfALentValue) {
  RemoteReadBackend remote(std::make_shared<InMemoryRemotePool>(), 1, 0);
  CoalescingBackend co(remote);
  KeyedState<std::string, std::int64_t> slot(co, 1, "s", string_codec(), int64_codec());
  // With a lifetime of 100, the put at time 0 expires at 100. The read at 60 moves that to 160, so
  // the check at 130 tells a refreshed entry from one that was not.
  slot.set_ttl(100, true);
  slot.set_clock(&coalesced_test_clock);
  g_coalesced_now_ms = 0;
  slot.put("x", 7);
  g_coalesced_now_ms = 60;
  auto read = slot.get_async("x");
  read.resume();
  // The keyed read is parked in the wrapper like any other and needs the flush to continue.
  EXPECT_FALSE(read.done());
  EXPECT_TRUE(co.flush());
  ASSERT_TRUE(read.done());
  EXPECT_EQ(read.get(), std::optional<std::int64_t>(7));
  g_coalesced_now_ms = 130;  // past the first expiry, before the refreshed one
  // A plain get finds the value only if the read at time 60 wrote the entry back with its new
  // expiry and the same bytes.
  EXPECT_EQ(slot.get("x"), std::optional<std::int64_t>(7));
}

}  // namespace
}  // namespace rivul
