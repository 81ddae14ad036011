/*
 * Matches a pattern of steps over each key's rows. A key holds its unfinished ways in groups, one
 * group per starting row, ordered by preference within the group and followed by the match the
 * group has found so far. process takes each row through advance_for_key_, where expand_ offers it
 * to the ways and resolve_ emits finished groups and applies the skip strategy. on_watermark
 * expires ways and finishes the rest at the end of the input. snapshot_timers writes the changed
 * keys to the state that open reads back. Scratch members are shared by these calls, so they must
 * not overlap.
 */
#include "sql_ops/cep/cep_operator.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/saturating_add.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/row_operator_support.h"
#include "state/keyed_state.h"

namespace rivul::cep {

namespace {

// The step index and count of the marker that joins two ways of one group in
// the stored list.
constexpr std::uint32_t kJoiner = 0xFFFFFFFFu;

// Reuses the string's room from call to call; key_of_bytes is the inverse.
void put_key_bytes(std::int64_t key, std::string& out) {
  out.resize(8);
  rivul::detail::write_i64_le(reinterpret_cast<std::byte*>(out.data()), key);
}

// The key as the table's index holds it: its little-endian bytes.
std::uint64_t table_key(std::int64_t key) {
  // Going through the bytes gives the same eight bytes in memory as put_key_bytes on a host of
  // either byte order, so both forms name the same key.
  std::byte bytes[8];
  rivul::detail::write_i64_le(bytes, key);
  std::uint64_t out;
  std::memcpy(&out, bytes, 8);
  return out;
}

// Reads eight bytes without looking at the length, so the string has to be one that put_key_bytes
// filled.
std::int64_t key_of_bytes(const std::string& bytes) {
  return rivul::detail::read_i64_le(reinterpret_cast<const std::byte*>(bytes.data()));
}

// Clamps where the plain difference would overflow. The lowest int64 minus 10 stays the lowest
// int64, so with such a watermark prune_expired_ finds no start time below its horizon.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Taking away a positive number can overflow only downwards and a negative one only upwards, so
  // the sign of b picks the limit.
  return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// A shared row is charged to the key in shares, one per match holding it.
template <typename T, typename Match>
std::uint64_t matches_bytes(const std::vector<Match>& matches) {
  // Capacity and not size, since room a vector keeps after its elements are gone still takes
  // memory.
  std::uint64_t n = matches.capacity() * sizeof(Match);
  for (const auto& m : matches) {
    n += m.captures.capacity() * sizeof(Capture<T>);
    for (const Capture<T>& c : m.captures) {
      // The division rounds down: a row of 100 bytes held by three matches adds 33 bytes for each.
      const auto holders = static_cast<std::uint64_t>(std::max<long>(c.row.use_count(), 1));
      n += (sizeof(T) + ValueRetainedBytes<T>::of(*c.row)) / holders;
    }
  }
  return n;
}

}  // namespace

// With this constructor emit_one_ stays empty; emit_match_ tells the two kinds of operator apart
// by whether emit_all_ is set.
template <typename T, typename Out>
CepOperator<T, Out>::CepOperator(Pattern<T> pattern, Codec<T> row_codec, KeyFn key_fn, EmitAll emit_all,
                                 std::string name)
    : pattern_(std::move(pattern)),
      row_codec_(std::move(row_codec)),
      key_fn_(std::move(key_fn)),
      emit_all_(std::move(emit_all)),
      name_(std::move(name)) {
  validate_();
}

template <typename T, typename Out>
CepOperator<T, Out>::CepOperator(Pattern<T> pattern, Codec<T> row_codec, KeyFn key_fn, EmitOne emit_one,
                                 std::string name)
    : pattern_(std::move(pattern)),
      row_codec_(std::move(row_codec)),
      key_fn_(std::move(key_fn)),
      emit_one_(std::move(emit_one)),
      name_(std::move(name)) {
  validate_();
}

// Both constructors end here, so an invalid pattern stops construction and the other methods can
// rely on a valid one. An empty problem text means valid.
template <typename T, typename Out>
void CepOperator<T, Out>::validate_() {
  const std::string problem = pattern_.validate();
  if (!problem.empty()) throw std::runtime_error("CepOperator: invalid pattern - " + problem);
}

template <typename T, typename Out>
Codec<typename CepOperator<T, Out>::Matches> CepOperator<T, Out>::matches_codec(Codec<T> row_codec) {
  return vector_codec(detail::partial_match_codec(std::move(row_codec)));
}

// Turns the live matches into their stored form. Group numbers are not written, only which
// neighbours belong together: a group with ways a1 and a2 followed by one with b1 becomes a1,
// marker, a2, b1. The accept time is not written either.
template <typename T, typename Out>
typename CepOperator<T, Out>::Matches CepOperator<T, Out>::stored_(const Live& matches) {
  Matches out;
  out.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const Match& m = matches[i];
    // Ways of one group are joined by a marker that no match can be: one
    // without one is a group of its own, as every match stored before there
    // were groups.
    if (i > 0 && matches[i - 1].group == m.group) {
      detail::PartialMatch<T> joiner;
      joiner.step_index = kJoiner;
      joiner.step_count = kJoiner;
      out.push_back(std::move(joiner));
    }
    detail::PartialMatch<T> p;
    p.start_time = m.start_time;
    p.rows.reserve(m.captures.size());
    p.variables.reserve(m.captures.size());
    p.row_times.reserve(m.captures.size());
    for (const Capture<T>& c : m.captures) {
      // Each list is filled on its own, so a match that was restored with lists of unequal length
      // is written back with those same lengths.
      if (c.row) p.rows.push_back(*c.row);
      if (c.variable != nullptr) p.variables.push_back(*c.variable);
      if (c.timed) p.row_times.push_back(c.time);
    }
    p.step_index = m.step_index;
    p.step_count = m.step_count;
    out.push_back(std::move(p));
  }
  return out;
}

