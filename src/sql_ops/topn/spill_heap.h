#pragma once

// The best `limit` entries of a stream kept mostly on local disk, for a
// top-N whose candidates no longer fit its memory budget. An entry is its
// sort key (the cells of the sort columns) and the encoded element it stands
// for, which is never decoded here. Entries gather in a buffer charged to
// the budget; a full buffer (or one whose next charge is refused) is sorted,
// cut to `limit` and written to a private spill store as a sorted run of
// blocks. Runs of one level are merged into one of the next, again cut to
// `limit`, once there are enough of them or they hold `limit` entries
// together, so an entry is written and read a few times at most, a block at
// a time, and a merge copies the elements' bytes as they are. Once the
// blocks on disk hold `limit` entries that sort no later than some block's
// last key, that key bounds what can still enter: an entry whose key does not
// sort before it is dropped at once, and a merge stops at it. Used by one
// operator on its stage thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "json/json.h"
#include "memory/memory_budget.h"
#include "sql/rows/spill_store.h"

namespace rivul::sql {

// The byte form of a sort key in the spill heap's blocks: per cell a tag,
// then 8 bytes of an integer or a double, a u32 LE length and the bytes of a
// string, or the lossless JSON text of any other value.
namespace spill_heap_detail {

using Key = std::vector<config::JsonValue>;

void encode_key(const Key& key, Bytes& out);
// The key encoded at in[0, size); none when it does not decode.
std::optional<Key> decode_key(std::span<const std::byte> in);
// The bytes a key is charged while held.
std::uint64_t key_bytes(const Key& key);

}  // namespace spill_heap_detail

template <typename Less>
class SpillHeap {
 public:
  using Key = spill_heap_detail::Key;

  // Runs of one level merged into one of the next, at most; fewer when the
  // budget cannot hold a block and an entry of each.
  static constexpr std::size_t kFanIn = 8;

  // `less(a, b)`: key a sorts before key b, so a is the better of the two.
  // Throws "SQL_SPILL_ERROR: <dir>" when the store's directory cannot be made.
  SpillHeap(const std::string& spill_dir, std::shared_ptr<MemoryBudget> budget, Less less, std::uint64_t limit)
      : store_(spill_dir), budget_(std::move(budget)), less_(std::move(less)), limit_(limit),
        buffer_charge_(budget_, MemoryCategory::State, 0) {
    for (const MemoryBudget* b = budget_.get(); b != nullptr; b = b->parent().get()) {
      if (b->limit() != 0 && (tightest_ == 0 || b->limit() < tightest_)) tightest_ = b->limit();
    }
    // A merge holds a block and an entry of every run it reads, and the
    // block it writes: blocks take about a quarter of the tightest budget,
    // and so does the buffer, leaving room for a checkpoint's copy.
    if (tightest_ != 0) {
      block_bytes_ = std::clamp<std::uint64_t>(tightest_ / (4 * (kFanIn + 1)), 64, block_bytes_);
      buffer_limit_ = std::clamp<std::uint64_t>(tightest_ / 4, 1024, buffer_limit_);
    }
  }

  // Offers one entry; `encode(Bytes&)` appends the element's bytes and is
  // called only when the entry is kept. A refused charge propagates as
  // MemoryLimitExceeded only when the buffer is already empty.
  template <typename Encode>
  void push(Key key, Encode&& encode) {
    if (limit_ == 0 || (bound_ && !less_(key, *bound_))) return;
    Entry entry{std::move(key), {}};
    encode(entry.payload);
    const std::uint64_t bytes = entry_bytes_(entry);
    try {
      buffer_charge_.resize(buffer_bytes_ + bytes);
    } catch (const MemoryLimitExceeded&) {
      if (buffer_.empty()) throw;
      flush_buffer_();
      buffer_charge_.resize(bytes);
    }
    buffer_.push_back(std::move(entry));
    buffer_bytes_ += bytes;
    largest_ = std::max(largest_, bytes);
    if (buffer_bytes_ >= buffer_limit_) flush_buffer_();
  }

  // A key that `limit` kept entries sort no later than: an entry whose key
  // does not sort before it cannot enter. None until the runs hold `limit`.
  const std::optional<Key>& bound() const noexcept { return bound_; }

