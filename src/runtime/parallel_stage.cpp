/*
 * Emits the compiled parallel operator stage and parallel graph builders for int64 and string
 * elements, so that code seeing just their declarations can link against them.
 */
#include "runtime/parallel_stage_impl.h"

namespace rivul {

namespace detail {
// These four pairs mirror the extern template declarations in parallel_stage.h; a pair declared
// there but dropped here can leave its users with undefined symbols at link time.
template class ParallelOperatorStage<std::int64_t, std::int64_t>;
template class ParallelOperatorStage<std::int64_t, std::string>;
template class ParallelOperatorStage<std::string, std::int64_t>;
template class ParallelOperatorStage<std::string, std::string>;
}  // namespace detail

// One use instantiates both the forward and the shuffled builder, so a type pair cannot end up
// with just one of them.
#define RIVUL_PARALLEL_OPERATOR_BUILDERS(In, Out)                                                                  \
  template Dag::ParallelStageHandle<Out> Dag::add_parallel_operator<In, Out>(                                    \
      ParallelStageHandle<In>, SubtaskOperatorFactory<In, Out>, std::uint64_t);                                   \
  template Dag::ParallelStageHandle<Out> Dag::add_parallel_operator_shuffled<In, Out>(                           \
      ParallelStageHandle<In>, SubtaskOperatorFactory<In, Out>, std::uint64_t, SubtaskEmitter<In>::KeyFn);

RIVUL_PARALLEL_OPERATOR_BUILDERS(std::int64_t, std::int64_t)
RIVUL_PARALLEL_OPERATOR_BUILDERS(std::int64_t, std::string)
RIVUL_PARALLEL_OPERATOR_BUILDERS(std::string, std::int64_t)
RIVUL_PARALLEL_OPERATOR_BUILDERS(std::string, std::string)

#undef RIVUL_PARALLEL_OPERATOR_BUILDERS

#define RIVUL_PARALLEL_SOURCE_SINK_BUILDERS(T)                                                                    \
  template Dag::ParallelStageHandle<T> Dag::add_parallel_source<T>(SubtaskSourceFactory<T>, std::uint64_t);        \
  template void Dag::add_parallel_sink<T>(ParallelStageHandle<T>, SubtaskSinkFactory<T>, std::uint64_t);

RIVUL_PARALLEL_SOURCE_SINK_BUILDERS(std::int64_t)
RIVUL_PARALLEL_SOURCE_SINK_BUILDERS(std::string)

#undef RIVUL_PARALLEL_SOURCE_SINK_BUILDERS

}  // namespace rivul
