#pragma once

// The keyed state of a stateful SQL row operator, in the manner of a storage
// engine's table under its operators: entries found by their packed key
// (packed_key.h) in one open-addressed index, each holding the operator's
// own value; the rows and lists of the values in the table's slab
// (state_slab.h) as packed rows (packed_row.h); the entries changed since
// the last checkpoint listed by their ids, not by a second copy of their
// keys; what the table holds charged to the job's memory budget as one
// reservation; the choice of where an operator's state lives (StateMode);
// and the restore of a stored layout through the operator's own codec. An
// operator keeps only what is its own: the meaning of its values and the
// bytes of its slots. Used on one stage thread.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/prefetch.h"
#include "memory/memory_budget.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/spill_store.h"
#include "sql/rows/working_set.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/packed_key.h"
#include "sql_ops/packed_row.h"
#include "sql_ops/state_slab.h"
#include "state/keyed_state.h"
#include "state/snapshot_stream.h"

namespace rivul::sql_ops {

// Where an operator keeps its state, fixed at open: in memory; in memory
// under the job's budget, a refused charge failing the stage; in the
// partitioned lists on local disk (partitioned_list.h), chosen by their bind
// (a budget and a spill directory, or a checkpoint written so); or per key
// in keyed state on a backend that reads asynchronously.
enum class StateMode : std::uint8_t { memory, budgeted, entries, async };

// When an operator keeps its state per key in keyed state: never; on a
// backend that reads asynchronously, unless its partitioned lists hold the
// state; on such a backend, before its lists are bound (they then never
// are); or always, its options asking for it.
enum class AsyncState : std::uint8_t { never, after_entries, before_entries, requested };

// The mode of an operator whose partitioned lists answer `bind_entries()`
// whether they hold its state, asked only when the async mode is not taken
// before them.
StateMode choose_state_mode(const RuntimeContext* ctx, const std::function<bool()>& bind_entries, AsyncState async);
// The same for an operator whose lists were bound already and answered
// `entries`, and which keeps its state per key when `async_capable`.
inline StateMode choose_state_mode(const RuntimeContext* ctx, bool entries, bool async_capable) {
  return choose_state_mode(
      ctx, [entries] { return entries; }, async_capable ? AsyncState::after_entries : AsyncState::never);
}

// A row of a table's value: a packed row's block in the slab, and two
// flags of the operator's own (a join's padded or matched row). Bit 2 of its
// word is never set: a list of held rows marks its block's address by it.
class HeldRow {
 public:
  HeldRow() = default;
  explicit HeldRow(const std::byte* block) noexcept : bits_(reinterpret_cast<std::uintptr_t>(block)) {}
  // A block of the slab holding a packed row's bytes, and the block given back.
  static HeldRow hold(StateSlab& slab, std::string_view packed) {
    std::byte* block = slab.allocate(packed.size());
    std::memcpy(block, packed.data(), packed.size());
    return HeldRow(block);
  }
  void release(StateSlab& slab) const noexcept { slab.deallocate(const_cast<std::byte*>(block()), row().size()); }
  PackedRow row() const noexcept { return PackedRow(block()); }
  const std::byte* block() const noexcept { return reinterpret_cast<const std::byte*>(bits_ & ~kBits); }
  bool flag(unsigned i) const noexcept { return (bits_ >> i) & 1; }
  void set_flag(unsigned i, bool on) noexcept { bits_ = on ? bits_ | (std::uintptr_t{1} << i) : bits_ & ~(std::uintptr_t{1} << i); }
  explicit operator bool() const noexcept { return block() != nullptr; }

 private:
  static constexpr std::uintptr_t kBits = 7;  // slab blocks are 8-byte aligned
  std::uintptr_t bits_ = 0;
};

// A list of trivially copyable elements in a slab, one word in its owner:
// empty, one held row in place, or the address of a block of the slab that
// starts with the list's size and room. The slab is the caller's, given to
// every call that may change the list.
template <typename T>
class SlabVector {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);
  static constexpr bool kInline = std::is_same_v<T, HeldRow>;
  static constexpr std::uintptr_t kBlockBit = kInline ? 4 : 0;
  struct Header {
    std::uint32_t size;
    std::uint32_t room;
  };
  static_assert(sizeof(Header) == 8);  // keeps the elements 8-byte aligned

