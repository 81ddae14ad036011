#include "sql_ops/partitioned_list.h"

#include <charconv>

namespace rivul::sql::partitioned_list_detail {

std::string encode_size(std::uint64_t n) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return bytes;
}

std::uint64_t decode_size(const std::vector<std::byte>& bytes) {
  if (bytes.size() != 8) throw_spill_error("invalid partition length");
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n |= std::to_integer<std::uint64_t>(bytes[i]) << (8 * i);
  return n;
}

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
  if (element_size > kMax - key_part) throw MemoryLimitExceeded("MEMORY_LIMIT_EXCEEDED retained-size overflow");
  return element_size + key_part;
}

MemoryReservation reserve(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes) {
  if (budget == nullptr || bytes == 0) return {};
  budget->acquire(bytes, MemoryCategory::State);
  return MemoryReservation(budget, MemoryCategory::State, bytes);
}

}  // namespace rivul::sql::partitioned_list_detail
