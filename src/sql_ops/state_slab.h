#pragma once

// The blocks a state table holds its rows, long keys and row lists in, cut
// from chunks of 256 KiB by size class (multiples of 8 bytes up to 4 KiB),
// so that holding a row costs no call into the heap and freeing one costs
// none either: a freed block waits on its class's list for the next block of
// its size. A larger block comes from the heap alone. The chunks belong to
// the slab and go with it at once. Used on one stage thread.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rivul::sql_ops {

class StateSlab {
 public:
  static constexpr std::size_t kGranule = 8;
  static constexpr std::size_t kLargestClass = 4096;
  static constexpr std::size_t kChunk = 256 * 1024;

  StateSlab() = default;
  StateSlab(StateSlab&& other) noexcept;
  StateSlab& operator=(StateSlab&& other) noexcept;
  StateSlab(const StateSlab&) = delete;
  StateSlab& operator=(const StateSlab&) = delete;
  ~StateSlab();

  // A block of at least n bytes (n > 0), 8-byte aligned.
  std::byte* allocate(std::size_t n);
  // Gives back a block of allocate(n), with the same n.
  void deallocate(std::byte* block, std::size_t n) noexcept;
  // Every block at once.
  void clear() noexcept;

  // What the slab holds of the heap: its chunks and its large blocks.
  std::uint64_t bytes() const noexcept { return chunk_bytes_ + large_bytes_; }
  // What its blocks in use take, by their classes' sizes.
  std::uint64_t used() const noexcept { return used_; }

  // The size of the block allocate(n) gives.
  static std::size_t block_size(std::size_t n) noexcept {
    return n > kLargestClass ? n : (n + kGranule - 1) / kGranule * kGranule;
  }

 private:
  static constexpr std::size_t kClasses = kLargestClass / kGranule;
  // The header of a large block, which the slab lists to free them all.
  struct Large {
    Large* previous;
    Large* next;
  };

  std::byte* carve_(std::size_t size);

  std::vector<std::byte*> free_;  // per class, an intrusive list through the blocks' first word
  std::vector<std::byte*> chunks_;
  std::byte* cursor_ = nullptr;  // the unused rest of the last chunk
  std::size_t left_ = 0;
  std::uint64_t chunk_bytes_ = 0;
  Large* large_ = nullptr;
  std::uint64_t large_bytes_ = 0;
  std::uint64_t used_ = 0;
};

}  // namespace rivul::sql_ops
