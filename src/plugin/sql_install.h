#pragma once

// Registers the SQL layer with a registration facade: the row type "row"
// (the row JSON codec, and the wire batcher over it), the key extractor
// "row_key" and the row operator kinds by name. The built-ins are
// registered first, for the string type of the text operators.

#include "plugin/plugin.h"

namespace rivul::sql {

void install(plugin::PluginRegistry& registry);

}  // namespace rivul::sql
