#include "sql_ops/state_table.h"

namespace rivul::sql_ops {

StateMode choose_state_mode(const RuntimeContext* ctx, const std::function<bool()>& bind_entries, AsyncState async) {
  if (async == AsyncState::requested) return StateMode::async;
  const bool async_backend =
      ctx != nullptr && ctx->state_backend != nullptr && ctx->state_backend->supports_async_get();
  if (async == AsyncState::before_entries && async_backend) return StateMode::async;
  if (bind_entries()) return StateMode::entries;
  if (ctx == nullptr) return StateMode::memory;
  if (async == AsyncState::after_entries && async_backend) return StateMode::async;
  return ctx->memory_budget != nullptr ? StateMode::budgeted : StateMode::memory;
}

namespace state_table_detail {

std::uint64_t hash_key(std::string_view key) noexcept {
  if (std::int64_t v = 0; PackedKey::one_int(key, v)) return hash_int(v);
  // Eight bytes at a time, each word mixed in; the length seeds the hash so
  // that keys of trailing zeros stay apart.
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (key.size() * 0xC2B2AE3D27D4EB4FULL);
  const char* p = key.data();
  const std::size_t size = key.size();
  std::size_t n = size;
  const auto load = [](const char* at, auto word) {
    std::memcpy(&word, at, sizeof word);
    return word;
  };
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ load(p, std::uint64_t{})) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  if (n > 0) {
    // The last bytes as the low bytes of a zeroed word, read by loads that
    // overlap rather than copied byte by byte (which also stalls the load
    // of the word behind the bytes' stores).
    std::uint64_t w = 0;
    if (size >= 8) {
      w = load(p + n - 8, std::uint64_t{}) >> (8 * (8 - n));
    } else if (n >= 4) {
      w = load(p, std::uint32_t{}) | (std::uint64_t{load(p + n - 4, std::uint32_t{})} << (8 * (n - 4)));
    } else {
      w = std::uint64_t{static_cast<unsigned char>(p[0])} |
          (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << (8 * (n / 2))) |
          (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << (8 * (n - 1)));
    }
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  h *= 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 29);
}

void EntryKey::assign(StateSlab& slab, std::string_view key) {
  release(slab);
  if (key.size() <= kInline) {
    std::memcpy(bytes_, key.data(), key.size());
    size_ = static_cast<std::uint8_t>(key.size());
    return;
  }
  std::byte* block = slab.allocate(key.size());
  std::memcpy(block, key.data(), key.size());
  const char* p = reinterpret_cast<const char*>(block);
  const auto n = static_cast<std::uint32_t>(key.size());
  std::memcpy(bytes_, &p, sizeof p);
  std::memcpy(bytes_ + sizeof p, &n, 4);
  size_ = kOut;
}

void EntryKey::release(StateSlab& slab) noexcept {
  if (size_ == kOut) {
    const std::string_view held = view();
    slab.deallocate(reinterpret_cast<std::byte*>(const_cast<char*>(held.data())), held.size());
  }
  size_ = 0;
}

}  // namespace state_table_detail

}  // namespace rivul::sql_ops
