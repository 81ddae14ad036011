#pragma once

// Shared by the test binaries; included as "common/engine_handle.h".

#include <memory>

#include "rivul/rivul.h"

namespace rivul::testing {

struct EngineCloser {
  void operator()(rivul_engine* e) const { rivul_engine_close(e); }
};
// An engine of the C interface, closed when it goes.
using Engine = std::unique_ptr<rivul_engine, EngineCloser>;

}  // namespace rivul::testing
