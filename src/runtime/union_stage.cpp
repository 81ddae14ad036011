/*
 * Explicitly instantiates the union stage and Dag::union_streams for int64 and string elements:
 * union_stage.h declares the two class instantiations extern, so code that includes just that
 * header links to the copies emitted here instead of generating its own.
 */
#include "runtime/union_stage_impl.h"

namespace rivul {

namespace detail {
template class UnionStage<std::int64_t>;
template class UnionStage<std::string>;
}  // namespace detail

template StageHandle<std::int64_t> Dag::union_streams<std::int64_t>(std::vector<StageHandle<std::int64_t>>,
                                                                     std::shared_ptr<UnionRebindSlot<std::int64_t>>,
                                                                     std::vector<DrainCheckpoint>);
template StageHandle<std::string> Dag::union_streams<std::string>(std::vector<StageHandle<std::string>>,
                                                                   std::shared_ptr<UnionRebindSlot<std::string>>,
                                                                   std::vector<DrainCheckpoint>);

}  // namespace rivul
