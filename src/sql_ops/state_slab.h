#pragma once

// The blocks a state table holds its rows, long keys and row lists in, cut
// by size class (multiples of 8 bytes up to 4 KiB) from pages of 64 KiB that
// each serve one class, so that holding a row costs no call into the heap
// and freeing one costs none either: a freed block waits in its page for the
// next block of its size. A block comes from the newest page of its class
// with room: rows mostly leave in about the order they came, so the older
// pages empty, and a page whose blocks are all given back returns its memory
// to the system once another of its class empties; state that grew and
// shrank does not keep what it once took. The pages are cut from regions the
// slab maps itself, not from the heap: aligned blocks from the heap would
// each leave a fragment of their size beside them that other allocations
// then dirty. A larger block comes from the heap alone. The pages belong to
// the slab and go with it at once. Used on one stage thread.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace rivul::sql_ops {

class StateSlab {
 public:
  static constexpr std::size_t kGranule = 8;
  static constexpr std::size_t kLargestClass = 4096;
  static constexpr std::size_t kPage = 64 * 1024;

  StateSlab() = default;
  StateSlab(StateSlab&& other) noexcept;
  StateSlab& operator=(StateSlab&& other) noexcept;
  StateSlab(const StateSlab&) = delete;
  StateSlab& operator=(const StateSlab&) = delete;
  ~StateSlab();

  // A block of at least n bytes (n > 0), 8-byte aligned. Throws
  // std::bad_alloc when the system gives no memory.
  std::byte* allocate(std::size_t n);
  // Gives back a block of allocate(n), with the same n.
  void deallocate(std::byte* block, std::size_t n) noexcept;
  // Every block at once.
  void clear() noexcept;

  // What the slab holds: its pages and its large blocks.
  std::uint64_t bytes() const noexcept { return page_bytes_ + large_bytes_; }
  // What its blocks in use take, by their classes' sizes.
  std::uint64_t used() const noexcept { return used_; }
  // The pages every slab of the process holds: memory outside the heap's
  // own figures.
  static std::uint64_t mapped_bytes() noexcept;

  // The size of the block allocate(n) gives.
  static std::size_t block_size(std::size_t n) noexcept {
    return n > kLargestClass ? n : (n + kGranule - 1) / kGranule * kGranule;
  }

 private:
  static constexpr std::size_t kClasses = kLargestClass / kGranule;
  static constexpr std::uint32_t kClosed = ~std::uint32_t{0};
  // The first region mapped, and the largest: each new one doubles what the
  // slab mapped, so that a large state takes few mappings.
  static constexpr std::size_t kFirstRegion = 16 * kPage;
  static constexpr std::size_t kLargestRegion = 1024 * kPage;
  // The pages of a region this large have their memory asked for this
  // many bytes at a time.
  static constexpr std::size_t kPopulateFrom = 64 * kPage;
  static constexpr std::size_t kPopulateRun = 4 * kPage;
  // The head of a page, its blocks after it. Found from a block by its
  // address: pages are aligned to their size.
  struct Page {
    std::byte* free;     // given-back blocks, a list through their first word
    std::byte* cursor;   // the page's rest, never handed out
    std::uint64_t age;   // higher: newer
    std::uint32_t size;  // of its blocks
    std::uint32_t live;  // blocks handed out
    std::uint32_t open;  // its place in its class's heap of pages with room, or kClosed
    std::uint32_t pad;
  };
  static_assert(sizeof(Page) % kGranule == 0);
  struct Class {
    std::vector<Page*> open;  // pages with room, a heap with the newest first
    Page* empty = nullptr;    // its one page with no block handed out
    std::size_t pages = 0;
  };
  // The header of a large block, which the slab lists to free them all.
  struct Large {
    Large* previous;
    Large* next;
  };

  static Page* page_of_(const std::byte* block) noexcept {
    return reinterpret_cast<Page*>(reinterpret_cast<std::uintptr_t>(block) & ~std::uintptr_t{kPage - 1});
  }
  static bool full_(const Page& page) noexcept {
    return page.free == nullptr && reinterpret_cast<const std::byte*>(&page) + kPage - page.cursor < page.size;
  }
  Class& class_of_(std::size_t size) noexcept { return classes_[size / kGranule - 1]; }
  // Room for a page: one given back before, else the next of the newest
  // region, else a new region's first.
  std::byte* take_page_();
  Page* new_page_(std::size_t size);
  void open_(Page& page) noexcept;
  void close_(Page& page) noexcept;
  void free_page_(Page& page) noexcept;
  // Moves the page at place i of the heap up or down to where it belongs.
  static void sift_(std::vector<Page*>& heap, std::size_t i) noexcept;

  std::vector<Class> classes_;
  std::uint64_t pages_made_ = 0;
  std::uint64_t page_bytes_ = 0;
  // The regions mapped (their first page, their pages' length, and where
  // the mapping starts), the untouched rest of the last, and the pages
  // whose memory went back to the system, to be cut again.
  struct Region {
    std::byte* start;
    std::size_t length;
    std::byte* mapped;
  };
  std::vector<Region> regions_;
  std::size_t mapped_ = 0;
  std::byte* region_next_ = nullptr;
  std::byte* region_end_ = nullptr;
  std::vector<std::byte*> returned_;
  Large* large_ = nullptr;
  std::uint64_t large_bytes_ = 0;
  std::uint64_t used_ = 0;
};

}  // namespace rivul::sql_ops