// Interns a variable name, so that captures can hold a pointer instead of a string. Matches keep
// the returned pointer, so the names in pattern_ and other_variables_ must stay at their addresses
// as long as a match refers to them.
template <typename T, typename Out>
const std::string* CepOperator<T, Out>::variable_(const std::string& name) {
  for (const Step<T>& step : pattern_.steps()) {
    if (step.name == name) return &step.name;
  }
  for (const std::string& other : other_variables_) {
    if (other == name) return &other;
  }
  return &other_variables_.emplace_back(name);
}

// Rebuilds live matches and groups from the stored list. The stored a1, marker, a2, b1 gives a1
// and a2 one fresh group number and b1 the next.
template <typename T, typename Out>
typename CepOperator<T, Out>::Live CepOperator<T, Out>::live_(Matches matches) {
  Live out;
  out.reserve(matches.size());
  bool joined = false;
  for (detail::PartialMatch<T>& p : matches) {
    if (p.step_index == kJoiner && p.step_count == kJoiner && p.rows.empty() && p.variables.empty()) {
      // A marker at the very front has no match before it to join, so the match after it starts
      // its own group.
      joined = !out.empty();
      continue;
    }
    Match m;
    m.group = joined ? out.back().group : next_group_++;
    joined = false;
    m.start_time = p.start_time;
    // Lists of different lengths (a match stored without its times) are
    // kept as they are, so that the match is stored back unchanged.
    const std::size_t n = std::max({p.rows.size(), p.variables.size(), p.row_times.size()});
    // Two rows and two variables without times, for example, give n = 2 and an uneven match whose
    // captures are not timed.
    m.uneven = p.rows.size() != n || p.variables.size() != n || p.row_times.size() != n;
    m.captures.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Capture<T> c;
      // Each restored capture gets a row object of its own, even where matches shared one before
      // they were stored.
      if (i < p.rows.size()) c.row = std::make_shared<const T>(std::move(p.rows[i]));
      if (i < p.variables.size()) c.variable = variable_(p.variables[i]);
      c.timed = i < p.row_times.size();
      if (c.timed) c.time = p.row_times[i];
      m.captures.push_back(std::move(c));
    }
    m.step_index = p.step_index;
    m.step_count = p.step_count;
    out.push_back(std::move(m));
  }
  return out;
}

template <typename T, typename Out>
void CepOperator<T, Out>::open() {
  partials_.clear();
  dirty_.clear();
  RuntimeContext* ctx = this->ctx_;
  // Without a state backend the matches live in memory alone. That also decides when an emptied
  // entry may go: at once, or after the next snapshot.
  keyed_ = ctx != nullptr && ctx->state_backend != nullptr;
  const Codec<Matches> list_codec = matches_codec(row_codec_);
  Codec<KeyMatches> entry_codec;
  entry_codec.encode = [list_codec](const KeyMatches& entry) { return list_codec.encode(stored_(entry.matches)); };
  entry_codec.decode = [this, list_codec](std::span<const std::byte> in) -> std::optional<KeyMatches> {
    auto matches = list_codec.decode(in);
    if (!matches) return std::nullopt;
    // A decoded entry starts unmarked, since the stored list does not carry the dirty flag.
    return KeyMatches{live_(std::move(*matches)), false};
  };
  // No spill directory: a refused charge fails the stage.
  working_.bind(ctx != nullptr ? ctx->memory_budget : nullptr, entry_codec,
                [](const KeyMatches& entry) { return matches_bytes<T>(entry.matches); }, std::string());
  if (!keyed_) return;
  const auto slot = ctx->keyed_state<std::int64_t, Matches>(kSlot, int64_codec(), list_codec);
  std::string key;
  sql_ops::strict_scan(slot, [&](const std::int64_t& k, const Matches& matches) {
    if (matches.empty()) return;
    put_key_bytes(k, key);
    // What was just read equals what the backend holds, so the entry starts unmarked and the next
    // snapshot passes over it unless it changes first.
    working_.restore(key, KeyMatches{live_(matches), false});
  });
}

