#include "runtime/emitter_impl.h"

namespace rivul {

template <typename T>
std::optional<std::vector<Batch<T>>> SubtaskEmitter<T>::partition_columnar_(const Batch<T>&) const {
  return std::nullopt;
}

template class SubtaskEmitter<std::int64_t>;
template class SubtaskEmitter<std::string>;
template class Emitter<std::int64_t>;
template class Emitter<std::string>;

}  // namespace rivul
