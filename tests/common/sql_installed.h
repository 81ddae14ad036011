#pragma once

// The SQL layer's types, key extractors and operators in the process-wide
// registries, installed once per process however many tests ask.
// Included as "common/sql_installed.h".

#include <mutex>

#include "plugin/sql_install.h"

namespace rivul::testing {

inline void install_sql_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    plugin::PluginRegistry registry;
    sql::install(registry);
  });
}

}  // namespace rivul::testing
