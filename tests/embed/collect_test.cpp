// Collect queues, the hub and the collect sink, read the way a host reads
// them: through an exported Arrow C stream.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/operator_registry.h"
#include "common/engine_handle.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "columnar/array.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "embed/collect.h"
#include "operators/sink_operator.h"
#include "plugin/sql_install.h"
#include "rivul/rivul.h"
#include "runtime/base/bounded_channel.h"
#include "sql/rows/row.h"
#include "sql/rows/row_columnar_batcher.h"

namespace rivul::embed {
namespace {

using columnar::RecordBatch;
using config::JsonValue;

// Job queries the test drives: which jobs finished and with what errors.
struct FakeJobs {
  // Guards both maps: tests call finish() on one thread while a reader on another thread runs the
  // two queries.
  std::mutex mutex;
  std::map<std::uint64_t, bool> finished;
  std::map<std::uint64_t, std::vector<std::string>> errors;

  // Stores the errors in the same locked step as the finished flag, so a query that sees the job
  // finished also finds its errors. It notifies nobody: a reader that is already waiting learns of
  // the end by asking again.
  void finish(std::uint64_t job, std::vector<std::string> errs = {}) {
    std::lock_guard lock(mutex);
    finished[job] = true;
    errors[job] = std::move(errs);
  }
  // The queries capture `this`, so these jobs must outlive each reader that can still ask the hub.
  void attach(CollectHub& hub) {
    hub.set_job_queries(
        [this](std::uint64_t job, std::int64_t) {
          std::lock_guard lock(mutex);
          // Looking up an unknown job inserts false, so a job nobody finished counts as running.
          // The lookup can write to the map, so it needs the lock as much as finish() does.
          return finished[job];
        },
        [this](std::uint64_t job) {
          std::lock_guard lock(mutex);
          return errors[job];
        });
  }
};

std::vector<sql::RowColumn> value_columns() { return collect_columns("v:i64", false); }

std::shared_ptr<RecordBatch> batch_of(std::vector<std::int64_t> values) {
  Batch<sql::Row> rows;
  for (auto v : values) {
    sql::Row row;
    row["v"] = JsonValue(v);
    rows.emplace(std::move(row));
  }
  auto built = sql::make_row_columnar_arrow_batcher(value_columns()).build(rows);
  // The batcher puts one column of its own in front of the named ones. Dropping it leaves just v,
  // which is the schema the reader in Fixture is made with.
  return *built->RemoveColumn(0);
}

// A host's view of one exported stream.
class HostStream {
 public:
  explicit HostStream(std::shared_ptr<columnar::RecordBatchReader> reader) {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor cannot
    // use it. After the export stream_ owns the reader, and the destructor gives it back through
    // the release callback.
    EXPECT_TRUE(columnar::ExportRecordBatchReader(std::move(reader), &stream_).ok());
  }
  ~HostStream() {
    if (stream_.release) stream_.release(&stream_);
  }
  // A copy would hold the same release callback and private data, and the exported reader would be
  // released twice.
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  // Values of the next batch; empty at the end; the error text on failure.
  struct Next {
    bool end = false;
    std::vector<std::int64_t> values;
    std::string error;
  };
  Next next() {
    Next out;
    // Fetched anew for each batch because the import below consumes the schema. The two early
    // returns do not reach the import, so they release it themselves or it would leak.
    ArrowSchema schema{};
    EXPECT_EQ(stream_.get_schema(&stream_, &schema), 0);
    ArrowArray array{};
    if (const int rc = stream_.get_next(&stream_, &array); rc != 0) {
      schema.release(&schema);
      // Copied into a string at once: the C stream owns the text and keeps it valid no longer than
      // the next call on the stream.
      out.error = stream_.get_last_error(&stream_);
      return out;
    }
    // In the Arrow C stream interface a successful get_next that leaves the array without a
    // release callback marks the end of the stream.
    if (!array.release) {
      schema.release(&schema);
      out.end = true;
      return out;
    }
    auto batch = columnar::ImportRecordBatch(&array, &schema);
    EXPECT_TRUE(batch.ok()) << batch.status().ToString();
    // The cast is unchecked: it holds for streams whose first column is an int64, as
    // value_columns() gives.
    const auto& column = static_cast<const columnar::Int64Array&>(*(*batch)->column(0));
    for (std::int64_t i = 0; i < column.length(); ++i) out.values.push_back(column.Value(i));
    return out;
  }

