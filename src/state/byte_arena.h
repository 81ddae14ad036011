#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace rivul::detail {

// Bytes kept in a few large blocks instead of an allocation each. A checkpoint
// copies up to every value of the state: a million small allocations grew the
// heap a page at a time, each step a protection change that held up every
// other thread's page faults. Views stay valid while the arena lives, also
// after it is moved.
class ByteArena {
 public:
  explicit ByteArena(std::size_t block_bytes = std::size_t{4} << 20) : block_bytes_(block_bytes) {}
  ByteArena(ByteArena&&) noexcept = default;
  ByteArena& operator=(ByteArena&&) noexcept = default;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;

  // The next block holds at least `bytes` (a caller that knows the total
  // makes it the only block).
  void reserve(std::size_t bytes);
  // A copy of `bytes`.
  std::span<const std::byte> keep(std::span<const std::byte> bytes);
  std::string_view keep(std::string_view text);

 private:
  char* take(std::size_t n);

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_bytes_;
};

}  // namespace rivul::detail
