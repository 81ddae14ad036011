/*
 * Hands out copies of bytes from large blocks by advancing a pointer; blocks are only added, never
 * resized, so earlier views keep their place.
 */
#include "state/byte_arena.h"

#include <algorithm>
#include <cstring>

#include "state/snapshot_stream.h"

namespace rivul::detail {

void ByteArena::reserve(std::size_t bytes) {
  if (bytes <= left_) return;
  const std::size_t size = std::max<std::size_t>(bytes, 1);
  // What was left of the previous block is not used again.
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
  at_ = blocks_.back().get();
  left_ = size;
  advise_huge_pages(at_, size);
}

char* ByteArena::take(std::size_t n) {
  // A value larger than the block size gets a block of its own length.
  if (n > left_) reserve(std::max(n, block_bytes_));
  char* out = at_;
  at_ += n;
  left_ -= n;
  return out;
}

std::span<const std::byte> ByteArena::keep(std::span<const std::byte> bytes) {
  char* out = take(bytes.size());
  // An empty span may carry a null pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return {reinterpret_cast<const std::byte*>(out), bytes.size()};
}

std::string_view ByteArena::keep(std::string_view text) {
  const auto kept = keep(std::as_bytes(std::span<const char>(text.data(), text.size())));
  return {reinterpret_cast<const char*>(kept.data()), kept.size()};
}

}  // namespace rivul::detail