template <typename T, typename Out>
void CepOperator<T, Out>::process(const Input& element, Output& out) {
  if (!element.is_data()) {
    sql_ops::forward_control(*this, element, out);
    return;
  }
  OutRows output;
  // Batches of a stream tend to complete alike.
  output.reserve(last_output_);
  const auto& rows = element.batch().rows();
  // Each row's key is read kAhead rows before the row is advanced, and what
  // advancing it reads is loaded a step per row on the way (warm_).
  batch_keys_.resize(rows.size());
  // Reads the first kAhead keys. From then on warm_ at row i reads the key of row i + kAhead, so
  // batch_keys_[i] is set by the time row i is advanced.
  for (std::size_t j = 0; j < std::min(rows.size(), kAhead); ++j) read_key_(rows, j);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    warm_(rows, i);
    advance_for_key_(batch_keys_[i], rows[i], output);
  }
  last_output_ = output.size();
  // The matches of the whole batch go out together; a batch that completes none emits nothing.
  if (!output.empty()) out.emit_data(Batch<Out>(std::move(output)));
}

template <typename T, typename Out>
void CepOperator<T, Out>::read_key_(const typename Batch<T>::Rows& rows, std::size_t j) {
  batch_keys_[j] = key_fn_(rows[j].value);
  partials_.prefetch_slot(table_key(batch_keys_[j]));
}

// Spreads the chain of pointers behind a row over several calls, so that each prefetch follows a
// pointer loaded some rows earlier: the entry at distance 6, its matches at 5, their captures at
// 4, the captured rows at 3 and their cells at 2. Apart from the keys it reads into batch_keys_,
// it affects speed and not results.
template <typename T, typename Out>
void CepOperator<T, Out>::warm_(const typename Batch<T>::Rows& rows, std::size_t i) {
  // A key's first few matches are the ones a row is nearly always offered.
  constexpr std::size_t kMatches = 4;
  const std::size_t n = rows.size();
  // Reading the key is also what keeps this function's calls: one that
  // only prefetched would count as free of effects, and be dropped.
  if (i + kAhead < n) read_key_(rows, i + kAhead);
  // The entry of the row `ahead` rows on, once its slot is loaded.
  const auto entry = [&](std::size_t ahead) -> const KeyMatches* {
    // Row i + ahead must already have its key in batch_keys_, so kAhead may not be smaller than
    // the largest distance used here, 6. Looking the entry up anew at each distance avoids keeping
    // pointers that advancing a row in between could invalidate.
    if (i + ahead >= n) return nullptr;
    const auto* e = partials_.peek(table_key(batch_keys_[i + ahead]));
    return e != nullptr ? &e->second : nullptr;
  };
  // The prefetches are written out in the loops for the same reason.
  if (const KeyMatches* e = entry(6)) __builtin_prefetch(e);
  if (const KeyMatches* e = entry(5)) {
    const std::size_t bytes = std::min(e->matches.size(), kMatches) * sizeof(Match);
    // One prefetch per 64 bytes: a span of 150 bytes gets them at offsets 0, 64 and 128.
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(reinterpret_cast<const char*>(e->matches.data()) + b);
  }
  // The captures a predicate and an emitted match read first, the latest
  // and the first of each match, then their rows and the rows' cells.
  if (const KeyMatches* e = entry(4)) {
    for (std::size_t m = 0; m < std::min(e->matches.size(), kMatches); ++m) {
      const auto& captures = e->matches[m].captures;
      if (captures.empty()) continue;
      __builtin_prefetch(&captures.back());
      __builtin_prefetch(&captures.front());
    }
  }
  if (const KeyMatches* e = entry(3)) {
    for (std::size_t m = 0; m < std::min(e->matches.size(), kMatches); ++m) {
      const auto& captures = e->matches[m].captures;
      if (captures.empty()) continue;
      __builtin_prefetch(captures.back().row.get());
      __builtin_prefetch(captures.front().row.get());
    }
  }
  const auto cells_of = [](const T* row, std::size_t& bytes) -> const char* {
    // A null or empty row gives zero bytes, so begin() is not dereferenced for it and the loops
    // over the result do nothing.
    bytes = row != nullptr && !row->empty() ? row->size() * sizeof(*row->begin()) : 0;
    return bytes != 0 ? reinterpret_cast<const char*>(&*row->begin()) : nullptr;
  };
  if (const KeyMatches* e = entry(2)) {
    for (std::size_t m = 0; m < std::min(e->matches.size(), kMatches); ++m) {
      const auto& captures = e->matches[m].captures;
      if (captures.empty()) continue;
      for (const T* row : {captures.back().row.get(), captures.front().row.get()}) {
        std::size_t bytes = 0;
        const char* cells = cells_of(row, bytes);
        for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(cells + b);
      }
    }
  }
  // The cells of the row whose key a later call reads, kAhead rows on.
  if (i + 2 * kAhead < n) {
    std::size_t bytes = 0;
    const char* cells = cells_of(&rows[i + 2 * kAhead].value, bytes);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(cells + b);
  }
}