 public:
  std::uint32_t size() const noexcept {
    if (word_ == 0) return 0;
    return block_() ? header_()->size : 1;
  }
  bool empty() const noexcept { return size() == 0; }
  std::uint32_t room() const noexcept { return room_(); }
  T* data() noexcept { return block_() ? elements_() : reinterpret_cast<T*>(&word_); }
  const T* data() const noexcept { return block_() ? elements_() : reinterpret_cast<const T*>(&word_); }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size(); }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size(); }

  void insert(StateSlab& slab, std::size_t at, const T& value) {
    const std::uint32_t n = size();
    if (n == room_()) grow_(slab, std::max<std::size_t>({n + 1, 2, std::size_t(room_()) * 2}));
    T* d = data();
    std::memmove(static_cast<void*>(d + at + 1), d + at, (n - at) * sizeof(T));
    d[at] = value;
    if (block_()) header_()->size = n + 1;
  }
  void push_back(StateSlab& slab, const T& value) { insert(slab, size(), value); }
  void erase(std::size_t at) noexcept {
    const std::uint32_t n = size();
    T* d = data();
    if (at + 1 < n) std::memmove(static_cast<void*>(d + at), d + at + 1, (n - at - 1) * sizeof(T));
    set_size_(n - 1);
  }
  // The first n elements, at once.
  void erase_first(std::size_t n) noexcept {
    const std::uint32_t size = this->size();
    if (n == 0 || n > size) return;
    T* d = data();
    if (n < size) std::memmove(static_cast<void*>(d), d + n, (size - n) * sizeof(T));
    set_size_(static_cast<std::uint32_t>(size - n));
  }
  void truncate(std::size_t n) noexcept {
    if (n < size()) set_size_(static_cast<std::uint32_t>(n));
  }
  void reserve(StateSlab& slab, std::size_t n) {
    if (n > room_()) grow_(slab, n);
  }
  // Gives its block back to the slab; the list is empty after.
  void release(StateSlab& slab) noexcept {
    if (block_()) slab.deallocate(raw_(), block_bytes_(header_()->room));
    word_ = 0;
  }

 private:
  // An empty list of held rows has room for one in place.
  bool block_() const noexcept { return kInline ? (word_ & kBlockBit) != 0 : word_ != 0; }
  std::byte* raw_() const noexcept { return reinterpret_cast<std::byte*>(word_ & ~kBlockBit); }
  Header* header_() const noexcept { return reinterpret_cast<Header*>(raw_()); }
  T* elements_() const noexcept { return reinterpret_cast<T*>(raw_() + sizeof(Header)); }
  std::uint32_t room_() const noexcept { return block_() ? header_()->room : (kInline ? 1 : 0); }
  static std::size_t block_bytes_(std::size_t room) noexcept { return sizeof(Header) + room * sizeof(T); }
  void set_size_(std::uint32_t n) noexcept {
    if (block_()) {
      header_()->size = n;
    } else if (n == 0) {
      word_ = 0;
    }
  }
  // Room for exactly `want` elements.
  void grow_(StateSlab& slab, std::size_t want) {
    const std::uint32_t size = this->size();
    std::byte* block = slab.allocate(block_bytes_(want));
    if (size > 0) std::memcpy(block + sizeof(Header), data(), size * sizeof(T));
    release(slab);
    *reinterpret_cast<Header*>(block) = Header{size, static_cast<std::uint32_t>(want)};
    word_ = reinterpret_cast<std::uintptr_t>(block) | kBlockBit;
  }

  std::uintptr_t word_ = 0;
};

namespace state_table_detail {

// A key of one integer cell hashes by its value alone (hash_int), so that
// a probe by an integer hashes no bytes; any other by its bytes.
std::uint64_t hash_key(std::string_view key) noexcept;
inline std::uint64_t hash_int(std::int64_t v) noexcept {
  // The product's high half folded into the low bits the index reads.
  const std::uint64_t h = static_cast<std::uint64_t>(v) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 32);
}

// Whether two keys are the same bytes, compared by loads of fixed size that
// overlap, not by a call: most keys are a packed integer of a few bytes, or
// an integer and a short text.
inline bool same_key(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n >= 8 && n <= 16) {
    return load(a.data(), std::uint64_t{}) == load(b.data(), std::uint64_t{}) &&
           load(a.data() + n - 8, std::uint64_t{}) == load(b.data() + n - 8, std::uint64_t{});
  }
  if (n >= 4 && n < 8) {
    return load(a.data(), std::uint32_t{}) == load(b.data(), std::uint32_t{}) &&
           load(a.data() + n - 4, std::uint32_t{}) == load(b.data() + n - 4, std::uint32_t{});
  }
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  if (n > 64) return std::memcmp(a.data(), b.data(), n) == 0;
  // An integer and a short text, say: eight bytes at a time, the last word
  // overlapping the one before.
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    differ |= load(a.data() + i, std::uint64_t{}) ^ load(b.data() + i, std::uint64_t{});
  }
  differ |= load(a.data() + n - 8, std::uint64_t{}) ^ load(b.data() + n - 8, std::uint64_t{});
  return differ == 0;
}

// The key of an entry: up to 14 bytes inline (two integer cells of up to
// six bytes each), longer in the slab.
class EntryKey {
 public:
  static constexpr std::size_t kInline = 14;

  void assign(StateSlab& slab, std::string_view key);
  void release(StateSlab& slab) noexcept;
  std::string_view view() const noexcept {
    if (size_ != kOut) return {bytes_, size_};
    const char* p = nullptr;
    std::uint32_t n = 0;
    std::memcpy(&p, bytes_, sizeof p);
    std::memcpy(&n, bytes_ + sizeof p, 4);
    return {p, n};
  }
  // Bits of the entry's own, kept here so that an entry costs no padding.
  std::uint8_t bits() const noexcept { return bits_; }
  void set_bits(std::uint8_t bits) noexcept { bits_ = bits; }

 private:
  static constexpr std::uint8_t kOut = 0xFF;
  char bytes_[kInline] = {};
  std::uint8_t size_ = 0;
  std::uint8_t bits_ = 0;
};

// The ids of the entries changed since a checkpoint, in the order they
// changed: a run of consecutive ids (the entries a run adds, each changed as
// it is added) as two words, its first id marked by the top bit and its
// count; any other id as one word.
class ChangeList {
 public:
  static constexpr std::uint32_t kRun = 0x80000000u;  // ids stay below

