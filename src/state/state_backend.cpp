/*
 * Gives the optional part of the backend interface its default behaviour, so that an
 * implementation need only supply the pure virtual functions. The asynchronous reads build on each
 * other and end in the plain synchronous get, which means that overriding the basic asynchronous
 * read also changes the batched and lent ones. Hooks that a backend may ignore do nothing,
 * capability queries answer false, and operations that cannot be imitated throw.
 */
#include "state/state_backend.h"

#include <stdexcept>

namespace rivul {

StateBackend::~StateBackend() = default;

void StateBackend::set_memory_budget(std::shared_ptr<MemoryBudget>) {}

bool StateBackend::supports_async_get() const { return false; }

async::Task<std::optional<StateBackend::Bytes>> StateBackend::get_async(OperatorId op,
                                                                        std::string_view key) const {
  co_return get(op, key);
}

async::Task<std::optional<StateBackend::Bytes>> StateBackend::get_async(OperatorId op, std::string_view key,
                                                                        std::uint64_t) const {
  // The deadline is dropped here. The call is virtual, so a backend that overrides only the
  // overload without a deadline still serves this one.
  return get_async(op, key);
}

async::Task<std::vector<std::optional<StateBackend::Bytes>>> StateBackend::get_many_async(
    OperatorId op, const std::vector<std::string>& keys) const {
  std::vector<std::optional<Bytes>> out(keys.size());
  // Each read is awaited before the next begins, so reads do not overlap here, and a key listed
  // twice is read twice.
  for (std::size_t i = 0; i < keys.size(); ++i) out[i] = co_await get_async(op, keys[i]);
  co_return out;
}

async::Task<void> StateBackend::get_many_async_into(OperatorId op, const std::vector<std::string>& keys,
                                                    std::vector<std::optional<Bytes>>& out) const {
  // The whole vector is replaced, so buffers it held before are not reused.
  out = co_await get_many_async(op, keys);
}

async::Task<StateBackend::ReadValue> StateBackend::get_async_lent(OperatorId op, std::string_view key) const {
  co_return ReadValue(co_await get_async(op, key));
}

void StateBackend::set_async_resume_scheduler(std::function<void(std::coroutine_handle<>)>) {}

void StateBackend::set_deadline_resume_scheduler(std::function<void(std::coroutine_handle<>, std::uint64_t)>) {}

bool StateBackend::flush_pending_reads() { return false; }

void StateBackend::stage_operator_rows(OperatorId, CheckpointId) {}

bool StateBackend::supports_async_persist() const { return false; }

CaptureHandle StateBackend::capture(CheckpointId) {
  // Throws rather than returning an empty handle, which would read as a checkpoint without state.
  throw std::runtime_error("StateBackend::capture: async persist not supported");
}

Snapshot StateBackend::persist(CaptureHandle) {
  throw std::runtime_error("StateBackend::persist: async persist not supported");
}

StateBackend& StateBackend::persisting_backend() { return *this; }

Snapshot StateBackend::combine_snapshots(std::vector<Snapshot> snapshots) const {
  // A single snapshot passes through unchanged. An empty list is refused along with longer ones,
  // since there would be no front element to return.
  if (snapshots.size() != 1)
    throw std::runtime_error(
        "StateBackend::combine_snapshots: this backend does not support multi-source (scale-down) restore");
  return std::move(snapshots.front());
}

void StateBackend::purge_checkpoint(CheckpointId) {}

std::vector<CheckpointId> StateBackend::list_checkpoints() const { return {}; }

bool StateBackend::supports_expiry_compaction() const { return false; }

void StateBackend::set_expiry_filter(std::function<bool(OperatorId, std::string_view, std::string_view)>) {}

std::pair<std::uint64_t, std::uint64_t> StateBackend::compact_expired(OperatorId) { return {0, 0}; }

StateBackend::Bytes StateBackend::export_arrow_snapshot() const {
  throw std::runtime_error("live state export not supported by this backend (" + description() +
                           "); export from a checkpoint instead");
}

void StateBackend::set_restore_base(const std::string&) {}

std::optional<std::size_t> StateBackend::last_snapshot_bytes() const { return std::nullopt; }

std::string StateBackend::prefix_operator_key_(std::string_view name) {
  std::string key;
  key.reserve(name.size() + 1);
  // The name "ab" becomes the three bytes FF 61 62.
  key.push_back(static_cast<char>(kOperatorStateKeyByte));
  key.append(name);
  return key;
}

void StateBackend::scan_operator_state(OperatorId op, const ScanFn& fn) const {
  // The first byte is compared as unsigned because 0xFF is negative where char is signed and would
  // then not equal the constant. The empty check must precede front(). The callback is borrowed by
  // reference, so a backend's scan has to finish with it before returning.
  scan(op, [&fn](std::string_view key, std::string_view value) {
    if (!key.empty() && static_cast<unsigned char>(key.front()) == kOperatorStateKeyByte) fn(key.substr(1), value);
  });
}

}  // namespace rivul
