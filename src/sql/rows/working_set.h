#pragma once

// Memory accounting and disk spilling around a map from string keys to
// values that a stateful SQL row operator keeps in memory. While the budget
// allows, every value stays in the map, charged per key. The first refused
// charge moves the whole map into a spill store; from then on the map holds
// only the keys between load and commit. Used on one stage thread.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "memory/keyed_memory_account.h"
#include "memory/memory_budget.h"
#include "sql/rows/spill_store.h"

namespace rivul::sql {

// What link_working_sets needs of a working set, whatever its map type.
class WorkingSetBase {
 public:
  virtual ~WorkingSetBase() = default;
  // Moves the whole map into the store; from then on the set is spilled.
  virtual void spill_all_() = 0;
  bool can_spill_() const noexcept { return store_ != nullptr && !spilled_ && !map_empty_(); }
  bool spilled() const noexcept { return spilled_; }

 protected:
  virtual bool map_empty_() const = 0;

  std::function<void()> pressure_hook_;
  std::unique_ptr<SpillStore> store_;
  bool spilled_ = false;

  friend void link_working_sets(const std::vector<WorkingSetBase*>& sets);
};

// Couples the working sets of one operator: a refused charge in one first
// spills the others (in the order given) that hold entries and can spill.
void link_working_sets(const std::vector<WorkingSetBase*>& sets);

template <typename... Sets>
void link_working_sets(Sets&... sets) {
  link_working_sets(std::vector<WorkingSetBase*>{&sets...});
}

// Bytes a string key takes: its heap buffer when it is too long for the
// string object's own storage, else the 23 bytes inside the object.
inline std::uint64_t working_key_storage(const std::string& key) noexcept {
  return key.size() > 22 ? key.capacity() + 1 : 23;
}

template <typename Map>
class WorkingSet final : public WorkingSetBase {
 public:
  using Value = typename Map::mapped_type;
  using Sizer = std::function<std::uint64_t(const Value&)>;
  using ScanFn = std::function<void(const std::string& key, const Value& value)>;
  using VisitFn = std::function<bool(const std::string& key, Value& value)>;

  explicit WorkingSet(Map& map) : map_(&map) {}

  // A store is made only with a budget and a spill directory; without one
  // the set cannot spill.
  void bind(std::shared_ptr<MemoryBudget> budget, Codec<Value> codec, Sizer sizer, const std::string& spill_dir) {
    budget_ = std::move(budget);
    codec_ = std::move(codec);
    sizer_ = std::move(sizer);
    spill_dir_ = spill_dir;
    account_state_.bind(budget_);
    if (budget_ != nullptr && !spill_dir_.empty()) store_ = std::make_unique<SpillStore>(spill_dir_);
  }

  // Brings a spilled key's value back into the map.
  void load(const std::string& key) {
    if (!spilled_ || map_->find(key) != map_->end()) return;
    auto bytes = store_->get(key);
    if (!bytes) return;
    map_->insert_or_assign(key, decode_(*bytes));
    account_(key);
  }

  // Charges the key after a change and, once spilled, writes it to disk and
  // drops it from memory. `key` may be the map's own copy of the key.
  void commit(const std::string& key) {
    if (budget_ == nullptr) return;
    try {
      account_(key);
    } catch (const MemoryLimitExceeded&) {
      if (store_ == nullptr || spilled_) throw;
      // Spilling frees the map's copy of the key.
      const std::string held = key;
      spill_all_();
      load(held);
      write_out_(held);
      return;
    }
    if (spilled_) write_out_(key);
  }

  void restore(const std::string& key, Value value) {
    map_->insert_or_assign(key, std::move(value));
    commit(key);
  }

  void erase(const std::string& key) {
    if (spilled_) store_->erase(key);
    account_state_.erase(key);
    map_->erase(key);
  }
  // As erase, handing the map's node over for another key to reuse.
  auto extract(const std::string& key) {
    if (spilled_) store_->erase(key);
    account_state_.erase(key);
    return map_->extract(key);
  }