  // Visits the bytes of the kept elements best first, at most `limit`, each
  // charged to the budget while it is visited. What is kept stays kept.
  template <typename Fn>
  void for_each(Fn&& visit) {
    compact_();
    for (const auto& level : levels_) {
      for (const Run& run : level) {
        Cursor c(*this, run);
        while (c.next()) visit(c.payload);
      }
    }
  }

 private:
  struct Entry {
    Key key;
    Bytes payload;
  };
  struct Block {
    std::string name;  // its store key
    std::uint64_t count = 0;
    Key last;  // the key of its last entry
  };
  struct Run {
    std::vector<Block> blocks;  // in order
    std::uint64_t count = 0;
  };

  static std::uint64_t entry_bytes_(const Entry& e) {
    return sizeof(Entry) + spill_heap_detail::key_bytes(e.key) + e.payload.capacity();
  }

  // Reads a run entry by entry, holding one block at a time; the current
  // entry's bytes lie in the block.
  class Cursor {
   public:
    Cursor(const SpillHeap& heap, const Run& run)
        : heap_(heap), run_(run), charge_(heap.budget_, MemoryCategory::State, 0) {}

    // Moves to the next entry; false past the last.
    bool next() {
      key.reset();
      while (left_ == 0) {
        if (next_block_ >= run_.blocks.size()) {
          bytes_ = {};
          charge_.resize(0);
          return false;
        }
        load_(run_.blocks[next_block_++].name);
      }
      const std::span<const std::byte> in(bytes_);
      const auto field = [&]() {
        if (in.size() - at_ < 4) throw_spill_error("invalid heap entry");
        const std::uint32_t length = rivul::detail::read_u32_le(in.data() + at_);
        at_ += 4;
        if (in.size() - at_ < length) throw_spill_error("invalid heap entry");
        const std::span<const std::byte> out = in.subspan(at_, length);
        at_ += length;
        return out;
      };
      encoded_key = field();
      payload = field();
      key = spill_heap_detail::decode_key(encoded_key);
      if (!key) throw_spill_error("invalid heap entry");
      --left_;
      charge_.resize(bytes_.capacity() + spill_heap_detail::key_bytes(*key));
      return true;
    }

    std::optional<Key> key;
    std::span<const std::byte> encoded_key;
    std::span<const std::byte> payload;

   private:
    void load_(const std::string& name) {
      bytes_ = {};
      charge_.resize(0);
      auto bytes = heap_.store_.get(name);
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

  // Writes entries as blocks of one new run.
  class RunWriter {
   public:
    explicit RunWriter(SpillHeap& heap) : heap_(heap), charge_(heap.budget_, MemoryCategory::State, 0) {}
    // `key` is the entry's key, `encoded` its byte form.
    void add(const Key& key, std::span<const std::byte> encoded, std::span<const std::byte> payload) {
      if (pending_ == 0) {
        bytes_.clear();
        rivul::detail::append_u32_le(bytes_, 0);
      }
      for (const auto part : {encoded, payload}) {
        rivul::detail::append_u32_le(bytes_, static_cast<std::uint32_t>(part.size()));
        bytes_.insert(bytes_.end(), part.begin(), part.end());
      }
      charge_.resize(bytes_.capacity());
      ++pending_;
      ++run_.count;
      if (bytes_.size() >= heap_.block_bytes_) write_(Key(key));
    }
    // `last`: the key of the last entry added, if any.
    Run finish(std::optional<Key> last) {
      if (pending_ > 0 && last) write_(std::move(*last));
      return std::move(run_);
    }

   private:
    void write_(Key last) {
      rivul::detail::write_u32_le(bytes_.data(), static_cast<std::uint32_t>(pending_));
      std::string name = std::to_string(heap_.next_block_++);
      heap_.store_.put(name, bytes_);
      run_.blocks.push_back(Block{std::move(name), pending_, std::move(last)});
      pending_ = 0;
    }

    SpillHeap& heap_;
    Run run_;
    Bytes bytes_;
    std::uint64_t pending_ = 0;
    MemoryReservation charge_;
  };

  // A block's entries, and those of the blocks before it in its run, sort
  // no later than its last key: the first such key at which the blocks hold
  // `limit` entries together bounds what can still enter, within a block of
  // the tightest bound and long before one run is full. Sorting the blocks
  // waits until as many entries came in as there were blocks the last time,
  // so that it costs a few comparisons per entry whatever `limit` is.
  void update_bound_() {
    if (entries_since_bound_ < blocks_at_bound_) return;
    entries_since_bound_ = 0;
    std::vector<const Block*> blocks;
    for (const auto& level : levels_) {
      for (const Run& run : level) {
        for (const Block& block : run.blocks) blocks.push_back(&block);
      }
    }
    blocks_at_bound_ = blocks.size();
    std::sort(blocks.begin(), blocks.end(), [&](const Block* a, const Block* b) { return less_(a->last, b->last); });
    std::uint64_t held = 0;
    for (const Block* block : blocks) {
      held += block->count;
      if (held < limit_) continue;
      if (!bound_ || less_(block->last, *bound_)) bound_ = block->last;
      return;
    }
  }

  void flush_buffer_() {
    if (buffer_.empty()) return;
    std::sort(buffer_.begin(), buffer_.end(), [&](const Entry& a, const Entry& b) { return less_(a.key, b.key); });
    if (buffer_.size() > limit_) buffer_.resize(limit_);
    RunWriter writer(*this);
    Bytes key;
    for (const Entry& entry : buffer_) {
      key.clear();
      spill_heap_detail::encode_key(entry.key, key);
      writer.add(entry.key, key, entry.payload);
    }
    Run run = writer.finish(std::move(buffer_.back().key));
    entries_since_bound_ += run.count;
    buffer_ = {};
    buffer_bytes_ = 0;
    buffer_charge_.resize(0);
    add_run_(0, std::move(run));
  }

  // Runs one merge reads: each holds a block and an entry, within half the
  // tightest budget.
  std::size_t fan_in_() const {
    if (tightest_ == 0) return kFanIn;
    const std::uint64_t per_run = block_bytes_ + 2 * largest_;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(tightest_ / (2 * per_run), 2, kFanIn));
  }

