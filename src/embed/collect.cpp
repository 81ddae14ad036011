/*
 * Moves record batches from producer threads to a single pulling reader and works out how that
 * reader's stream ends. Sinks find their hub through the registry by scope id, take the table's
 * queue from it, open it, push and close. The reader drains the queue and, once it is quiet, asks
 * the hub whether the jobs feeding it have finished and with which errors. A queue going quiet is
 * therefore not an end in itself. Engine shutdown reaches readers two ways: through the aborted
 * queue and through the hub's detached job queries.
 */
#include "embed/collect.h"

#include <chrono>
#include <utility>

#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_schema.h"

namespace rivul::embed {

namespace {

constexpr std::int64_t kReaderPollMs = 100;
// How long a reader whose producers all closed waits on the job's end at a
// time, holding the hub.
constexpr std::int64_t kJobEndWaitMs = 20;

columnar::Status engine_closed() { return columnar::Status::Cancelled("collect stream aborted: the engine closed"); }

}  // namespace

void CollectQueue::producer_open() {
  {
    std::lock_guard lock(mutex_);
    ++producers_;
  }
  cv_.notify_all();
}

// closes_ counts separately because producers_ can hide a close: one open and one close between
// two looks leave producers_ unchanged, but closes_ has moved and ends the reader's wait.
void CollectQueue::producer_close() {
  {
    std::lock_guard lock(mutex_);
    if (producers_ > 0) --producers_;
    ++closes_;
  }
  cv_.notify_all();
}

void CollectQueue::push(std::shared_ptr<columnar::RecordBatch> batch, const std::atomic<bool>* cancelled) {
  push_deferring_wake(std::move(batch), cancelled);
  wake();
}

void CollectQueue::push_deferring_wake(std::shared_ptr<columnar::RecordBatch> batch,
                                       const std::atomic<bool>* cancelled) {
  if (!batch) return;
  const std::uint64_t bytes = columnar::RetainedBytes(*batch);
  std::unique_lock lock(mutex_);
  // An empty queue takes a batch of any size, or one above the limit would wait forever. With 10
  // MiB held, an 8 MiB batch waits, since 18 exceeds 16. Before a reader claims the queue nothing
  // waits, as nobody would make room.
  const auto full = [&] {
    return consumer_claimed_ && !consumer_gone_ && !aborted_ && held_bytes_ != 0 && held_bytes_ + bytes > kHeldBytes &&
           (cancelled == nullptr || !cancelled->load(std::memory_order_acquire));
  };
  if (full()) {
    // The reader may be asleep on wakes this producer deferred.
    cv_.notify_all();
    ++waiting_producers_;
    // Being woken does not guarantee room: with 8 MiB left, a 10 MiB batch still does not fit and
    // waits on. Later takes notify again while the queue is at or below half.
    room_.wait(lock, [&] { return !full(); });
    --waiting_producers_;
  }
  // Checked after the wait, because an abort may be what ended it. A cancel ends the wait too, but
  // then the batch is queued even beyond the limit.
  if (aborted_) return;
  held_bytes_ += bytes;
  batches_.push_back(Held{std::move(batch), bytes});
}

void CollectQueue::wake() { cv_.notify_all(); }

// The cancel flag is not guarded by this mutex, so the caller must set it before calling.
void CollectQueue::wake_producers() {
  // Under the lock, so that a producer between its check and its wait
  // cannot miss it.
  std::lock_guard lock(mutex_);
  room_.notify_all();
}

columnar::Result<std::shared_ptr<columnar::RecordBatch>> CollectQueue::next_for(std::int64_t wait_ms) {
  std::unique_lock lock(mutex_);
  // Fixed once, so that wakes which bring nothing do not prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // Closes since the consumer last came back empty-handed count too: a sink
  // that closes while the consumer takes its last batches ends the stream now,
  // not at the next timeout.
  while (batches_.empty() && !aborted_ && closes_ == closes_told_) {
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  // Looked at before the abort, so batches already queued are still delivered, and also after a
  // timeout, which finds batches whose wake was deferred.
  if (!batches_.empty()) {
    Held held = std::move(batches_.front());
    batches_.pop_front();
    held_bytes_ -= held.bytes;
    // Waiting producers go on once the reader has taken half, not at each batch.
    if (waiting_producers_ > 0 && held_bytes_ <= kHeldBytes / 2) room_.notify_all();
    return std::move(held.batch);
  }
  if (aborted_) return engine_closed();
  closes_told_ = closes_;
  return std::shared_ptr<columnar::RecordBatch>();
}

// Also true before the first producer opens, so it cannot alone mean the end of the stream.
bool CollectQueue::quiet() {
  std::lock_guard lock(mutex_);
  return batches_.empty() && producers_ == 0;
}

void CollectQueue::add_feed(std::uint64_t job_id) {
  std::lock_guard lock(mutex_);
  feeds_.push_back(job_id);
}

// Returns a copy, so the caller can pass it to the hub without holding this mutex, as the lock
// order demands.
std::vector<std::uint64_t> CollectQueue::feeds() {
  std::lock_guard lock(mutex_);
  return feeds_;
}

void CollectQueue::abort() {
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  cv_.notify_all();
  room_.notify_all();
}

bool CollectQueue::claim_consumer() {
  std::lock_guard lock(mutex_);
  // The claim also turns on the producers' wait for room.
  return !std::exchange(consumer_claimed_, true);
}

void CollectQueue::consumer_gone() {
  {
    std::lock_guard lock(mutex_);
    consumer_gone_ = true;
  }
  room_.notify_all();
}

std::shared_ptr<CollectQueue> CollectHub::queue(const std::string& table) {
  std::lock_guard lock(mutex_);
  auto& slot = queues_[table];
  if (!slot) slot = std::make_shared<CollectQueue>();
  return slot;
}

void CollectHub::abort_all() {
  std::lock_guard lock(mutex_);
  for (auto& [name, queue] : queues_) queue->abort();
}

void CollectHub::set_job_queries(JobFinished finished, JobErrors errors, JobsEnded ended) {
  std::lock_guard lock(mutex_);
  job_finished_ = std::move(finished);
  job_errors_ = std::move(errors);
  jobs_ended_ = std::move(ended);
}

// Taking the lock waits out a query in progress; after the return the hub calls none of them
// again. Whatever the callbacks capture must live until then.
void CollectHub::detach() {
  std::lock_guard lock(mutex_);
  job_finished_ = nullptr;
  job_errors_ = nullptr;
  jobs_ended_ = nullptr;
}

FeedState CollectHub::feed_state(const std::vector<std::uint64_t>& feeds, std::int64_t wait_ms,
                                 const std::string& table) {
  std::lock_guard lock(mutex_);
  if (!job_finished_ || !job_errors_) return {true, engine_closed()};
  if (feeds.empty()) {
    // Waiting on would never end: nothing left can write the table.
    if (jobs_ended_ && jobs_ended_()) {
      return {true, columnar::Status::Invalid("collect stream of table '", table,
                                              "': no job of this engine writes it (every job submitted has ended, "
                                              "none of them inserting into '", table, "')")};
    }
    return {};
  }
  // Each feed gets its own wait, all of it under the hub's lock. With two feeds and 20 ms this can
  // hold the hub for about 40 ms, if the first ends late in its wait.
  for (std::uint64_t job : feeds) {
    if (!job_finished_(job, wait_ms)) return {};
  }
  std::string text;
  for (std::uint64_t job : feeds) {
    // A stream whose only failures come from jobs the user cancelled ends cleanly.
    if (user_cancelled_.contains(job)) continue;
    for (const auto& error : job_errors_(job)) text += error + "; ";
  }
  if (text.empty()) return {true, columnar::Status::OK()};
  return {true, columnar::Status::Invalid("the job writing this table failed: ", text)};
}

// `cancel` runs under the hub's mutex, which is not recursive, so it must not call back into the
// hub.
void CollectHub::note_user_cancel(std::uint64_t job_id, const std::function<bool()>& cancel) {
  std::lock_guard lock(mutex_);
  if (cancel()) user_cancelled_.insert(job_id);
}

bool CollectHub::user_cancelled(std::uint64_t job_id) {
  std::lock_guard lock(mutex_);
  return user_cancelled_.contains(job_id);
}

CollectScopeRegistry& CollectScopeRegistry::instance() {
  static CollectScopeRegistry registry;
  return registry;
}

std::string CollectScopeRegistry::register_hub(const std::shared_ptr<CollectHub>& hub) {
  std::lock_guard lock(mutex_);
  // Ids are not reused, so a late lookup with an old scope cannot reach a newer engine's hub.
  std::string id = "collect-scope-" + std::to_string(next_id_++);
  hubs_[id] = hub;
  return id;
}

void CollectScopeRegistry::unregister(const std::string& scope) {
  std::lock_guard lock(mutex_);
  hubs_.erase(scope);
}

std::shared_ptr<CollectHub> CollectScopeRegistry::find(const std::string& scope) {
  std::lock_guard lock(mutex_);
  auto it = hubs_.find(scope);
  // The lock turns the weak entry into shared ownership, keeping the hub alive while the caller
  // uses it.
  return it == hubs_.end() ? nullptr : it->second.lock();
}

namespace {

class CollectReader final : public columnar::RecordBatchReader {
 public:
  CollectReader(std::shared_ptr<columnar::Schema> schema, std::shared_ptr<CollectQueue> queue,
                std::shared_ptr<CollectHub> hub, std::string table)
      : schema_(std::move(schema)), queue_(std::move(queue)), hub_(std::move(hub)), table_(std::move(table)) {}
  // Frees producers waiting for room, who would otherwise wait on a reader that no longer takes
  // anything.
  ~CollectReader() override { queue_->consumer_gone(); }

  std::shared_ptr<columnar::Schema> schema() const override { return schema_; }

  columnar::Status ReadNext(std::shared_ptr<columnar::RecordBatch>* out) override {
    for (;;) {
      auto next = queue_->next_for(kReaderPollMs);
      if (!next.ok()) return next.status();
      if (auto batch = std::move(next).ValueUnsafe()) {
        // A sink whose columns are not the table's would hand the host
        // arrays its schema does not describe.
        if (!batch->schema()->Equals(*schema_)) {
          return columnar::Status::Invalid("collect stream: a batch of schema ", batch->schema()->ToString(),
                                           " does not match the table's schema ", schema_->ToString());
        }
        *out = std::move(batch);
        return columnar::Status::OK();
      }
      if (!queue_->quiet()) continue;
      const FeedState state = hub_->feed_state(queue_->feeds(), kJobEndWaitMs, table_);
      // The second look catches a sink that pushed its last batch and closed after the first look,
      // just before its job ended. Without it those rows would be lost behind a clean end.
      if (!state.decided || !queue_->quiet()) continue;
      if (!state.status.ok()) return state.status;
      // A null batch with an OK status is how a record batch reader signals the end.
      out->reset();
      return columnar::Status::OK();
    }
  }

 private:
  std::shared_ptr<columnar::Schema> schema_;
  std::shared_ptr<CollectQueue> queue_;
  std::shared_ptr<CollectHub> hub_;
  std::string table_;
};

}  // namespace

std::shared_ptr<columnar::RecordBatchReader> make_collect_reader(std::shared_ptr<columnar::Schema> schema,
                                                                 std::shared_ptr<CollectQueue> queue,
                                                                 std::shared_ptr<CollectHub> hub,
                                                                 std::string table) {
  return std::make_shared<CollectReader>(std::move(schema), std::move(queue), std::move(hub), std::move(table));
}

std::vector<sql::RowColumn> collect_columns(std::string_view schema_text, bool changelog) {
  auto columns = sql::parse_row_schema(schema_text, sql::RowLayout::text_timestamps);
  // Columns "id, name" become "row_kind, id, name"; the position matters because the reader
  // compares whole schemas.
  if (changelog) columns.insert(columns.begin(), sql::RowColumn{"row_kind", columnar::utf8()});
  return columns;
}

columnar::Result<std::shared_ptr<columnar::Schema>> collect_stream_schema(std::vector<sql::RowColumn> columns) {
  // Built only for its schema. The sink makes its batches with the same batcher and also drops
  // field 0, so the two must change together or ReadNext rejects the batches.
  const auto batcher = sql::make_row_columnar_arrow_batcher(std::move(columns));
  return batcher.schema()->RemoveField(0);
}

}  // namespace rivul::embed
