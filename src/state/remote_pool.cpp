#include "state/remote_pool.h"

#include <charconv>
#include <stdexcept>

namespace rivul {

RemotePool::~RemotePool() = default;

std::string RemotePool::composite_key(OperatorId op, std::string_view key) {
  std::string out;
  assign_composite_key(out, op, key);
  return out;
}

void RemotePool::assign_composite_key(std::string& out, OperatorId op, std::string_view key) {
  char digits[20];
  const auto r = std::to_chars(digits, digits + sizeof digits, op.value());
  out.reserve(static_cast<std::size_t>(r.ptr - digits) + 1 + key.size());
  out.assign(digits, r.ptr);
  out += '\x1f';
  out.append(key);
}

const InMemoryRemotePool::Checkpoint* InMemoryRemotePool::find_locked_(CheckpointId checkpoint) const {
  const auto it = checkpoints_.find(checkpoint.value());
  return it == checkpoints_.end() ? nullptr : &it->second;
}

void InMemoryRemotePool::commit(CheckpointId checkpoint, CheckpointId base, const std::vector<RemotePoolEntry>& entries,
                                const std::vector<RemotePoolKey>& deletes) {
  std::lock_guard lock(mu_);
  Checkpoint working;
  if (base.value() != 0) {
    const Checkpoint* from = find_locked_(base);
    if (from == nullptr)
      throw std::runtime_error("InMemoryRemotePool: commit of checkpoint " + std::to_string(checkpoint.value()) +
                               " names base " + std::to_string(base.value()) +
                               ", which the pool does not hold; its keys would be lost");
    working = *from;
  }
  for (const RemotePoolKey& d : deletes) {
    if (auto it = working.find(composite_key(d.op, d.key)); it != working.end()) working.unordered_erase(it);
  }
  for (const RemotePoolEntry& e : entries) working.insert_or_assign(composite_key(e.op, e.key), e.value);
  checkpoints_.insert_or_assign(checkpoint.value(), std::move(working));
}

std::optional<RemotePool::Bytes> InMemoryRemotePool::read(CheckpointId checkpoint, OperatorId op,
                                                          const std::string& key) const {
  const std::string composite = composite_key(op, key);
  std::lock_guard lock(mu_);
  const Checkpoint* c = find_locked_(checkpoint);
  if (c == nullptr) return std::nullopt;
  const auto it = c->find(composite);
  if (it == c->end()) return std::nullopt;
  return it->second;
}

std::vector<std::optional<RemotePool::Bytes>> InMemoryRemotePool::read_many(
    CheckpointId checkpoint, OperatorId op, const std::vector<std::string>& keys) const {
  std::vector<std::optional<Bytes>> out(keys.size());
  std::string composite;
  std::lock_guard lock(mu_);
  const Checkpoint* c = find_locked_(checkpoint);
  if (c == nullptr) return out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    assign_composite_key(composite, op, keys[i]);
    if (const auto it = c->find(composite); it != c->end()) out[i] = it->second;
  }
  return out;
}

void InMemoryRemotePool::purge(CheckpointId checkpoint) {
  std::lock_guard lock(mu_);
  checkpoints_.erase(checkpoint.value());
}

bool InMemoryRemotePool::holds(CheckpointId checkpoint) const {
  std::lock_guard lock(mu_);
  return find_locked_(checkpoint) != nullptr;
}

void InMemoryRemotePool::prepare_restore(CheckpointId checkpoint, const KeyGroupRange&) {
  std::lock_guard lock(mu_);
  if (checkpoint.value() != 0 && find_locked_(checkpoint) == nullptr)
    throw std::runtime_error("InMemoryRemotePool: cannot restore checkpoint " + std::to_string(checkpoint.value()) +
                             ": the pool does not hold it, so every key would read as absent");
}

void InMemoryRemotePool::scan_checkpoint(CheckpointId checkpoint, const ScanFn& fn) const {
  std::lock_guard lock(mu_);
  const Checkpoint* c = find_locked_(checkpoint);
  if (c == nullptr) return;
  std::string key;
  for (const auto& [composite, value] : c->values_container()) {
    const std::size_t sep = composite.find('\x1f');
    if (sep == std::string::npos) continue;
    std::uint64_t op = 0;
    const auto r = std::from_chars(composite.data(), composite.data() + sep, op);
    if (r.ec != std::errc() || r.ptr != composite.data() + sep) continue;
    key.assign(composite, sep + 1);
    fn(OperatorId(op), key, value);
  }
}

}  // namespace rivul
