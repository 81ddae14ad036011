#include "sql_ops/window/window_pane_counts.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/prefetch.h"

namespace rivul::sql {

namespace {

constexpr unsigned kFirstSlotBits = 6;
// What spare tables keep of the heap for the panes that open next: a
// firing drops many panes at once, which open again one by one, each
// taking a spare's room.
constexpr std::size_t kSpareBytes = std::size_t{1} << 20;

std::size_t room_of(const PaneCounts::Table& t) noexcept {
  return t.slots.capacity() * sizeof(std::uint32_t) +
         (t.large != nullptr ? t.block_size * sizeof(unsigned __int128) : 0) + t.texts.capacity() +
         t.by_text.orders.capacity() * sizeof(unsigned __int128) + t.by_text.keys.capacity() * sizeof(std::int64_t) +
         t.by_text.spans.capacity() * sizeof(std::uint64_t) + t.by_text.words.capacity() * sizeof(std::int64_t);
}

}  // namespace

unsigned __int128 PaneCounts::text_order(std::int64_t v) noexcept {
  static constexpr std::array<std::uint64_t, 20> kPowers = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t p = 1;
    for (std::uint64_t& power : powers) {
      power = p;
      p *= 10;
    }
    return powers;
  }();
  // The sign's '-' before any digit, then the digits left-aligned to 19
  // (no int64 has more), then the shorter text first.
  const bool negative = v < 0;
  const std::uint64_t magnitude = negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  // The digits from the bits: 1233 / 4096 is just above log10(2), so that
  // the estimate is the count or one short of it.
  const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(magnitude | 1));
  const unsigned below = (bits * 1233) >> 12;
  const unsigned digits = below == 0 ? 1 : below + (magnitude >= kPowers[below] ? 1 : 0);
  const std::uint64_t aligned = magnitude * kPowers[19 - digits];
  // 70 bits, so that a place fits below an order.
  return (static_cast<unsigned __int128>(negative ? 0 : 1) << 69) | (static_cast<unsigned __int128>(aligned) << 5) |
         digits;
}

void PaneCounts::Table::clear() {
  // The slots are emptied when the table is taken again, at the size it
  // needs then.
  slots.clear();
  entries = 0;
  texts.clear();
  by_text.orders.clear();
  by_text.keys.clear();
  by_text.spans.clear();
  by_text.words.clear();
  counted = false;
  sorted = 0;
}

void PaneCounts::Table::release() {
  std::vector<std::uint32_t>().swap(slots);
  large.reset();
  block_size = kSmall;
  std::string().swap(texts);
  by_text = ByText{};
}

void PaneCounts::reset(std::size_t width, bool texts, std::int64_t step) {
  width_ = width;
  texts_ = texts;
  step_ = step;
  clear();
}

void PaneCounts::clear() {
  kept_.on = false;
  leaving_.on = false;
  while (!empty()) drop_first();
  spare_.clear();
  spare_bytes_ = 0;
  chunks_.clear();
  chunk_used_ = kChunk;
}

void PaneCounts::place_(Table& table, std::uint64_t hash) {
  if (table.slots.empty()) {
    if (table.entries < kScanned) return;
    index_(table, kFirstSlotBits);
  }
  if ((table.entries + 1) * 2 > table.slots.size()) index_(table, 65 - table.shift);
  const std::size_t mask = table.slots.size() - 1;
  std::size_t at = slot_of_(static_cast<std::int64_t>(hash), table.shift);
  while (table.slots[at] != 0) at = (at + 1) & mask;
  table.slots[at] = static_cast<std::uint32_t>(table.entries + 1);
}

std::int64_t* PaneCounts::add_(Table& table, std::int64_t key) {
  place_(table, static_cast<std::uint64_t>(key));
  return put_(table, key);
}

std::int64_t* PaneCounts::add_(Table& table, std::int64_t key, std::string_view text, std::uint64_t mixed) {
  // Offsets and lengths are of 32 bits.
  if (table.texts.size() + text.size() > std::numeric_limits<std::uint32_t>::max() ||
      table.entries >= std::numeric_limits<std::uint32_t>::max()) {
    return nullptr;
  }
  place_(table, mixed);
  if (table.entries == table.room) lay_out_(table, std::max<std::size_t>(8, table.room * 2));
  table.spans[table.entries] = static_cast<std::uint64_t>(table.texts.size()) << 32 | text.size();
  table.texts.append(text);
  return put_(table, key);
}

