#pragma once

// The best `limit` elements of a stream kept mostly on local disk, for a
// top-N whose candidates no longer fit its memory budget. Elements gather in
// a buffer charged to the budget; a full buffer (or one whose next charge is
// refused) is sorted, cut to `limit` and written to a private spill store as
// a sorted run of blocks. Runs of one level are merged into one run of the
// next, again cut to `limit`, so an element is written and read a few times
// at most, a block of many elements at a time. A run of `limit` elements
// bounds what can still enter: an element that does not sort before its last
// is dropped at once. Used by one operator on its stage thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "memory/memory_budget.h"
#include "sql/rows/spill_store.h"

namespace rivul::sql {

template <typename T, typename Less>
class SpillHeap {
 public:
  using Sizer = std::function<std::uint64_t(const T&)>;

  // Runs of one level merged into one of the next, at most; fewer when the
  // budget cannot hold a block and an element of each.
  static constexpr std::size_t kFanIn = 8;

  // `less(a, b)`: a sorts before b, so a is the better of the two. Throws
  // "SQL_SPILL_ERROR: <dir>" when the store's directory cannot be made.
  SpillHeap(const std::string& spill_dir, std::shared_ptr<MemoryBudget> budget, Codec<T> codec, Sizer sizer,
            Less less, std::uint64_t limit)
      : store_(spill_dir),
        budget_(std::move(budget)),
        codec_(std::move(codec)),
        sizer_(std::move(sizer)),
        less_(std::move(less)),
        limit_(limit),
        buffer_charge_(budget_, MemoryCategory::State, 0) {
    // A merge holds a block and an element of every run it reads, and the
    // block it writes: blocks take about a quarter of the tightest budget,
    // and so does the buffer, leaving room for a checkpoint's copy.
    for (const MemoryBudget* b = budget_.get(); b != nullptr; b = b->parent().get()) {
      if (b->limit() != 0 && (tightest_ == 0 || b->limit() < tightest_)) tightest_ = b->limit();
    }
    if (tightest_ != 0) {
      block_bytes_ = std::clamp<std::uint64_t>(tightest_ / (4 * (kFanIn + 1)), 64, block_bytes_);
      buffer_limit_ = std::clamp<std::uint64_t>(tightest_ / 4, 1024, buffer_limit_);
    }
  }

  // Offers one element. A refused charge propagates as MemoryLimitExceeded
  // only when the buffer is already empty.
  void push(T element) {
    if (limit_ == 0 || (bound_ && !less_(element, *bound_))) return;
    const std::uint64_t bytes = sizer_(element);
    try {
      buffer_charge_.resize(buffer_bytes_ + bytes);
    } catch (const MemoryLimitExceeded&) {
      if (buffer_.empty()) throw;
      flush_buffer_();
      buffer_charge_.resize(bytes);
    }
    buffer_.push_back(std::move(element));
    buffer_bytes_ += bytes;
    largest_ = std::max(largest_, bytes);
    if (buffer_bytes_ >= buffer_limit_) flush_buffer_();
  }

  // Elements held: at least as many as are kept, and at most `limit` per run
  // and buffer.
  std::uint64_t size() const noexcept {
    std::uint64_t n = buffer_.size();
    for (const auto& level : levels_) {
      for (const Run& run : level) n += run.count;
    }
    return n;
  }

  // Visits the kept elements best first, at most `limit`, each charged to the
  // budget while it is visited. What is kept stays kept.
  template <typename Fn>
  void for_each(Fn&& visit) {
    compact_();
    for (const auto& level : levels_) {
      for (const Run& run : level) {
        Cursor c(*this, run);
        while (c.next()) visit(*c.current);
      }
    }
  }

 private:
  struct Run {
    std::vector<std::string> blocks;  // store keys, in order
    std::uint64_t count = 0;
  };

  // Reads a run element by element, holding one encoded block at a time.
  class Cursor {
   public:
    Cursor(const SpillHeap& heap, const Run& run)
        : heap_(heap), run_(run), charge_(heap.budget_, MemoryCategory::State, 0) {}

    // Moves to the next element; false past the last.
    bool next() {
      current.reset();
      while (left_ == 0) {
        if (next_block_ >= run_.blocks.size()) {
          bytes_ = {};
          charge_.resize(0);
          return false;
        }
        load_(run_.blocks[next_block_++]);
      }
      if (bytes_.size() - at_ < 4) throw_spill_error("invalid heap entry");
      const std::uint32_t length = rivul::detail::read_u32_le(bytes_.data() + at_);
      at_ += 4;
      if (bytes_.size() - at_ < length) throw_spill_error("invalid heap entry");
      current = heap_.codec_.decode(std::span<const std::byte>(bytes_).subspan(at_, length));
      if (!current) throw_spill_error("invalid heap entry");
      at_ += length;
      --left_;
      charge_.resize(bytes_.capacity() + heap_.sizer_(*current));
      return true;
    }

    std::optional<T> current;

   private:
    void load_(const std::string& key) {
      bytes_ = {};
      charge_.resize(0);
      auto bytes = heap_.store_.get(key);
      if (!bytes) throw_spill_error("missing heap entry");
      bytes_ = std::move(*bytes);
      charge_.resize(bytes_.capacity());
      if (bytes_.size() < 4) throw_spill_error("invalid heap entry");
      left_ = rivul::detail::read_u32_le(bytes_.data());
      at_ = 4;
    }