 private:
  // Zeroed so that release is null if the export fails, which is what the destructor tests.
  ArrowArrayStream stream_{};
};

// One hub with its fake jobs attached and the queue of table "t". Tests declare the HostStream
// after the Fixture, so the stream goes first, while the jobs its reader asks about are still
// there.
struct Fixture {
  std::shared_ptr<CollectHub> hub = std::make_shared<CollectHub>();
  FakeJobs jobs;
  std::shared_ptr<CollectQueue> queue = hub->queue("t");

  Fixture() { jobs.attach(*hub); }
  std::shared_ptr<columnar::RecordBatchReader> reader() {
    return make_collect_reader(*collect_stream_schema(value_columns()), queue, hub);
  }
};

TEST(CollectStream, BatchesInPushOrderThenTheEndOnceEveryFeedingJobCompleted) {
  Fixture f;
  f.queue->add_feed(1);
  f.queue->add_feed(2);
  f.queue->push(batch_of({1, 2}));
  f.queue->push(batch_of({3}));
  f.queue->push(batch_of({4, 5, 6}));
  // Only one of the two feeding jobs is done when the reading starts, so the three batches must
  // arrive without waiting for job 2, and the end must not.
  f.jobs.finish(1);
  HostStream host(f.reader());
  EXPECT_EQ(host.next().values, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(host.next().values, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(host.next().values, (std::vector<std::int64_t>{4, 5, 6}));

  // Job 2 still runs: the stream waits for it.
  auto rest = std::async(std::launch::async, [&] { return host.next(); });
  // The short wait shows that the stream is still undecided. The 20 seconds below are just an
  // upper bound and end as soon as the result is there.
  EXPECT_EQ(rest.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  f.jobs.finish(2);
  ASSERT_EQ(rest.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(rest.get().end);
}

TEST(CollectStream, AReaderBeforeAnyFeedWaitsAndAnOpenProducerHoldsTheEnd) {
  Fixture f;
  HostStream host(f.reader());
  // Holds the end open from the sink's side, separately from the jobs: the stream may end once a
  // feed is registered, each feed has finished and each opened producer has closed.
  f.queue->producer_open();
  auto first = std::async(std::launch::async, [&] { return host.next(); });
  // No job registered yet: never decided, even though nothing is queued.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  f.queue->add_feed(7);
  f.jobs.finish(7);
  // The sink still has the queue open.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Pushed before the close, so when the reader can decide on the end there is still a batch to
  // hand out. It must return 9 first and the end on the following call.
  f.queue->push(batch_of({9}));
  f.queue->producer_close();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get().values, (std::vector<std::int64_t>{9}));
  EXPECT_TRUE(host.next().end);
}

TEST(CollectStream, FailedFeedsFailTheStreamAfterItsBatchesUnlessTheUserCancelledThem) {
  enum class Cancel { none, reached_running_job, came_after_the_end };
  struct Case {
    const char* name;
    Cancel cancel;
    std::string expected_error;
  };
  // The errors of the job are joined in order, each followed by "; ", so "boom" and "disk full"
  // leave a separator at the end of the text too.
  const std::string failed = "Invalid: the job writing this table failed: boom; disk full; ";
  for (const Case& c : {Case{"failed", Cancel::none, failed}, Case{"cancelled", Cancel::reached_running_job, ""},
                        Case{"failed before the cancel", Cancel::came_after_the_end, failed}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.queue->add_feed(3);
    f.queue->push(batch_of({1}));
    // The order of these three lines makes the case. With came_after_the_end the job fails first
    // and the cancel callback then returns false, so the errors stand. With reached_running_job
    // the callback returns true before the job ends, so its errors count as the cancel's own and
    // the stream ends normally. With none, just the last line runs.
    if (c.cancel == Cancel::came_after_the_end) f.jobs.finish(3, {"boom", "disk full"});
    if (c.cancel != Cancel::none) f.hub->note_user_cancel(3, [&] { return c.cancel == Cancel::reached_running_job; });
    if (c.cancel != Cancel::came_after_the_end) f.jobs.finish(3, {"boom", "disk full"});
    HostStream host(f.reader());
    EXPECT_EQ(host.next().values, (std::vector<std::int64_t>{1}));
    const auto last = host.next();
    EXPECT_EQ(last.error, c.expected_error);
    EXPECT_EQ(last.end, c.expected_error.empty());
  }
}

TEST(CollectStream, NoStreamDecidesOnAJobWhileItsCancelIsUnderWay) {
  Fixture f;
  f.queue->add_feed(3);
  HostStream host(f.reader());
  // Declared outside the callback on purpose. The destructor of a future from std::async blocks
  // until its task is done, and this task waits for the callback to return, so a future local to
  // the callback would hang the test.
  std::future<HostStream::Next> last;
  f.hub->note_user_cancel(3, [&] {
    // The cancel reached the job, which then ends with the errors the cancel
    // caused before the cancel is noted: a reader asking now must wait.
    f.jobs.finish(3, {"cancelled"});
    last = std::async(std::launch::async, [&] { return host.next(); });
    EXPECT_EQ(last.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    // Returning true says the cancel reached a running job. From then on the error "cancelled" is
    // put down to the user, and the waiting reader gets a plain end.
    return true;
  });
  ASSERT_EQ(last.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto end = last.get();
  EXPECT_EQ(end.error, "");
  EXPECT_TRUE(end.end);
}

TEST(CollectStream, AfterTheEngineClosedQueuedBatchesArriveThenCancelled) {
  Fixture f;
  f.queue->add_feed(1);
  // This producer is not closed and job 1 does not finish, so nothing but the abort can end the
  // stream here.
  f.queue->producer_open();
  f.queue->push(batch_of({1}));
  f.queue->push(batch_of({2}));
  f.hub->abort_all();
  f.hub->detach();
  f.queue->push(batch_of({3}));  // dropped
  HostStream host(f.reader());
  EXPECT_EQ(host.next().values, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(host.next().values, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(host.next().error, "Cancelled: collect stream aborted: the engine closed");
}

TEST(CollectStream, ADetachedHubDecidesAQuietStreamAsClosed) {
  Fixture f;
  // No feed, no producer and no batch: with a live hub such a reader would wait, as an earlier
  // test shows. Detaching alone must decide it, without abort_all().
  f.hub->detach();
  HostStream host(f.reader());
  EXPECT_EQ(host.next().error, "Cancelled: collect stream aborted: the engine closed");
}

TEST(CollectStream, ABatchOfAnotherSchemaFailsTheStream) {
  Fixture f;
  f.queue->add_feed(1);
  Batch<sql::Row> rows;
  sql::Row row;
  row["v"] = JsonValue(std::string("x"));
  rows.emplace(std::move(row));
  auto text = *sql::make_row_columnar_arrow_batcher(collect_columns("v:str", false)).build(rows)->RemoveColumn(0);
  // The push accepts the text batch; the mismatch with the reader's v:i64 comes out as an error of
  // the stream when the host reads.
  f.queue->push(text);
  HostStream host(f.reader());
  const auto next = host.next();
  // rfind with position 0 tests for a prefix. The rest of the message is left open and is printed
  // if the check fails.
  EXPECT_EQ(next.error.rfind("Invalid: collect stream: a batch of schema ", 0), 0u) << next.error;
}

// A consumer that takes the last batches while the sinks close learns of the
// close at its next wait, however long that wait may be, and only once.
TEST(CollectQueue, AWaitEndsAtOnceOnACloseTheConsumerWasNotToldOf) {
  using namespace std::chrono_literals;
  for (const bool close_before_the_wait : {true, false}) {
    SCOPED_TRACE(close_before_the_wait ? "closed before the wait" : "closed during the wait");
    CollectQueue queue;
    // Two producers, so that two separate closes can follow: one the consumer hears of in a call
    // that does not wait, and one it has not been told of when the long wait begins.
    queue.producer_open();
    queue.producer_open();
    queue.push(batch_of({1}));
    ASSERT_NE(*queue.next_for(0), nullptr);
    queue.producer_close();
    EXPECT_EQ(*queue.next_for(0), nullptr);  // told of the first close
    std::promise<void> waiting;
    if (close_before_the_wait) queue.producer_close();
    auto end = std::async(std::launch::async, [&] {
      // Signals that the thread runs, not that it is already inside next_for. The close may thus
      // still land just before the wait, and the expected result is the same either way.
      waiting.set_value();
      return queue.next_for(60'000);
    });
    waiting.get_future().wait();
    if (!close_before_the_wait) queue.producer_close();
    // Ten seconds against a wait of sixty: a ready result shows that the close ended the wait and
    // not its own timeout.
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(*end.get(), nullptr);
    EXPECT_TRUE(queue.quiet());
    // Told of both closes: the next wait runs to its timeout.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(*queue.next_for(50), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  }
}

// A batch of `rows` values first, first + 1, ...: 8 bytes a row.
std::shared_ptr<RecordBatch> values_from(std::int64_t first, std::int64_t rows) {
  columnar::Int64Builder builder;
  std::vector<std::int64_t> values(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) values[static_cast<std::size_t>(i)] = first + i;
  EXPECT_TRUE(builder.AppendValues(values).ok());
  std::shared_ptr<columnar::Array> column;
  EXPECT_TRUE(builder.Finish(&column).ok());
  // Built straight from the schema of the stream and not from rows, so there is no leading column
  // to drop as in batch_of().
  return RecordBatch::Make(*collect_stream_schema(value_columns()), rows, {column});
}

// A host that reads slower than the sinks write holds them back: once its
// queue holds what it may, a push waits until the reader has taken half of
// it. Every batch still arrives, in order. A queue nobody claimed yet, a
// reader that went away, a cancelled producer and an engine that closed
// hold nothing back.
TEST(CollectQueue, AClaimedQueueHoldsItsProducersBackUntilTheReaderCatchesUp) {
  constexpr std::int64_t kRows = 64 * 1024;  // 512 KiB a batch
  constexpr int kBatches = 96;               // three times what the queue may hold
  // Whole batches that fit, measured by what a real batch retains and not by 8 bytes a row, since
  // buffers may be larger than their values. For example, a limit of 16 MiB and batches of exactly
  // 512 KiB would give 32.
  const std::int64_t held = static_cast<std::int64_t>(CollectQueue::kHeldBytes /
                                                       columnar::RetainedBytes(*values_from(0, kRows)));
  {
    SCOPED_TRACE("a slow reader");
    Fixture f;
    f.queue->add_feed(1);
    // Claimed before the producer starts: a queue without a consumer does not hold pushes back,
    // and the bound checked below would not apply.
    ASSERT_TRUE(f.queue->claim_consumer());
    f.queue->producer_open();
    std::atomic<int> pushed{0};
    auto producer = std::async(std::launch::async, [&] {
      for (int b = 0; b < kBatches; ++b) {
        f.queue->push(values_from(std::int64_t{b} * kRows, kRows));
        pushed.fetch_add(1);
      }
      f.queue->producer_close();
      f.jobs.finish(1);
    });
    HostStream host(f.reader());
    std::int64_t next = 0;
    for (int read = 0;; ++read) {
      // What the producer got in ahead of the reader: at most what the queue
      // holds, the batch it was pushing and the one the reader holds.
      EXPECT_LE(pushed.load() - read, held + 2) << "after " << read << " batches read";
      // Slows the reader down so that the producer gets ahead of it and runs into the limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const auto batch = host.next();
      ASSERT_TRUE(batch.error.empty()) << batch.error;
      // No batch pushed here is empty, so empty values without an error mean the end.
      if (batch.values.empty()) break;
      // Batch b starts at b * 65536, so one running counter over all batches catches a lost,
      // repeated or swapped batch. It must stop at 96 * 65536 = 6291456.
      for (const std::int64_t v : batch.values) ASSERT_EQ(v, next++);
    }
    EXPECT_EQ(next, std::int64_t{kBatches} * kRows);
    producer.get();
  }
  struct Case {
    const char* name;
    bool claim;
    std::function<void(CollectQueue&, std::atomic<bool>&)> release;  // run once the producer waits, or at once
    int queued;                                                      // batches the queue then holds
  };
  const std::vector<Case> cases = {
      {"no reader claimed the queue", false, nullptr, kBatches},
      {"the reader went away", true, [](CollectQueue& q, std::atomic<bool>&) { q.consumer_gone(); }, kBatches},
      {"the producer was cancelled", true,
       [](CollectQueue& q, std::atomic<bool>& cancelled) {
         // The flag is set before the wake-up. In the other order a woken producer could find it
         // still false and go back to waiting.
         cancelled.store(true);
         q.wake_producers();
       },
       kBatches},
      // Batches pushed after the close are dropped, as before.
      {"the engine closed", true, [](CollectQueue& q, std::atomic<bool>&) { q.abort(); }, static_cast<int>(held)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectQueue queue;
    if (c.claim) { ASSERT_TRUE(queue.claim_consumer()); }
    std::atomic<bool> cancelled{false};
    std::atomic<int> pushed{0};
    auto producer = std::async(std::launch::async, [&] {
      for (int b = 0; b < kBatches; ++b) {
        // The flag lets a waiting push give up its wait, but the batch is queued all the same: the
        // cancelled case expects all 96 batches.
        queue.push(values_from(0, kRows), &cancelled);
        pushed.fetch_add(1);
      }
    });
    if (c.release) {
      // The producer stops at what the queue may hold and stays there.
      rivul::testing::wait_until([&] { return pushed.load() >= held; }, std::chrono::seconds(20));
      // Counts the pushes that have returned. With room for 32 batches, 32 have returned and the
      // 33rd is waiting inside push().
      EXPECT_EQ(pushed.load(), held);
      c.release(queue, cancelled);
    }
    // The producer must be done before the batches are counted, or the count would depend on
    // timing.
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    int queued = 0;
    while (true) {
      auto next = queue.next_for(0);
      // An aborted queue answers with an error once its batches are taken, the others with a null
      // batch; either one ends the count.
      if (!next.ok() || *next == nullptr) break;
      ++queued;
    }
    EXPECT_EQ(queued, c.queued);
  }
}

TEST(CollectQueue, OneConsumerForever) {
  CollectQueue queue;
  EXPECT_TRUE(queue.claim_consumer());
  EXPECT_FALSE(queue.claim_consumer());
}

TEST(CollectScopeRegistry, ScopeIdsCountUpAndADeadHubIsNotFound) {
  auto& registry = CollectScopeRegistry::instance();
  auto hub = std::make_shared<CollectHub>();
  const std::string a = registry.register_hub(hub);
  const std::string b = registry.register_hub(hub);
  ASSERT_EQ(a.rfind("collect-scope-", 0), 0u);
  // The prefix "collect-scope-" is 14 characters long. The registry is shared by the whole process
  // and other tests register hubs too, so the step between two ids is checked and not the numbers
  // themselves.
  EXPECT_EQ(std::stoull(b.substr(14)), std::stoull(a.substr(14)) + 1);
  EXPECT_EQ(registry.find(a), hub);
  registry.unregister(a);
  EXPECT_EQ(registry.find(a), nullptr);
  // The scope b is still registered here. That find() then gives null shows that the registry does
  // not keep a hub alive; its owner has to.
  hub.reset();
  EXPECT_EQ(registry.find(b), nullptr);
  // Unregistering a scope whose hub is gone, or an id that was not registered, must be harmless.
  registry.unregister(b);
  registry.unregister("collect-scope-unknown");
}

class CollectSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test framework may run the suite setup more than once in a process, for instance when
    // tests are repeated, while the sink goes into a process-wide registry.
    static std::once_flag once;
    std::call_once(once, [] {
      plugin::PluginRegistry registry;
      sql::install(registry);
      install_collect_sink();
    });
  }

  static std::shared_ptr<Sink<sql::Row>> build(std::map<std::string, std::string> params) {
    auto factory = cluster::OperatorRegistry::default_instance().find_sink("collect_sink_row", "row");
    if (!factory) throw std::runtime_error("collect_sink_row is not registered");
    plugin::BuildContext ctx;
    ctx.params = std::move(params);
    // The factory returns an untyped sink and the cast is unchecked. It relies on the "row" lookup
    // above giving a sink of sql::Row.
    return std::static_pointer_cast<Sink<sql::Row>>(factory->build(ctx));
  }

  std::shared_ptr<CollectHub> hub_ = std::make_shared<CollectHub>();
  // Must stay below hub_, which its initializer uses. The registry does not own the hub, so the
  // fixture keeps it alive for as long as the scope is registered.
  std::string scope_ = CollectScopeRegistry::instance().register_hub(hub_);
  void TearDown() override { CollectScopeRegistry::instance().unregister(scope_); }
};

TEST_F(CollectSinkTest, FactoryAndOpenRefuseOutsideAnEngine) {
  struct Case {
    std::map<std::string, std::string> params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"collect_table", "t"}},
       "collect_sink_row: no 'collect_scope' - connector='collect' only works in embedded execution (EmbeddedEngine "
       "/ librivul)"},
      {{{"collect_scope", ""}, {"collect_table", "t"}},
       "collect_sink_row: no 'collect_scope' - connector='collect' only works in embedded execution (EmbeddedEngine "
       "/ librivul)"},
      {{{"collect_scope", "collect-scope-x"}}, "collect_sink_row: 'collect_table' is required"},
  };
  for (const auto& c : cases) {
    try {
      build(c.params);
      ADD_FAILURE() << "built without an error: " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Parameters are checked when the sink is built, but the scope is looked up in open(). An
  // unknown scope therefore builds without an error and is refused one step later.
  auto stale = build({{"collect_scope", "collect-scope-gone"}, {"collect_table", "t"}});
  try {
    stale->open();
    ADD_FAILURE() << "opened a stale scope";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "collect sink: engine scope 'collect-scope-gone' not found - connector='collect' only works in embedded "
              "execution (EmbeddedEngine / librivul), not on a cluster");
  }
}

TEST_F(CollectSinkTest, RowsBecomeBatchesOfTheTableSchemaWithRowKindsInChangelogMode) {
  struct Case {
    const char* changelog;
    std::vector<std::string> fields;
  };
  // The flag is matched exactly: "true" adds the row_kind column in front, while "TRUE" leaves
  // changelog mode off and the row kinds out.
  for (const Case& c : {Case{"true", {"row_kind", "id", "name"}}, Case{"TRUE", {"id", "name"}}}) {
    SCOPED_TRACE(c.changelog);
    const std::string table = std::string("t_") + c.changelog;
    auto sink = build({{"collect_scope", scope_},
                       {"collect_table", table},
                       {"collect_changelog", c.changelog},
                       {"schema_columns", "id:i64;name:str"}});
    sink->open();
    sink->on_data(Batch<sql::Row>{});  // nothing pushed
    Batch<sql::Row> rows;
    sql::Row deleted;
    deleted["id"] = JsonValue(std::int64_t{1});
    deleted["name"] = JsonValue(std::string("a"));
    deleted["__row_kind"] = JsonValue(std::string("delete"));
    rows.emplace(deleted, 5);
    // Sets neither a row kind nor a name. In changelog mode a row without a kind must come out as
    // "insert".
    sql::Row plain;
    plain["id"] = JsonValue(std::int64_t{2});
    rows.emplace(plain);
    sink->on_data(rows);
    sink->close();
    sink->on_data(rows);  // closed: nothing pushed
    sink->close();

    auto queue = hub_->queue(table);
    // The sink has closed, but its batch is still queued, and a queue with a batch to hand out is
    // not quiet.
    EXPECT_FALSE(queue->quiet());
    auto first = queue->next_for(0);
    ASSERT_TRUE(first.ok());
    const auto& batch = *first;
    ASSERT_NE(batch, nullptr);
    std::vector<std::string> names;
    for (const auto& field : batch->schema()->fields()) names.push_back(field->name());
    EXPECT_EQ(names, c.fields);
    // Three fields occur just in the changelog case, so the field count doubles as the flag for
    // the expected schema.
    EXPECT_TRUE(batch->schema()->Equals(*collect_stream_schema(collect_columns("id:i64;name:str", c.fields.size() == 3))));
    if (c.fields.size() == 3) {
      const auto& kinds = static_cast<const columnar::StringArray&>(*batch->column(0));
      EXPECT_EQ(kinds.GetString(0), "delete");
      EXPECT_EQ(kinds.GetString(1), "insert");
    }
    // Exactly one batch arrived: neither the empty batch nor the rows sent after the close were
    // pushed.
    EXPECT_EQ(*queue->next_for(0), nullptr);
    EXPECT_TRUE(queue->quiet());
  }
}

// The sink leaves a waiting stream reader asleep through a run of batches
// and wakes it before its stage waits for input, at a barrier, at the last
// batch of a run in a row and at the end.
TEST_F(CollectSinkTest, TheReaderIsWokenOncePerRunOfBatches) {
  using namespace std::chrono_literals;
  using Step = std::function<void(Sink<sql::Row>&)>;
  sql::Row row;
  row["id"] = JsonValue(std::int64_t{1});
  Batch<sql::Row> rows;
  rows.emplace(row, 5);
  const Step batch = [&](Sink<sql::Row>& sink) { sink.on_data(rows); };
  struct Case {
    const char* name;
    int batches;  // pushed while the reader sleeps
    Step wake;
  };
  // In the case of a full run, kRun - 1 batches go in while the reader sleeps and the waking step
  // pushes one more, which completes the run.
  const std::vector<Case> cases = {
      {"idle input", 3, [](Sink<sql::Row>& sink) { sink.on_input_idle(); }},
      {"a barrier", 1, [](Sink<sql::Row>& sink) { sink.on_barrier({1, false, CheckpointBarrier::Mode::Aligned}); }},
      {"the last batch of a run", OwedWake::kRun - 1, batch},
      {"the end", 2, [](Sink<sql::Row>& sink) { sink.close(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A table of its own for each case, so that no batch or close left by the previous one can
    // wake the reader.
    const std::string table = "wake_" + std::to_string(n++);
    auto sink = build({{"collect_scope", scope_}, {"collect_table", table}, {"schema_columns", "id:i64"}});
    sink->open();
    auto queue = hub_->queue(table);
    std::promise<void> waiting;
    auto first = std::async(std::launch::async, [&] {
      waiting.set_value();
      return queue->next_for(60'000);
    });
    waiting.get_future().wait();
    for (int i = 0; i < c.batches; ++i) sink->on_data(rows);
    c.wake(*sink);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(first.get().ok());
    // For "the end" this closes the sink a second time, which it must accept.
    sink->close();
  }
}

// Integers read into a text column reach a collect table as their decimal
// text: every width, both signs and the ends of the 64-bit range.
TEST(CollectSink, IntegersInATextColumnArriveAsTheirText) {
  // Several neighbours sit on either side of a change in length: 8 to 9 digits, 15 to 16 and 16 to
  // 17. The last two are the largest and the smallest 64-bit integers.
  const std::vector<std::string> values = {"0",
                                           "7",
                                           "-7",
                                           "10",
                                           "99999999",
                                           "100000000",
                                           "1436918400224",
                                           "999999999999999",
                                           "1000000000000000",
                                           "9999999999999999",
                                           "10000000000000000",
                                           "-1000000000000000",
                                           "9223372036854775807",
                                           "-9223372036854775808"};
  testing::TempDir dir;
  std::string lines;
  // Written without quotes, as in {"v":-7}, so the input holds JSON numbers and the VARCHAR column
  // makes the engine turn them into text.
  for (const std::string& v : values) lines += "{\"v\":" + v + "}\n";
  testing::write_file(dir / "in.jsonl", lines);
  testing::Engine engine(rivul_engine_open(nullptr));
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  const std::string script = "CREATE TABLE src (v VARCHAR) WITH (connector = 'file', format = 'json', path = '" +
                             (dir / "in.jsonl") +
                             "'); CREATE TABLE out (v VARCHAR) WITH (connector = 'collect'); INSERT INTO out SELECT v "
                             "FROM src;";
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  ArrowArrayStream stream{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), "out", &stream), 0) << rivul_last_error(engine.get());
  ArrowSchema schema{};
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  // Importing consumes the C schema, but the imported one can serve for each batch, so unlike
  // HostStream::next() this loop fetches it once.
  auto imported = columnar::ImportSchema(&schema);
  ASSERT_TRUE(imported.ok());
  std::vector<std::string> texts;
  for (;;) {
    ArrowArray array{};
    ASSERT_EQ(stream.get_next(&stream, &array), 0);
    if (array.release == nullptr) break;
    auto batch = columnar::ImportRecordBatch(&array, *imported);
    ASSERT_TRUE(batch.ok());
    // Found by name, so the check does not depend on where the column stands in the batch.
    const int index = (*batch)->schema()->GetFieldIndex("v");
    ASSERT_GE(index, 0);
    const auto& column = static_cast<const columnar::StringArray&>(*(*batch)->column(index));
    // GetView points into the batch, which goes away at the end of this pass; emplace_back copies
    // the text into a string of its own.
    for (std::int64_t i = 0; i < column.length(); ++i) texts.emplace_back(column.GetView(i));
  }
  stream.release(&stream);
  EXPECT_EQ(rivul_await_all(engine.get(), -1), 0) << rivul_last_error(engine.get());
  // Compared in order, so the rows must also arrive in the order of the input lines.
  EXPECT_EQ(texts, values);
}

}  // namespace
}  // namespace rivul::embed