template <typename T, typename Out>
void CepOperator<T, Out>::mark_dirty_(const std::string& key, KeyMatches& entry) {
  // The flag keeps a key from entering dirty_ twice between snapshots, however many rows change
  // it.
  if (!keyed_ || entry.dirty) return;
  entry.dirty = true;
  dirty_.push_back(key);
}

// Offers one row to the key's ways, group by group, then starts a new group from the row, emits
// what is settled and stores the rest. Survivors are gathered in next_ in their old order, because
// both preference within a group and the order of groups are expressed by position.
template <typename T, typename Out>
void CepOperator<T, Out>::advance_for_key_(std::int64_t key, const Record<T>& record, OutRows& out) {
  put_key_bytes(key, key_bytes_);
  working_.load(key_bytes_);
  auto it = partials_.find(key_bytes_);
  Live* partials = it != partials_.end() ? &it->second.matches : nullptr;
  // current_ is the shared copy of this row; a copy left from the previous row would be captured
  // in its place.
  current_.reset();
  const std::size_t n = pattern_.steps().size();
  const std::optional<std::int64_t>& within = pattern_.within();
  Live& next = next_;
  next.clear();
  for (std::size_t i = 0; partials != nullptr && i < partials->size();) {
    const std::uint64_t group = (*partials)[i].group;
    std::size_t end = i;
    while (end < partials->size() && (*partials)[end].group == group) ++end;
    std::optional<Match> held;
    std::optional<Match> accepted;
    // Set once a way completes the match: the ways after it in the group are less preferred and
    // are dropped.
    bool cut = false;
    for (; i < end; ++i) {
      Match& p = (*partials)[i];
      // The match this group found earlier. It captures no further rows and waits for the more
      // preferred ways ahead of it.
      if (p.step_index >= n) {
        held = std::move(p);
        continue;
      }
      if (cut) {
        recycle_(p);
        continue;
      }
      // Expired before the row is offered: a match waiting out its trailing
      // negative step completes at its deadline.
      if (within && record.event_time && has_rows_(p) &&
          static_cast<__int128>(*record.event_time) - p.start_time > *within) {
        // The comparison before this is strict and done in 128 bits so that it cannot overflow.
        // With a window of 10 and a start at 100, a row at 110 is still offered; one at 111 finds
        // the way expired, and if it was waiting, its match completes with time 110.
        if (waits_out_negative_(p)) {
          p.accept_time = rivul::detail::saturating_add(p.start_time, *within);
          p.step_index = static_cast<std::uint32_t>(n);
          p.step_count = 0;
          accepted = std::move(p);
          cut = true;
        } else {
          recycle_(p);
        }
        continue;
      }
      // expand_ appends the ways that go on to next and returns true when this one led to a
      // completed match.
      cut = expand_(std::move(p), record, next, accepted, 0);
    }
    // Only ways preferred to the held match are still going: one of them
    // completing replaces it.
    if (accepted) {
      if (held) recycle_(*held);
      held = std::move(accepted);
    }
    // Pushed after the group's open ways, which keeps the match last in its group, where resolve_
    // looks for it.
    if (held) next.push_back(std::move(*held));
  }
  // Its matches have been moved out or recycled by now; clearing keeps the vector's room for the
  // swap further on.
  if (partials != nullptr) partials->clear();
  // The row starts a group of its own; ways that captured nothing are the
  // next row's to start.
  Match fresh = fresh_();
  fresh.group = next_group_++;
  const std::size_t first = next.size();
  std::optional<Match> accepted;
  expand_(std::move(fresh), record, next, accepted, 0);
  // A first step that skipped the row leaves a way without rows. Keeping it would add one idle way
  // per row, and the next row gets a fresh one anyway.
  for (std::size_t k = first; k < next.size();) {
    if (has_rows_(next[k])) {
      ++k;
      continue;
    }
    recycle_(next[k]);
    next.erase(next.begin() + static_cast<std::ptrdiff_t>(k));
  }
  if (accepted) next.push_back(std::move(*accepted));
  // Runs before the list is stored back, so that matches emitted or evicted here are not kept for
  // the key.
  resolve_(next, out, record.event_time);
  // A row only completed matches took is free again.
  if (current_ && current_.use_count() == 1 && spare_rows_.size() < kSpareRows) {
    spare_rows_.push_back(std::const_pointer_cast<T>(std::move(current_)));
  }
  current_.reset();
  if (partials == nullptr) {
    // A key without an entry gets one only when something is left to remember.
    if (next.empty()) return;
    it = partials_.emplace(key_bytes_, KeyMatches{}).first;
    partials = &it->second.matches;
  }
  // The swap leaves the emptied old vector in next_, so its room serves the next row.
  std::swap(*partials, next);
  // With keyed state the emptied entry stays, because snapshot_timers still has to erase the key
  // from the backend.
  if (partials->empty() && !keyed_) {
    working_.erase(key_bytes_);
    return;
  }
  mark_dirty_(key_bytes_, it->second);
  // Committed after the swap, when the entry has its new contents.
  working_.commit(key_bytes_);
}

