#include "runtime/operator_stage_impl.h"

namespace rivul::detail {

template class OperatorStage<std::int64_t, std::int64_t>;
template class OperatorStage<std::int64_t, std::string>;
template class OperatorStage<std::string, std::int64_t>;
template class OperatorStage<std::string, std::string>;

}  // namespace rivul::detail