std::int64_t* PaneCounts::put_(Table& table, std::int64_t key) {
  if (table.entries == table.room) lay_out_(table, std::max<std::size_t>(8, table.room * 2));
  const std::size_t e = table.entries++;
  table.keys[e] = key;
  std::int64_t* const words = table.words + e * width_;
  std::fill_n(words, width_, 0);
  return words;
}

void PaneCounts::lay_out_(Table& table, std::size_t entries) const {
  // An entry's bytes, in units of the block's 16.
  const std::size_t bytes = sizeof(std::int64_t) * (1 + width_) +
                            (texts_ ? sizeof(std::uint64_t) : 0);
  const std::size_t needed = (entries * bytes + sizeof(unsigned __int128) - 1) / sizeof(unsigned __int128);
  if (needed <= table.block_size && table.entries > 0) return;  // laid out for this width already
  // The old block stays until its entries are copied.
  std::unique_ptr<unsigned __int128[]> old;
  const std::int64_t* const old_keys = table.keys;
  const std::uint64_t* const old_spans = table.spans;
  const std::int64_t* const old_words = table.words;
  const bool moves = needed > table.block_size;
  if (moves) {
    old = std::move(table.large);
    table.large = std::make_unique_for_overwrite<unsigned __int128[]>(needed);
    table.block_size = needed;
  }
  const std::size_t room = table.block_size * sizeof(unsigned __int128) / bytes;
  table.keys = reinterpret_cast<std::int64_t*>(table.block());
  table.spans = texts_ ? reinterpret_cast<std::uint64_t*>(table.keys + room) : nullptr;
  table.words = texts_ ? reinterpret_cast<std::int64_t*>(table.spans + room) : table.keys + room;
  table.room = room;
  if (moves && table.entries > 0) {
    std::copy_n(old_keys, table.entries, table.keys);
    if (texts_) std::copy_n(old_spans, table.entries, table.spans);
    std::copy_n(old_words, table.entries * width_, table.words);
  }
}

void PaneCounts::index_(Table& table, unsigned bits) {
  table.slots.assign(std::size_t{1} << bits, 0u);
  table.shift = 64 - bits;
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t e = 0; e < table.entries; ++e) {
    std::size_t at = slot_of_(static_cast<std::int64_t>(place_hash_(table, e)), table.shift);
    while (table.slots[at] != 0) at = (at + 1) & mask;
    table.slots[at] = static_cast<std::uint32_t>(e + 1);
  }
}

PaneCounts::Table* PaneCounts::fresh_(std::size_t entries) {
  Table* table = nullptr;
  if (!spare_.empty()) {
    table = spare_.back();
    spare_.pop_back();
    spare_bytes_ -= std::min(spare_bytes_, room_of(*table));
  } else {
    if (chunk_used_ == kChunk) {
      // Left as they are made: a table's block is written before it is read.
      chunks_.push_back(std::make_unique_for_overwrite<Table[]>(kChunk));
      chunk_used_ = 0;
    }
    table = &chunks_.back()[chunk_used_++];
  }
  // Slots for twice the entries, so that a pane as large as the last does
  // not grow; none for a pane a scan serves.
  if (entries >= kScanned) {
    unsigned bits = kFirstSlotBits;
    while ((std::size_t{1} << bits) < entries * 2) ++bits;
    table->slots.assign(std::size_t{1} << bits, 0u);
    table->shift = 64 - bits;
  }
  // Laid out again each time: the width may have changed since it left.
  lay_out_(*table, entries);
  if (texts_) table->texts.reserve(likely_text_bytes_);
  return table;
}

PaneCounts::Table& PaneCounts::pane_(std::int64_t start) {
  // A pane mostly opens after all the others: no search. Else an input's
  // rows mostly go on from the pane before: the place past it, while that
  // is where it was, is the pane's or the one it opens at.
  const auto begin = panes_.begin() + static_cast<std::ptrdiff_t>(first_);
  auto at = panes_.end();
  if (!empty() && panes_.back().start >= start) {
    const Open& before = open_[open_slot_(start - step_)];
    if (step_ > 0 && before.table != nullptr && before.start == start - step_ && before.at >= first_ &&
        before.at + 1 < panes_.size() && panes_[before.at].table == before.table &&
        panes_[before.at + 1].start >= start) {
      at = panes_.begin() + static_cast<std::ptrdiff_t>(before.at + 1);
    } else {
      at = std::partition_point(begin, panes_.end(), [&](const Held& h) { return h.start < start; });
    }
  }
  Table* pane = nullptr;
  auto place = static_cast<std::size_t>(at - panes_.begin());
  if (at != panes_.end() && at->start == start) {
    pane = at->table;
  } else {
    if (!empty()) {
      likely_entries_ = std::max(likely_entries_, panes_.back().table->size());
      likely_text_bytes_ = std::max(likely_text_bytes_, panes_.back().table->texts.size());
    }
    pane = fresh_(likely_entries_);
    pane->start = start;
    if (at == begin && first_ > 0) {
      // Before all the others: in the place the last to leave had.
      place = --first_;
      panes_[place] = Held{start, pane};
    } else {
      panes_.insert(at, Held{start, pane});
    }
  }
  open_[open_slot_(start)] = Open{start, pane, place};
  return *pane;
}