  void push(std::uint32_t id) {
    if (!words_.empty()) {
      std::uint32_t& last = words_[last_];
      if ((last & kRun) != 0) {
        std::uint32_t& count = words_[last_ + 1];
        if ((last & ~kRun) + count == id) {
          ++count;
          return;
        }
      } else if (last + 1 == id) {
        last |= kRun;
        words_.push_back(2);
        return;
      }
    }
    last_ = words_.size();
    words_.push_back(id);
  }
  template <typename Fn>
  void each(Fn&& fn) const {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const std::uint32_t w = words_[i];
      if ((w & kRun) == 0) {
        fn(w);
        continue;
      }
      const std::uint32_t first = w & ~kRun;
      const std::uint32_t count = words_[++i];
      for (std::uint32_t k = 0; k < count; ++k) fn(first + k);
    }
  }
  bool empty() const noexcept { return words_.empty(); }
  std::size_t bytes() const noexcept { return words_.capacity() * sizeof(std::uint32_t); }
  void clear() noexcept {
    words_.clear();
    words_.shrink_to_fit();
  }

 private:
  std::vector<std::uint32_t> words_;
  std::size_t last_ = 0;  // where the last id or run starts
};

// The index of a table's entries by their keys' hashes, in lines of one
// cache line each: eight slots of the top half of a key's hash and its
// entry's id + 1 (0: free). An id's top bit is free, and the eight of a
// line count the entries that lie past it from a home before it: a look-up
// reads its home line, and the next only while entries passed it. A removal
// clears its slot and lowers the counts it raised, so nothing is left behind
// by keys that come and go. The home is the kept half of the hash scaled to
// the line count, which need not be a power of two (the index grows by half
// at a time) and keeps the homes in the order of the hashes: growing reads
// the old lines in order and writes the new ones nearly in order, from the
// hashes kept, never from the entries.
class KeyIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::size_t size() const noexcept { return size_; }
  std::uint64_t bytes() const noexcept { return std::uint64_t(lines_) * sizeof(Line); }
  // No room for one more without growing.
  bool full() const noexcept { return size_ >= limit_; }

  // The id of the hash's slots for which eq(id) holds, else kNone.
  template <typename Eq>
  std::uint32_t find(std::uint64_t hash, Eq&& eq) const {
    if (size_ == 0) return kNone;
    const auto kept = kept_(hash);
    for (std::size_t l = home_(kept);; l = next_(l)) {
      const Line& line = line_[l];
      for (std::uint32_t m = match_(line, kept); m != 0; m &= m - 1) {
        const std::uint32_t w = line.ids[std::countr_zero(m)] & kIdBits;
        if (w != 0 && eq(w - 1)) return w - 1;
      }
      if (passed_(line) == 0) return kNone;
    }
  }
  // As find; a miss places add()'s id in the index, which must not be full.
  template <typename Eq, typename Add>
  std::uint32_t find_or_add(std::uint64_t hash, Eq&& eq, Add&& add, bool& added) {
    const auto kept = kept_(hash);
    const std::size_t home = home_(kept);
    std::size_t open = lines_;  // the first line with a free slot
    for (std::size_t l = home;; l = next_(l)) {
      Line& line = line_[l];
      for (std::uint32_t m = match_(line, kept); m != 0; m &= m - 1) {
        const std::uint32_t w = line.ids[std::countr_zero(m)] & kIdBits;
        if (w != 0 && eq(w - 1)) {
          added = false;
          return w - 1;
        }
      }
      const std::uint32_t free = free_(line);
      if (l == home && free != 0 && passed_(line) == 0) {
        // Most misses: a free slot at home that nothing passed.
        const std::uint32_t id = add();
        set_(line, std::countr_zero(free), kept, id);
        added = true;
        return id;
      }
      if (open == lines_ && free != 0) open = l;
      if (passed_(line) == 0) break;
    }
    const std::uint32_t id = add();
    put_(home, open == lines_ ? home : open, kept, id);
    added = true;
    return id;
  }
  // Takes the id, held under the hash, out of the index.
  void erase(std::uint64_t hash, std::uint32_t id) noexcept {
    const auto kept = kept_(hash);
    const std::size_t home = home_(kept);
    for (std::size_t l = home;; l = next_(l)) {
      Line& line = line_[l];
      for (std::uint32_t m = match_(line, kept); m != 0; m &= m - 1) {
        const int i = std::countr_zero(m);
        if ((line.ids[i] & kIdBits) != id + 1) continue;
        line.ids[i] &= ~kIdBits;
        line.kept[i] = 0;
        for (std::size_t p = home; p != l; p = next_(p)) count_(line_[p], -1);
        --size_;
        return;
      }
    }
  }
  // Room for `keys` without growing.
  bool fits(std::size_t keys) const noexcept { return keys <= limit_; }
  // Grows by half, or to room for `keys` where that is more.
  void grow(std::size_t keys = 0) {
    const std::unique_ptr<void, Free> old_block = std::move(block_);
    const Line* old = line_;
    const std::size_t old_lines = lines_;
    lines_ = std::max(lines_ < 4 ? 4 : lines_ + lines_ / 2, (keys * 4 / 3 + kSlots - 1) / kSlots + 1);
    // Zeroed by writing, not by calloc: a fresh page that the moves below
    // read first maps the shared zero page, and its first write then flushes
    // the TLB of every core the job runs on. Huge pages where it is large: its
    // look-ups land anywhere in it, so with small pages most would miss the
    // TLB too. Aligned to a cache line by hand.
    const std::size_t bytes = lines_ * sizeof(Line) + alignof(Line);
    block_.reset(std::malloc(bytes));
    if (block_ == nullptr) throw std::bad_alloc();
    rivul::detail::advise_huge_pages(block_.get(), bytes);
    std::memset(block_.get(), 0, bytes);
    const auto at = reinterpret_cast<std::uintptr_t>(block_.get());
    line_ = reinterpret_cast<Line*>((at + alignof(Line) - 1) & ~std::uintptr_t{alignof(Line) - 1});
    limit_ = lines_ * kSlots * 3 / 4;
    size_ = 0;
    for (std::size_t l = 0; l < old_lines; ++l) {
      const Line& line = old[l];
      for (std::uint32_t m = ~free_(line) & ((1u << kSlots) - 1); m != 0; m &= m - 1) {
        const int i = std::countr_zero(m);
        const std::size_t home = home_(line.kept[i]);
        put_(home, home, line.kept[i], (line.ids[i] & kIdBits) - 1);
      }
    }
  }
  void clear() noexcept { *this = KeyIndex(); }

  // The line a look-up of the hash reads first; then (once it came) the id
  // of its first match, else kNone.
  void prefetch(std::uint64_t hash) const noexcept {
    if (lines_ != 0) prefetch_line(&line_[home_(kept_(hash))]);
  }
  std::uint32_t first_match(std::uint64_t hash) const noexcept {
    if (size_ == 0) return kNone;
    const auto kept = kept_(hash);
    const Line& line = line_[home_(kept)];
    const std::uint32_t m = match_(line, kept);
    return m == 0 ? kNone : (line.ids[std::countr_zero(m)] & kIdBits) - 1;
  }

 private:
  static constexpr std::size_t kSlots = 8;
  static constexpr std::uint32_t kIdBits = 0x7FFFFFFFu;
  struct alignas(64) Line {
    std::uint32_t kept[kSlots];
    std::uint32_t ids[kSlots];
  };
  static_assert(sizeof(Line) == 64);

  static std::uint32_t kept_(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }
  std::size_t home_(std::uint32_t kept) const noexcept {
    return static_cast<std::size_t>((std::uint64_t(kept) * lines_) >> 32);
  }
  std::size_t next_(std::size_t l) const noexcept { return l + 1 == lines_ ? 0 : l + 1; }

