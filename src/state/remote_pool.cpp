#include "state/remote_pool.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include <tsl/ordered_set.h>

#include "state/byte_arena.h"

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

// One commit: its entries and the keys it erased, over the layers of its
// base. In a layer an entry wins over an erase of the same key (a commit
// applies its deletes first); a key found in neither goes to the layer below.
// The entries' keys and values live in one block of their layer, sized
// before it is filled: a first commit holds the whole state, and two small
// allocations per entry grew the heap a page at a time, each step a
// protection change that held up every other thread's page faults.
struct InMemoryRemotePool::Layer {
  using Value = std::span<const std::byte>;
  // In a vector, reserved once, rather than the default deque's small blocks.
  tsl::ordered_map<std::string_view, Value, TransparentStringHash, std::equal_to<>,
                   std::allocator<std::pair<std::string_view, Value>>, std::vector<std::pair<std::string_view, Value>>>
      entries;
  tsl::ordered_set<std::string, TransparentStringHash, std::equal_to<>> erased;
  LayerPtr below;
  std::size_t layers = 1;  // this one and those below it
  std::size_t bottom = 0;  // entries of the lowest layer
  std::size_t upper = 0;   // entries and erases of the layers above the lowest

  // Room for `bytes` of keys and values, and as many entries.
  void reserve(std::size_t bytes, std::size_t count) {
    arena_.reserve(bytes);
    entries.reserve(count);
  }
  // Sets `composite` to a copy of `value`; an entry already there takes the
  // new value.
  void set(std::string_view composite, Value value) {
    entries.insert_or_assign(arena_.keep(composite), arena_.keep(value));
  }

 private:
  detail::ByteArena arena_;
};

namespace {

// The length of RemotePool::composite_key(op, key).
std::size_t composite_size(OperatorId op, std::string_view key) {
  char digits[20];
  return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, op.value()).ptr - digits) + 1 +
         key.size();
}

template <typename Layer>
const typename Layer::Value* find_in(const Layer* layer, std::string_view composite) {
  for (; layer != nullptr; layer = layer->below.get()) {
    if (const auto it = layer->entries.find(composite); it != layer->entries.end()) return &it->second;
    if (layer->erased.find(composite) != layer->erased.end()) return nullptr;
  }
  return nullptr;
}

}  // namespace

InMemoryRemotePool::LayerPtr InMemoryRemotePool::find_(CheckpointId checkpoint) const {
  std::lock_guard lock(mu_);
  const auto it = checkpoints_.find(checkpoint.value());
  return it == checkpoints_.end() ? nullptr : it->second;
}

void InMemoryRemotePool::commit(CheckpointId checkpoint, CheckpointId base, const std::vector<RemotePoolEntry>& entries,
                                const std::vector<RemotePoolKey>& deletes) {
  LayerPtr from;
  if (base.value() != 0) {
    from = find_(base);
    if (!from)
      throw std::runtime_error("InMemoryRemotePool: commit of checkpoint " + std::to_string(checkpoint.value()) +
                               " names base " + std::to_string(base.value()) +
                               ", which the pool does not hold; its keys would be lost");
  }
  // Built off the lock: the base's layers never change.
  auto layer = std::make_shared<Layer>();
  // Sized once: a first commit holds the whole state, and each doubling
  // rebuilt the table in fresh memory and freed the old one.
  std::size_t bytes = 0;
  for (const RemotePoolEntry& e : entries) bytes += composite_size(e.op, e.key) + e.value.size();
  layer->reserve(bytes, entries.size());
  if (from) {
    for (const RemotePoolKey& d : deletes) layer->erased.insert(composite_key(d.op, d.key));
  }
  std::string composite;
  for (const RemotePoolEntry& e : entries) {
    assign_composite_key(composite, e.op, e.key);
    layer->set(composite, e.value);
  }
  if (from) {
    layer->below = from;
    layer->layers = from->layers + 1;
    layer->bottom = from->bottom;
    layer->upper = from->upper + layer->entries.size() + layer->erased.size();
  } else {
    layer->bottom = layer->entries.size();
  }
  if (layer->layers > kMaxLayers || layer->upper > layer->bottom) {
    // Flattening copies at most twice what the chain added since the last
    // flattening, so commits stay linear in their change sets.
    std::vector<const Layer*> chain;
    for (const Layer* l = layer.get(); l != nullptr; l = l->below.get()) chain.push_back(l);
    auto flat = std::make_shared<Layer>();
    std::size_t room = 0;
    for (const Layer* l : chain)
      for (const auto& [k, v] : l->entries.values_container()) room += k.size() + v.size();
    flat->reserve(room, layer->bottom + layer->upper);
    for (auto l = chain.rbegin(); l != chain.rend(); ++l) {
      for (const std::string& k : (*l)->erased)
        if (const auto it = flat->entries.find(k); it != flat->entries.end()) flat->entries.unordered_erase(it);
      for (const auto& [k, v] : (*l)->entries.values_container()) flat->set(k, v);
    }
    flat->bottom = flat->entries.size();
    layer = std::move(flat);
  }
  LayerPtr replaced;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  LayerPtr& slot = checkpoints_[checkpoint.value()];
  replaced = std::move(slot);
  slot = std::move(layer);
}