void PaneCounts::drop_first() {
  Table* const first = panes_[first_].table;
  ++first_;
  if (first_ == panes_.size()) {
    panes_.clear();
    first_ = 0;
  } else if (first_ >= 16 && first_ * 2 >= panes_.size()) {
    panes_.erase(panes_.begin(), panes_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
  if (kept_.on && first->start >= kept_.from && first->start < kept_.to) {
    // Mostly the one pane to leave before the next window: it comes off as
    // that window merges. One left before it comes off now.
    if (leaving_.on) unsum_();
    std::swap(leaving_.orders, first->by_text.orders);
    std::swap(leaving_.words, first->by_text.words);
    leaving_.on = true;
    kept_.from = first->start + 1;
  }
  likely_entries_ = first->size();
  likely_text_bytes_ = first->texts.size();
  if (Open& open = open_[open_slot_(first->start)]; open.table == first) open = Open{};
  first->clear();
  if (const std::size_t room = room_of(*first); spare_bytes_ + room <= kSpareBytes) {
    spare_bytes_ += room;
  } else {
    first->release();
  }
  spare_.push_back(first);
}

void PaneCounts::drop_before(std::int64_t start) {
  while (!empty() && panes_[first_].start < start) drop_first();
}

std::size_t PaneCounts::entries(std::int64_t from, std::int64_t to) const {
  std::size_t n = 0;
  for (const Held& pane : held_()) {
    if (pane.start >= to) break;
    if (pane.start >= from) n += pane.table->size();
  }
  return n;
}

void PaneCounts::order_into_(const Table& pane, std::vector<unsigned __int128>& out) const {
  // Sorted as orders with their places below: no order is wider than 70
  // bits, nor a place than 32.
  out.resize(pane.size());
  for (std::uint32_t e = 0; e < pane.size(); ++e) out[e] = text_order(pane.keys[e]) << 32 | e;
  const auto text_of = [&](unsigned __int128 entry) {
    return pane.text_at(pane.spans[static_cast<std::uint32_t>(entry)]);
  };
  // Most panes hold a few keys: put in place one by one, ties of one
  // integer by their texts there and then. Without texts no two entries
  // tie: their places differ.
  if (pane.size() <= kScanned) {
    unsigned __int128* const at = out.data();
    const std::size_t n = out.size();
    for (std::size_t i = 1; i < n; ++i) {
      const unsigned __int128 entry = at[i];
      std::size_t j = i;
      if (!texts_) {
        for (; j > 0 && at[j - 1] > entry; --j) at[j] = at[j - 1];
      } else {
        const unsigned __int128 order = entry >> 32;
        for (; j > 0; --j) {
          const unsigned __int128 before = at[j - 1] >> 32;
          if (before < order || (before == order && !text_less(text_of(entry), text_of(at[j - 1])))) break;
          at[j] = at[j - 1];
        }
      }
      at[j] = entry;
    }
    return;
  }
  std::sort(out.begin(), out.end());
  if (!texts_) return;
  // Keys of one integer and several texts order by their texts.
  for (std::size_t i = 0; i + 1 < pane.size();) {
    std::size_t j = i + 1;
    while (j < pane.size() && out[j] >> 32 == out[i] >> 32) ++j;
    if (j - i > 1) {
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j),
                [&](unsigned __int128 a, unsigned __int128 b) { return text_less(text_of(a), text_of(b)); });
    }
    i = j;
  }
}

const PaneCounts::Table* PaneCounts::only_pane_(std::int64_t from, std::int64_t to) const {
  const Table* only = nullptr;
  std::size_t at = 0;
  for (std::size_t p = first_; p < panes_.size(); ++p) {
    const Held& pane = panes_[p];
    if (pane.start >= to) break;
    if (pane.start < from) continue;
    if (only != nullptr) return nullptr;
    only = pane.table;
    at = p;
  }
  if (only != nullptr) fetch_after_(at);
  return only;
}

