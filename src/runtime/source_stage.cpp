/*
 * Instantiates the source stage for integer and string elements.
 */
#include "runtime/source_stage_impl.h"

namespace rivul::detail {

template class SourceStage<std::int64_t>;
template class SourceStage<std::string>;

}  // namespace rivul::detail