  // The last committed value of every key.
  void scan(const ScanFn& visit) const {
    if (spilled_) {
      store_->scan([&](const std::string& key, const std::vector<std::byte>& bytes) {
        visit(key, decode_(bytes));
        return true;
      });
      return;
    }
    for (const auto& [key, value] : *map_) visit(key, value);
  }

  // Hands every key's value to `fn`, which may change it and answers
  // whether the key stays; a key it drops leaves the set. In memory the
  // walk is in place and each kept key is charged anew; once spilled it
  // rewrites the entries of the one spill store, a key at a time.
  void visit(const VisitFn& fn) {
    if (spilled_) {
      visit_spilled_(fn);
      return;
    }
    bool spill = false;
    for (auto it = map_->begin(); it != map_->end();) {
      if (!fn(it->first, it->second)) {
        account_state_.erase(it->first);
        it = map_->erase(it);
        continue;
      }
      if (budget_ != nullptr && !spill) {
        try {
          account_(it->first);
        } catch (const MemoryLimitExceeded&) {
          // A value grew past the budget: spill after the walk, as commit would.
          if (store_ == nullptr) throw;
          spill = true;
        }
      }
      ++it;
    }
    if (spill) spill_all_();
  }

  void spill_all_() override {
    for (const auto& [key, value] : *map_) store_->put(key, codec_.encode(value));
    *map_ = Map{};
    account_state_ = KeyedMemoryAccount{};
    account_state_.bind(budget_);
    spilled_ = true;
  }

  std::uint64_t charged() const noexcept { return account_state_.total(); }
  // Whether load and commit do anything: only under a budget.
  bool budgeted() const noexcept { return budget_ != nullptr; }
  const SpillStore* store() const noexcept { return store_.get(); }

  // Sets the key's charge from its value, or releases it when the key is gone.
  void account_(const std::string& key) {
    auto it = map_->find(key);
    if (it == map_->end()) {
      account_state_.erase(key);
      return;
    }
    const std::uint64_t value_size = sizer_ ? sizer_(it->second) : 0;
    const std::uint64_t key_size = working_key_storage(it->first);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (value_size > kMax - 56 || key_size > kMax - 56 - value_size) {
      throw MemoryLimitExceeded("MEMORY_LIMIT_EXCEEDED retained-size overflow");
    }
    const std::uint64_t charge = value_size + 56 + key_size;
    try {
      account_state_.update(key, charge);
    } catch (const MemoryLimitExceeded&) {
      if (!pressure_hook_) throw;
      pressure_hook_();
      account_state_.update(key, charge);
    }
  }

  Value decode_(std::span<const std::byte> bytes) const {
    auto value = codec_.decode(bytes);
    if (!value) throw_spill_error("invalid working partition");
    return std::move(*value);
  }

 private:
  bool map_empty_() const override { return map_->empty(); }

  void write_out_(const std::string& key) {
    auto it = map_->find(key);
    if (it == map_->end()) return;
    const Bytes bytes = codec_.encode(it->second);
    store_->put(key, bytes);
    account_state_.erase(key);
    map_->erase(it);
  }

  void visit_spilled_(const VisitFn& fn) {
    // Keys held between load and commit go to the store first.
    while (!map_->empty()) {
      const std::string key = map_->begin()->first;
      commit(key);
    }
    // The keys first: the store is not changed while it is scanned.
    std::vector<std::string> keys;
    store_->scan([&](const std::string& key, const std::vector<std::byte>&) {
      keys.push_back(key);
      return true;
    });
    for (const std::string& key : keys) {
      auto bytes = store_->get(key);
      if (!bytes) continue;
      Value value = decode_(*bytes);
      if (fn(key, value)) {
        store_->put(key, codec_.encode(value));
      } else {
        store_->erase(key);
      }
    }
  }

  Map* map_;
  std::shared_ptr<MemoryBudget> budget_;
  Codec<Value> codec_;
  Sizer sizer_;
  std::string spill_dir_;
  KeyedMemoryAccount account_state_;
};

}  // namespace rivul::sql