void PaneCounts::fetch_after_(std::size_t at) const {
  // Panes fire one after another, long after their rows came: the next
  // one's entries and the table of the one after it are asked for while
  // this one goes out. The next's table was asked for by the one before.
  const auto lines = [](const void* from, std::size_t bytes) {
    const auto* p = static_cast<const char*>(from);
    for (std::size_t line = 0; line < bytes && line < 4 * 64; line += 64) prefetch_line(p + line);
  };
  if (at + 2 < panes_.size()) lines(panes_[at + 2].table, sizeof(Table));
  if (at + 1 < panes_.size()) {
    const Table& next = *panes_[at + 1].table;
    lines(next.keys, next.entries * sizeof(std::int64_t));
    lines(next.words, next.entries * width_ * sizeof(std::int64_t));
    if (texts_) {
      lines(next.spans, next.entries * sizeof(std::uint64_t));
      lines(next.texts.data(), next.texts.size());
    }
  }
}

bool PaneCounts::keeps_for_(std::int64_t from, std::int64_t to) const {
  if (!kept_.on || kept_.from > from || kept_.to <= from || kept_.to > to) return false;
  for (const Held& held : held_()) {
    if (held.start < kept_.from) continue;
    if (held.start >= kept_.to) break;
    // A pane before the window, one that took rows since it was summed, or
    // one that opened since.
    const Table& pane = *held.table;
    if (held.start < from || !pane.counted || pane.sorted != pane.size()) return false;
  }
  return true;
}

void PaneCounts::unsum_() {
  // Both ascend by order, and the pane's keys are among the sums'; the
  // sums left close up in place.
  leaving_.on = false;
  const std::size_t width = width_;
  const std::size_t entries = leaving_.orders.size();
  std::size_t kept = 0;
  std::size_t at = 0;
  const auto keep = [&](std::size_t i) {
    if (kept != i) {
      kept_.orders[kept] = kept_.orders[i];
      kept_.keys[kept] = kept_.keys[i];
      kept_.refs[kept] = kept_.refs[i];
      std::copy_n(kept_.words.data() + i * width, width, kept_.words.data() + kept * width);
    }
    ++kept;
  };
  for (std::size_t e = 0; e < entries; ++e) {
    const unsigned __int128 order = leaving_.orders[e] >> 32;
    while (at < kept_.size && kept_.orders[at] < order) keep(at++);
    if (at == kept_.size || kept_.orders[at] != order) {
      kept_.on = false;
      return;
    }
    std::uint64_t* const sum = kept_.words.data() + at * width;
    const std::int64_t* const words = leaving_.words.data() + e * width;
    for (std::size_t w = 0; w < width; ++w) sum[w] -= static_cast<std::uint64_t>(words[w]);
    if (--kept_.refs[at] != 0) keep(at);
    ++at;
  }
  while (at < kept_.size) keep(at++);
  kept_.size = kept;
}

void PaneCounts::sorted_panes_(std::int64_t from, std::int64_t to) {
  merging_.clear();
  for (const Held& held : held_()) {
    Table& pane = *held.table;
    if (pane.start < from) continue;
    if (pane.start >= to) break;
    // A pane is sorted once its rows are in, mostly before its first window
    // fires; keys that come later sort it again, and counts its words again.
    Table::ByText& by = pane.by_text;
    if (pane.sorted != pane.size()) {
      order_into_(pane, by.orders);
      if (texts_) {
        by.spans.resize(pane.size());
        for (std::size_t i = 0; i < pane.size(); ++i) {
          by.spans[i] = pane.spans[static_cast<std::uint32_t>(by.orders[i])];
        }
      }
      by.keys.resize(pane.size());
      for (std::size_t i = 0; i < pane.size(); ++i) {
        by.keys[i] = pane.keys[static_cast<std::uint32_t>(by.orders[i])];
      }
      pane.sorted = pane.size();
      pane.counted = false;
    }
    if (!pane.counted) {
      by.words.resize(pane.size() * width_);
      for (std::size_t i = 0; i < pane.size(); ++i) {
        const std::size_t place = static_cast<std::uint32_t>(by.orders[i]);
        std::copy_n(pane.words + place * width_, width_, by.words.data() + i * width_);
      }
      pane.counted = true;
    }
    merging_.push_back(Run{by.orders.data(), by.keys.data(), by.spans.data(), &pane,
                           by.words.data(), 0, pane.size(), by.orders[0] >> 32});
  }
}

