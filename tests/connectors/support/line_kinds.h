#pragma once

// The line connector kinds in the process-wide registries, as every path
// that builds jobs from names has them: the built-ins, then the SQL kinds.

#include <mutex>

#include "cluster/built_in_factories.h"
#include "plugin/plugin.h"
#include "plugin/sql_install.h"

namespace rivul::testing {

inline void register_line_kinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    cluster::ensure_built_ins_registered();
    plugin::PluginRegistry scratch;
    sql::install(scratch);
  });
}

}  // namespace rivul::testing