// Adds a way to alive unless an equivalent one of its group is already there. Since ways arrive in
// order of preference, the one already present is the one to keep.
template <typename T, typename Out>
void CepOperator<T, Out>::keep_(Live& alive, Match m) {
  const auto& steps = pattern_.steps();
  // Two ways in one state go on alike: the later, less preferred one goes.
  const auto count = [&](const Match& w) {
    if (w.step_index >= steps.size()) return w.step_count;
    const Step<T>& s = steps[w.step_index];
    // In an unbounded step, counts past the minimum behave alike: with a minimum of 2, counts of 2
    // and 5 both compare as 2.
    return s.max == kUnbounded ? std::min(w.step_count, s.min) : w.step_count;
  };
  for (const Match& a : alive) {
    // The last rows are compared by pointer, which works because ways that capture the same
    // incoming row share one copy. The equal sizes make back() valid on m whenever it is valid on
    // a.
    if (a.group == m.group && a.step_index == m.step_index && count(a) == count(m) &&
        a.captures.size() == m.captures.size() &&
        (a.captures.empty() || a.captures.back().row == m.captures.back().row)) {
      recycle_(m);
      return;
    }
  }
  alive.push_back(std::move(m));
}

// Offers one row to one way and follows it through as many steps as the row can decide. Ways that
// go on are added to alive in order of preference; a completed match lands in accepted and returns
// true, which tells the caller to drop what is less preferred. The way p is used up in either
// case.
template <typename T, typename Out>
bool CepOperator<T, Out>::expand_(Match p, const Record<T>& record, Live& alive, std::optional<Match>& accepted,
                                  std::size_t depth) {
  const std::vector<Step<T>>& steps = pattern_.steps();
  const std::size_t n = steps.size();
  const T& row = record.value;
  const auto accepts = [&](const Step<T>& step, const Match& m) {
    if (!step.predicate) return true;
    // The view is shared scratch, refilled for each predicate call because the previous call may
    // have shown another match.
    view_of_(m);
    return step.predicate(row, view_);
  };
  const auto move_on = [](Match& m) {
    ++m.step_index;
    m.step_count = 0;
  };
  // A match without rows is none.
  const auto accept = [&](Match m) {
    if (!has_rows_(m)) {
      recycle_(m);
      return false;
    }
    // This is the time of the row that settled the match, which need not be a row it captured: a
    // last step with room for more can end on a row that does not fit it.
    m.accept_time = record.event_time;
    accepted = std::move(m);
    return true;
  };
  // Each further round has moved one step on, so n + 1 rounds are enough to pass the last step.
  for (std::size_t round = 0; round <= n; ++round) {
    if (p.step_index >= n) return accept(std::move(p));
    const Step<T>& s = steps[p.step_index];
    const bool ok = accepts(s, p);
    if (is_negative(s.kind)) {
      // The row the step forbids has come, so the way is dropped.
      if (ok) {
        recycle_(p);
        return false;
      }
      // A trailing step of this kind has no later row to confirm it; the way waits here until its
      // time runs out in advance_for_key_ or prune_expired_.
      if (p.step_index + 1 == n && s.kind == EdgeKind::NotFollowedBy) {
        keep_(alive, std::move(p));
        return false;
      }
      move_on(p);
      if (p.step_index == n) return accept(std::move(p));
      // The step looks at just one row, and this row was it, so the following step begins with the
      // next one.
      if (s.kind == EdgeKind::NotNext) {
        keep_(alive, std::move(p));
        return false;
      }
      continue;
    }
    if (!ok) {
      if (p.step_count < s.min) {
        // A strict step that still needs rows tolerates no gap, so a row that does not fit ends
        // the way. The other kinds keep waiting in the same step.
        const bool strict = s.kind == EdgeKind::Next || (s.kind == EdgeKind::Begin && pattern_.contiguous());
        if (strict) {
          recycle_(p);
        } else {
          keep_(alive, std::move(p));  // the row is skipped
        }
        return false;
      }
      // The step has its minimum, so it closes here and the same row is offered to the next step.
      move_on(p);
      if (p.step_index == n) return accept(std::move(p));
      continue;
    }
    // The step may take the row, and past its min leave it to the next
    // step; a greedy step prefers taking it, a reluctant one leaving it.
    const bool may_leave = p.step_count >= s.min && depth <= n;
    // For a step with minimum 1 that holds one row, a second fitting row splits the way in two:
    // one takes the row, the other leaves it to the next step. A reluctant step tries leaving
    // first, and if that completes the match the taking way is dropped.
    if (may_leave && s.reluctant) {
      Match leave = p;
      move_on(leave);
      if (expand_(std::move(leave), record, alive, accepted, depth + 1)) {
        recycle_(p);
        return true;
      }
    }
    Match leave;
    if (may_leave && !s.reluctant) {
      // Copied before the capture changes p, as the leaving way must not contain this row.
      leave = p;
      move_on(leave);
    }
    if (p.step_count < s.max) {
      const std::int64_t t = record.event_time.value_or(0);
      // The first captured row fixes the start from which the window, the partial TTL and the skip
      // strategies measure. A row without an event time counts as time 0.
      if (!has_rows_(p)) p.start_time = t;
      capture_(p, row, &s.name, t);
      ++p.step_count;
    }
    // A step that is full moves on at once, so a pattern ending in a step with maximum 1 completes
    // on the row it captures.
    if (p.step_count >= s.max) move_on(p);
    if (p.step_index == n) {
      if (accept(std::move(p))) {
        if (may_leave && !s.reluctant) recycle_(leave);
        return true;
      }
    } else {
      keep_(alive, std::move(p));
    }
    // Expanded after the taking way was added, which keeps alive in order of preference for a
    // greedy step.
    if (may_leave && !s.reluctant) return expand_(std::move(leave), record, alive, accepted, depth + 1);
    return false;
  }
  keep_(alive, std::move(p));
  return false;
}

