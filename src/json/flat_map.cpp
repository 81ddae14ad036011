/*
 * Compiles FlatMap's out-of-line members here, so users of flat_map.h can link.
 */
#include "json/flat_map_impl.h"
#include "json/json.h"

namespace rivul::config {

template class FlatMap<JsonValue, std::string>;
template class FlatMap<JsonValue, InternedName>;

}  // namespace rivul::config
