#pragma once

#include <string>

#include "test_paths.h"

namespace rivul::testing {

// Where the build puts the test plugin `name`.
inline std::string plugin_path(const std::string& name) {
  return std::string(RIVUL_TEST_PLUGIN_DIR) + "/lib" + name + ".so";
}

}  // namespace rivul::testing
