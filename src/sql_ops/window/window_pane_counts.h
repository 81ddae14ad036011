#pragma once

// The counts of windows over a key of one integer, or of an integer and a
// text, kept per pane: each pane a small open-addressing table of key ->
// count words in flat arrays, so that a row touches only the table of its
// pane, hot while rows of its time come, and a pane leaves in one piece
// once no window needs it. A window's counts are the sums over its panes'
// tables, made when it fires, key by key in the order of the keys' texts.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rivul::sql {

class PaneCounts {
 public:
  // Orders integers as their decimal texts order.
  static unsigned __int128 text_order(std::int64_t v) noexcept;
  // Whether text a orders before text b as their JSON strings do, for
  // texts that escape to themselves (no quote among their bytes).
  static bool text_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    if (const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n); c != 0) return c < 0;
    if (a.size() == b.size()) return false;
    // The closing quote of the shorter against the longer's next byte.
    return a.size() < b.size() ? '"' < static_cast<unsigned char>(b[n]) : static_cast<unsigned char>(a[n]) < '"';
  }

  // Aligned to lines, so that a table's fields rows read and the first
  // entries in `small` take as few of them as can be.
  struct alignas(64) Table {
    std::int64_t start = 0;
    // The entries in the order they came, in one block of room for `room`
    // of them: each key, its span (with texts) and `width` words. A key's
    // text_order is made when the pane is sorted, once as when it came, so
    // that thousands of open panes do not hold 16 bytes more an entry.
    std::int64_t* keys = nullptr;
    std::uint64_t* spans = nullptr;
    std::int64_t* words = nullptr;
    std::size_t entries = 0;
    std::size_t room = 0;
    // 0: free; else 1 + the entry's place. None while a scan of the keys
    // finds an entry as soon (kScanned entries).
    std::vector<std::uint32_t> slots;
    unsigned shift = 64;
    // The block is `small` until the entries need more, then `large`; its
    // size in 16 bytes.
    std::size_t block_size = kSmall;
    std::unique_ptr<unsigned __int128[]> large;
    // With texts: the entries' texts one after another, and each entry's
    // span as its offset there above its length.
    std::string texts;
    // Room for the entries of most panes, which hold a few keys: a table
    // of such a pane takes nothing from the heap beyond itself.
    static constexpr std::size_t kSmall = 20;
    unsigned __int128 small[kSmall];
    // The entries by their keys' texts, for windows of several panes
    // (their orders with their places below, keys, spans and words): when
    // `sorted` is the entry count; the words as they were when `counted`.
    struct ByText {
      std::vector<unsigned __int128> orders;
      std::vector<std::int64_t> keys;
      std::vector<std::uint64_t> spans;
      std::vector<std::int64_t> words;
    };
    ByText by_text;
    std::size_t sorted = 0;
    bool counted = false;

    std::size_t size() const noexcept { return entries; }
    std::string_view text_at(std::uint64_t span) const noexcept {
      return {texts.data() + (span >> 32), static_cast<std::uint32_t>(span)};
    }
    unsigned __int128* block() noexcept { return large != nullptr ? large.get() : small; }
    void clear();
    // What it holds of the heap beyond itself, given back.
    void release();
  };

  PaneCounts() = default;
  PaneCounts(const PaneCounts&) = delete;
  PaneCounts& operator=(const PaneCounts&) = delete;
  ~PaneCounts() { clear(); }

  // Words an entry; `texts`: keys of an integer and a text; `step`: what
  // the panes' starts are multiples of.
  void reset(std::size_t width, bool texts, std::int64_t step);
  std::size_t width() const noexcept { return width_; }
  bool texts() const noexcept { return texts_; }
  bool empty() const noexcept { return first_ == panes_.size(); }
  // Ascending by start, each holding at least one entry.
  std::size_t pane_count() const noexcept { return panes_.size() - first_; }
  const Table& pane(std::size_t i) const noexcept { return *panes_[first_ + i].table; }
  // The words of `key` in the pane starting at `start`, zero when new.
  std::int64_t* words(std::int64_t start, std::int64_t key) {
    Table& pane = open_pane_(start);
    return find_or_add_(pane, key);
  }
  // The words of the key (key, text), with texts; null when the pane's
  // texts cannot take the text.
  std::int64_t* words(std::int64_t start, std::int64_t key, std::string_view text) {
    Table& pane = open_pane_(start);
    return find_or_add_(pane, key, text);
  }
  // The table of the pane starting at `start`, opened when new, and the
  // words of a key there: rows of one pane find it once. It stays while no
  // pane leaves.
  Table& open(std::int64_t start) { return open_pane_(start); }
  std::int64_t* words(Table& pane, std::int64_t key) { return find_or_add_(pane, key); }
  std::int64_t* words(Table& pane, std::int64_t key, std::string_view text) { return find_or_add_(pane, key, text); }
  // The pane with the least start leaves.
  void drop_first();
  // The panes starting before `start` leave.
  void drop_before(std::int64_t start);
  void clear();
  // At least the keys of the panes starting in [from, to): their entries.
  std::size_t entries(std::int64_t from, std::int64_t to) const;
  // Each key of the panes starting in [from, to), in the order of the keys'
  // texts, with its words summed over those panes: fn(key, text, words),
  // the text empty without texts.
  template <typename Fn>
  void each_sum(std::int64_t from, std::int64_t to, Fn&& fn);
  // The same for keys of one integer, as arrays: the window's keys in the
  // order of their texts and, `width` each, their summed words. They stay
  // until the next call or change.
  struct Sums {
    const std::int64_t* keys = nullptr;
    const std::int64_t* words = nullptr;
    std::size_t size = 0;
  };
  Sums sums(std::int64_t from, std::int64_t to);

 private:
  Table& open_pane_(std::int64_t start) {
    const Open& open = open_[open_slot_(start)];
    Table* const pane = open.table != nullptr && open.start == start ? open.table : &pane_(start);
    pane->counted = false;
    return *pane;
  }
  static constexpr std::size_t kScanned = 16;
  std::int64_t* find_or_add_(Table& table, std::int64_t key) {
    if (table.slots.empty()) {
      for (std::size_t e = 0; e < table.entries; ++e) {
        if (table.keys[e] == key) return table.words + e * width_;
      }
    } else {
      const std::size_t mask = table.slots.size() - 1;
      for (std::size_t at = slot_of_(key, table.shift);; at = (at + 1) & mask) {
        const std::uint32_t slot = table.slots[at];
        if (slot == 0) break;
        if (table.keys[slot - 1] == key) return table.words + (slot - 1) * width_;
      }
    }
    return add_(table, key);
  }
  std::int64_t* find_or_add_(Table& table, std::int64_t key, std::string_view text) {
    const std::uint64_t mixed = static_cast<std::uint64_t>(key) ^ text_hash_(text);
    if (table.slots.empty()) {
      for (std::size_t e = 0; e < table.entries; ++e) {
        if (table.keys[e] == key && table.text_at(table.spans[e]) == text) return table.words + e * width_;
      }
    } else {
      const std::size_t mask = table.slots.size() - 1;
      for (std::size_t at = slot_of_(static_cast<std::int64_t>(mixed), table.shift);; at = (at + 1) & mask) {
        const std::uint32_t slot = table.slots[at];
        if (slot == 0) break;
        if (table.keys[slot - 1] == key && table.text_at(table.spans[slot - 1]) == text) {
          return table.words + (slot - 1) * width_;
        }
      }
    }
    return add_(table, key, text, mixed);
  }
  static std::uint64_t text_hash_(std::string_view text) noexcept {
    std::uint64_t h = text.size() * 0x9E3779B97F4A7C15ull;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + at, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    if (at < text.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, text.data() + at, text.size() - at);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    return h;
  }
  // The hash place of an entry: its key's, mixed with its text's.
  std::uint64_t place_hash_(const Table& table, std::size_t e) const noexcept {
    const auto key = static_cast<std::uint64_t>(table.keys[e]);
    return texts_ ? key ^ text_hash_(table.text_at(table.spans[e])) : key;
  }
  static std::size_t slot_of_(std::int64_t key, unsigned shift) noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift);
  }
  // A key the table lacks goes in.
  std::int64_t* add_(Table& table, std::int64_t key);
  std::int64_t* add_(Table& table, std::int64_t key, std::string_view text, std::uint64_t mixed);
  // The entry after the table's last: its key, order and zeroed words.
  std::int64_t* put_(Table& table, std::int64_t key);
  // The entry's slot taken, the table grown first when need be.
  void place_(Table& table, std::uint64_t hash);
  // The table's slots made anew, `bits` of them, from its entries.
  void index_(Table& table, unsigned bits);
  Table& pane_(std::int64_t start);
  // A table for a pane about to open, with room for `entries` keys.
  Table* fresh_(std::size_t entries);
  // The table's block laid out for room for `entries` entries of this
  // width, made larger (its entries kept) when it has not that room.
  void lay_out_(Table& table, std::size_t entries) const;
  // The panes starting in [from, to), each with its entries by text.
  void sorted_panes_(std::int64_t from, std::int64_t to);
  // The pane's entries in their keys' order, as orders with their places below.
  void order_into_(const Table& pane, std::vector<unsigned __int128>& out) const;
  // The one pane starting in [from, to), null when there are none or more.
  const Table* only_pane_(std::int64_t from, std::int64_t to) const;
  // The entries of the pane after place `at` of panes_, and the table of
  // the one after that, asked for ahead.
  void fetch_after_(std::size_t at) const;
  template <bool kTexts, typename Fn>
  void merge_(Fn&& fn);
  // Whether the kept sums serve the window [from, to): they sum panes it
  // holds, none of which took rows since, and only panes after them are
  // missing.
  bool keeps_for_(std::int64_t from, std::int64_t to) const;
  // The kept sums (with `reuse`) and the runs merged, kept as the sums of
  // the window: fn(key, text, words) as each_sum.
  template <typename Fn>
  void merge_kept_(bool reuse, Fn&& fn);
  // merge_kept_ for one run and no fn, with no branch on which of the kept
  // sums, the run and the pane that left holds the least key: each would be
  // missed as often as taken. kWidth: words an entry, 0 for width_.
  template <std::size_t kWidth>
  void merge_one_(bool reuse);
  // The pane that left the kept sums comes off them now: its words as they
  // were summed, and the keys no other summed pane holds.
  void unsum_();

  std::size_t width_ = 1;
  bool texts_ = false;
  std::int64_t step_ = 0;
  // Each table in a place of its own, so that the panes rows went to last
  // stay where they are; the starts beside them, so that a search reads no
  // table (hundreds of panes may be open while the watermark waits on a
  // slow input). Each owns its table, but plain, so that a pane opening
  // among the others moves those after it as bytes.
  struct Held {
    std::int64_t start;
    Table* table;
  };
  // The panes from first_ on; those before it left, their places taken
  // back once they are as many as the rest.
  std::vector<Held> panes_;
  std::size_t first_ = 0;
  std::span<const Held> held_() const noexcept { return {panes_.data() + first_, panes_.size() - first_}; }
  // The tables, made kChunk at a time and kept until clear(): thousands of
  // panes of a few keys each may be open while the watermark waits on a
  // slow input, and a table apiece from the heap would grow it a page at a
  // time, each page a call into the kernel.
  static constexpr std::size_t kChunk = 64;
  std::vector<std::unique_ptr<Table[]>> chunks_;
  std::size_t chunk_used_ = kChunk;
  std::vector<Table*> spare_;  // tables of panes that left
  std::size_t spare_bytes_ = 0;  // what they hold of the heap beyond themselves
  // The panes rows went to last, each in the place its start hashes to: a
  // batch's rows come from a few inputs, each in time order, so they
  // switch among a few panes, and one look tells whether a row's is there.
  struct Open {
    std::int64_t start = 0;
    Table* table = nullptr;
    std::size_t at = 0;  // its place in panes_ then
  };
  static constexpr unsigned kOpenBits = 6;
  static std::size_t open_slot_(std::int64_t start) noexcept { return slot_of_(start, 64 - kOpenBits); }
  std::array<Open, std::size_t{1} << kOpenBits> open_{};
  // Entries of the pane that opened or left last: the next is likely as large.
  std::size_t likely_entries_ = 0;
  std::size_t likely_text_bytes_ = 0;
  // While each_sum merges: the panes, the place each is at and the order
  // of the key there (kDone past its last).
  static constexpr unsigned __int128 kDone = ~static_cast<unsigned __int128>(0);
  struct Run {
    const unsigned __int128* orders;  // with their places below
    const std::int64_t* keys;
    const std::uint64_t* spans;  // with texts
    const Table* table;
    const std::int64_t* words;
    std::size_t head;
    std::size_t size;
    unsigned __int128 order;  // at the head
  };
  std::vector<Run> merging_;
  std::vector<unsigned __int128> only_order_;
  std::vector<std::int64_t> only_keys_;
  std::vector<std::int64_t> only_words_;
  std::vector<std::uint64_t> zeros_;
  std::vector<std::int64_t> sum_;
  // The sums of the window that fired last, for keys of one integer: the
  // next window of a hop shares all its panes but the first, so it takes
  // these, less the pane that left, merged with the panes that came, instead
  // of merging all its panes again. Words are counts, which add and take
  // away alike (as unsigned, so that neither overflows).
  struct Kept {
    bool on = false;
    // The panes summed start in [from, to), once they are snapshot
    // (Table::by_text) in sorted_panes_.
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::size_t size = 0;
    std::vector<unsigned __int128> orders;  // ascending
    std::vector<std::int64_t> keys;
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> refs;  // the summed panes holding the key
    // Room for `entries` and one more, which a merge may write past the last.
    void room(std::size_t entries, std::size_t width) {
      ++entries;
      if (orders.size() >= entries && words.size() >= entries * width) return;
      orders.resize(entries);
      keys.resize(entries);
      words.resize(entries * width);
      refs.resize(entries);
    }
  };
  Kept kept_;
  Kept merged_;
  // A summed pane that left, as it was summed (the orders and words of its
  // Table::by_text, taken over): it comes off the kept sums as the next
  // window merges them, in the same pass.
  struct Leaving {
    bool on = false;
    std::vector<unsigned __int128> orders;  // with places below
    std::vector<std::int64_t> words;
  };
  Leaving leaving_;
};

