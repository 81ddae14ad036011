/*
 * Builds the keys and size records of lists kept per group, accounts for their memory, and copies
 * group counts in a form that can move to disk. GroupCopy charges each entry through retained_size
 * and holds budget through reserve. Once the budget refuses, its entries go to a SpillStore as
 * encode_size bytes, which visit turns back with decode_size.
 */
#include "sql_ops/partitioned_list.h"

#include <algorithm>
#include <charconv>

namespace rivul::sql::partitioned_list_detail {

// Low byte first whatever the machine: 258 gives 02 01 and six zero bytes.
std::string encode_size(std::uint64_t n) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return bytes;
}

std::uint64_t decode_size(std::span<const std::byte> bytes) {
  if (bytes.size() != 8) throw_spill_error("invalid partition length");
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n |= std::to_integer<std::uint64_t>(bytes[i]) << (8 * i);
  return n;
}

// Group "a:b" at index 7 gives "3:a:b:7"; the leading length keeps a colon inside the group from
// being taken for the separator.
std::string cell_key(std::string_view group, std::uint64_t index) {
  std::string key = std::to_string(group.size());
  key += ':';
  key += group;
  key += ':';
  key += std::to_string(index);
  return key;
}

std::string backend_cell_key(std::string_view name, std::string_view cell_key) {
  const std::size_t colon = cell_key.find(':');
  const std::string length_text(cell_key.substr(0, colon == std::string_view::npos ? cell_key.size() : colon));
  // Parsed before the colon check, so a key that doesn't start with a number throws from
  // std::stoull, not as a spill error.
  const std::uint64_t length = std::stoull(length_text);  // its own error for text that is no number
  if (colon == std::string_view::npos || cell_key.size() - colon - 1 < length) {
    throw_spill_error("invalid partition cell key");
  }
  const std::string_view group = cell_key.substr(colon + 1, length);
  std::string key;
  key.reserve(1 + name.size() + 6 + cell_key.size());
  key.push_back(static_cast<char>(key_group_of(group)));
  key += name;
  key += ".rows|";
  key += cell_key;
  return key;
}

std::uint64_t retained_size(std::uint64_t element_size, std::string_view group) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t key_part = group.size() + 64;
  // Compared by subtraction, since the sum itself could wrap round to a small size.
  if (element_size > kMax - key_part) throw MemoryLimitExceeded("MEMORY_LIMIT_EXCEEDED retained-size overflow");
  return element_size + key_part;
}

MemoryReservation reserve(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes) {
  if (budget == nullptr || bytes == 0) return {};
  budget->acquire(bytes, MemoryCategory::State);
  return MemoryReservation(budget, MemoryCategory::State, bytes);
}

std::uint64_t memory_limit_under(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t cap) {
  std::uint64_t limit = cap;
  for (const MemoryBudget* b = budget.get(); b != nullptr; b = b->parent().get()) {
    // A limit of 0 counts as none. With a cap of 100 and limits of 200 and 0 up the chain, the
    // result is 50.
    if (b->limit() != 0) limit = std::min(limit, b->limit() / 4);
  }
  return limit;
}

void GroupCopy::add(const std::string& group, std::uint64_t n) {
  if (spilled_) {
    const std::string bytes = encode_size(n);
    spilled_->put(group, std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
    return;
  }
  bytes_ += retained_size(sizeof n, group);
  if (budget_ != nullptr && bytes_ > held_.bytes()) {
    // Half as much again is reserved, so most adds leave the budget alone: entries of 80 bytes
    // reserve 120, then 240, and the third fits.
    const std::uint64_t want = bytes_ + bytes_ / 2;
    try {
      if (held_.budget() == nullptr) {
        held_ = reserve(budget_, want);
      } else {
        held_.resize(want);
      }
    } catch (const MemoryLimitExceeded&) {
      // Past what memory may hold: the copy goes to disk.
      spilled_ = std::make_unique<SpillStore>(spill_dir_);
      // Gives the memory back before the entries are written out; they stay in groups_ until all
      // are put.
      held_ = MemoryReservation();
      for (const auto& [g, count] : groups_) {
        const std::string b = encode_size(count);
        spilled_->put(g, std::span(reinterpret_cast<const std::byte*>(b.data()), b.size()));
      }
      groups_.clear();
      // With spilled_ set, this call takes the branch at the top and can't recurse again.
      add(group, n);
      return;
    }
  }
  groups_.emplace_back(group, n);
}

void GroupCopy::visit(const std::function<void(const std::string&, std::uint64_t)>& fn) const {
  // Empty after a spill, so no entry is visited from both places.
  for (const auto& [group, n] : groups_) fn(group, n);
  if (!spilled_) return;
  spilled_->scan([&](const std::string& group, const std::vector<std::byte>& bytes) {
    fn(group, decode_size(bytes));
    return true;
  });
}

}  // namespace rivul::sql::partitioned_list_detail