template <std::size_t kWidth>
void PaneCounts::merge_one_(bool reuse) {
  const Run& run = merging_[0];
  const std::size_t width = kWidth != 0 ? kWidth : width_;
  const std::size_t kept = reuse ? kept_.size : 0;
  const std::size_t fresh = run.size;
  // The pane that left: its keys are among the kept ones.
  const std::size_t gone = leaving_.on ? leaving_.orders.size() : 0;
  leaving_.on = false;
  Kept& out = merged_;
  out.room(kept + fresh, width);
  unsigned __int128* const orders = out.orders.data();
  std::int64_t* const keys = out.keys.data();
  std::uint64_t* const words = out.words.data();
  std::uint32_t* const refs = out.refs.data();
  const unsigned __int128* const kept_orders = kept_.orders.data();
  const std::int64_t* const kept_keys = kept_.keys.data();
  const std::uint64_t* const kept_words = kept_.words.data();
  const std::uint32_t* const kept_refs = kept_.refs.data();
  const auto* const fresh_words = reinterpret_cast<const std::uint64_t*>(run.words);
  const auto* const gone_words = reinterpret_cast<const std::uint64_t*>(leaving_.words.data());
  // What a side that does not hold the key adds: nothing.
  zeros_.assign(width, 0);
  const std::uint64_t* const zero_words = zeros_.data();
  static constexpr std::uint32_t kNoRef = 0;
  std::size_t k = 0;
  std::size_t r = 0;
  std::size_t g = 0;
  std::size_t m = 0;
  unsigned __int128 kept_order = kept != 0 ? kept_orders[0] : kDone;
  unsigned __int128 fresh_order = fresh != 0 ? run.orders[0] >> 32 : kDone;
  unsigned __int128 gone_order = gone != 0 ? leaving_.orders[0] >> 32 : kDone;
  while (k < kept || r < fresh) {
    const bool from_kept = kept_order <= fresh_order;
    const bool from_fresh = fresh_order <= kept_order;
    const unsigned __int128 order = from_kept ? kept_order : fresh_order;
    const bool off = from_kept && gone_order == order;
    // Each place read is one its side holds when it is taken.
    const std::int64_t key = *(from_kept ? kept_keys + k : run.keys + r);
    const std::uint64_t* const a = from_kept ? kept_words + k * width : zero_words;
    const std::uint64_t* const b = from_fresh ? fresh_words + r * width : zero_words;
    const std::uint64_t* const c = off ? gone_words + g * width : zero_words;
    std::uint64_t* const sum = words + m * width;
    for (std::size_t w = 0; w < width; ++w) sum[w] = a[w] + b[w] - c[w];
    const std::uint32_t held = *(from_kept ? kept_refs + k : &kNoRef) + (from_fresh ? 1u : 0u) - (off ? 1u : 0u);
    orders[m] = order;
    keys[m] = key;
    refs[m] = held;
    // A key only the pane that left held goes.
    m += held != 0 ? 1 : 0;
    k += from_kept ? 1 : 0;
    r += from_fresh ? 1 : 0;
    g += off ? 1 : 0;
    kept_order = k < kept ? kept_orders[k] : kDone;
    fresh_order = r < fresh ? run.orders[r] >> 32 : kDone;
    gone_order = g < gone ? leaving_.orders[g] >> 32 : kDone;
  }
  out.size = m;
  std::swap(kept_, merged_);
}

PaneCounts::Sums PaneCounts::sums(std::int64_t from, std::int64_t to) {
  const std::size_t width = width_;
  if (const Table* only = only_pane_(from, to)) {
    kept_.on = false;
    leaving_.on = false;
    order_into_(*only, only_order_);
    const std::size_t n = only_order_.size();
    only_keys_.resize(n);
    only_words_.resize(n * width);
    for (std::size_t i = 0; i < n; ++i) {
      const auto place = static_cast<std::uint32_t>(only_order_[i]);
      only_keys_[i] = only->keys[place];
      std::copy_n(only->words + place * width, width, only_words_.data() + i * width);
    }
    return Sums{only_keys_.data(), only_words_.data(), n};
  }
  const bool reuse = keeps_for_(from, to);
  if (!reuse) leaving_.on = false;
  sorted_panes_(reuse ? kept_.to : from, to);
  if (merging_.size() == 1 && width == 1) {
    merge_one_<1>(reuse);
  } else if (merging_.size() == 1) {
    merge_one_<0>(reuse);
  } else {
    merge_kept_(reuse, [](std::int64_t, std::string_view, const std::int64_t*) {});
  }
  kept_.from = from;
  kept_.to = to;
  kept_.on = true;
  return Sums{kept_.keys.data(), reinterpret_cast<const std::int64_t*>(kept_.words.data()), kept_.size};
}

}  // namespace rivul::sql