// Whether the way is a match already if no more rows come: its current step has its minimum, and
// each later step is optional and not negative. Steps with minimums 1, 0 and 0 can end in the
// first step after one row.
template <typename T, typename Out>
bool CepOperator<T, Out>::can_end_(const Match& p) const {
  const auto& steps = pattern_.steps();
  if (p.step_index >= steps.size()) return true;
  if (p.step_count < steps[p.step_index].min || is_negative(steps[p.step_index].kind)) return false;
  for (std::size_t k = p.step_index + 1; k < steps.size(); ++k) {
    if (is_negative(steps[k].kind) || steps[k].min > 0) return false;
  }
  return has_rows_(p);
}

// Settles each group at the end of the input. The first way that can end replaces the match the
// group held, because open ways are preferred to it; the other ways go. What remains is at most
// one completed match per group. It uses next_ as scratch, so it must not run while
// advance_for_key_ is filling that list.
template <typename T, typename Out>
void CepOperator<T, Out>::finish_(Live& list) {
  const std::size_t n = pattern_.steps().size();
  Live& out = next_;
  out.clear();
  for (std::size_t i = 0; i < list.size();) {
    const std::uint64_t group = list[i].group;
    std::optional<Match> held;
    bool found = false;
    for (; i < list.size() && list[i].group == group; ++i) {
      Match& p = list[i];
      if (found && p.step_index < n) {
        recycle_(p);
        continue;
      }
      if (p.step_index >= n) {
        if (!held) held = std::move(p);
        continue;
      }
      if (!can_end_(p)) {
        recycle_(p);
        continue;
      }
      // The most preferred way that may end here is the group's match.
      if (held) recycle_(*held);
      p.step_index = static_cast<std::uint32_t>(n);
      p.step_count = 0;
      // No row or watermark completes these matches, so they take the time of their last captured
      // row where it has one.
      if (!p.captures.empty() && p.captures.back().timed) p.accept_time = p.captures.back().time;
      held = std::move(p);
      found = true;
    }
    if (held) out.push_back(std::move(*held));
  }
  std::swap(list, out);
  out.clear();
}

// Emits the matches of leading groups that have no open way and applies the skip strategy of each
// to the groups behind it. Matches thus leave in the order in which their groups started.
template <typename T, typename Out>
void CepOperator<T, Out>::resolve_(Live& list, OutRows& out, std::optional<std::int64_t> now) {
  const std::size_t n = pattern_.steps().size();
  const SkipStrategy& skip = pattern_.skip();
  std::size_t begin = 0;
  while (begin < list.size()) {
    std::size_t end = begin;
    bool open = false;
    for (; end < list.size() && list[end].group == list[begin].group; ++end) open = open || list[end].step_index < n;
    // An open group holds back the finished ones behind it, since its own match, once found, may
    // evict them.
    if (open) break;
    // A group without ways in progress holds only its match.
    Match& m = list[end - 1];
    emit_match_(m, out, m.accept_time ? m.accept_time : now);
    std::size_t kept = list.size();
    if (skip.kind != SkipKind::NoSkip) {
      kept = end;
      for (std::size_t r = end; r < list.size(); ++r) {
        if (should_evict_for_strategy_(m, list[r])) {
          recycle_(list[r]);
          continue;
        }
        // Moves survivors forward in order over evicted places; the tail from kept on is erased
        // once this group is done.
        if (kept != r) std::swap(list[kept], list[r]);
        ++kept;
      }
    }
    // Recycled after the eviction loop, because m refers into this group and the loop still reads
    // it.
    for (std::size_t r = begin; r < end; ++r) recycle_(list[r]);
    begin = end;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(begin));
  // The time does not outlast this call. A match still held back goes out later with the time of
  // the row or watermark that releases it, as it would after a restore.
  for (Match& m : list) m.accept_time.reset();
}

template <typename T, typename Out>
typename CepOperator<T, Out>::Match CepOperator<T, Out>::fresh_() {
  if (spare_.empty()) return Match{};
  Match m = std::move(spare_.back());
  spare_.pop_back();
  return m;
}

