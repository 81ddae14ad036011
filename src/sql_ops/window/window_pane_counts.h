#pragma once

// The counts of windows over one integer key, kept per pane: each pane a
// small open-addressing table of key -> count words in flat arrays, so that
// a row touches only the table of its pane, hot while rows of its time
// come, and a pane leaves in one piece once no window needs it. A window's
// counts are the sums over its panes' tables, made when it fires, key by
// key in the order of the keys' texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace rivul::sql {

class PaneCounts {
 public:
  // Orders integers as their decimal texts order.
  static unsigned __int128 text_order(std::int64_t v) noexcept;

  struct Table {
    std::int64_t start = 0;
    std::vector<std::uint32_t> slots;  // 0: free; else 1 + the entry's place
    std::vector<std::int64_t> keys;    // the entries in the order they came
    std::vector<std::int64_t> words;   // `width` words an entry
    std::vector<unsigned __int128> orders;  // text_order of each key
    // The entries by their keys' texts (their orders with their places
    // below, keys and words) when `sorted` is the entry count; the words as
    // they were when `counted`.
    std::vector<unsigned __int128> by_text;
    std::vector<std::int64_t> text_keys;
    std::vector<std::int64_t> text_words;
    std::size_t sorted = 0;
    bool counted = false;
    unsigned shift = 64;

    std::size_t size() const noexcept { return keys.size(); }
    void clear();
  };

  // Words an entry.
  void reset(std::size_t width);
  std::size_t width() const noexcept { return width_; }
  bool empty() const noexcept { return panes_.empty(); }
  // Ascending by start, each holding at least one entry.
  const std::deque<Table>& panes() const noexcept { return panes_; }
  // The words of `key` in the pane starting at `start`, zero when new.
  std::int64_t* words(std::int64_t start, std::int64_t key) {
    Table* pane = nullptr;
    for (const Open& open : open_) {
      if (open.table != nullptr && open.start == start) {
        pane = open.table;
        break;
      }
    }
    if (pane == nullptr) pane = &pane_(start);
    pane->counted = false;
    return find_or_add_(*pane, key);
  }
  // The pane with the least start leaves.
  void drop_first();
  // The panes starting before `start` leave.
  void drop_before(std::int64_t start);
  void clear();
  // At least the keys of the panes starting in [from, to): their entries.
  std::size_t entries(std::int64_t from, std::int64_t to) const;
  // Each key of the panes starting in [from, to), in the order of the keys'
  // texts, with its words summed over those panes: fn(key, words).
  template <typename Fn>
  void each_sum(std::int64_t from, std::int64_t to, Fn&& fn);

 private:
  std::int64_t* find_or_add_(Table& table, std::int64_t key) {
    if (!table.slots.empty()) {
      const std::size_t mask = table.slots.size() - 1;
      for (std::size_t at = slot_of_(key, table.shift);; at = (at + 1) & mask) {
        const std::uint32_t slot = table.slots[at];
        if (slot == 0) break;
        if (table.keys[slot - 1] == key) return table.words.data() + (slot - 1) * width_;
      }
    }
    return add_(table, key);
  }
  static std::size_t slot_of_(std::int64_t key, unsigned shift) noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift);
  }
  // A key the table lacks goes in.
  std::int64_t* add_(Table& table, std::int64_t key);
  void grow_(Table& table);
  Table& pane_(std::int64_t start);
  // A table for a pane about to open, with room for `entries` keys.
  Table fresh_(std::size_t entries);
  void forget_open_() { open_.fill(Open{}); }
  // The panes starting in [from, to), each with its entries by text.
  void sorted_panes_(std::int64_t from, std::int64_t to);

  std::size_t width_ = 1;
  std::deque<Table> panes_;
  std::vector<Table> spare_;  // tables of panes that left, with their room
  // The panes rows went to last: a batch's rows come from a few inputs,
  // each in time order, so they switch among a few panes.
  struct Open {
    std::int64_t start = 0;
    Table* table = nullptr;
  };
  static constexpr std::size_t kOpen = 4;
  std::array<Open, kOpen> open_{};
  std::size_t next_open_ = 0;
  // Entries of the pane that opened or left last: the next is likely as large.
  std::size_t likely_entries_ = 0;
  // While each_sum merges: the panes, the place each is at and the order
  // of the key there (kDone past its last).
  static constexpr unsigned __int128 kDone = ~static_cast<unsigned __int128>(0);
  struct Run {
    const unsigned __int128* orders;  // with their places below
    const std::int64_t* keys;
    const std::int64_t* words;
    std::size_t head;
    std::size_t size;
    unsigned __int128 order;  // at the head
  };
  std::vector<Run> merging_;
  std::vector<std::int64_t> sum_;
};

template <typename Fn>
void PaneCounts::each_sum(std::int64_t from, std::int64_t to, Fn&& fn) {
  sorted_panes_(from, to);
  Run* const runs = merging_.data();
  const std::size_t n = merging_.size();
  const std::size_t width = width_;
  sum_.resize(width);
  std::int64_t* const sum = sum_.data();
  for (;;) {
    unsigned __int128 order = kDone;
    for (std::size_t p = 0; p < n; ++p) order = runs[p].order < order ? runs[p].order : order;
    if (order == kDone) return;
    std::int64_t key = 0;
    bool first = true;
    for (std::size_t p = 0; p < n; ++p) {
      Run& run = runs[p];
      if (run.order != order) continue;
      key = run.keys[run.head];
      const std::int64_t* words = run.words + run.head * width;
      for (std::size_t k = 0; k < width; ++k) sum[k] = (first ? 0 : sum[k]) + words[k];
      first = false;
      run.order = ++run.head < run.size ? run.orders[run.head] >> 32 : kDone;
    }
    fn(key, static_cast<const std::int64_t*>(sum));
  }
}

}  // namespace rivul::sql
