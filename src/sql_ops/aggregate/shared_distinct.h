#pragma once

// The distinct values that the count DISTINCTs of one column under several
// filters count in one group (COUNT(DISTINCT bidder) beside
// COUNT(DISTINCT CASE WHEN price < 10000 THEN bidder END)): each value is
// held once, an integer by the integer and any other by its value key, with
// one count per aggregate (a member, at most kMaxMembers), so that a row
// looks its value up once for all of them. An integer's counts sit narrow in
// its slot, so that a look-up in a large set misses the cache once and more
// of the set stays in cache; a count past the narrow width moves them aside.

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

  // The counts of a value, one per member: an integer's narrow ones in its
  // slot (or, past the narrow width, wide ones beside the set), a text's wide.
  class Counts {
   public:
    Counts() = default;
    explicit operator bool() const noexcept { return narrow_ != nullptr || wide_ != nullptr; }
    std::int32_t operator[](std::size_t m) const noexcept { return narrow_ != nullptr ? narrow_[m] : wide_[m]; }

   private:
    friend class SharedDistinct;
    Counts(std::uint16_t* narrow, std::int32_t* wide, std::int64_t value) noexcept
        : narrow_(narrow), wide_(wide), value_(value) {}
    std::uint16_t* narrow_ = nullptr;
    std::int32_t* wide_ = nullptr;
    std::int64_t value_ = 0;
  };

  // The counts of the value (zeros when it is new), valid until the next
  // change of the set; find gives none for a value not held. A new
  // integer's counts must be added to before the next change.
  Counts find_or_add(std::int64_t value) {
    bool added = false;
    return counts_of_(value, ints_.find_or_add(value, added));
  }
  Counts find_or_add(std::string_view key) {
    auto it = texts_.find(key);
    if (it == texts_.end()) {
      it = texts_.emplace(std::string(key), take_place_()).first;
      text_bytes_ += text_bytes_of_(it->first);
    }
    return {nullptr, counts_at_(it->second), 0};
  }
  Counts find(std::int64_t value) {
    Narrow* counts = ints_.find_entry(value);
    return counts == nullptr ? Counts{} : counts_of_(value, *counts);
  }
  Counts find(std::string_view key) {
    const auto it = texts_.find(key);
    return it == texts_.end() ? Counts{} : Counts{nullptr, counts_at_(it->second), 0};
  }

  // Fetch ahead of prefetch and distinct: the set's own fields they read.
  void prefetch_fields() const noexcept {
    prefetch_line(this);
    prefetch_line(reinterpret_cast<const char*>(distinct_ + kMaxMembers) - 1);
  }
  // Fetch ahead of a find_or_add: the value's slot with its counts.
  void prefetch(std::int64_t value) const noexcept { ints_.prefetch(value); }

  // One more of the value for member m, its count kept within 32 bits.
  void add(Counts& counts, std::size_t m) {
    if (counts.narrow_ != nullptr) {
      std::uint16_t& c = counts.narrow_[m];
      if (c < kNarrowMax) {
        if (c++ == 0) ++distinct_[m];
        return;
      }
      counts = spill_(counts);
    }
    std::int32_t& c = counts.wide_[m];
    if (c == std::numeric_limits<std::int32_t>::max()) return;
    if (c++ == 0) ++distinct_[m];
  }
  // One less for member m: nothing when it holds none.
  void remove(Counts& counts, std::size_t m) noexcept {
    if (counts.narrow_ != nullptr) {
      std::uint16_t& c = counts.narrow_[m];
      if (c == 0) return;
      if (--c == 0) --distinct_[m];
      return;
    }
    std::int32_t& c = counts.wide_[m];
    if (c == 0) return;
    if (--c == 0) --distinct_[m];
  }
  // Lets the value go when no member holds it any more.
  void release_if_unheld(std::int64_t value, const Counts& counts) {
    if (!unheld_(counts)) return;
    if (counts.narrow_ == nullptr) {
      wide_.erase(value);
    } else {
      // Zero counts mark a free slot: held once more, so that erase finds it
      // and closes the gap behind it.
      counts.narrow_[0] = 1;
    }
    ints_.erase(value);
  }
  void release_if_unheld(std::string_view key, const Counts& counts) {
    if (!unheld_(counts)) return;
    const auto it = texts_.find(key);
    free_.push_back(it->second);
    text_bytes_ -= text_bytes_of_(it->first);
    texts_.erase(it);
  }

  // Sets member m's count of the value (at least 1), as a stored state holds it.
  template <typename Key>
  void set(const Key& key, std::size_t m, std::int32_t count) {
    Counts counts = find_or_add(key);
    if (counts.narrow_ != nullptr && count >= kNarrowMax) counts = spill_(counts);
    if (counts[m] == 0) ++distinct_[m];
    const std::int32_t n = count < 1 ? 1 : count;
    if (counts.narrow_ != nullptr) {
      counts.narrow_[m] = static_cast<std::uint16_t>(n);
    } else {
      counts.wide_[m] = n;
    }
  }

  // Calls ints(value, counts) and texts(key, counts) for every value, in no
  // particular order; counts[m] is member m's count.
  template <typename Ints, typename Texts>
  void for_each(Ints&& ints, Texts&& texts) const {
    // Counts to read only.
    auto& self = const_cast<SharedDistinct&>(*this);
    ints_.for_each([&](std::int64_t value, const Narrow& narrow) {
      ints(value, self.counts_of_(value, const_cast<Narrow&>(narrow)));
    });
    for (const auto& [key, place] : texts_) texts(std::string_view(key), Counts{nullptr, self.counts_at_(place), 0});
  }

  std::uint64_t retained_bytes() const noexcept {
    return sizeof(SharedDistinct) + ints_.slot_bytes() + wide_.size() * 64 + counts_.capacity() * sizeof(std::int32_t) +
           free_.capacity() * sizeof(std::uint32_t) + text_bytes_;
  }

 private:
  // A node of the text map with its key's heap.
  static std::uint64_t text_bytes_of_(const std::string& key) noexcept {
    return 64 + (key.size() <= 15 ? 0 : key.capacity());
  }
  bool unheld_(const Counts& counts) const noexcept {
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

  // An integer's counts in its slot, all zero in a free slot; kSpilled in
  // the first marks counts kept wide in wide_, so that a slot takes 16 bytes.
  static constexpr std::uint16_t kNarrowMax = 0xFFFE;
  static constexpr std::uint16_t kSpilled = 0xFFFF;
  struct Narrow {
    std::uint16_t of[kMaxMembers] = {};
    bool operator==(const Narrow&) const = default;
  };
  struct Wide {
    std::int32_t of[kMaxMembers] = {};
  };

  Counts counts_of_(std::int64_t value, Narrow& narrow) {
    if (narrow.of[0] != kSpilled) return {narrow.of, nullptr, value};
    return {nullptr, wide_[value].of, value};
  }
  // The value's counts moved out of its slot, which keeps only the mark.
  Counts spill_(const Counts& counts) {
    Wide& wide = wide_[counts.value_];
    for (std::size_t m = 0; m < kMaxMembers; ++m) wide.of[m] = counts.narrow_[m];
    counts.narrow_[0] = kSpilled;
    return {nullptr, wide.of, counts.value_};
  }

  // What a look-up reads first, then what texts need.
  std::size_t members_;
  IntKeyIndex<Narrow> ints_{8};
  std::int64_t distinct_[kMaxMembers] = {};  // per member
  // A text's place + 1 among the rows of counts_, members_ per place.
  std::unordered_map<std::string, std::uint32_t, TransparentStringHash, std::equal_to<>> texts_;
  std::vector<std::int32_t> counts_;
  std::vector<std::uint32_t> free_;  // places let go, their counts zero
  std::unordered_map<std::int64_t, Wide> wide_;  // integers counted past the narrow width
  std::uint64_t text_bytes_ = 0;
};

}  // namespace rivul::sql
