#pragma once

// The in-memory road from collect sinks to the host's Arrow C streams: one
// queue per collect table (many producers, one consumer), one hub per engine
// that knows which jobs feed a queue and how they ended, and the process-wide
// registry through which a sink in a worker subtask finds its engine's hub.
//
// Lock order: hub, then queue; hub, then the coordinator (the job queries).
// The registry's mutex is never held while another of these is taken.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "sql/rows/row_column.h"

namespace rivul::embed {

class CollectQueue {
 public:
  // What the queue holds for a claimed reader before its producers wait: a
  // host that reads slower than the jobs write slows them down instead of
  // letting the batches pile up.
  static constexpr std::uint64_t kHeldBytes = std::uint64_t{16} << 20;

  void producer_open();
  void producer_close();
  // A null batch is ignored; after abort the batch is dropped. Once a reader
  // claimed the queue and it holds kHeldBytes, waits until the reader has
  // taken it down to half, the queue is aborted or `*cancelled` is set (then
  // the batch is queued all the same: nothing is dropped).
  void push(std::shared_ptr<columnar::RecordBatch> batch, const std::atomic<bool>* cancelled = nullptr);
  // As push, but a consumer waiting for a batch is left asleep until wake():
  // a producer that pushes runs of batches wakes it once per run (and
  // before it waits for room).
  void push_deferring_wake(std::shared_ptr<columnar::RecordBatch> batch, const std::atomic<bool>* cancelled = nullptr);
  void wake();
  // Wakes the producers waiting for room, to look at their cancel flags.
  void wake_producers();
  // The oldest batch; a null batch when nothing arrived within wait_ms or a
  // producer closed since the last null batch; once aborted and empty,
  // Cancelled "collect stream aborted: the engine closed".
  columnar::Result<std::shared_ptr<columnar::RecordBatch>> next_for(std::int64_t wait_ms);
  // No batch held and no producer open.
  bool quiet();
  void add_feed(std::uint64_t job_id);
  std::vector<std::uint64_t> feeds();
  void abort();
  // True for the first caller only; the claim is never released.
  bool claim_consumer();
  // The claimed reader is gone: nothing reads the queue any more, so its
  // producers no longer wait for room.
  void consumer_gone();

 private:
  struct Held {
    std::shared_ptr<columnar::RecordBatch> batch;
    std::uint64_t bytes;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  // Producers waiting for room.
  std::condition_variable room_;
  std::deque<Held> batches_;
  std::uint64_t held_bytes_ = 0;
  std::int32_t waiting_producers_ = 0;
  std::vector<std::uint64_t> feeds_;
  std::int32_t producers_ = 0;
  // Producers closed so far, and as many as the consumer was told of.
  std::uint64_t closes_ = 0;
  std::uint64_t closes_told_ = 0;
  bool aborted_ = false;
  bool consumer_claimed_ = false;
  bool consumer_gone_ = false;
};

// Whether a stream's fate is known, and how it ends.
struct FeedState {
  bool decided = false;
  columnar::Status status;
};

class CollectHub {
 public:
  // Whether the job finished, waiting for it up to the milliseconds given.
  using JobFinished = std::function<bool(std::uint64_t, std::int64_t)>;
  using JobErrors = std::function<std::vector<std::string>(std::uint64_t)>;
  // Whether no job of the engine may still write a table: it submitted one
  // at least, every one has ended, and no script is being run.
  using JobsEnded = std::function<bool()>;

  // The table's queue, created empty on first use.
  std::shared_ptr<CollectQueue> queue(const std::string& table);
  void abort_all();
  void set_job_queries(JobFinished finished, JobErrors errors, JobsEnded ended = nullptr);
  // The engine closed: every stream is decided as failed from now on.
  void detach();
  // Decided once every feed finished: waits up to wait_ms for the first one
  // still running, so that a reader whose producers have all closed learns
  // the end when the job ends rather than at its next look.
  // A stream no job feeds is decided as failed, naming `table`, once no job
  // of the engine may still write it.
  FeedState feed_state(const std::vector<std::uint64_t>& feeds, std::int64_t wait_ms = 0,
                       const std::string& table = {});
  // Runs `cancel`, which answers whether it reached the job still running,
  // and then notes the job as cancelled by the user: its errors no longer
  // fail the streams it feeds. No stream decides on the job in between, so a
  // job that ends just before the cancel keeps its outcome.
  void note_user_cancel(std::uint64_t job_id, const std::function<bool()>& cancel);
  // Whether the user's cancel reached the job while it ran.
  bool user_cancelled(std::uint64_t job_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CollectQueue>> queues_;
  JobFinished job_finished_;
  JobErrors job_errors_;
  JobsEnded jobs_ended_;
  std::set<std::uint64_t> user_cancelled_;
};

// Scope ids "collect-scope-N" to hubs, held weakly.
class CollectScopeRegistry {
 public:
  static CollectScopeRegistry& instance();

  std::string register_hub(const std::shared_ptr<CollectHub>& hub);
  void unregister(const std::string& scope);
  // Null when the id is unknown or its hub is gone.
  std::shared_ptr<CollectHub> find(const std::string& scope);

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::string, std::weak_ptr<CollectHub>> hubs_;
};

// The reader of one claimed queue: batches in push order, checked against
// `schema` (Invalid on a mismatch); the end once every feeding job completed
// and the queue is quiet; the joined job errors or the engine-closed status
// otherwise. It shares the queue and the hub, so it outlives the engine.
std::shared_ptr<columnar::RecordBatchReader> make_collect_reader(std::shared_ptr<columnar::Schema> schema,
                                                                 std::shared_ptr<CollectQueue> queue,
                                                                 std::shared_ptr<CollectHub> hub,
                                                                 std::string table = {});

// The columns a collect table travels as: its row-schema text read back with
// timestamps as text, behind a leading "row_kind" (utf8) when changelog.
std::vector<sql::RowColumn> collect_columns(std::string_view schema_text, bool changelog);
// The stream schema of those columns: the row batcher's without its leading
// "event_time".
columnar::Result<std::shared_ptr<columnar::Schema>> collect_stream_schema(std::vector<sql::RowColumn> columns);

// Registers the sink kind "collect_sink_row" for SQL rows, once per process.
void install_collect_sink();

}  // namespace rivul::embed
