#include "state/coalescing_backend.h"

#include <stdexcept>

namespace rivul {

namespace {

// About the frame of get_async_lent, the reader a batch resumes most (312
// bytes with g++ 12).
constexpr std::size_t kReaderFrameBytes = 320;

}  // namespace

// Starts at once, is owned by nobody and frees its frame when it ends. The
// body catches everything itself.
struct CoalescingBackend::DetachedFlush {
  struct promise_type {
    DetachedFlush get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

CoalescingBackend::CoalescingBackend(StateBackend& inner) : inner_(&inner), alive_(std::make_shared<bool>(true)) {}

CoalescingBackend::~CoalescingBackend() { *alive_ = false; }

void CoalescingBackend::put(OperatorId op, std::string_view key, std::string_view value) {
  inner_->put(op, key, value);
}

std::optional<StateBackend::Bytes> CoalescingBackend::get(OperatorId op, std::string_view key) const {
  return inner_->get(op, key);
}

void CoalescingBackend::erase(OperatorId op, std::string_view key) { inner_->erase(op, key); }

bool CoalescingBackend::supports_async_get() const { return true; }

void CoalescingBackend::BatchedRead::park(std::coroutine_handle<> reader, std::coroutine_handle<> awaiting) {
  auto& pending = backend->pending_;
  // Few operators per stage: found by a look along the batches, kept in
  // operator order.
  auto at = pending.begin();
  while (at != pending.end() && (*at)->op.value() < op.value()) ++at;
  if (at == pending.end() || (*at)->op.value() != op.value()) {
    std::unique_ptr<ReadBatch> batch;
    if (backend->spare_.empty()) {
      batch = std::make_unique<ReadBatch>();
    } else {
      batch = std::move(backend->spare_.back());
      backend->spare_.pop_back();
    }
    batch->op = op;
    at = pending.insert(at, std::move(batch));
  }
  ReadBatch& batch = **at;
  batch.keys.emplace_back(key);
  batch.readers.push_back(Reader{reader, this, awaiting});
}

StateBackend::ReadValue CoalescingBackend::BatchedRead::await_resume() {
  if (error) std::rethrow_exception(error);
  return std::move(result);
}

async::Task<StateBackend::ReadValue> CoalescingBackend::get_async_lent(OperatorId op, std::string_view key) const {
  // A named awaitable: g++ 12 may relocate a temporary one bytewise into the
  // frame.
  BatchedRead read{this, op, key, {}, nullptr};
  co_return co_await read;
}

async::Task<std::optional<StateBackend::Bytes>> CoalescingBackend::get_async(OperatorId op,
                                                                             std::string_view key) const {
  BatchedRead read{this, op, key, {}, nullptr};
  ReadValue value = co_await read;
  co_return std::move(value).take();
}

async::Task<std::vector<std::optional<StateBackend::Bytes>>> CoalescingBackend::get_many_async(
    OperatorId op, const std::vector<std::string>& keys) const {
  return inner_->get_many_async(op, keys);
}

async::Task<void> CoalescingBackend::get_many_async_into(OperatorId op, const std::vector<std::string>& keys,
                                                         std::vector<std::optional<Bytes>>& out) const {
  return inner_->get_many_async_into(op, keys, out);
}

void CoalescingBackend::set_async_resume_scheduler(std::function<void(std::coroutine_handle<>)> scheduler) {
  inner_->set_async_resume_scheduler(std::move(scheduler));
}

void CoalescingBackend::set_deadline_resume_scheduler(
    std::function<void(std::coroutine_handle<>, std::uint64_t)> scheduler) {
  inner_->set_deadline_resume_scheduler(std::move(scheduler));
}

bool CoalescingBackend::flush_pending_reads() { return flush(); }

bool CoalescingBackend::flush() {
  if (pending_.empty()) return false;
  std::vector<std::unique_ptr<ReadBatch>> batches;
  batches.swap(pending_);
  // A reader resumed inline may end the stage; what is left then is dropped
  // like any read parked at destruction.
  const std::shared_ptr<bool> alive = alive_;
  for (auto& batch : batches) {
    if (!*alive) break;
    launch_flush_(std::move(batch));
  }
  return true;
}

CoalescingBackend::DetachedFlush CoalescingBackend::launch_flush_(std::unique_ptr<ReadBatch> batch) const {
  // Nothing of the wrapper is touched after the first suspension unless it
  // is still alive: it may be gone by the time the wrapped backend completes.
  const std::shared_ptr<bool> alive = alive_;
  ReadBatch& b = *batch;
  std::exception_ptr failure;
  // The positions sized to the keys, keeping the buffers of those dropped.
  while (b.results.size() > b.keys.size()) {
    if (b.results.back()) b.spare_values.push_back(std::move(*b.results.back()));
    b.results.pop_back();
  }
  while (b.results.size() < b.keys.size() && !b.spare_values.empty()) {
    b.results.emplace_back(std::move(b.spare_values.back()));
    b.spare_values.pop_back();
  }
  try {
    co_await inner_->get_many_async_into(b.op, b.keys, b.results);
    // Results are matched by position: a list of the wrong length would hand
    // a reader another key's value, or nothing for a key that has one.
    if (b.results.size() != b.keys.size())
      throw std::runtime_error("CoalescingBackend: batched read of operator " + std::to_string(b.op.value()) +
                               " returned " + std::to_string(b.results.size()) + " results for " +
                               std::to_string(b.keys.size()) + " keys");
  } catch (...) {
    // A reader must not take a failed read for an absent key: its record
    // would then overwrite the stored state. Every reader gets the error.
    failure = std::current_exception();
  }
  // Each reader takes its value as a view into the results, which stay
  // until every reader has run to its next suspension.
  for (std::size_t i = 0; i < b.readers.size(); ++i) {
    if (!*alive) co_return;
    const auto [reader, read, awaiting] = b.readers[i];
    // The next reader's frame, the frame it resumes and its value, fetched
    // while this one runs: a batch's readers were parked far apart in time
    // and memory, and each line a resumed reader touches first missed.
    if (i + 1 < b.readers.size()) {
      const Reader& next = b.readers[i + 1];
      const auto* frame = static_cast<const char*>(next.handle.address());
      for (std::size_t at = 0; at <= kReaderFrameBytes; at += 64) __builtin_prefetch(frame + at);
      if (next.awaiting) {
        const auto* up = static_cast<const char*>(next.awaiting.address());
        __builtin_prefetch(up);
        __builtin_prefetch(up + 64);
      }
      if (!failure && b.results[i + 1] && !b.results[i + 1]->empty()) __builtin_prefetch(b.results[i + 1]->data());
    }
    if (failure)
      read->error = failure;
    else if (b.results[i])
      read->result = ReadValue::lent(*b.results[i]);
    reader.resume();
  }
  if (!*alive) co_return;
  b.keys.clear();
  b.readers.clear();
  spare_.push_back(std::move(batch));
}

void CoalescingBackend::scan(OperatorId op, const ScanFn& fn) const { inner_->scan(op, fn); }

void CoalescingBackend::stage_operator_rows(OperatorId op, CheckpointId checkpoint) {
  inner_->stage_operator_rows(op, checkpoint);
}

Snapshot CoalescingBackend::snapshot(CheckpointId checkpoint) { return inner_->snapshot(checkpoint); }

bool CoalescingBackend::supports_async_persist() const { return inner_->supports_async_persist(); }

CaptureHandle CoalescingBackend::capture(CheckpointId checkpoint) { return inner_->capture(checkpoint); }

Snapshot CoalescingBackend::persist(CaptureHandle handle) { return inner_->persist(std::move(handle)); }

StateBackend& CoalescingBackend::persisting_backend() { return inner_->persisting_backend(); }

void CoalescingBackend::restore(const Snapshot& snapshot, const KeyGroupRange& range) {
  inner_->restore(snapshot, range);
}

Snapshot CoalescingBackend::combine_snapshots(std::vector<Snapshot> snapshots) const {
  return inner_->combine_snapshots(std::move(snapshots));
}

void CoalescingBackend::purge_checkpoint(CheckpointId checkpoint) { inner_->purge_checkpoint(checkpoint); }

std::vector<CheckpointId> CoalescingBackend::list_checkpoints() const { return inner_->list_checkpoints(); }

void CoalescingBackend::set_state_versions(StateVersionMap versions) {
  inner_->set_state_versions(std::move(versions));
}

StateVersionMap CoalescingBackend::restored_state_versions() const { return inner_->restored_state_versions(); }

void CoalescingBackend::record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) {
  inner_->record_state_fingerprint(op, slot, fingerprint);
}

std::optional<std::uint64_t> CoalescingBackend::restored_state_fingerprint(OperatorId op,
                                                                           const std::string& slot) const {
  return inner_->restored_state_fingerprint(op, slot);
}

void CoalescingBackend::clear_state_fingerprint(OperatorId op, const std::string& slot) {
  inner_->clear_state_fingerprint(op, slot);
}

StateBackend::Bytes CoalescingBackend::export_arrow_snapshot() const { return inner_->export_arrow_snapshot(); }

void CoalescingBackend::set_restore_base(const std::string& location) { inner_->set_restore_base(location); }

std::string CoalescingBackend::description() const { return "coalescing(" + inner_->description() + ")"; }

}  // namespace rivul
