/*
 * Instantiates the sink stage and its exit guard for integer and string elements.
 */
#include "runtime/sink_stage_impl.h"

namespace rivul::detail {

template class SinkExitGuard<std::int64_t>;
template class SinkExitGuard<std::string>;
template class SinkStage<std::int64_t>;
template class SinkStage<std::string>;

}  // namespace rivul::detail
