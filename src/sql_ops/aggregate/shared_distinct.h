#pragma once

// The distinct values that the count DISTINCTs of one column under several
// filters count in one group (COUNT(DISTINCT bidder) beside
// COUNT(DISTINCT CASE WHEN price < 10000 THEN bidder END)): each value is
// held once, an integer by the integer and any other by its value key, with
// one count per aggregate (a member, at most kMaxMembers), so that a row
// looks its value up once for all of them. An integer's counts sit in its
// slot, so that a look-up in a large set misses the cache once.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/prefetch.h"
#include "json/string_hash.h"
#include "sql_ops/int_key_index.h"
#include "state/snapshot_stream.h"

namespace rivul::sql {

class SharedDistinct {
 public:
  static constexpr std::size_t kMaxMembers = 4;

  explicit SharedDistinct(std::size_t members) : members_(members) {}

  std::size_t members() const noexcept { return members_; }
  // How many values member m counts.
  std::int64_t distinct(std::size_t m) const noexcept { return distinct_[m]; }

  // The counts of the value, one per member (zeros when it is new), valid
  // until the next change of the set; find gives null for a value not held.
  // A new integer's counts must be added to before the next change.
  std::int32_t* find_or_add(std::int64_t value) {
    bool added = false;
    return ints_.find_or_add(value, added).of;
  }
  std::int32_t* find_or_add(std::string_view key) {
    auto it = texts_.find(key);
    if (it == texts_.end()) {
      it = texts_.emplace(std::string(key), take_place_()).first;
      text_bytes_ += text_bytes_of_(it->first);
    }
    return counts_at_(it->second);
  }
  std::int32_t* find(std::int64_t value) {
    Counts* counts = ints_.find_entry(value);
    return counts == nullptr ? nullptr : counts->of;
  }
  std::int32_t* find(std::string_view key) {
    const auto it = texts_.find(key);
    return it == texts_.end() ? nullptr : counts_at_(it->second);
  }

  // Fetch ahead of prefetch and distinct: the set's own fields they read.
  void prefetch_fields() const noexcept {
    prefetch_line(this);
    prefetch_line(reinterpret_cast<const char*>(distinct_ + kMaxMembers) - 1);
  }
  // Fetch ahead of a find_or_add: the value's slot with its counts.
  void prefetch(std::int64_t value) const noexcept { ints_.prefetch(value); }

  // One more of the value for member m, its count kept within 32 bits.
  void add(std::int32_t* counts, std::size_t m) noexcept {
    std::int32_t& c = counts[m];
    if (c == std::numeric_limits<std::int32_t>::max()) return;
    if (c++ == 0) ++distinct_[m];
  }
  // One less for member m: nothing when it holds none.
  void remove(std::int32_t* counts, std::size_t m) noexcept {
    std::int32_t& c = counts[m];
    if (c == 0) return;
    if (--c == 0) --distinct_[m];
  }
  // Lets the value go when no member holds it any more.
  void release_if_unheld(std::int64_t value, std::int32_t* counts) {
    if (!unheld_(counts)) return;
    // Zero counts mark a free slot: held once more, so that erase finds it
    // and closes the gap behind it.
    counts[0] = 1;
    ints_.erase(value);
  }
  void release_if_unheld(std::string_view key, const std::int32_t* counts) {
    if (!unheld_(counts)) return;
    const auto it = texts_.find(key);
    free_.push_back(it->second);
    text_bytes_ -= text_bytes_of_(it->first);
    texts_.erase(it);
  }

  // Sets member m's count of the value (at least 1), as a stored state holds it.
  template <typename Key>
  void set(const Key& key, std::size_t m, std::int32_t count) {
    std::int32_t& c = find_or_add(key)[m];
    if (c == 0) ++distinct_[m];
    c = count < 1 ? 1 : count;
  }

  // Calls ints(value, counts) and texts(key, counts) for every value, in no
  // particular order.
  template <typename Ints, typename Texts>
  void for_each(Ints&& ints, Texts&& texts) const {
    ints_.for_each([&](std::int64_t value, const Counts& counts) { ints(value, counts.of); });
    for (const auto& [key, place] : texts_) texts(std::string_view(key), counts_at_(place));
  }

  std::uint64_t retained_bytes() const noexcept {
    return sizeof(SharedDistinct) + ints_.slot_bytes() + counts_.capacity() * sizeof(std::int32_t) +
           free_.capacity() * sizeof(std::uint32_t) + text_bytes_;
  }

 private:
  // A node of the text map with its key's heap.
  static std::uint64_t text_bytes_of_(const std::string& key) noexcept {
    return 64 + (key.size() <= 15 ? 0 : key.capacity());
  }
  bool unheld_(const std::int32_t* counts) const noexcept {
    for (std::size_t m = 0; m < members_; ++m) {
      if (counts[m] != 0) return false;
    }
    return true;
  }
  // A place + 1 for a new text, its counts zero: one let go, else a new one.
  std::uint32_t take_place_() {
    if (!free_.empty()) {
      const std::uint32_t place = free_.back();
      free_.pop_back();
      return place;
    }
    // The counts of a large set are reached at random, as its index is.
    rivul::detail::reserve_huge(counts_, counts_.size() + members_);
    counts_.resize(counts_.size() + members_, 0);
    return static_cast<std::uint32_t>(counts_.size() / members_);
  }
  std::int32_t* counts_at_(std::uint32_t place) { return counts_.data() + std::size_t(place - 1) * members_; }
  const std::int32_t* counts_at_(std::uint32_t place) const {
    return counts_.data() + std::size_t(place - 1) * members_;
  }

  // An integer's counts, all zero in a free slot.
  struct Counts {
    std::int32_t of[kMaxMembers] = {};
    bool operator==(const Counts&) const = default;
  };

  // What a look-up reads first, then what texts need.
  std::size_t members_;
  IntKeyIndex<Counts> ints_{8};
  std::int64_t distinct_[kMaxMembers] = {};  // per member
  // A text's place + 1 among the rows of counts_, members_ per place.
  std::unordered_map<std::string, std::uint32_t, TransparentStringHash, std::equal_to<>> texts_;
  std::vector<std::int32_t> counts_;
  std::vector<std::uint32_t> free_;  // places let go, their counts zero
  std::uint64_t text_bytes_ = 0;
};

}  // namespace rivul::sql
