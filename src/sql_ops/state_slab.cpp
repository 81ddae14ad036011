#include "sql_ops/state_slab.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "core/prefetch.h"

namespace rivul::sql_ops {

namespace {

std::atomic<std::uint64_t> all_pages{0};

void count_pages(std::int64_t bytes) noexcept {
  all_pages.fetch_add(static_cast<std::uint64_t>(bytes), std::memory_order_relaxed);
}

}  // namespace

std::uint64_t StateSlab::mapped_bytes() noexcept { return all_pages.load(std::memory_order_relaxed); }

StateSlab::StateSlab(StateSlab&& other) noexcept
    : classes_(std::move(other.classes_)),
      pages_made_(std::exchange(other.pages_made_, 0)),
      page_bytes_(std::exchange(other.page_bytes_, 0)),
      regions_(std::move(other.regions_)),
      mapped_(std::exchange(other.mapped_, 0)),
      region_next_(std::exchange(other.region_next_, nullptr)),
      region_end_(std::exchange(other.region_end_, nullptr)),
      returned_(std::move(other.returned_)),
      large_(std::exchange(other.large_, nullptr)),
      large_bytes_(std::exchange(other.large_bytes_, 0)),
      used_(std::exchange(other.used_, 0)) {
  other.classes_.clear();
  other.regions_.clear();
  other.returned_.clear();
}

StateSlab& StateSlab::operator=(StateSlab&& other) noexcept {
  if (this != &other) {
    clear();
    classes_ = std::move(other.classes_);
    pages_made_ = std::exchange(other.pages_made_, 0);
    page_bytes_ = std::exchange(other.page_bytes_, 0);
    regions_ = std::move(other.regions_);
    mapped_ = std::exchange(other.mapped_, 0);
    region_next_ = std::exchange(other.region_next_, nullptr);
    region_end_ = std::exchange(other.region_end_, nullptr);
    returned_ = std::move(other.returned_);
    large_ = std::exchange(other.large_, nullptr);
    large_bytes_ = std::exchange(other.large_bytes_, 0);
    used_ = std::exchange(other.used_, 0);
    other.classes_.clear();
    other.regions_.clear();
    other.returned_.clear();
  }
  return *this;
}

StateSlab::~StateSlab() { clear(); }

void StateSlab::clear() noexcept {
  for (const Region& region : regions_) ::munmap(region.mapped, region.length + kPage);
  regions_.clear();
  returned_.clear();
  mapped_ = 0;
  region_next_ = nullptr;
  region_end_ = nullptr;
  classes_.clear();
  count_pages(-static_cast<std::int64_t>(page_bytes_));
  page_bytes_ = 0;
  while (large_ != nullptr) {
    Large* next = large_->next;
    ::operator delete(large_);
    large_ = next;
  }
  large_bytes_ = 0;
  used_ = 0;
}

std::byte* StateSlab::take_page_() {
  if (!returned_.empty()) {
    std::byte* page = returned_.back();
    returned_.pop_back();
    return page;
  }
  if (region_next_ == region_end_) {
    const std::size_t length = std::min(kLargestRegion, std::max(kFirstRegion, mapped_));
    regions_.reserve(regions_.size() + 1);
    // Every page has a place in returned_, so that giving one back needs no room.
    returned_.reserve((mapped_ + length) / kPage);
    // One page more than the region, so that its pages align to their
    // size. The ends stay mapped, never touched: cutting them off splits the
    // mapping under the lock that every other thread's page faults wait on.
    void* mapped = ::mmap(nullptr, length + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<std::byte*>(mapped);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(base);
    const std::size_t head = ((at + kPage - 1) & ~std::uintptr_t{kPage - 1}) - at;
    regions_.push_back(Region{base + head, length, base});
    mapped_ += length;
    region_next_ = base + head;
    region_end_ = region_next_ + length;
  }
  std::byte* page = region_next_;
  region_next_ += kPage;
  // A large region's memory is asked for a run of pages at a time, in one
  // call rather than a fault per 4 KiB touched: a state of gigabytes
  // otherwise spends much of its growth in the kernel. Advice only.
  const std::size_t into = static_cast<std::size_t>(page - regions_.back().start);
  if (regions_.back().length >= kPopulateFrom && into % kPopulateRun == 0) {
    ::madvise(page, std::min(kPopulateRun, regions_.back().length - into), MADV_POPULATE_WRITE);
  }
  return page;
}

StateSlab::Page* StateSlab::new_page_(std::size_t size) {
  auto* page = reinterpret_cast<Page*>(take_page_());
  *page = Page{nullptr, reinterpret_cast<std::byte*>(page + 1), ++pages_made_, static_cast<std::uint32_t>(size), 0,
               kClosed, 0};
  page_bytes_ += kPage;
  count_pages(kPage);
  return page;
}

void StateSlab::sift_(std::vector<Page*>& heap, std::size_t i) noexcept {
  Page* const page = heap[i];
  while (i > 0 && heap[(i - 1) / 2]->age < page->age) {
    heap[i] = heap[(i - 1) / 2];
    heap[i]->open = static_cast<std::uint32_t>(i);
    i = (i - 1) / 2;
  }
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= heap.size()) break;
    if (child + 1 < heap.size() && heap[child + 1]->age > heap[child]->age) ++child;
    if (heap[child]->age < page->age) break;
    heap[i] = heap[child];
    heap[i]->open = static_cast<std::uint32_t>(i);
    i = child;
  }
  heap[i] = page;
  page->open = static_cast<std::uint32_t>(i);
}