    const SpillHeap& heap_;
    const Run& run_;
    std::size_t next_block_ = 0;
    Bytes bytes_;
    std::size_t at_ = 0;
    std::uint32_t left_ = 0;
    MemoryReservation charge_;
  };

  // Writes elements as blocks of one new run.
  class RunWriter {
   public:
    explicit RunWriter(SpillHeap& heap) : heap_(heap), charge_(heap.budget_, MemoryCategory::State, 0) {}
    void add(const T& element) {
      if (pending_ == 0) {
        bytes_.clear();
        rivul::detail::append_u32_le(bytes_, 0);
      }
      encode_append_lp(heap_.codec_, element, bytes_);
      charge_.resize(bytes_.capacity());
      ++pending_;
      ++run_.count;
      if (bytes_.size() >= heap_.block_bytes_) write_();
    }
    Run finish() {
      if (pending_ > 0) write_();
      return std::move(run_);
    }

   private:
    void write_() {
      rivul::detail::write_u32_le(bytes_.data(), static_cast<std::uint32_t>(pending_));
      std::string key = std::to_string(heap_.next_block_++);
      heap_.store_.put(key, bytes_);
      run_.blocks.push_back(std::move(key));
      pending_ = 0;
    }

    SpillHeap& heap_;
    Run run_;
    Bytes bytes_;
    std::uint64_t pending_ = 0;
    MemoryReservation charge_;
  };

  // A run of `limit` elements: its last bounds what can still enter.
  void note_full_run_(const T& last, std::uint64_t count) {
    if (count < limit_) return;
    if (!bound_ || less_(last, *bound_)) bound_ = last;
  }

  void flush_buffer_() {
    if (buffer_.empty()) return;
    std::sort(buffer_.begin(), buffer_.end(), less_);
    if (buffer_.size() > limit_) buffer_.resize(limit_);
    RunWriter writer(*this);
    for (const T& element : buffer_) writer.add(element);
    note_full_run_(buffer_.back(), buffer_.size());
    Run run = writer.finish();
    buffer_ = {};
    buffer_bytes_ = 0;
    buffer_charge_.resize(0);
    add_run_(0, std::move(run));
  }

  // Runs one merge reads: each holds a block, its encoding of an element and
  // the element decoded, within half the tightest budget.
  std::size_t fan_in_() const {
    if (tightest_ == 0) return kFanIn;
    const std::uint64_t per_run = block_bytes_ + 2 * largest_;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(tightest_ / (2 * per_run), 2, kFanIn));
  }

  void add_run_(std::size_t level, Run run) {
    if (levels_.size() <= level) levels_.resize(level + 1);
    levels_[level].push_back(std::move(run));
    if (levels_[level].size() < fan_in_()) return;
    std::vector<Run> runs = std::move(levels_[level]);
    levels_[level].clear();
    add_run_(level + 1, merge_(runs));
  }

  // One run of the best `limit` elements of the runs, which are erased.
  Run merge_(const std::vector<Run>& runs) {
    std::vector<std::unique_ptr<Cursor>> cursors;
    cursors.reserve(runs.size());
    for (const Run& run : runs) {
      auto c = std::make_unique<Cursor>(*this, run);
      if (c->next()) cursors.push_back(std::move(c));
    }
    RunWriter writer(*this);
    std::optional<T> last;
    std::uint64_t written = 0;
    while (!cursors.empty() && written < limit_) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < cursors.size(); ++i) {
        if (less_(*cursors[i]->current, *cursors[best]->current)) best = i;
      }
      writer.add(*cursors[best]->current);
      if (++written == limit_) last = std::move(cursors[best]->current);
      if (!cursors[best]->next()) cursors.erase(cursors.begin() + static_cast<std::ptrdiff_t>(best));
    }
    cursors.clear();
    for (const Run& run : runs) {
      for (const std::string& key : run.blocks) store_.erase(key);
    }
    if (last) note_full_run_(*last, written);
    return writer.finish();
  }

  // Everything into one run.
  void compact_() {
    flush_buffer_();
    std::vector<Run> runs;
    for (auto& level : levels_) {
      for (Run& run : level) runs.push_back(std::move(run));
    }
    levels_.clear();
    if (runs.empty()) return;
    while (runs.size() > 1) {
      const std::size_t n = std::min(runs.size(), fan_in_());
      std::vector<Run> group(std::make_move_iterator(runs.end() - static_cast<std::ptrdiff_t>(n)),
                             std::make_move_iterator(runs.end()));
      runs.resize(runs.size() - n);
      runs.insert(runs.begin(), merge_(group));
    }
    levels_.resize(1);
    levels_[0].push_back(std::move(runs.front()));
  }

  SpillStore store_;
  std::shared_ptr<MemoryBudget> budget_;
  Codec<T> codec_;
  Sizer sizer_;
  Less less_;
  std::uint64_t limit_;
  std::uint64_t tightest_ = 0;  // the smallest limit of the budget and its parents; 0: none
  std::uint64_t largest_ = 0;   // the largest element charge seen
  std::uint64_t block_bytes_ = 64 * 1024;
  std::uint64_t buffer_limit_ = 4 * 1024 * 1024;
  std::vector<T> buffer_;
  std::uint64_t buffer_bytes_ = 0;
  MemoryReservation buffer_charge_;
  std::vector<std::vector<Run>> levels_;
  std::optional<T> bound_;
  std::uint64_t next_block_ = 0;
};

}  // namespace rivul::sql
