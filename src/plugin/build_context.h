#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace rivul::plugin {

// What a registered factory gets to build one operator, source or sink.
struct BuildContext {
  std::map<std::string, std::string> params;
  std::uint32_t subtask_index = 0;
  std::uint32_t parallelism = 1;
};

}  // namespace rivul::plugin
