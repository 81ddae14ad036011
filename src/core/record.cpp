/*
 * Holds the one instantiation of Batch for each extern-declared type and the counter that
 * materialize_rows_ raises.
 */
#include "core/record.h"

namespace rivul {

namespace detail {
std::atomic<std::uint64_t>& batch_materialize_counter() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}
}  // namespace detail

template class Batch<std::int64_t>;
template class Batch<std::string>;

}  // namespace rivul