#if defined(__SSE2__)
  static std::uint32_t mask_of_(__m128i lo, __m128i hi) noexcept {
    return static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(lo)) |
                                      (_mm_movemask_ps(_mm_castsi128_ps(hi)) << 4));
  }
  static __m128i load_(const std::uint32_t* p) noexcept { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
#endif
  // The slots that keep this half of a hash (a free one among them too).
  static std::uint32_t match_(const Line& line, std::uint32_t kept) noexcept {
#if defined(__SSE2__)
    const __m128i k = _mm_set1_epi32(static_cast<int>(kept));
    return mask_of_(_mm_cmpeq_epi32(load_(line.kept), k), _mm_cmpeq_epi32(load_(line.kept + 4), k));
#else
    std::uint32_t m = 0;
    for (std::size_t i = 0; i < kSlots; ++i) m |= std::uint32_t{line.kept[i] == kept} << i;
    return m;
#endif
  }
  static std::uint32_t free_(const Line& line) noexcept {
#if defined(__SSE2__)
    const __m128i bits = _mm_set1_epi32(static_cast<int>(kIdBits));
    const __m128i zero = _mm_setzero_si128();
    return mask_of_(_mm_cmpeq_epi32(_mm_and_si128(load_(line.ids), bits), zero),
                    _mm_cmpeq_epi32(_mm_and_si128(load_(line.ids + 4), bits), zero));
#else
    std::uint32_t m = 0;
    for (std::size_t i = 0; i < kSlots; ++i) m |= std::uint32_t{(line.ids[i] & kIdBits) == 0} << i;
    return m;
#endif
  }
  // The count of entries past the line, in its ids' top bits; it sticks at
  // its top, which a rebuild alone brings down.
  static std::uint32_t passed_(const Line& line) noexcept {
#if defined(__SSE2__)
    return mask_of_(load_(line.ids), load_(line.ids + 4));
#else
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < kSlots; ++i) c |= (line.ids[i] >> 31) << i;
    return c;
#endif
  }
  static void count_(Line& line, int by) noexcept {
    const std::uint32_t c = passed_(line);
    if (c == 0xFF) return;
    const std::uint32_t n = c + static_cast<std::uint32_t>(by);
    for (std::size_t i = 0; i < kSlots; ++i) line.ids[i] = (line.ids[i] & kIdBits) | (((n >> i) & 1) << 31);
  }
  // Into the first free slot from `open` on, counting the lines passed
  // from the home.
  void put_(std::size_t home, std::size_t open, std::uint32_t kept, std::uint32_t id) noexcept {
    std::size_t l = home;
    for (; l != open; l = next_(l)) count_(line_[l], 1);
    std::uint32_t free;
    while ((free = free_(line_[l])) == 0) {
      count_(line_[l], 1);
      l = next_(l);
    }
    set_(line_[l], std::countr_zero(free), kept, id);
  }
  void set_(Line& line, int i, std::uint32_t kept, std::uint32_t id) noexcept {
    line.kept[i] = kept;
    line.ids[i] = (line.ids[i] & ~kIdBits) | (id + 1);
    ++size_;
  }

  struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<void, Free> block_;
  Line* line_ = nullptr;
  std::size_t lines_ = 0;
  std::size_t size_ = 0;
  std::size_t limit_ = 0;
};

}  // namespace state_table_detail

