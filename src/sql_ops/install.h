#pragma once

// Registers the SQL layer with a registration facade: the row type "row"
// (the row JSON codec, and the wire batcher over it), the key extractor
// "row_key" and the row operator kinds by name. The built-ins are
// registered first, for the string type of the text operators.

#include <cstdint>

#include "plugin/plugin.h"
#include "sql/rows/row.h"

namespace rivul::sql {

// The routing key of a row: its `__key` cell; 0 without one, an int64 as it
// is, a double truncated toward zero, any other cell hash_json_value of it.
std::int64_t row_key(const Row& row);

void install(plugin::PluginRegistry& registry);

}  // namespace rivul::sql
