#pragma once

// An ordered list of elements per group key, kept on local disk in two spill
// stores instead of in memory and copied whole into the owner's keyed state
// at every checkpoint. Used by one operator on its stage thread.
//
// A spill store writes one file per key, which costs the better part of a
// millisecond on a real disk. An owner may let the list hold elements in
// memory ahead of their files (keep_in_memory): elements are read through
// and written back only when the held bytes pass their limit, or when the
// budget refuses to hold more, so an element that lives and goes while held
// never touches the disk. What is held is charged to the budget.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "core/key_group.h"
#include "json/string_hash.h"
#include "memory/memory_budget.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/damaged_state.h"
#include "state/keyed_state.h"

namespace rivul::sql {

namespace partitioned_list_detail {

std::string encode_size(std::uint64_t n);
std::uint64_t decode_size(std::span<const std::byte> bytes);
std::string cell_key(std::string_view group, std::uint64_t index);
// The key-group byte of the cell's group, the slot "<name>.rows", '|' and the cell key.
std::string backend_cell_key(std::string_view name, std::string_view cell_key);
// The group key plus 64 bytes, plus the element's own size.
std::uint64_t retained_size(std::uint64_t element_size, std::string_view group);
// Holds `bytes` of the budget's state category, or nothing without a budget.
MemoryReservation reserve(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes);
// The most a list holds in memory under the budget: a quarter of the
// tightest limit along its chain, at most `cap`.
std::uint64_t memory_limit_under(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t cap);

// Every (group, count) of a list, copied before a visit may change the
// list: in memory while the budget allows, else into a spill store of
// their own in the list's spill directory.
class GroupCopy {
 public:
  GroupCopy(std::shared_ptr<MemoryBudget> budget, std::string spill_dir)
      : budget_(std::move(budget)), spill_dir_(std::move(spill_dir)) {}
  void add(const std::string& group, std::uint64_t n);
  void visit(const std::function<void(const std::string&, std::uint64_t)>& fn) const;

 private:
  std::shared_ptr<MemoryBudget> budget_;
  std::string spill_dir_;
  std::vector<std::pair<std::string, std::uint64_t>> groups_;
  std::uint64_t bytes_ = 0;
  MemoryReservation held_;
  std::unique_ptr<SpillStore> spilled_;
};

}  // namespace partitioned_list_detail

template <typename T>
class PartitionedList {
 public:
  using Sizer = std::function<std::uint64_t(const T&)>;
  using GroupVisitor = std::function<void(const std::string& group, std::uint64_t size)>;

  // An element read back, holding its retained size of the budget while it lives.
  struct Entry {
    T value;
    MemoryReservation reservation;
  };

  // The most a list holds in memory when the owner asks it to hold any.
  static constexpr std::uint64_t kMemoryCap = std::uint64_t{64} << 20;

