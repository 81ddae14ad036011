/*
 * Collects type-erased owners under a mutex and drops them in one sweep outside the lock.
 */
#include "runtime/base/deferred_release.h"

#include <utility>

namespace rivul {

void DeferredRelease::keep(std::shared_ptr<void> held) {
  if (!held) return;
  std::lock_guard lock(mutex_);
  held_.push_back(std::move(held));
}

void DeferredRelease::release() {
  // A destructor run by the sweep can call keep() without deadlocking.
  std::vector<std::shared_ptr<void>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(held_);
  }
  for (auto& held : taken) held.reset();
}

}  // namespace rivul
