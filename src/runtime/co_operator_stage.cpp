/*
 * Builds the message for damaged in-flight records and instantiates the two-input stage, with its
 * Dag entry points, for two 64-bit integer inputs and a string output.
 */
#include "runtime/co_operator_stage_impl.h"

namespace rivul {

namespace detail {

std::string damaged_inflight_text(const std::string& key, std::uint64_t record) {
  return "co_operator: in-flight records under '" + key + "' are damaged at record " + std::to_string(record);
}

// Pairs with the extern template declaration in the header, which keeps including files from
// instantiating this combination themselves; without this definition they would fail to link.
template class CoOperatorStage<std::int64_t, std::int64_t, std::string>;

}  // namespace detail

template StageHandle<std::string> Dag::add_co_operator<std::int64_t, std::int64_t, std::string>(
    const StageHandle<std::int64_t>&, const StageHandle<std::int64_t>&,
    std::shared_ptr<CoOperator<std::int64_t, std::int64_t, std::string>>, std::optional<Codec<std::int64_t>>,
    std::optional<Codec<std::int64_t>>);
template StageHandle<std::string> Dag::add_co_operator<std::int64_t, std::int64_t, std::string>(
    SideInputs<std::int64_t>, SideInputs<std::int64_t>,
    std::shared_ptr<CoOperator<std::int64_t, std::int64_t, std::string>>, std::optional<Codec<std::int64_t>>,
    std::optional<Codec<std::int64_t>>);

}  // namespace rivul