  void add_run_(std::size_t level, Run run) {
    if (levels_.size() <= level) levels_.resize(level + 1);
    levels_[level].push_back(std::move(run));
    update_bound_();
    std::uint64_t held = 0;
    for (const Run& r : levels_[level]) held += r.count;
    // Merged as soon as they can make a run of `limit`, which then bounds
    // what enters.
    const std::size_t runs = levels_[level].size();
    if (runs < fan_in_() && (runs < 2 || held < limit_)) return;
    std::vector<Run> merged = std::move(levels_[level]);
    levels_[level].clear();
    add_run_(level + 1, merge_(merged));
  }

  // One run of the best `limit` entries of the runs, which are erased.
  Run merge_(const std::vector<Run>& runs) {
    std::vector<std::unique_ptr<Cursor>> cursors;
    cursors.reserve(runs.size());
    for (const Run& run : runs) {
      auto c = std::make_unique<Cursor>(*this, run);
      if (c->next()) cursors.push_back(std::move(c));
    }
    RunWriter writer(*this);
    std::optional<Key> last;
    std::uint64_t written = 0;
    while (!cursors.empty() && written < limit_) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < cursors.size(); ++i) {
        if (less_(*cursors[i]->key, *cursors[best]->key)) best = i;
      }
      Cursor& c = *cursors[best];
      // Past the bound, `limit` kept entries sort before this one and the rest.
      if (bound_ && less_(*bound_, *c.key)) break;
      writer.add(*c.key, c.encoded_key, c.payload);
      ++written;
      last = std::move(c.key);
      if (!c.next()) cursors.erase(cursors.begin() + static_cast<std::ptrdiff_t>(best));
    }
    cursors.clear();
    for (const Run& run : runs) {
      for (const Block& block : run.blocks) store_.erase(block.name);
    }
    return writer.finish(std::move(last));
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
  Less less_;
  std::uint64_t limit_;
  std::uint64_t tightest_ = 0;  // the smallest limit of the budget and its parents; 0: none
  std::uint64_t largest_ = 0;   // the largest entry charge seen
  std::uint64_t block_bytes_ = 64 * 1024;
  std::uint64_t buffer_limit_ = 4 * 1024 * 1024;
  std::vector<Entry> buffer_;
  std::uint64_t buffer_bytes_ = 0;
  MemoryReservation buffer_charge_;
  std::vector<std::vector<Run>> levels_;
  std::optional<Key> bound_;
  std::uint64_t entries_since_bound_ = 0;
  std::uint64_t blocks_at_bound_ = 0;
  std::uint64_t next_block_ = 0;
};

}  // namespace rivul::sql