template <typename V>
class StateTable final : public sql::WorkingSetBase {
 public:
  using Id = std::uint32_t;
  static constexpr Id kNone = 0xFFFFFFFFu;
  // The byte form of an entry's value in the spill store (given its packed
  // key), and back into the value of a new entry (whose blocks come from the
  // table's slab).
  using Encode = std::function<void(std::string_view key, const V& value, Bytes& out)>;
  using Decode = std::function<bool(std::span<const std::byte> bytes, V& value)>;
  // Gives back what a value holds of the slab.
  using Release = std::function<void(V& value, StateSlab& slab)>;

  // Keys of `key_cells` cells each (the key texts of restored state are
  // read back with as many).
  explicit StateTable(std::size_t key_cells = 1) : key_cells_(key_cells) {}
  ~StateTable() override { clear(); }
  StateTable(const StateTable&) = delete;
  StateTable& operator=(const StateTable&) = delete;

  // Lists the entries that change, for a backend that keeps the state
  // between checkpoints; off, nothing is listed.
  void track_changes(bool on) noexcept { tracking_ = on; }
  // Charges what the table holds to the budget's state category at each
  // commit (null: no charge). With a spill directory too, the first refused
  // charge moves every entry to a spill store in its encoded form, and from
  // then on the table holds only the entries between load and commit;
  // without one, the refusal is thrown.
  void bind(std::shared_ptr<MemoryBudget> budget, const std::string& spill_dir = {}, Encode encode = {},
            Decode decode = {}, Release release = {}) {
    budget_ = std::move(budget);
    encode_ = std::move(encode);
    decode_ = std::move(decode);
    release_ = std::move(release);
    if (budget_ == nullptr) return;
    reservation_ = MemoryReservation(budget_, MemoryCategory::State, 0);
    if (!spill_dir.empty() && encode_ && decode_) store_ = std::make_unique<sql::SpillStore>(spill_dir);
  }
  bool budgeted() const noexcept { return budget_ != nullptr; }

  std::size_t size() const noexcept { return live_; }
  bool empty() const noexcept { return live_ == 0; }
  StateSlab& slab() noexcept { return slab_; }
  std::size_t key_cells() const noexcept { return key_cells_; }

  Id find(std::string_view key) const noexcept { return find(key, hash(key)); }
  // As above, with the key's hash(key) at hand.
  Id find(std::string_view key, std::uint64_t hash) const noexcept {
    return index_.find(hash, [&](Id id) { return state_table_detail::same_key(entry_(id).key.view(), key); });
  }

  // Room in the index for `more` keys than it holds, for a caller about to
  // add up to that many: where they do not fit, it grows once, to twice its
  // keys at least, rather than by half again and again as they come.
  void reserve_keys(std::size_t more) {
    const std::size_t keys = index_.size() + more;
    if (!index_.fits(keys)) grow_index_(std::max(keys, 2 * index_.size()));
  }

  // The entry of the key; a new one holds a value-initialized V.
  Id find_or_add(std::string_view key, bool& added) { return find_or_add(key, hash(key), added); }
  // As above, with the key's hash(key) at hand.
  Id find_or_add(std::string_view key, std::uint64_t hash, bool& added) {
    if (index_.full()) grow_index_();
    return index_.find_or_add(
        hash, [&](Id id) { return state_table_detail::same_key(entry_(id).key.view(), key); },
        [&] {
          const Id id = new_entry_();
          entry_(id).key.assign(slab_, key);
          return id;
        },
        added);
  }

  // The hash a look-up of the key takes, for a caller that fetches ahead.
  static std::uint64_t hash(std::string_view key) noexcept { return state_table_detail::hash_key(key); }
  // Asks the processor for the index line a key of this hash is looked for
  // at first; some time after, for the entry of its first match there,
  // whose id it gives (kNone without one).
  void prefetch_slot(std::uint64_t hash) const noexcept { index_.prefetch(hash); }
  Id prefetch_entry(std::uint64_t hash) const noexcept {
    const Id id = index_.first_match(hash);
    if (id != kNone) prefetch_line(&entry_(id));
    return id;
  }
  // Later still, the value of that match (null without one), for a caller
  // that asks for what the value holds: a guess at the key's, not a look-up.
  const V* first_value(std::uint64_t hash) const noexcept { return guessed_value(index_.first_match(hash)); }
  // The same by the id prefetch_entry gave: null for kNone, and for an id
  // past those in use (the table let go of its entries since).
  const V* guessed_value(Id id) const noexcept { return id < next_ ? &entry_(id).value : nullptr; }

  // find_or_add, bringing a spilled key's value back first: `added` only
  // for a key the table holds nowhere.
  Id load(std::string_view key, bool& added) { return load(key, hash(key), added); }
  // As above, with the key's hash(key) at hand.
  Id load(std::string_view key, std::uint64_t hash, bool& added) {
    const Id id = find_or_add(key, hash, added);
    if (!added || !spilled_) return id;
    key_text(id, text_);
    if (auto bytes = store_->get(text_)) {
      if (!decode_(*bytes, value(id))) sql::throw_spill_error("invalid working partition");
      added = false;
    }
    return id;
  }