template <typename Fn>
void PaneCounts::each_sum(std::int64_t from, std::int64_t to, Fn&& fn) {
  // A window of one pane (a tumbling window) reads its entries where they
  // are, in their keys' order: nothing to merge, and nothing kept for a
  // later window.
  if (const Table* only = only_pane_(from, to)) {
    kept_.on = false;
    leaving_.on = false;
    order_into_(*only, only_order_);
    for (const unsigned __int128 entry : only_order_) {
      const auto place = static_cast<std::uint32_t>(entry);
      fn(only->keys[place], texts_ ? only->text_at(only->spans[place]) : std::string_view(),
         static_cast<const std::int64_t*>(only->words + place * width_));
    }
    return;
  }
  if (texts_) {
    sorted_panes_(from, to);
    merge_<true>(fn);
    return;
  }
  const bool reuse = keeps_for_(from, to);
  if (!reuse) leaving_.on = false;
  sorted_panes_(reuse ? kept_.to : from, to);
  merge_kept_(reuse, fn);
  kept_.from = from;
  kept_.to = to;
  kept_.on = true;
}

template <typename Fn>
void PaneCounts::merge_kept_(bool reuse, Fn&& fn) {
  Run* const runs = merging_.data();
  const std::size_t n = merging_.size();
  const std::size_t width = width_;
  std::size_t most = reuse ? kept_.size : 0;
  for (std::size_t p = 0; p < n; ++p) most += runs[p].size;
  Kept& out = merged_;
  out.room(most, width);
  unsigned __int128* const orders = out.orders.data();
  std::int64_t* const keys = out.keys.data();
  std::uint64_t* const words = out.words.data();
  std::uint32_t* const refs = out.refs.data();
  const std::size_t kept = reuse ? kept_.size : 0;
  std::size_t k = 0;
  unsigned __int128 kept_order = kept != 0 ? kept_.orders[0] : kDone;
  // The pane that left: its keys are among the kept ones.
  const std::size_t gone = leaving_.on ? leaving_.orders.size() : 0;
  leaving_.on = false;
  std::size_t g = 0;
  unsigned __int128 gone_order = gone != 0 ? leaving_.orders[0] >> 32 : kDone;
  std::size_t m = 0;
  for (;;) {
    unsigned __int128 order = kept_order;
    for (std::size_t p = 0; p < n; ++p) order = runs[p].order < order ? runs[p].order : order;
    if (order == kDone) break;
    std::uint64_t* const sum = words + m * width;
    std::uint32_t held = 0;
    if (kept_order == order) {
      keys[m] = kept_.keys[k];
      std::copy_n(kept_.words.data() + k * width, width, sum);
      held = kept_.refs[k];
      if (gone_order == order) {
        const std::int64_t* const off = leaving_.words.data() + g * width;
        for (std::size_t w = 0; w < width; ++w) sum[w] -= static_cast<std::uint64_t>(off[w]);
        --held;
        gone_order = ++g < gone ? leaving_.orders[g] >> 32 : kDone;
      }
      kept_order = ++k < kept ? kept_.orders[k] : kDone;
    } else {
      std::fill_n(sum, width, 0);
    }
    for (std::size_t p = 0; p < n; ++p) {
      Run& run = runs[p];
      if (run.order != order) continue;
      keys[m] = run.keys[run.head];
      const std::int64_t* from = run.words + run.head * width;
      for (std::size_t w = 0; w < width; ++w) sum[w] += static_cast<std::uint64_t>(from[w]);
      ++held;
      run.order = ++run.head < run.size ? run.orders[run.head] >> 32 : kDone;
    }
    // A key only the pane that left held.
    if (held == 0) continue;
    orders[m] = order;
    refs[m] = held;
    // Each word a count, which fits.
    fn(keys[m], std::string_view(), reinterpret_cast<const std::int64_t*>(sum));
    ++m;
  }
  out.size = m;
  std::swap(kept_, merged_);
}

