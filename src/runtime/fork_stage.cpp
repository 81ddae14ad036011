/*
 * Instantiates the fork stages and the Dag methods that build them for int64 and string elements.
 */
#include "runtime/fork_stage_impl.h"

namespace rivul {

namespace detail {
// These four match the extern template declarations in fork_stage.h; without them, code relying on
// those declarations would not link.
template class ForkStage<std::int64_t>;
template class ForkStage<std::string>;
template class ParallelForkStage<std::int64_t>;
template class ParallelForkStage<std::string>;
}  // namespace detail

template std::vector<StageHandle<std::int64_t>> Dag::fork<std::int64_t>(StageHandle<std::int64_t>, std::size_t);
template std::vector<StageHandle<std::string>> Dag::fork<std::string>(StageHandle<std::string>, std::size_t);
template std::vector<Dag::ParallelStageHandle<std::int64_t>> Dag::fork_parallel<std::int64_t>(
    ParallelStageHandle<std::int64_t>, std::size_t);
template std::vector<Dag::ParallelStageHandle<std::string>> Dag::fork_parallel<std::string>(
    ParallelStageHandle<std::string>, std::size_t);

}  // namespace rivul
