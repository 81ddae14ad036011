/*
 * Compiles the integer and string instances of the operator interfaces; the CoOperator one backs
 * the extern template declaration in its header, which keeps including files from instantiating it
 * implicitly.
 */
#include "operators/co_operator.h"
#include "operators/operator_base.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"

namespace rivul {

template class Operator<std::int64_t, std::int64_t>;
template class Operator<std::int64_t, std::string>;
template class Operator<std::string, std::int64_t>;
template class Operator<std::string, std::string>;
template class Source<std::int64_t>;
template class Source<std::string>;
template class Sink<std::int64_t>;
template class Sink<std::string>;
template class CoOperator<std::int64_t, std::int64_t, std::string>;

}  // namespace rivul
