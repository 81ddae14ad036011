/*
 * Instantiates both emitter templates for int64 and string elements.
 */
#include "runtime/emitter_impl.h"

namespace rivul {

template class SubtaskEmitter<std::int64_t>;
template class SubtaskEmitter<std::string>;
template class Emitter<std::int64_t>;
template class Emitter<std::string>;

}  // namespace rivul