std::optional<RemotePool::Bytes> InMemoryRemotePool::read(CheckpointId checkpoint, OperatorId op,
                                                          const std::string& key) const {
  const LayerPtr top = find_(checkpoint);
  if (!top) return std::nullopt;
  const Layer::Value* value = find_in(top.get(), composite_key(op, key));
  if (value == nullptr) return std::nullopt;
  return Bytes(value->begin(), value->end());
}

std::vector<std::optional<RemotePool::Bytes>> InMemoryRemotePool::read_many(
    CheckpointId checkpoint, OperatorId op, const std::vector<std::string>& keys) const {
  std::vector<std::optional<Bytes>> out(keys.size());
  const LayerPtr top = find_(checkpoint);
  if (!top) return out;
  std::string composite;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    assign_composite_key(composite, op, keys[i]);
    if (const Layer::Value* value = find_in(top.get(), composite)) out[i] = Bytes(value->begin(), value->end());
  }
  return out;
}

void InMemoryRemotePool::purge(CheckpointId checkpoint) {
  LayerPtr dropped;  // a last reference is destroyed after the lock is released
  std::lock_guard lock(mu_);
  if (const auto it = checkpoints_.find(checkpoint.value()); it != checkpoints_.end()) {
    dropped = std::move(it->second);
    checkpoints_.erase(it);
  }
}

bool InMemoryRemotePool::holds(CheckpointId checkpoint) const { return find_(checkpoint) != nullptr; }

void InMemoryRemotePool::prepare_restore(CheckpointId checkpoint, const KeyGroupRange&) {
  if (checkpoint.value() != 0 && !holds(checkpoint))
    throw std::runtime_error("InMemoryRemotePool: cannot restore checkpoint " + std::to_string(checkpoint.value()) +
                             ": the pool does not hold it, so every key would read as absent");
}

void InMemoryRemotePool::scan_checkpoint(CheckpointId checkpoint, const ScanFn& fn) const {
  const LayerPtr top = find_(checkpoint);
  if (!top) return;
  // Keys a higher layer set or erased hide the same keys below it.
  tsl::ordered_set<std::string, TransparentStringHash, std::equal_to<>> hidden;
  std::string key;
  Bytes bytes;
  for (const Layer* layer = top.get(); layer != nullptr; layer = layer->below.get()) {
    const bool more = layer->below != nullptr;
    for (const auto& [composite, value] : layer->entries.values_container()) {
      if (hidden.find(composite) != hidden.end()) continue;
      if (more) hidden.insert(std::string(composite));
      const std::size_t sep = composite.find('\x1f');
      if (sep == std::string_view::npos) continue;
      std::uint64_t op = 0;
      const auto r = std::from_chars(composite.data(), composite.data() + sep, op);
      if (r.ec != std::errc() || r.ptr != composite.data() + sep) continue;
      key.assign(composite.substr(sep + 1));
      bytes.assign(value.begin(), value.end());
      fn(OperatorId(op), key, bytes);
    }
    if (more)
      for (const std::string& k : layer->erased) hidden.insert(k);
  }
}

}  // namespace rivul
