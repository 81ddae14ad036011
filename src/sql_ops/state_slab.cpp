#include "sql_ops/state_slab.h"

#include <cstring>
#include <new>
#include <utility>

namespace rivul::sql_ops {

StateSlab::StateSlab(StateSlab&& other) noexcept
    : classes_(std::move(other.classes_)),
      newest_(std::exchange(other.newest_, nullptr)),
      pages_made_(std::exchange(other.pages_made_, 0)),
      page_bytes_(std::exchange(other.page_bytes_, 0)),
      large_(std::exchange(other.large_, nullptr)),
      large_bytes_(std::exchange(other.large_bytes_, 0)),
      used_(std::exchange(other.used_, 0)) {
  other.classes_.clear();
}

StateSlab& StateSlab::operator=(StateSlab&& other) noexcept {
  if (this != &other) {
    clear();
    classes_ = std::move(other.classes_);
    newest_ = std::exchange(other.newest_, nullptr);
    pages_made_ = std::exchange(other.pages_made_, 0);
    page_bytes_ = std::exchange(other.page_bytes_, 0);
    large_ = std::exchange(other.large_, nullptr);
    large_bytes_ = std::exchange(other.large_bytes_, 0);
    used_ = std::exchange(other.used_, 0);
    other.classes_.clear();
  }
  return *this;
}

StateSlab::~StateSlab() { clear(); }

void StateSlab::clear() noexcept {
  while (newest_ != nullptr) {
    Page* older = newest_->older;
    ::operator delete(newest_, std::align_val_t{kPage});
    newest_ = older;
  }
  classes_.clear();
  page_bytes_ = 0;
  while (large_ != nullptr) {
    Large* next = large_->next;
    ::operator delete(large_);
    large_ = next;
  }
  large_bytes_ = 0;
  used_ = 0;
}

StateSlab::Page* StateSlab::new_page_(std::size_t size) {
  auto* page = static_cast<Page*>(::operator new(kPage, std::align_val_t{kPage}));
  *page = Page{newest_, nullptr, nullptr, reinterpret_cast<std::byte*>(page + 1), ++pages_made_,
               static_cast<std::uint32_t>(size), 0, kClosed, 0};
  if (newest_ != nullptr) newest_->newer = page;
  newest_ = page;
  page_bytes_ += kPage;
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
  if (page.older != nullptr) page.older->newer = page.newer;
  if (page.newer != nullptr) page.newer->older = page.older;
  if (newest_ == &page) newest_ = page.older;
  page_bytes_ -= kPage;
  ::operator delete(&page, std::align_val_t{kPage});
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
    // page reopening as a block comes back never needs room.
    of.open.reserve(of.pages + 1);
    open_(*new_page_(size));
    ++of.pages;
  }
  Page& page = *of.open.front();
  if (of.empty == &page) of.empty = nullptr;
  std::byte* block = page.free;
  if (block != nullptr) {
    std::memcpy(&page.free, block, sizeof page.free);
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
  // does not take a page from the heap each time: the one that emptied last.
  if (page.live == 0) {
    if (of.empty != nullptr && of.empty != &page) free_page_(*of.empty);
    of.empty = &page;
  }
}

}  // namespace rivul::sql_ops