  // Attaches the list; false when the partitioned layout is not in use, and
  // the list must then not be used.
  bool bind(RuntimeContext* context, std::string name, Codec<T> codec, Sizer sizer, std::string spill_dir,
            bool force) {
    if (context == nullptr) return false;
    context_ = context;
    budget_ = context->memory_budget;
    name_ = std::move(name);
    codec_ = std::move(codec);
    sizer_ = std::move(sizer);
    StateBackend* backend = context_->state_backend;
    restored_layout_ = false;
    if (backend != nullptr) {
      const std::string format = name_ + ".format";
      restored_layout_ = backend->get(context_->operator_id, StateBackend::prefix_operator_key_(format)).has_value() ||
                         backend->get(context_->operator_id, format).has_value();
    }
    if (spill_dir.empty()) spill_dir = spill_dir_setting();
    if (!restored_layout_ && !force && (budget_ == nullptr || spill_dir.empty())) return false;
    if (backend != nullptr && backend->supports_async_get()) {
      if (restored_layout_) throw_spill_error("entry partitions require a synchronous backend");
      return false;
    }
    if (spill_dir.empty()) spill_dir = std::filesystem::temp_directory_path().native();
    spill_dir_ = spill_dir;
    sizes_ = std::make_unique<SpillStore>(spill_dir_);
    cells_ = std::make_unique<SpillStore>(spill_dir_);
    if (held_limit_ != 0) held_limit_ = partitioned_list_detail::memory_limit_under(budget_, held_limit_);
    if (budget_ != nullptr) held_ = MemoryReservation(budget_, MemoryCategory::State, 0);
    if (restored_layout_) {
      // Checkpoints are checked before they are read: a size or an element
      // that does not decode is damage, never a group to drop.
      sql_ops::strict_scan(groups_slot_(), [&](const std::string& group, const std::uint64_t& n) {
        set_size_(group, n);
      });
      const auto rows = rows_slot_();
      sql_ops::strict_scan(rows, [&](const std::string& key, const std::string& value) {
        auto element = codec_.decode(as_bytes_(value));
        if (!element) throw std::runtime_error(sql_ops::damaged_state_text(rows.slot(), key));
        store_cell_(key, std::move(*element));
      });
    }
    return true;
  }

  // Lets the list hold up to `bytes` of elements in memory ahead of their
  // files, less under a tight budget (memory_limit_under); before bind.
  void keep_in_memory(std::uint64_t bytes = kMemoryCap) noexcept { held_limit_ = bytes; }

  std::uint64_t size(std::string_view group) const {
    const std::optional<std::uint64_t>* n = find_size_(group);
    return n != nullptr && n->has_value() ? **n : 0;
  }

  Entry at(std::string_view group, std::uint64_t index) const {
    T value = peek(group, index);
    const std::uint64_t retained = partitioned_list_detail::retained_size(sizer_ ? sizer_(value) : 0, group);
    MemoryReservation held = reserve_making_room_(retained);
    return Entry{std::move(value), std::move(held)};
  }

  // The element without a copy: valid until the next call on the list.
  const T& peek(std::string_view group, std::uint64_t index) const {
    const std::string key = cell_key_(group, index);
    const std::optional<T>* value = find_cell_(key);
    if (value == nullptr || !value->has_value()) throw_spill_error("missing partition entry");
    return **value;
  }

  void put(std::string_view group, std::uint64_t index, const T& element) { put(group, index, T(element)); }
  void put(std::string_view group, std::uint64_t index, T&& element) {
    const std::uint64_t retained = partitioned_list_detail::retained_size(sizer_ ? sizer_(element) : 0, group);
    const MemoryReservation held = reserve_making_room_(retained);
    store_cell_(cell_key_(group, index), std::move(element), retained);
  }

  void append(std::string_view group, const T& element) {
    const std::uint64_t n = size(group);
    put(group, n, element);
    set_size_(group, n + 1);
  }

  void insert(std::string_view group, std::uint64_t index, const T& element) {
    const std::uint64_t n = size(group);
    if (index > n) throw std::logic_error("partition insertion out of range");
    for (std::uint64_t c = n; c > index; --c) put(group, c, at(group, c - 1).value);
    put(group, index, element);
    set_size_(group, n + 1);
  }

  void erase(std::string_view group, std::uint64_t index) {
    const std::uint64_t n = size(group);
    if (index >= n) throw std::logic_error("partition removal out of range");
    for (std::uint64_t j = index; j + 1 < n; ++j) put(group, j, at(group, j + 1).value);
    truncate(group, n - 1);
  }

  void truncate(std::string_view group, std::uint64_t new_size) {
    const std::uint64_t n = size(group);
    if (new_size > n) throw std::logic_error("partition truncation out of range");
    StateBackend* backend = context_->state_backend;
    for (std::uint64_t i = new_size; i < n; ++i) {
      const std::string cell = cell_key_(group, i);
      drop_(cells_held_, *cells_, cell);
      if (backend != nullptr) backend->erase(context_->operator_id, backend_cell_key_(cell));
    }
    set_size_(group, new_size);
  }

