/*
 * Wraps a StateBackend so that state access, scheduler and versioning calls go straight to the
 * inner backend, while finished checkpoints leave a copy behind. A checkpoint finishes either
 * through snapshot() in one step or through capture() followed by persist(); both ways pass their
 * result through keep(), which files it by checkpoint id. A test later asks kept() for that id and
 * hands the result to restore() on the backend it wants to fill.
 */
#pragma once

// A state backend that forwards to another and keeps what every checkpoint
// returned, for backends that keep nothing on disk: a test restores from
// those bytes, as a coordinator that stores checkpoint payloads would.
// Included as "common/keeping_backend.h".

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/state_backend.h"

namespace rivul::testing {

// The mutex covers only kept_. Calls into the inner backend run outside it, so a slow persist()
// does not block kept(), and concurrent state access is only as well protected as the inner
// backend makes it.
class KeepingBackend final : public StateBackend {
 public:
  explicit KeepingBackend(std::shared_ptr<StateBackend> inner) : inner_(std::move(inner)) {}

  // Returns a copy made under the lock, so a later checkpoint that changes the map does not
  // disturb it; nullopt when no checkpoint with that id has finished here.
  std::optional<Snapshot> kept(std::uint64_t checkpoint) const {
    std::lock_guard lock(mu_);
    const auto it = kept_.find(checkpoint);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }

  void put(OperatorId op, std::string_view key, std::string_view value) override { inner_->put(op, key, value); }
  std::optional<Bytes> get(OperatorId op, std::string_view key) const override { return inner_->get(op, key); }
  void erase(OperatorId op, std::string_view key) override { inner_->erase(op, key); }
  bool supports_async_get() const override { return inner_->supports_async_get(); }
  // Not a coroutine itself: it returns the inner backend's task as is, so no extra frame sits
  // between the caller and the read.
  async::Task<std::optional<Bytes>> get_async(OperatorId op, std::string_view key) const override {
    return inner_->get_async(op, key);
  }
  async::Task<std::optional<Bytes>> get_async(OperatorId op, std::string_view key,
                                              std::uint64_t deadline) const override {
    return inner_->get_async(op, key, deadline);
  }
  async::Task<std::vector<std::optional<Bytes>>> get_many_async(OperatorId op,
                                                                 const std::vector<std::string>& keys) const override {
    return inner_->get_many_async(op, keys);
  }
  void set_async_resume_scheduler(std::function<void(std::coroutine_handle<>)> scheduler) override {
    inner_->set_async_resume_scheduler(std::move(scheduler));
  }
  void set_deadline_resume_scheduler(std::function<void(std::coroutine_handle<>, std::uint64_t)> scheduler) override {
    inner_->set_deadline_resume_scheduler(std::move(scheduler));
  }
  bool flush_pending_reads() override { return inner_->flush_pending_reads(); }
  void scan(OperatorId op, const ScanFn& fn) const override { inner_->scan(op, fn); }
  void stage_operator_rows(OperatorId op, CheckpointId checkpoint) override {
    inner_->stage_operator_rows(op, checkpoint);
  }
  Snapshot snapshot(CheckpointId checkpoint) override { return keep(inner_->snapshot(checkpoint)); }
  bool supports_async_persist() const override { return inner_->supports_async_persist(); }
  // Nothing is kept at this point; the entry appears once persist() has turned the handle into a
  // snapshot.
  CaptureHandle capture(CheckpointId checkpoint) override { return inner_->capture(checkpoint); }
  Snapshot persist(CaptureHandle handle) override { return keep(inner_->persist(std::move(handle))); }
  void restore(const Snapshot& snapshot, const KeyGroupRange& range) override { inner_->restore(snapshot, range); }
  void set_state_versions(StateVersionMap versions) override { inner_->set_state_versions(std::move(versions)); }
  StateVersionMap restored_state_versions() const override { return inner_->restored_state_versions(); }
  void record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) override {
    inner_->record_state_fingerprint(op, slot, fingerprint);
  }
  std::optional<std::uint64_t> restored_state_fingerprint(OperatorId op, const std::string& slot) const override {
    return inner_->restored_state_fingerprint(op, slot);
  }
  void clear_state_fingerprint(OperatorId op, const std::string& slot) override {
    inner_->clear_state_fingerprint(op, slot);
  }
  std::string description() const override { return inner_->description(); }

 private:
  Snapshot keep(Snapshot s) {
    std::lock_guard lock(mu_);
    // A repeated id overwrites: checkpoints 4, 5, 4 leave two entries, with 4 holding the later
    // result.
    kept_[s.checkpoint_id.value()] = s;
    return s;
  }

  std::shared_ptr<StateBackend> inner_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Snapshot> kept_;
};

}  // namespace rivul::testing
