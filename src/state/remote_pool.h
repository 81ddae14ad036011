#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "json/string_hash.h"
#include "state/state_backend.h"

namespace rivul {

// One entry a pool checkpoint sets.
// One value a commit sets: views, valid for the call, of which the pool
// keeps a copy.
struct RemotePoolEntry {
  OperatorId op{};
  std::string_view key;
  std::span<const std::byte> value;
};

// One key a pool checkpoint removes.
struct RemotePoolKey {
  OperatorId op{};
  std::string key;
};

// The store the remote-read backend commits its checkpoints to and loads cold
// keys from. Each checkpoint holds the whole state of every operator; it is
// committed as a change set against an earlier one. Reads name one exact
// checkpoint. Thread-safe.
class RemotePool {
 public:
  using Bytes = StateBackend::Bytes;
  using ScanFn = std::function<void(OperatorId op, const std::string& key, const Bytes& value)>;

  virtual ~RemotePool();

  // The checkpoint becomes the base's state less the deletes, then with the
  // entries set. A base of 0 means none. A base that is not 0 must be held:
  // committing against a missing one would lose every key it held.
  virtual void commit(CheckpointId checkpoint, CheckpointId base, const std::vector<RemotePoolEntry>& entries,
                      const std::vector<RemotePoolKey>& deletes) = 0;
  virtual std::optional<Bytes> read(CheckpointId checkpoint, OperatorId op, const std::string& key) const = 0;
  // One result per key, in key order.
  virtual std::vector<std::optional<Bytes>> read_many(CheckpointId checkpoint, OperatorId op,
                                                      const std::vector<std::string>& keys) const = 0;
  // Drops that one checkpoint; an absent one is no error.
  virtual void purge(CheckpointId checkpoint) = 0;
  // Whether the checkpoint is held. Reads of one that is not answer nothing
  // for every key, which a reader must not take for absent keys.
  virtual bool holds(CheckpointId checkpoint) const = 0;
  // Before the first read of a restored backend. Throws when the checkpoint
  // is not there to read: its keys would otherwise all read as absent.
  virtual void prepare_restore(CheckpointId checkpoint, const KeyGroupRange& range) = 0;
  // Every entry of that checkpoint, in no defined order; the callback must not
  // call into the pool.
  virtual void scan_checkpoint(CheckpointId checkpoint, const ScanFn& fn) const = 0;

  // The decimal operator id, the byte 0x1F, then the key bytes.
  static std::string composite_key(OperatorId op, std::string_view key);
  // The same into `out`, reusing its buffer.
  static void assign_composite_key(std::string& out, OperatorId op, std::string_view key);
};

// Every committed checkpoint held in this process; nothing reaches disk. A
// checkpoint is its commit's changes layered over the checkpoint it was based
// on, sharing that one's entries instead of copying them, so a commit costs
// its change set; a chain grown deep or as large as its bottom is flattened
// into one layer, off the lock. Lives as long as whoever holds it.
class InMemoryRemotePool final : public RemotePool {
 public:
  void commit(CheckpointId checkpoint, CheckpointId base, const std::vector<RemotePoolEntry>& entries,
              const std::vector<RemotePoolKey>& deletes) override;
  std::optional<Bytes> read(CheckpointId checkpoint, OperatorId op, const std::string& key) const override;
  std::vector<std::optional<Bytes>> read_many(CheckpointId checkpoint, OperatorId op,
                                              const std::vector<std::string>& keys) const override;
  void purge(CheckpointId checkpoint) override;
  bool holds(CheckpointId checkpoint) const override;
  void prepare_restore(CheckpointId checkpoint, const KeyGroupRange& range) override;
  void scan_checkpoint(CheckpointId checkpoint, const ScanFn& fn) const override;

  // Layers in a checkpoint's chain beyond which a commit flattens it.
  static constexpr std::size_t kMaxLayers = 32;

 private:
  struct Layer;
  using LayerPtr = std::shared_ptr<const Layer>;

  LayerPtr find_(CheckpointId checkpoint) const;

  mutable std::mutex mu_;
  std::map<std::uint64_t, LayerPtr> checkpoints_;
};

}  // namespace rivul