// Takes a match's storage back for reuse. The fields are reset here because fresh_ hands a spare
// out as it is. When the spare list is full, or the match has no room worth keeping, m is left for
// its owner to destroy.
template <typename T, typename Out>
void CepOperator<T, Out>::recycle_(Match& m) {
  constexpr std::size_t kSpares = 64;
  // A row no other match holds keeps its cells' room for a later capture.
  for (Capture<T>& c : m.captures) {
    if (c.row && c.row.use_count() == 1 && spare_rows_.size() < kSpareRows) {
      spare_rows_.push_back(std::const_pointer_cast<T>(std::move(c.row)));
    }
  }
  if (m.captures.capacity() == 0 || spare_.size() >= kSpares) return;
  m.captures.clear();
  m.uneven = false;
  m.accept_time.reset();
  m.start_time = 0;
  m.step_index = 0;
  m.step_count = 0;
  spare_.push_back(std::move(m));
}

// The first capture of the current row makes the shared copy, and further captures in other ways
// add a reference to it. A spare row is assigned over, which lets it reuse its storage.
template <typename T, typename Out>
void CepOperator<T, Out>::capture_(Match& m, const T& row, const std::string* variable, std::int64_t time) {
  if (!current_) {
    if (spare_rows_.empty()) {
      current_ = std::make_shared<const T>(row);
    } else {
      std::shared_ptr<T> reused = std::move(spare_rows_.back());
      spare_rows_.pop_back();
      *reused = row;
      current_ = std::move(reused);
    }
  }
  m.captures.push_back(Capture<T>{current_, variable, time});
}

template <typename T, typename Out>
void CepOperator<T, Out>::emit_match_(const Match& p, OutRows& out, std::optional<EventTime> time) {
  view_of_(p);
  if (emit_all_) {
    // One match may give several rows here; they share the match's time.
    for (Out& row : emit_all_(view_)) out.push_back(Record<Out>{std::move(row), time, std::nullopt});
    return;
  }
  out.push_back(Record<Out>{emit_one_(view_), time, std::nullopt});
}

template <typename T, typename Out>
bool CepOperator<T, Out>::has_rows_(const Match& p) {
  // An even match has a row in each capture, so a non-empty list is enough; an uneven one may hold
  // variables or times without a row.
  if (!p.uneven) return !p.captures.empty();
  return std::any_of(p.captures.begin(), p.captures.end(), [](const Capture<T>& c) { return c.row != nullptr; });
}

// Prepares view_ for predicates and emitters. For an uneven match the i-th row is paired with the
// i-th variable and the surplus is left out: three rows and two variables give two pairs.
template <typename T, typename Out>
void CepOperator<T, Out>::view_of_(const Match& p) {
  if (!p.uneven) {
    view_.assign(p.captures);
    return;
  }
  paired_.clear();
  std::size_t v = 0;
  for (const Capture<T>& c : p.captures) {
    if (!c.row) continue;
    while (v < p.captures.size() && p.captures[v].variable == nullptr) ++v;
    if (v == p.captures.size()) break;
    paired_.push_back(Capture<T>{c.row, p.captures[v++].variable, 0, false});
  }
  view_.assign(paired_);
}

// Decides whether emitting m removes q, a match or way of a later group.
template <typename T, typename Out>
bool CepOperator<T, Out>::should_evict_for_strategy_(const Match& m, const Match& q) const {
  const SkipStrategy& skip = pattern_.skip();
  // The time of the first or the last row m captured for the skip variable.
  const auto variable_time = [&](bool first) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> found;
    if (!m.uneven) {
      for (const Capture<T>& c : m.captures) {
        // Restored names may come from other_variables_, so the text is compared and not the
        // pointer.
        if (*c.variable != skip.variable) continue;
        found = c.time;
        if (first) break;
      }
      return found;
    }
    // The i-th variable with the i-th time, as the stored lists pair them.
    std::vector<const std::string*> variables;
    std::vector<std::int64_t> times;
    for (const Capture<T>& c : m.captures) {
      if (c.variable != nullptr) variables.push_back(c.variable);
      if (c.timed) times.push_back(c.time);
    }
    for (std::size_t i = 0; i < std::min(variables.size(), times.size()); ++i) {
      if (*variables[i] != skip.variable) continue;
      found = times[i];
      if (first) break;
    }
    return found;
  };
  switch (skip.kind) {
    case SkipKind::NoSkip:
      return false;
    case SkipKind::SkipPastLastRow: {
      std::optional<std::int64_t> last;
      for (auto c = m.captures.rbegin(); c != m.captures.rend() && !last; ++c) {
        if (c->timed) last = c->time;
      }
      // Equal times are evicted too: with m's last row at 50, a q that started at 50 goes and one
      // that started at 51 stays.
      return last.value_or(m.start_time) >= q.start_time;
    }
    case SkipKind::SkipToNextRow:
      return q.start_time == m.start_time;
    case SkipKind::SkipToFirst:
    case SkipKind::SkipToLast: {
      const auto t = variable_time(skip.kind == SkipKind::SkipToFirst);
      // If m captured nothing for the skip variable there is no time to compare with, and q stays.
      return t && q.start_time < *t;
    }
  }
  return false;
}

