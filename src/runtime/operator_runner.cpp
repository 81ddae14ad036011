#include "runtime/operator_runner.h"

#include <exception>
#include <string>

#include "logging/logging.h"

namespace rivul::detail {

void call_cancel_hook(std::string_view what, const std::function<void()>& hook) noexcept {
  if (!hook) return;
  try {
    try {
      hook();
    } catch (const std::exception& e) {
      log::error("runtime.cancel", std::string(what) + " threw while cancelling: " + e.what());
    } catch (...) {
      log::error("runtime.cancel", std::string(what) + " threw while cancelling: unknown exception");
    }
  } catch (...) {
    // Logging itself failed (out of memory): the hook's failure is dropped.
  }
}

}  // namespace rivul::detail
