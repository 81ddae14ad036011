/*
 * Computes how much memory a row retains and hosts the explicit template instantiations for rows.
 */
#include "sql/rows/row.h"

#include <limits>
#include <stdexcept>

namespace rivul {

std::uint64_t ValueRetainedBytes<sql::Row>::of(const sql::Row& row) {
  constexpr std::uint64_t kEntryBytes = sizeof(sql::Row::value_type);
  constexpr std::uint64_t kInlineCellBytes = sizeof(config::JsonValue);
  // Reserved but unused entries count too: an empty row with room for 8 is charged 8 entries.
  const std::uint64_t capacity = row.capacity();
  // Tested by division, since the unsigned product below would wrap silently.
  if (capacity > std::numeric_limits<std::uint64_t>::max() / kEntryBytes) {
    throw MemoryLimitExceeded("MEMORY_LIMIT_EXCEEDED retained-size overflow");
  }
  std::uint64_t held = capacity * kEntryBytes;
  for (const auto& [name, cell] : row) detail::add_retained(held, cell.retained_bytes());
  // The cells' estimates include their inline part, which the entries already count.
  const std::uint64_t inline_cells = std::uint64_t(row.size()) * kInlineCellBytes;
  if (held < inline_cells) throw std::invalid_argument("retained_bytes must include inline size");
  return held - inline_cells;
}

// Pairs with the extern declaration in row.h; without it, users of that header can fail to link.
template class Batch<sql::Row>;
template std::uint64_t stream_element_retained_bytes(const StreamElement<sql::Row>&);

}  // namespace rivul
