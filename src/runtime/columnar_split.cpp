#include "runtime/columnar_split_impl.h"

#include "state/state_backend.h"

namespace rivul {

std::uint8_t key_group_of_int64(std::int64_t key) noexcept {
  const auto bits = static_cast<std::uint64_t>(key);
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  return key_group_of(bytes, sizeof bytes);
}

template ColumnarSplitter<std::int64_t> make_keyed_columnar_split(ColumnarKeyFn<std::int64_t>, std::size_t);
template ColumnarSplitter<std::string> make_keyed_columnar_split(ColumnarKeyFn<std::string>, std::size_t);
template std::optional<std::vector<Batch<std::int64_t>>> gather_columnar_by_target(const Batch<std::int64_t>&,
                                                                                     const std::vector<int>&,
                                                                                     std::size_t);
template std::optional<std::vector<Batch<std::string>>> gather_columnar_by_target(const Batch<std::string>&,
                                                                                   const std::vector<int>&,
                                                                                   std::size_t);

}  // namespace rivul
