/*
 * Compiles the six map and filter instances that the header declares extern, using the definitions
 * in the impl header.
 */
#include "operators/map_filter_operators_impl.h"

namespace rivul {

template class MapOperator<std::int64_t, std::int64_t>;
template class MapOperator<std::string, std::string>;
template class MapOperator<std::int64_t, std::string>;
template class MapOperator<std::string, std::int64_t>;
template class FilterOperator<std::int64_t>;
template class FilterOperator<std::string>;

}  // namespace rivul
