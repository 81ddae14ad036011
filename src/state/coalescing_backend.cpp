#include "state/coalescing_backend.h"

#include <stdexcept>

namespace rivul {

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

void CoalescingBackend::BatchedRead::await_suspend(std::coroutine_handle<> reader) {
  backend->pending_[op.value()].push_back(PendingRead{std::move(key), &result, reader, &error});
}

std::optional<StateBackend::Bytes> CoalescingBackend::BatchedRead::await_resume() {
  if (error) std::rethrow_exception(error);
  return std::move(result);
}

async::Task<std::optional<StateBackend::Bytes>> CoalescingBackend::get_async(OperatorId op,
                                                                             std::string_view key) const {
  // A named awaitable: g++ 12 may relocate a temporary one bytewise into the
  // frame, which breaks a std::string member holding its bytes inline.
  BatchedRead read{this, op, std::string(key), std::nullopt, nullptr};
  co_return co_await read;
}

async::Task<std::vector<std::optional<StateBackend::Bytes>>> CoalescingBackend::get_many_async(
    OperatorId op, const std::vector<std::string>& keys) const {
  return inner_->get_many_async(op, keys);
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
  auto batches = std::exchange(pending_, {});
  // A reader resumed inline may end the stage; what is left then is dropped
  // like any read parked at destruction.
  const std::shared_ptr<bool> alive = alive_;
  for (auto& [op, reads] : batches) {
    if (!*alive) break;
    launch_flush_(op, std::move(reads));
  }
  return true;
}

CoalescingBackend::DetachedFlush CoalescingBackend::launch_flush_(OperatorId op, std::vector<PendingRead> reads) const {
  // Nothing of the wrapper is touched after the first suspension: it may be
  // gone by the time the wrapped backend completes.
  const std::shared_ptr<bool> alive = alive_;
  std::vector<std::optional<Bytes>> results;
  std::exception_ptr failure;
  try {
    std::vector<std::string> keys;
    keys.reserve(reads.size());
    for (const PendingRead& r : reads) keys.push_back(r.key);
    results = co_await inner_->get_many_async(op, keys);
    // Results are matched by position: a list of the wrong length would hand
    // a reader another key's value, or nothing for a key that has one.
    if (results.size() != keys.size())
      throw std::runtime_error("CoalescingBackend: batched read of operator " + std::to_string(op.value()) +
                               " returned " + std::to_string(results.size()) + " results for " +
                               std::to_string(keys.size()) + " keys");
  } catch (...) {
    // A reader must not take a failed read for an absent key: its record
    // would then overwrite the stored state. Every reader gets the error.
    failure = std::current_exception();
  }
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (!*alive) co_return;
    if (failure)
      *reads[i].error = failure;
    else
      *reads[i].slot = std::move(results[i]);
    reads[i].reader.resume();
  }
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
