/*
 * Measures a columnar batch's buffers, turning a saturated sum into MemoryLimitExceeded, and
 * instantiates the element-size template for two value types.
 */
#include "core/stream_element.h"

#include <limits>

#include "columnar/record_batch.h"

namespace rivul {

std::uint64_t arrow_retained_bytes(const std::shared_ptr<columnar::RecordBatch>& batch) {
  if (!batch) return 0;
  const std::uint64_t total = columnar::RetainedBytes(*batch);
  // No real batch holds 2^64-1 bytes: that is the sum's saturation.
  if (total == std::numeric_limits<std::uint64_t>::max()) {
    throw MemoryLimitExceeded("MEMORY_LIMIT_EXCEEDED retained-size overflow");
  }
  return total;
}

// Pairs with the header's extern template declarations, which suppress implicit instantiation
// elsewhere.
template std::uint64_t stream_element_retained_bytes(const StreamElement<std::int64_t>&);
template std::uint64_t stream_element_retained_bytes(const StreamElement<std::string>&);

}  // namespace rivul