  // Charges the table after a change of the entry and, once spilled, writes
  // the entry to the store and lets it go; the id is not the caller's after.
  void commit(Id id) {
    if (budget_ == nullptr) return;
    try {
      settle_();
    } catch (const MemoryLimitExceeded&) {
      if (store_ == nullptr || spilled_) throw;
      // The entry goes to the store with every other.
      spill_all_();
      return;
    }
    if (!spilled_) return;
    write_out_(id);
    settle_();
  }

  // Above every id in use (those of removed entries are handed out again).
  Id id_bound() const noexcept { return next_; }

  V& value(Id id) noexcept { return entry_(id).value; }
  const V& value(Id id) const noexcept { return entry_(id).value; }
  std::string_view key(Id id) const noexcept { return entry_(id).key.view(); }
  // The key of the entry holding the value, for an operator whose code
  // reaches a value without its id.
  std::string_view key_of(const V& value) const noexcept {
    const auto* at = reinterpret_cast<const char*>(&value) - kValueAt;
    return reinterpret_cast<const state_table_detail::EntryKey*>(at)->view();
  }
  void key_text(Id id, std::string& out) const { PackedKey::key_text(key(id), out); }
  // Asks for the line of the key key_of(value) will read, which can lie
  // on the line before the value's.
  void prefetch_key_of(const V& value) const noexcept {
    prefetch_line(reinterpret_cast<const char*>(&value) - kValueAt);
  }

  // Whether the entry is listed as changed since the last checkpoint.
  bool listed(Id id) const noexcept { return entry_(id).state() == kChanged; }

  // The entry is written at the next checkpoint (when changes are tracked).
  void changed(Id id) {
    Entry& e = entry_(id);
    if (!tracking_ || e.state() != kLive) return;
    e.set_state(kChanged);
    // Once spilled, the entry is listed by its key as it is written out.
    if (spilled_) return;
    changes_.push(id);
  }

  // Removes the entry; its value is destroyed (what it holds of the slab is
  // the caller's to give back first). With changes tracked, the key of an
  // entry a checkpoint wrote or restored stays until the next checkpoint has
  // written its removal; one no checkpoint holds goes at once, so that keys
  // that come and go between checkpoints (or in a run that takes none) do
  // not pile up.
  void erase(Id id) { erase(id, hash(key(id))); }
  // As above, with the key's hash(key) at hand: the key is not read again.
  void erase(Id id, std::uint64_t hash) {
    Entry& e = entry_(id);
    if (spilled_) {
      key_text(id, text_);
      store_->erase(text_);
      unindex_(id, hash);
      e.value = V();
      if (tracking_) {
        spilled_changes_.erase(text_);
        erased_.push_back(text_);
      }
      drop_(id);
      return;
    }
    unindex_(id, hash);
    e.value = V();
    if (tracking_ && e.stored()) {
      if (e.state() == kLive) changes_.push(id);
      e.set_state(kErased);
      return;
    }
    drop_(id);
  }

  // Hands each entry changed or removed since the last call to
  // `fn(key text, value)`, the value null for a removed one, in the order
  // they first changed; once spilled, then each changed entry of the store
  // as `stored(key text, bytes)`. Then forgets the changes. A changed
  // entry's id comes too when fn takes one (kNone for a removal), for an
  // operator that stores its keys in a form of its own.
  template <typename Fn, typename Stored>
  void take_changes(Fn&& fn, Stored&& stored) {
    if constexpr (std::is_invocable_v<Fn&, std::string_view, const V*, Id>) {
      take_changes_(fn, stored);
    } else {
      take_changes_([&](std::string_view text, const V* value, Id) { fn(text, value); }, stored);
    }
  }