template <typename T, typename Out>
bool CepOperator<T, Out>::waits_out_negative_(const Match& p) const {
  const auto& steps = pattern_.steps();
  return !steps.empty() && p.step_index + 1 == steps.size() && steps.back().kind == EdgeKind::NotFollowedBy;
}

// Handles expiry first, then the end of the input, then timers, and forwards the watermark last,
// so that the matches it completes go downstream ahead of it.
template <typename T, typename Out>
void CepOperator<T, Out>::on_watermark(Watermark watermark, Output& out) {
  const auto& within = pattern_.within();
  const auto& ttl = pattern_.partial_ttl();
  std::optional<std::int64_t> bound;
  if (within && ttl) {
    // The shorter limit decides: at watermark 100 with a window of 30 and a TTL of 20 the horizon
    // is 80, so a way that started at 79 expires and one at 80 stays.
    bound = std::min(*within, *ttl);
  } else if (within) {
    bound = within;
  } else if (ttl) {
    bound = ttl;
  }
  if (bound) prune_expired_(saturating_sub(watermark.timestamp, *bound), watermark, out);
  // The end of the input: no later row can extend a match.
  if (watermark.timestamp == std::numeric_limits<std::int64_t>::max()) {
    OutRows output;
    working_.visit([&](const std::string& key, KeyMatches& entry) {
      if (entry.matches.empty()) return keyed_;
      finish_(entry.matches);
      // After finish_ no way is open, so this call emits or evicts whatever the key still has.
      resolve_(entry.matches, output, std::nullopt);
      mark_dirty_(key, entry);
      return keyed_ || !entry.matches.empty();
    });
    if (!output.empty()) out.emit_data(Batch<Out>(std::move(output)));
  }
  this->fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
}

// Completes or drops the ways that started before the horizon, in each key. Completed matches are
// exempt from expiry, as they merely wait for their turn.
template <typename T, typename Out>
void CepOperator<T, Out>::prune_expired_(std::int64_t horizon, Watermark watermark, Output& out) {
  OutRows output;
  const std::size_t n = pattern_.steps().size();
  const auto expired = [&](const Match& p) { return p.step_index < n && p.start_time < horizon; };
  working_.visit([&](const std::string& key, KeyMatches& entry) {
    Live& matches = entry.matches;
    if (std::none_of(matches.begin(), matches.end(), expired)) return true;
    // A way waiting out its trailing negative step completes at the
    // watermark, as its group's match; the others expired go.
    for (std::size_t i = 0; i < matches.size(); ++i) {
      Match& p = matches[i];
      if (!expired(p) || !waits_out_negative_(p)) continue;
      // Moving the step index past the end also takes this match out of reach of the expired test,
      // so the erase further on spares it.
      p.step_index = static_cast<std::uint32_t>(n);
      p.step_count = 0;
      p.accept_time = watermark.timestamp;
      // It ends the less preferred ways of its group and the match it held.
      std::size_t end = i + 1;
      while (end < matches.size() && matches[end].group == p.group) ++end;
      for (std::size_t r = i + 1; r < end; ++r) recycle_(matches[r]);
      matches.erase(matches.begin() + static_cast<std::ptrdiff_t>(i + 1), matches.begin() + static_cast<std::ptrdiff_t>(end));
    }
    std::erase_if(matches, expired);
    // Dropping open ways can leave a group with just its held match, which may now be emitted, and
    // groups behind it with it.
    resolve_(matches, output, watermark.timestamp);
    mark_dirty_(key, entry);
    // An entry emptied under keyed state is kept for snapshot_timers, which removes it together
    // with the stored key.
    return keyed_ || !matches.empty();
  });
  if (!output.empty()) out.emit_data(Batch<Out>(std::move(output)));
}

// Writes the keys changed since the last snapshot, so the cost follows the number of changed keys
// and not the number of keys held.
template <typename T, typename Out>
void CepOperator<T, Out>::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) {
  Operator<T, Out>::snapshot_timers(backend, op, name);
  if (!keyed_ || dirty_.empty()) return;
  KeyedState<std::int64_t, Matches> slot(backend, op, kSlot, int64_codec(), matches_codec(row_codec_));
  for (const std::string& key : dirty_) {
    auto it = partials_.find(key);
    // An entry without matches has no stored form; its key is erased from the backend, and the
    // in-memory entry kept for this purpose goes with it.
    if (it == partials_.end() || it->second.matches.empty()) {
      slot.erase(key_of_bytes(key));
      if (it != partials_.end()) working_.erase(key);
      continue;
    }
    slot.put(key_of_bytes(key), stored_(it->second.matches));
    // Reset so that the next change lists the key in dirty_ again.
    it->second.dirty = false;
  }
  dirty_.clear();
}

// The member bodies are in this source file, so other row types need an instantiation of their own
// here.
template class CepOperator<sql::Row, sql::Row>;

}  // namespace rivul::cep
