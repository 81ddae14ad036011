#pragma once

// What the session window operator keeps of one group: its sessions by
// start, each with one aggregate state per aggregate and the group's key
// cells, how two sessions merge, and the byte form of a group's sessions.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/codec.h"
#include "sql/rows/row.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/agg_state.h"

namespace rivul::sql {

// A session's aggregate states, or while the operator keeps it compact the
// words (compact_states.h) that stand for them, and no states: the plan of
// the words is the operator's. A single word is kept in place, so that a
// session of one such aggregate is one block of memory; the states or the
// words take 16 bytes of the session.
class SessionStates {
 public:
  SessionStates() = default;
  SessionStates(const SessionStates& other);
  SessionStates& operator=(const SessionStates& other);
  SessionStates(SessionStates&& other) noexcept;
  SessionStates& operator=(SessionStates&& other) noexcept;
  ~SessionStates() { release_(); }

  std::size_t size() const noexcept { return compact() ? 0 : size_; }
  bool empty() const noexcept { return size() == 0; }
  std::size_t capacity() const noexcept { return compact() ? 0 : room_; }
  AggState* data() noexcept { return compact() ? nullptr : states_; }
  const AggState* data() const noexcept { return compact() ? nullptr : states_; }
  AggState* begin() noexcept { return data(); }
  AggState* end() noexcept { return data() + size(); }
  const AggState* begin() const noexcept { return data(); }
  const AggState* end() const noexcept { return data() + size(); }
  AggState& operator[](std::size_t i) noexcept { return states_[i]; }
  const AggState& operator[](std::size_t i) const noexcept { return states_[i]; }
  // Throws std::out_of_range past the last state.
  AggState& at(std::size_t i);
  const AggState& at(std::size_t i) const;
  operator std::span<AggState>() noexcept { return {data(), size()}; }
  operator std::span<const AggState>() const noexcept { return {data(), size()}; }

  // New states are empty; states a session held as words come as none.
  void resize(std::size_t n);
  void reserve(std::size_t n);
  void push_back(AggState state);

  bool compact() const noexcept { return room_ == kWords; }
  std::size_t width() const noexcept { return compact() ? size_ : 0; }
  std::int64_t* words() noexcept { return size_ == 1 ? &word_ : words_; }
  const std::int64_t* words() const noexcept { return size_ == 1 ? &word_ : words_; }
  // Drops the states for `width` (at least 1) words of 0.
  void make_words(std::size_t width);
  // Drops the words, leaving no states.
  void drop_words() noexcept;

 private:
  static constexpr std::uint32_t kWords = UINT32_MAX;
  // Frees what is held, leaving no states.
  void release_() noexcept;
  // Moves the states into room for `room` of them.
  void regrow_(std::size_t room);
  union {
    AggState* states_ = nullptr;
    std::int64_t* words_;  // more than one
    std::int64_t word_;    // the only one
  };
  std::uint32_t size_ = 0;  // of the states, or the words
  std::uint32_t room_ = 0;  // for states; kWords: words
};

struct Session {
  std::int64_t start = 0;  // the earliest event time folded in; the key it is kept under
  std::int64_t end = 0;    // the latest
  Row row;                 // the group key cells under their output names
  SessionStates accs;      // one per aggregate, in the operator's order
  // In memory only: the session's one key cell is this int64, and row holds
  // none. The operator writes the cell into row before the session is stored.
  bool has_int_key = false;
  std::int64_t int_key = 0;
};

// A group's sessions by start. Two sessions a before b never lie within the
// gap of each other: a.end + gap < b.start.
using SessionMap = std::map<std::int64_t, Session>;

// A u32 count, then per session in ascending start: i64 start, i64 end, the
// key cells as a u32 length and the compact kind-preserving JSON text of
// their object, a u32 state count and the states in the aggregate-state byte
// form; all little-endian. Decoding refuses input shorter than 4 bytes, a
// field that runs short, key text that does not parse and a state that does
// not decode; a count of 0 is an empty map whatever follows; key text of
// another JSON kind than an object gives no key cells; of two sessions with
// one start the first is kept; bytes after the last session are ignored.
Codec<SessionMap> session_map_codec();

// The bytes a group's sessions are charged for in a memory account.
std::uint64_t session_map_retained_bytes(const SessionMap& sessions);
// The bytes one session held apart from a map is charged for.
std::uint64_t session_retained_bytes(const Session& session);

// Folds `from` into `into`: the bounds widen, and each aggregate's state
// takes in the other's as if it had seen its rows after its own. With
// `values_in_cells`, aggregates that keep their values in cells are left
// alone. Throws std::runtime_error for a user-defined aggregate that cannot
// merge, for a DISTINCT one, and "SQL_STATE_ERROR: aggregate multiplicity
// overflow" when a value's count would pass its range.
void merge_session_into(Session& into, const Session& from, std::span<const AggSpec> aggs, bool values_in_cells);

}  // namespace rivul::sql