  // take_changes into a keyed slot of text keys: a changed entry's value in
  // the bytes encode(value, out) appends (or encode(packed key, value, out)),
  // a removed one erased, a spilled one in its stored bytes.
  template <typename Stored, typename Encode>
  void write_changes(const KeyedState<std::string, Stored>& slot, Encode&& encode) {
    StateBackend& backend = slot.backend();
    const OperatorId op = slot.operator_id();
    std::string stored;
    Bytes bytes;
    const auto put = [&](std::string_view key, std::span<const std::byte> value) {
      slot.encode_key_into(std::string(key), stored);
      backend.put(op, stored, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    };
    take_changes_(
        [&](std::string_view key, const V* value, Id id) {
          if (value == nullptr) {
            slot.encode_key_into(std::string(key), stored);
            return backend.erase(op, stored);
          }
          bytes.clear();
          if constexpr (std::is_invocable_v<Encode&, std::string_view, const V&, Bytes&>) {
            encode(this->key(id), *value, bytes);
          } else {
            encode(*value, bytes);
          }
          put(key, bytes);
        },
        put);
  }

  // Every entry held in memory, in the order of their ids: fn(id, value).
  template <typename Fn>
  void each(Fn&& fn) {
    for (Id id = 0; id < next_; ++id) {
      Entry& e = entry_(id);
      if (e.state() == kLive || e.state() == kChanged) fn(id, e.value);
    }
  }

  // Every entry, also those of the spill store once spilled: fn(id, value)
  // answers whether the entry stays, and one that does not is erased. In
  // memory the walk is in place (charged at the next commit); once spilled
  // each stored entry is loaded, handed over and committed back in turn.
  template <typename Fn>
  void visit(Fn&& fn) {
    if (!spilled_) {
      for (Id id = 0; id < next_; ++id) {
        Entry& e = entry_(id);
        if ((e.state() == kLive || e.state() == kChanged) && !fn(id, e.value)) {
          if (release_) release_(e.value, slab_);
          erase(id);
        }
      }
      return;
    }
    // The keys first: the store is not changed while it is scanned.
    std::vector<std::string> texts;
    store_->scan([&](const std::string& text, const std::vector<std::byte>&) {
      texts.push_back(text);
      return true;
    });
    std::string packed;
    for (const std::string& text : texts) {
      if (!PackedKey::from_key_text(text, key_cells_, packed)) sql::throw_spill_error("invalid working partition");
      bool added = false;
      const Id id = load(packed, added);
      if (fn(id, value(id))) {
        commit(id);
      } else {
        if (release_) release_(value(id), slab_);
        erase(id);
      }
    }
  }

  // The same walk for an operator that changes values in place: fn(packed
  // key, value) gives whether it changed the value, which is then listed as
  // changed; every entry stays.
  template <typename Fn>
  void visit_all(Fn&& fn) {
    visit([&](Id id, V& value) {
      if (fn(key(id), value)) changed(id);
      return true;
    });
  }

  // Every entry of a keyed slot, read through the operator's codec: its key
  // text packed (a text of another count of cells is damaged state) and
  // handed with the decoded value to put(packed key, value).
  template <typename Stored, typename Put>
  void restore(const KeyedState<std::string, Stored>& slot, Put&& put) {
    std::string packed;
    strict_scan(slot, [&](const std::string& key, const Stored& stored) {
      if (!PackedKey::from_key_text(key, key_cells_, packed)) {
        throw std::runtime_error(damaged_state_text(slot.slot(), key));
      }
      put(std::string_view(packed), stored);
    });
    for (Id id = 0; id < next_; ++id) {
      if (entry_(id).state() != kFree) entry_(id).set_stored(true);
    }
  }

  // What the table's entries take: the slab's blocks in use, the entries,
  // the index, the list of changes and what the values hold apart.
  std::uint64_t bytes() const noexcept {
    return slab_.used() + std::uint64_t(live_) * sizeof(Entry) + index_.bytes() + changes_.bytes() + apart_;
  }
  // commit, charging too what the value holds of the heap beside the slab
  // (states that keep sets of values): `apart` now, where `kept`, a field of
  // the value, holds what it held at its last commit.
  template <typename Count>
  void commit(Id id, Count& kept, std::uint64_t apart) {
    const auto now = static_cast<Count>(std::min<std::uint64_t>(apart, std::numeric_limits<Count>::max()));
    apart_ += now;
    apart_ -= kept;
    kept = now;
    commit(id);
  }
  // What a value that leaves held apart, as kept by commit.
  template <typename Count>
  void release_apart(Count& kept) noexcept {
    apart_ -= kept;
    kept = 0;
  }
  std::uint64_t charged() const noexcept { return reservation_.bytes(); }

  void spill_all_() override {
    Bytes bytes;
    std::string text;
    for (Id id = 0; id < next_; ++id) {
      Entry& e = entry_(id);
      // A removal not yet written waits for the checkpoint by its key text.
      if (e.state() == kErased) key_text(id, erased_.emplace_back());
      if (e.state() != kLive && e.state() != kChanged) continue;
      key_text(id, text);
      if (e.state() == kChanged) spilled_changes_.insert(text);
      bytes.clear();
      encode_(key(id), e.value, bytes);
      store_->put(text, bytes);
    }
    release_all_();
    spilled_ = true;
  }

  void clear() noexcept {
    release_all_();
    store_.reset();
    spilled_ = false;
  }

 private:
  // take_changes, each changed entry also by its id (a removal's is kNone).
  template <typename Fn, typename Stored>
  void take_changes_(Fn&& fn, Stored&& stored) {
    std::string text;
    changes_.each([&](const Id id) {
      Entry& e = entry_(id);
      if (e.state() == kFree || e.state() == kLive) return;
      key_text(id, text);
      if (e.state() == kErased) {
        fn(std::string_view(text), static_cast<const V*>(nullptr), kNone);
        drop_(id);
        return;
      }
      e.set_state(kLive);
      e.set_stored(true);
      fn(std::string_view(text), static_cast<const V*>(&e.value), id);
    });
    changes_.clear();
    for (const std::string& key : erased_) fn(std::string_view(key), static_cast<const V*>(nullptr), kNone);
    erased_.clear();
    for (const std::string& key : spilled_changes_) {
      if (auto bytes = store_->get(key)) stored(std::string_view(key), std::span<const std::byte>(*bytes));
    }
    spilled_changes_.clear();
  }

  static constexpr std::uint8_t kFree = 0;
  static constexpr std::uint8_t kLive = 1;
  static constexpr std::uint8_t kChanged = 2;
  static constexpr std::uint8_t kErased = 3;
  static constexpr std::size_t kChunkBits = 10;
  static constexpr std::size_t kChunkEntries = std::size_t{1} << kChunkBits;
  static constexpr std::uint64_t kStep = 4096;

  struct Entry {
    state_table_detail::EntryKey key;
    V value{};
    std::uint8_t state() const noexcept { return key.bits() & 3; }
    void set_state(std::uint8_t state) noexcept { key.set_bits(static_cast<std::uint8_t>((key.bits() & ~3) | state)); }
    // A checkpoint holds the key.
    bool stored() const noexcept { return (key.bits() & 4) != 0; }
    void set_stored(bool on) noexcept { key.set_bits(static_cast<std::uint8_t>(on ? key.bits() | 4 : key.bits() & ~4)); }
  };
  // Where an entry's value lies after its key (Entry is laid out in order).
  static constexpr std::size_t kValueAt =
      (sizeof(state_table_detail::EntryKey) + alignof(V) - 1) / alignof(V) * alignof(V);
  struct ChunkDelete {
    void operator()(Entry* p) const noexcept { ::operator delete(static_cast<void*>(p)); }
  };

  bool map_empty_() const override { return live_ == 0; }

  // Charges what the table holds now, in steps of a 64th of the charge (at
  // least 4 KiB, at most a 64th of the budget's limit), so that most changes
  // move no counter.
  void settle_() {
    const std::uint64_t held = bytes();
    const std::uint64_t charged = reservation_.bytes();
    // Once spilled the table holds one entry at a time: no room ahead, so
    // that the budget keeps what a checkpoint needs.
    if (spilled_) {
      if (held != charged) charge_exact_(held);
      return;
    }
    // Never more ahead than a 64th of a limit, which keeps a checkpoint's room.
    std::uint64_t step = std::max(kStep, charged / 64);
    if (const std::uint64_t limit = budget_->limit(); limit > 0) step = std::min(step, limit / 64);
    if (held <= charged && charged <= held + 4 * step) return;
    try {
      reservation_.resize(held + step);
    } catch (const MemoryLimitExceeded&) {
      if (held > charged) charge_exact_(held);
    }
  }
  // The table's bytes without room ahead; a refusal first lets the
  // operator's other tables spill.
  void charge_exact_(std::uint64_t held) {
    try {
      reservation_.resize(held);
    } catch (const MemoryLimitExceeded&) {
      if (!pressure_hook_) throw;
      pressure_hook_();
      reservation_.resize(held);
    }
  }

  void write_out_(Id id) {
    key_text(id, text_);
    if (entry_(id).state() == kChanged) spilled_changes_.insert(text_);
    Bytes bytes;
    encode_(key(id), value(id), bytes);
    store_->put(text_, bytes);
    unindex_(id);
    if (release_) release_(value(id), slab_);
    entry_(id).value = V();
    drop_(id);
    // Removals wait in the list for the checkpoint that writes them.
    if (live_ == 0 && changes_.empty()) release_all_();
  }

  // Every entry and block at once, and their charge.
  void release_all_() noexcept {
    for (Id id = 0; id < next_; ++id) entry_(id).~Entry();
    chunks_.clear();
    index_.clear();
    changes_.clear();
    free_.clear();
    free_.shrink_to_fit();
    slab_.clear();
    next_ = 0;
    live_ = 0;
    apart_ = 0;
    reservation_ = MemoryReservation();
    if (budget_ != nullptr) reservation_ = MemoryReservation(budget_, MemoryCategory::State, 0);
  }

  Entry& entry_(Id id) noexcept { return chunks_[id >> kChunkBits].get()[id & (kChunkEntries - 1)]; }
  const Entry& entry_(Id id) const noexcept { return chunks_[id >> kChunkBits].get()[id & (kChunkEntries - 1)]; }

  Id new_entry_() {
    Id id;
    if (!free_.empty()) {
      id = free_.back();
      free_.pop_back();
    } else {
      id = next_;
      if (id >= state_table_detail::ChangeList::kRun) throw std::length_error("state table: too many entries");
      if ((id >> kChunkBits) == chunks_.size()) {
        chunks_.emplace_back(static_cast<Entry*>(::operator new(sizeof(Entry) * kChunkEntries)));
      }
      new (&entry_(id)) Entry();
      ++next_;
    }
    entry_(id).set_state(kLive);
    entry_(id).set_stored(false);
    ++live_;
    return id;
  }

  // Gives an entry unindexed already back: its key's block and its id.
  void drop_(Id id) {
    Entry& e = entry_(id);
    e.key.release(slab_);
    e.set_state(kFree);
    free_.push_back(id);
  }

  void unindex_(Id id) { unindex_(id, state_table_detail::hash_key(entry_(id).key.view())); }
  void unindex_(Id id, std::uint64_t hash) {
    index_.erase(hash, id);
    --live_;
  }

  [[gnu::noinline]] void grow_index_(std::size_t keys = 0) { index_.grow(keys); }

  std::size_t key_cells_;
  bool tracking_ = false;
  StateSlab slab_;
  std::vector<std::unique_ptr<Entry, ChunkDelete>> chunks_;
  Id next_ = 0;           // ids handed out so far
  std::size_t live_ = 0;  // entries found by their keys
  std::uint64_t apart_ = 0;
  std::vector<Id> free_;
  state_table_detail::KeyIndex index_;
  state_table_detail::ChangeList changes_;
  std::vector<std::string> erased_;  // removals of entries spilled since
  // Once spilled, the keys of the entries of the store changed since the
  // last checkpoint (the store holds the rest of them).
  std::unordered_set<std::string> spilled_changes_;
  std::shared_ptr<MemoryBudget> budget_;
  MemoryReservation reservation_;
  Encode encode_;
  Decode decode_;
  Release release_;
  std::string text_;
};

}  // namespace rivul::sql_ops