  void erase_group(std::string_view group) {
    truncate(group, 0);
    drop_(sizes_held_, *sizes_, group);
    if (context_->state_backend != nullptr) groups_slot_().erase(std::string(group));
  }

  // Every group with its count, from a copy taken first, so that `visit`
  // may change or remove groups as it goes.
  void groups(const GroupVisitor& visit) const { visit_groups(visit); }
  void visit_groups(const GroupVisitor& visit) const {
    partitioned_list_detail::GroupCopy copy(budget_, spill_dir_);
    for (const auto& [group, slot] : sizes_held_) {
      if (slot.value) copy.add(group, *slot.value);
    }
    if (sizes_->entries() > 0) {
      sizes_->scan([&](const std::string& group, const std::vector<std::byte>& bytes) {
        if (!sizes_held_.contains(group)) copy.add(group, partitioned_list_detail::decode_size(bytes));
        return true;
      });
    }
    copy.visit(visit);
  }

  // Copies the whole content into the state backend; called while the owner
  // writes its checkpoint state.
  void snapshot() {
    StateBackend* backend = context_->state_backend;
    if (backend == nullptr) return;
    auto groups = groups_slot_();
    for (const auto& [group, slot] : sizes_held_) {
      if (slot.value) groups.put(group, *slot.value);
    }
    if (sizes_->entries() > 0) {
      sizes_->scan([&](const std::string& group, const std::vector<std::byte>& bytes) {
        if (!sizes_held_.contains(group)) groups.put(group, partitioned_list_detail::decode_size(bytes));
        return true;
      });
    }
    Bytes encoded;
    for (const auto& [cell, slot] : cells_held_) {
      if (!slot.value) continue;
      encoded.clear();
      encode_into_(*slot.value, encoded);
      backend->put(context_->operator_id, backend_cell_key_(cell), rivul::detail::chars(encoded));
    }
    if (cells_->entries() > 0) {
      cells_->scan([&](const std::string& cell, const std::vector<std::byte>& bytes) {
        if (cells_held_.contains(cell)) return true;
        backend->put(context_->operator_id, backend_cell_key_(cell),
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return true;
      });
    }
    backend->put(context_->operator_id, StateBackend::prefix_operator_key_(name_ + ".format"), "1");
  }

  // Writes every element held in memory to its file and lets go of it.
  void write_back() const {
    flush_(sizes_held_, *sizes_, [](const std::uint64_t& n, Bytes& out) {
      const std::string bytes = partitioned_list_detail::encode_size(n);
      out.assign(reinterpret_cast<const std::byte*>(bytes.data()),
                 reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
    });
    flush_(cells_held_, *cells_, [this](const T& value, Bytes& out) { encode_into_(value, out); });
    held_bytes_ = 0;
    held_.resize(0);
  }

  bool restored_layout() const noexcept { return restored_layout_; }
  const std::string& spill_dir() const noexcept { return spill_dir_; }
  // The bytes held in memory ahead of their files.
  std::uint64_t held_bytes() const noexcept { return held_bytes_; }

  KeyedState<std::string, std::uint64_t> groups_slot_() const {
    return context_->keyed_state<std::string, std::uint64_t>(name_ + ".groups", string_codec(),
                                                              rivul::detail::le_uint_codec<std::uint64_t>());
  }
  KeyedState<std::string, std::string> rows_slot_() const {
    return context_->keyed_state<std::string, std::string>(name_ + ".rows", string_codec(), string_codec());
  }
  void set_size_(std::string_view group, std::uint64_t n) {
    const MemoryReservation held = reserve_making_room_(retained_key_size_(group));
    if (Held<std::uint64_t>* slot = hold_(sizes_held_, *sizes_, group, retained_key_size_(group) + 8)) {
      slot->value = n;
      slot->dirty = true;
      return;
    }
    const std::string bytes = partitioned_list_detail::encode_size(n);
    sizes_->put(group, as_bytes_(bytes));
  }
  static std::string cell_key_(std::string_view group, std::uint64_t index) {
    return partitioned_list_detail::cell_key(group, index);
  }
  std::string backend_cell_key_(std::string_view cell_key) const {
    return partitioned_list_detail::backend_cell_key(name_, cell_key);
  }

 private:
  // A key held in memory: its value, or none when it is absent.
  template <typename V>
  struct Held {
    std::optional<V> value;
    std::uint64_t bytes = 0;  // charged while held
    bool dirty = false;       // not on disk as held
    bool on_disk = false;     // a file may hold the key
  };
  template <typename V>
  using HeldMap = std::unordered_map<std::string, Held<V>, TransparentStringHash, std::equal_to<>>;

  static std::span<const std::byte> as_bytes_(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
  }
  static std::uint64_t retained_key_size_(std::string_view group) {
    return partitioned_list_detail::retained_size(0, group);
  }
  void encode_into_(const T& value, Bytes& out) const {
    if (codec_.encode_into) {
      codec_.encode_into(value, out);
    } else {
      out = codec_.encode(value);
    }
  }

  // The reservation an operation holds while it writes. A refusal first
  // lets go of what the list holds in memory.
  MemoryReservation reserve_making_room_(std::uint64_t bytes) const {
    if (budget_ == nullptr || bytes == 0) return {};
    try {
      return partitioned_list_detail::reserve(budget_, bytes);
    } catch (const MemoryLimitExceeded&) {
      if (held_bytes_ == 0) throw;
    }
    write_back();
    return partitioned_list_detail::reserve(budget_, bytes);
  }

  // Makes room for `bytes` more held in memory, writing back what is held
  // when they do not fit; null when they are not to be held, and the key
  // then is not held either. A key held anew may have a file when the
  // store has any.
  template <typename V>
  Held<V>* hold_(HeldMap<V>& map, const SpillStore& store, std::string_view key, std::uint64_t bytes) const {
    auto it = map.find(key);
    if (held_limit_ == 0 || bytes > held_limit_) {
      if (it != map.end()) write_back();
      return nullptr;
    }
    if (it != map.end()) held_bytes_ -= it->second.bytes;
    if (held_bytes_ + bytes > held_limit_) write_back();
    if (!charge_(held_bytes_ + bytes)) {
      write_back();
      if (!charge_(bytes)) return nullptr;
    }
    held_bytes_ += bytes;
    auto [at, inserted] = map.try_emplace(std::string(key));
    if (inserted) at->second.on_disk = store.entries() > 0;
    at->second.bytes = bytes;
    return &at->second;
  }
  // Holds `total` bytes of the budget for the memory; false when refused.
  bool charge_(std::uint64_t total) const {
    if (budget_ == nullptr) return true;
    constexpr std::uint64_t kSlack = 64 * 1024;
    if (total <= held_.bytes()) {
      if (held_.bytes() > total + 4 * kSlack) held_.resize(total + kSlack);
      return true;
    }
    try {
      held_.resize(std::min(total + kSlack, held_limit_));
      return true;
    } catch (const MemoryLimitExceeded&) {
    }
    try {
      held_.resize(total);
      return true;
    } catch (const MemoryLimitExceeded&) {
      return false;
    }
  }

  // The count held or read through; null when the group has none.
  const std::optional<std::uint64_t>* find_size_(std::string_view group) const {
    return find_(sizes_held_, *sizes_, group, read_through_size_, [](std::span<const std::byte> bytes) {
      return std::optional<std::uint64_t>(partitioned_list_detail::decode_size(bytes));
    }, [&](const std::uint64_t&) { return retained_key_size_(group) + 8; });
  }
  const std::optional<T>* find_cell_(std::string_view cell) const {
    return find_(cells_held_, *cells_, cell, read_through_, [&](std::span<const std::byte> bytes) {
      auto value = codec_.decode(bytes);
      if (!value) throw_spill_error("invalid partition entry");
      return value;
    }, [&](const T& value) { return partitioned_list_detail::retained_size(sizer_ ? sizer_(value) : 0, cell); });
  }
  template <typename V, typename Decode, typename Size>
  const std::optional<V>* find_(HeldMap<V>& map, const SpillStore& store, std::string_view key,
                                std::optional<V>& unheld, Decode decode, Size size) const {
    if (auto it = map.find(key); it != map.end()) return &it->second.value;
    std::optional<V> value;
    if (store.entries() > 0) {
      if (auto bytes = store.get(key)) value = decode(*bytes);
    }
    const std::uint64_t bytes = value ? size(*value) : partitioned_list_detail::retained_size(0, key);
    if (Held<V>* slot = hold_(map, store, key, bytes)) {
      // Just read: the file holds it, or there is none.
      slot->on_disk = value.has_value();
      slot->value = std::move(value);
      return &slot->value;
    }
    unheld = std::move(value);
    return &unheld;
  }

  void store_cell_(std::string_view cell, T value) {
    const std::uint64_t retained = partitioned_list_detail::retained_size(sizer_ ? sizer_(value) : 0, cell);
    store_cell_(cell, std::move(value), retained);
  }
  void store_cell_(std::string_view cell, T&& value, std::uint64_t retained) {
    if (Held<T>* slot = hold_(cells_held_, *cells_, cell, retained)) {
      slot->value = std::move(value);
      slot->dirty = true;
      return;
    }
    cells_->put(cell, codec_.encode(value));
  }

  // Removes the key; a file of it goes when what is held is written back.
  template <typename V>
  void drop_(HeldMap<V>& map, SpillStore& store, std::string_view key) {
    auto it = map.find(key);
    if (it != map.end() && !it->second.on_disk) {
      held_bytes_ -= it->second.bytes;
      map.erase(it);
      return;
    }
    if (it == map.end() && store.entries() == 0) return;
    if (Held<V>* slot = hold_(map, store, key, partitioned_list_detail::retained_size(0, key))) {
      if (slot->on_disk) {
        slot->value.reset();
        slot->dirty = true;
        return;
      }
      held_bytes_ -= slot->bytes;
      map.erase(map.find(key));
      return;
    }
    store.erase(key);
  }

  template <typename V, typename Encode>
  void flush_(HeldMap<V>& map, SpillStore& store, Encode encode) const {
    Bytes bytes;
    for (auto& [key, slot] : map) {
      if (!slot.dirty) continue;
      if (slot.value) {
        bytes.clear();
        encode(*slot.value, bytes);
        store.put(key, bytes);
      } else if (slot.on_disk) {
        store.erase(key);
      }
      slot.dirty = false;  // a failure further on does not write it twice
    }
    map.clear();
  }

  RuntimeContext* context_ = nullptr;
  std::shared_ptr<MemoryBudget> budget_;
  std::string name_;
  std::string spill_dir_;
  Codec<T> codec_;
  Sizer sizer_;
  std::unique_ptr<SpillStore> sizes_;
  std::unique_ptr<SpillStore> cells_;
  bool restored_layout_ = false;

  // What is held in memory ahead of the stores, and its charge.
  std::uint64_t held_limit_ = 0;  // 0: nothing is held
  mutable HeldMap<std::uint64_t> sizes_held_;
  mutable HeldMap<T> cells_held_;
  mutable std::uint64_t held_bytes_ = 0;
  mutable MemoryReservation held_;
  // A value read without being held.
  mutable std::optional<T> read_through_;
  mutable std::optional<std::uint64_t> read_through_size_;
};

}  // namespace rivul::sql
