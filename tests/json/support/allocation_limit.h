#pragma once

#include <cstddef>

namespace rivul::testing {

// While alive, operator new on the creating thread throws std::bad_alloc for
// any request of `bytes` or more (the test binary replaces operator new).
class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t bytes);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

 private:
  std::size_t previous_;
};

}  // namespace rivul::testing
