#pragma once

// An ordered list of elements per group key, kept on local disk in two spill
// stores instead of in memory and copied whole into the owner's keyed state
// at every checkpoint. Used by one operator on its stage thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "core/key_group.h"
#include "memory/memory_budget.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/damaged_state.h"
#include "state/keyed_state.h"

namespace rivul::sql {

namespace partitioned_list_detail {

std::string encode_size(std::uint64_t n);
std::uint64_t decode_size(const std::vector<std::byte>& bytes);
std::string cell_key(std::string_view group, std::uint64_t index);
// The key-group byte of the cell's group, the slot "<name>.rows", '|' and the cell key.
std::string backend_cell_key(std::string_view name, std::string_view cell_key);
// The group key plus 64 bytes, plus the element's own size.
std::uint64_t retained_size(std::uint64_t element_size, std::string_view group);
// Holds `bytes` of the budget's state category, or nothing without a budget.
MemoryReservation reserve(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes);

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
    if (restored_layout_) {
      // Checkpoints are checked before they are read: a size or an element
      // that does not decode is damage, never a group to drop.
      sql_ops::strict_scan(groups_slot_(), [&](const std::string& group, const std::uint64_t& n) {
        const std::string bytes = partitioned_list_detail::encode_size(n);
        sizes_->put(group, as_bytes_(bytes));
      });
      const auto rows = rows_slot_();
      sql_ops::strict_scan(rows, [&](const std::string& key, const std::string& value) {
        if (!codec_.decode(as_bytes_(value))) throw std::runtime_error(sql_ops::damaged_state_text(rows.slot(), key));
        cells_->put(key, as_bytes_(value));
      });
    }
    return true;
  }

  std::uint64_t size(std::string_view group) const {
    auto bytes = sizes_->get(group);
    return bytes ? partitioned_list_detail::decode_size(*bytes) : 0;
  }

  Entry at(std::string_view group, std::uint64_t index) const {
    auto bytes = cells_->get(cell_key_(group, index));
    if (!bytes) throw_spill_error("missing partition entry");
    auto value = codec_.decode(*bytes);
    if (!value) throw_spill_error("invalid partition entry");
    const std::uint64_t retained = partitioned_list_detail::retained_size(sizer_ ? sizer_(*value) : 0, group);
    return Entry{std::move(*value), partitioned_list_detail::reserve(budget_, retained)};
  }

  void put(std::string_view group, std::uint64_t index, const T& element) {
    const std::uint64_t retained = partitioned_list_detail::retained_size(sizer_ ? sizer_(element) : 0, group);
    const MemoryReservation held = partitioned_list_detail::reserve(budget_, retained);
    cells_->put(cell_key_(group, index), codec_.encode(element));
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
      cells_->erase(cell);
      if (backend != nullptr) backend->erase(context_->operator_id, backend_cell_key_(cell));
    }
    set_size_(group, new_size);
  }

  void erase_group(std::string_view group) {
    truncate(group, 0);
    sizes_->erase(group);
    if (context_->state_backend != nullptr) groups_slot_().erase(std::string(group));
  }

  // Every group with its count, straight from the group store: `visit`
  // must not change the list.
  void groups(const GroupVisitor& visit) const {
    sizes_->scan([&](const std::string& group, const std::vector<std::byte>& bytes) {
      visit(group, partitioned_list_detail::decode_size(bytes));
      return true;
    });
  }
  // Every group with its count, from a copy of the group store taken first,
  // so that `visit` may change or remove groups as it goes.
  void visit_groups(const GroupVisitor& visit) const {
    SpillStore copy(spill_dir_);
    sizes_->scan([&](const std::string& group, const std::vector<std::byte>& bytes) {
      copy.put(group, bytes);
      return true;
    });
    copy.scan([&](const std::string& group, const std::vector<std::byte>& bytes) {
      visit(group, partitioned_list_detail::decode_size(bytes));
      return true;
    });
  }

  // Copies the whole content into the state backend; called while the owner
  // writes its checkpoint state.
  void snapshot() {
    StateBackend* backend = context_->state_backend;
    if (backend == nullptr) return;
    auto groups = groups_slot_();
    sizes_->scan([&](const std::string& group, const std::vector<std::byte>& bytes) {
      groups.put(group, partitioned_list_detail::decode_size(bytes));
      return true;
    });
    cells_->scan([&](const std::string& cell, const std::vector<std::byte>& bytes) {
      backend->put(context_->operator_id, backend_cell_key_(cell),
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return true;
    });
    backend->put(context_->operator_id, StateBackend::prefix_operator_key_(name_ + ".format"), "1");
  }

  bool restored_layout() const noexcept { return restored_layout_; }
  const std::string& spill_dir() const noexcept { return spill_dir_; }

  KeyedState<std::string, std::uint64_t> groups_slot_() const {
    return context_->keyed_state<std::string, std::uint64_t>(name_ + ".groups", string_codec(),
                                                              rivul::detail::le_uint_codec<std::uint64_t>());
  }
  KeyedState<std::string, std::string> rows_slot_() const {
    return context_->keyed_state<std::string, std::string>(name_ + ".rows", string_codec(), string_codec());
  }
  void set_size_(std::string_view group, std::uint64_t n) {
    const MemoryReservation held = partitioned_list_detail::reserve(budget_, retained_key_size_(group));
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
  static std::span<const std::byte> as_bytes_(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
  }
  static std::uint64_t retained_key_size_(std::string_view group) {
    return partitioned_list_detail::retained_size(0, group);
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
};

}  // namespace rivul::sql