void StateSlab::open_(Page& page) noexcept {
  std::vector<Page*>& heap = class_of_(page.size).open;
  heap.push_back(&page);
  sift_(heap, heap.size() - 1);
}

void StateSlab::close_(Page& page) noexcept {
  std::vector<Page*>& heap = class_of_(page.size).open;
  const std::size_t at = page.open;
  page.open = kClosed;
  Page* const last = heap.back();
  heap.pop_back();
  if (last == &page) return;
  heap[at] = last;
  sift_(heap, at);
}

void StateSlab::free_page_(Page& page) noexcept {
  if (page.open != kClosed) close_(page);
  --class_of_(page.size).pages;
  page_bytes_ -= kPage;
  count_pages(-static_cast<std::int64_t>(kPage));
  // The range stays mapped, its memory the system's until a page is cut from it again.
  auto* raw = reinterpret_cast<std::byte*>(&page);
  ::madvise(raw, kPage, MADV_DONTNEED);
  returned_.push_back(raw);
}

std::byte* StateSlab::allocate(std::size_t n) {
  const std::size_t size = block_size(n == 0 ? 1 : n);
  if (size > kLargestClass) {
    auto* large = static_cast<Large*>(::operator new(sizeof(Large) + size));
    large->previous = nullptr;
    large->next = large_;
    if (large_ != nullptr) large_->previous = large;
    large_ = large;
    large_bytes_ += size;
    used_ += size;
    return reinterpret_cast<std::byte*>(large + 1);
  }
  if (classes_.empty()) classes_.resize(kClasses);
  Class& of = class_of_(size);
  if (of.open.empty()) {
    // The heap keeps a place for every page of the class, so that a full
    // page reopening as a block comes back never needs room; it grows by
    // doubling, not by a page at a time.
    if (of.open.capacity() < of.pages + 1) {
      of.open.reserve(std::max<std::size_t>({2 * of.open.capacity(), of.pages + 1, 16}));
    }
    open_(*new_page_(size));
    ++of.pages;
  }
  Page& page = *of.open.front();
  if (of.empty == &page) of.empty = nullptr;
  std::byte* block = page.free;
  if (block != nullptr) {
    std::memcpy(&page.free, block, sizeof page.free);
    // A given-back block is long out of the cache when rows leave in about
    // their arrival order; the next one is asked for now, so that its link
    // and the row written into it do not stall the next allocation.
    if (page.free != nullptr) prefetch_line(page.free);
  } else {
    block = page.cursor;
    page.cursor += size;
  }
  ++page.live;
  if (full_(page)) close_(page);
  used_ += size;
  return block;
}

void StateSlab::deallocate(std::byte* block, std::size_t n) noexcept {
  if (block == nullptr) return;
  const std::size_t size = block_size(n == 0 ? 1 : n);
  used_ -= size;
  if (size > kLargestClass) {
    Large* large = reinterpret_cast<Large*>(block) - 1;
    if (large->previous != nullptr) large->previous->next = large->next;
    if (large->next != nullptr) large->next->previous = large->previous;
    if (large_ == large) large_ = large->next;
    large_bytes_ -= size;
    ::operator delete(large);
    return;
  }
  Page& page = *page_of_(block);
  std::memcpy(block, &page.free, sizeof page.free);
  page.free = block;
  --page.live;
  Class& of = class_of_(size);
  if (page.open == kClosed) open_(page);
  // One empty page a class stays, so that a class whose blocks come and go
  // does not go to the system for a page each time: the one that emptied last.
  if (page.live == 0) {
    if (of.empty != nullptr && of.empty != &page) free_page_(*of.empty);
    of.empty = &page;
  }
}

}  // namespace rivul::sql_ops