template <bool kTexts, typename Fn>
void PaneCounts::merge_(Fn&& fn) {
  Run* const runs = merging_.data();
  const std::size_t n = merging_.size();
  const std::size_t width = width_;
  sum_.resize(width);
  std::int64_t* const sum = sum_.data();
  const auto text_of = [](const Run& run) -> std::string_view {
    return kTexts ? run.table->text_at(run.spans[run.head]) : std::string_view();
  };
  for (;;) {
    // The least key at the runs' heads: its order, then (on a tie) its text.
    std::size_t least = n;
    for (std::size_t p = 0; p < n; ++p) {
      if (runs[p].order == kDone) continue;
      if (least == n || runs[p].order < runs[least].order ||
          (kTexts && runs[p].order == runs[least].order && text_less(text_of(runs[p]), text_of(runs[least])))) {
        least = p;
      }
    }
    if (least == n) return;
    const unsigned __int128 order = runs[least].order;
    const std::int64_t key = runs[least].keys[runs[least].head];
    const std::string_view text = text_of(runs[least]);  // in its pane's texts, which stay
    bool first = true;
    for (std::size_t p = 0; p < n; ++p) {
      Run& run = runs[p];
      if (run.order != order || (kTexts && text_of(run) != text)) continue;
      const std::int64_t* words = run.words + run.head * width;
      for (std::size_t k = 0; k < width; ++k) sum[k] = (first ? 0 : sum[k]) + words[k];
      first = false;
      run.order = ++run.head < run.size ? run.orders[run.head] >> 32 : kDone;
    }
    fn(key, text, static_cast<const std::int64_t*>(sum));
  }
}

}  // namespace rivul::sql
