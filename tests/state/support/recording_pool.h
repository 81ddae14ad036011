#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "state/remote_pool.h"

namespace rivul::testing {

// The in-memory pool, recording what it was asked to read (one key list per
// read or batch read) and the thread that read last; its commits and reads
// can be made to fail.
class RecordingPool final : public RemotePool {
 public:
  void commit(CheckpointId checkpoint, CheckpointId base, const std::vector<RemotePoolEntry>& entries,
              const std::vector<RemotePoolKey>& deletes) override {
    if (fail_commits) throw std::runtime_error("pool unreachable");
    inner.commit(checkpoint, base, entries, deletes);
  }
  std::optional<Bytes> read(CheckpointId c, OperatorId op, const std::string& key) const override {
    note({key});
    if (fail_reads) throw std::runtime_error("pool read failed");
    return inner.read(c, op, key);
  }
  std::vector<std::optional<Bytes>> read_many(CheckpointId c, OperatorId op,
                                              const std::vector<std::string>& keys) const override {
    note(keys);
    if (fail_reads) throw std::runtime_error("pool read failed");
    return inner.read_many(c, op, keys);
  }
  void purge(CheckpointId c) override { inner.purge(c); }
  bool holds(CheckpointId c) const override { return inner.holds(c); }
  void prepare_restore(CheckpointId c, const KeyGroupRange& r) override { inner.prepare_restore(c, r); }
  void scan_checkpoint(CheckpointId c, const ScanFn& fn) const override { inner.scan_checkpoint(c, fn); }

  // The key lists read whose first key starts with `prefix`.
  std::vector<std::vector<std::string>> reads(std::string_view prefix = "") const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& keys : reads_)
      if (!keys.empty() && keys.front().starts_with(prefix)) out.push_back(keys);
    return out;
  }
  std::thread::id last_reader() const {
    std::lock_guard lock(mu_);
    return reader_;
  }

  InMemoryRemotePool inner;
  std::atomic<bool> fail_commits{false};
  std::atomic<bool> fail_reads{false};

 private:
  void note(std::vector<std::string> keys) const {
    std::lock_guard lock(mu_);
    reader_ = std::this_thread::get_id();
    reads_.push_back(std::move(keys));
  }
  mutable std::mutex mu_;
  mutable std::vector<std::vector<std::string>> reads_;
  mutable std::thread::id reader_;
};

}  // namespace rivul::testing
