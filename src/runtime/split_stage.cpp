/*
 * Instantiates the split stage, and the Dag::add_split that builds it, for int64 and string
 * records.
 */
#include "runtime/split_stage_impl.h"

namespace rivul {

namespace detail {
// Pairs with the extern template declarations in split_stage.h: without these definitions, code
// relying on them would fail to link.
template class SplitStage<std::int64_t>;
template class SplitStage<std::string>;
}  // namespace detail

template std::vector<StageHandle<std::int64_t>> Dag::add_split<std::int64_t>(
    const StageHandle<std::int64_t>&, std::function<int(const std::int64_t&)>, std::size_t, std::string,
    ColumnarSplitter<std::int64_t>, std::shared_ptr<GroupCutoverGate>);
template std::vector<StageHandle<std::string>> Dag::add_split<std::string>(
    const StageHandle<std::string>&, std::function<int(const std::string&)>, std::size_t, std::string,
    ColumnarSplitter<std::string>, std::shared_ptr<GroupCutoverGate>);

}  // namespace rivul
