#pragma once

// The state of one partition of the OVER aggregate operator: its running
// aggregates, the first row it released, the rows kept for lag and for ROWS
// and RANGE frames, and the rows waiting for the watermark; with its byte
// form (the keyed slot "over", the entry lists' headers and the working
// set) and the memory it is charged.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "sql/rows/row.h"
#include "sql_ops/aggregate/agg_state.h"
#include "sql_ops/over/ring.h"

namespace rivul::sql {

// Bytes a stored row is charged: 24 + 40 per entry of its capacity + what
// each cell retains beyond 32.
std::uint64_t over_row_bytes(const Row& row);

// The entries of a partition not released yet, ascending by (event time,
// arrival sequence): its rows, or where batch rows wait in the batches that
// brought them. Entries mostly come in time order and go to the tail at
// once; one earlier than the latest waits among the few others that did.
template <typename Value>
class OverPendingQueue {
 public:
  using Key = std::pair<std::int64_t, std::uint64_t>;  // (time, sequence)

  bool empty() const noexcept { return tail_.empty() && stragglers_.empty(); }
  std::size_t size() const noexcept { return tail_.size() + stragglers_.size(); }
  // False, keeping the first entry, when the key is there already.
  bool insert(Key key, Value value) {
    if (tail_.empty() || key > tail_.back().first) {
      tail_.emplace_back(key, std::move(value));
      return true;
    }
    std::size_t lo = 0;
    std::size_t hi = tail_.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (tail_[mid].first < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < tail_.size() && tail_[lo].first == key) return false;
    return stragglers_.emplace(key, std::move(value)).second;
  }
  // The first key; the entries must not be empty.
  const Key& front_key() const { return tail_first_() ? tail_.front().first : stragglers_.begin()->first; }
  // Takes the first entry out.
  Value pop_front() {
    if (tail_first_()) {
      Value value = std::move(tail_.front().second);
      tail_.pop_front();
      return value;
    }
    auto node = stragglers_.extract(stragglers_.begin());
    return std::move(node.mapped());
  }
  // Every entry in order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    auto s = stragglers_.begin();
    for (const auto& [key, value] : tail_) {
      for (; s != stragglers_.end() && s->first < key; ++s) fn(s->first, s->second);
      fn(key, value);
    }
    for (; s != stragglers_.end(); ++s) fn(s->first, s->second);
  }

 private:
  bool tail_first_() const {
    if (stragglers_.empty()) return true;
    if (tail_.empty()) return false;
    return tail_.front().first < stragglers_.begin()->first;
  }

  Ring<std::pair<Key, Value>> tail_;  // ascending
  std::map<Key, Value> stragglers_;
};

using OverPendingRows = OverPendingQueue<Row>;

struct OverPartState {
  std::vector<AggState> aggs;  // one running state per output
  std::optional<Row> first_row;
  Ring<Row> history;  // the latest released rows, oldest first, for lag
  OverPendingRows pending;
  // The latest released rows with their times, oldest first, for frames.
  Ring<std::pair<std::int64_t, Row>> frame_rows;
  std::uint64_t next_seq = 0;

  // Not stored: the bytes the rows above are charged, kept by the members
  // below as rows come and go.
  std::uint64_t row_bytes = 0;

  bool empty() const noexcept {
    return pending.empty() && aggs.empty() && !first_row && history.empty() && frame_rows.empty();
  }
  void add_pending(OverPendingRows::Key key, Row row);
  Row take_pending();
  void set_first_row(const Row& row);
  void push_history(Row row);
  void pop_history();
  void push_frame_row(std::int64_t time, Row row);
  void pop_frame_row();
  // Recounts row_bytes from the rows held.
  void recount_row_bytes();
};

// The byte form (integers little-endian, a row as a u32 length and its
// row_json_codec text): the states with their count, first_row behind a
// presence byte, the history, the pending rows (time, sequence, row) in
// order, the frame rows (time, row), next_seq. Anything cut short, or row
// text that is not an object, decodes to nothing; bytes after the end are
// ignored; of two pending rows with one key the first stays.
Codec<OverPartState> over_part_state_codec();

// What a partition in memory is charged beside its entry and rows in the
// state table: 104 per state of the capacity + what each state retains
// beyond 104.
std::uint64_t over_states_bytes(const std::vector<AggState>& aggs);
// What the entry lists charge an element of the meta list: 184 + the
// states' retained bytes + first_row.
std::uint64_t over_meta_bytes(const OverPartState& state);

}  // namespace rivul::sql
