#include "state/file_state_backend.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "metrics/elapsed.h"
#include "metrics/state_metrics.h"
#include "state/checkpoint_integrity.h"
#include "core/durable_file_write.h"

namespace rivul {
namespace {

constexpr std::string_view kFileMetricLabel = "file_backed";

}  // namespace

FileBackedStateBackend::FileBackedStateBackend(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::error_code ec;
  state::create_directories_durably(dir_, ec);
  if (ec)
    throw std::runtime_error("FileBackedStateBackend: cannot create directory " + dir_.native() + ": " +
                             ec.message());
}

FileBackedStateBackend::~FileBackedStateBackend() = default;

void FileBackedStateBackend::set_memory_budget(std::shared_ptr<MemoryBudget> budget) {
  inner_.set_memory_budget(std::move(budget));
}

void FileBackedStateBackend::put(OperatorId op, std::string_view key, std::string_view value) {
  inner_.put(op, key, value);
}

std::optional<StateBackend::Bytes> FileBackedStateBackend::get(OperatorId op, std::string_view key) const {
  return inner_.get(op, key);
}

void FileBackedStateBackend::erase(OperatorId op, std::string_view key) { inner_.erase(op, key); }

void FileBackedStateBackend::scan(OperatorId op, const ScanFn& fn) const { inner_.scan(op, fn); }

void FileBackedStateBackend::stage_operator_rows(OperatorId op, CheckpointId checkpoint) {
  inner_.stage_operator_rows(op, checkpoint);
}

Snapshot FileBackedStateBackend::snapshot(CheckpointId checkpoint) { return persist(capture(checkpoint)); }

bool FileBackedStateBackend::supports_async_persist() const { return true; }

CaptureHandle FileBackedStateBackend::capture(CheckpointId checkpoint) {
  Snapshot s = inner_.snapshot(checkpoint);
  return CaptureHandle{checkpoint, std::move(s.bytes)};
}

Snapshot FileBackedStateBackend::persist(CaptureHandle handle) {
  const auto t0 = std::chrono::steady_clock::now();
  write_and_rename_(handle.checkpoint_id, handle.bytes);
  const std::uint64_t ns = metrics::elapsed_ns(t0);
  last_snapshot_bytes_.store(handle.bytes.size(), std::memory_order_relaxed);
  metrics::state::snapshot_completed(kFileMetricLabel, handle.bytes.size(), ns);
  return Snapshot{handle.checkpoint_id, {}};
}

void FileBackedStateBackend::write_and_rename_(CheckpointId checkpoint, const Bytes& bytes) {
  const std::filesystem::path payload = path_for(checkpoint);
  std::filesystem::path temporary = payload;
  temporary += ".part." + std::to_string(part_counter_.fetch_add(1, std::memory_order_relaxed));
  state::detail::write_fsync_rename(payload, temporary, bytes.data(), bytes.size());
  state::write_checkpoint_meta(payload, checkpoint.value(), bytes.data(), bytes.size());
}

void FileBackedStateBackend::restore(const Snapshot& snapshot, const KeyGroupRange& range) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!snapshot.bytes.empty()) {
    inner_.restore(snapshot, range);
    metrics::state::restore_completed(kFileMetricLabel, metrics::elapsed_ns(t0));
    return;
  }

  // No payload of that checkpoint: the backend starts empty.
  std::optional<Bytes> verified;
  try {
    verified = state::read_verified_payload(path_for(snapshot.checkpoint_id));
  } catch (const state::CheckpointIntegrityError&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("FileBackedStateBackend: ") + e.what());
  }
  if (!verified) {
    metrics::state::restore_completed(kFileMetricLabel, metrics::elapsed_ns(t0));
    return;
  }
  const Snapshot loaded{snapshot.checkpoint_id, std::move(*verified)};
  inner_.restore(loaded, range);
  metrics::state::restore_completed(kFileMetricLabel, metrics::elapsed_ns(t0));
}

void FileBackedStateBackend::purge_checkpoint(CheckpointId checkpoint) {
  const std::filesystem::path payload = path_for(checkpoint);
  std::filesystem::path sidecar = payload;
  sidecar += ".meta";
  std::error_code ec;
  std::filesystem::remove(sidecar, ec);  // unpublish first
  std::filesystem::remove(payload, ec);
}

std::vector<CheckpointId> FileBackedStateBackend::list_checkpoints() const {
  std::vector<CheckpointId> ids;
  for (const std::uint64_t id : snapshot_ids_on_disk_(0)) ids.emplace_back(id);
  return ids;
}

std::vector<std::uint64_t> FileBackedStateBackend::snapshot_ids_on_disk_(std::uint64_t max_id) const {
  std::vector<std::uint64_t> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return ids;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const auto id = state::detail::checkpoint_id_from_file_name(it->path().filename().native());
    if (id && (max_id == 0 || *id <= max_id)) ids.push_back(*id);
  }
  return ids;
}

void FileBackedStateBackend::set_state_versions(StateVersionMap versions) {
  inner_.set_state_versions(std::move(versions));
}

StateVersionMap FileBackedStateBackend::restored_state_versions() const { return inner_.restored_state_versions(); }

void FileBackedStateBackend::record_state_fingerprint(OperatorId op, const std::string& slot,
                                                      std::uint64_t fingerprint) {
  inner_.record_state_fingerprint(op, slot, fingerprint);
}

std::optional<std::uint64_t> FileBackedStateBackend::restored_state_fingerprint(OperatorId op,
                                                                                const std::string& slot) const {
  return inner_.restored_state_fingerprint(op, slot);
}

void FileBackedStateBackend::clear_state_fingerprint(OperatorId op, const std::string& slot) {
  inner_.clear_state_fingerprint(op, slot);
}

StateBackend::Bytes FileBackedStateBackend::export_arrow_snapshot() const { return inner_.export_arrow_snapshot(); }

std::optional<std::size_t> FileBackedStateBackend::last_snapshot_bytes() const {
  const std::uint64_t n = last_snapshot_bytes_.load(std::memory_order_relaxed);
  if (n == kNoSnapshot) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::string FileBackedStateBackend::description() const { return "file-backed state backend at " + dir_.native(); }

std::filesystem::path FileBackedStateBackend::path_for(CheckpointId checkpoint) const {
  return dir_ / ("checkpoint-" + std::to_string(checkpoint.value()) + ".snap");
}

}  // namespace rivul
