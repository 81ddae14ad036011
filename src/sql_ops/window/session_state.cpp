/*
 * Implements the storage, merging and byte form of a group's sessions. SessionStates holds either
 * an array of aggregate states or plain int64 words in the same 16 bytes, and room_ tells which:
 * kWords marks words, other values are the room for states. The codec and merge_session_into work
 * on states, so a session held as words has to be turned back into states before it reaches them.
 * Merging folds one aggregate at a time, by the user's closure or field by field.
 */
#include "sql_ops/window/session_state.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "sql/rows/row_json_codec.h"
#include "sql_ops/aggregate/agg_codec.h"
#include "sql_ops/aggregate/agg_kernels.h"

namespace rivul::sql {

namespace {

// start, end, key text length and state count.
constexpr std::size_t kFixedSessionBytes = 8 + 8 + 4 + 4;
// The fewest bytes a state takes in its byte form: a bound for the count check.
constexpr std::size_t kLeastStateBytes = 1;

// The map key is written as the start, and the fields must be read back in this order. A compact
// session reports no states and would be written with a count of 0, and an int_key is not written,
// so callers first bring sessions to their stored form.
void encode_session_map_into(const SessionMap& sessions, Bytes& out) {
  detail::append_u32_le(out, static_cast<std::uint32_t>(sessions.size()));
  for (const auto& [start, session] : sessions) {
    detail::append_le(out, static_cast<std::uint64_t>(start));
    detail::append_le(out, static_cast<std::uint64_t>(session.end));
    agg_codec_detail::put_json(out, config::JsonValue(to_json_object(session.row)));
    detail::append_u32_le(out, static_cast<std::uint32_t>(session.accs.size()));
    for (const AggState& state : session.accs) agg_codec_detail::encode_agg_state(out, state);
  }
}

std::optional<SessionMap> decode_session_map(std::span<const std::byte> bytes) {
  agg_codec_detail::Reader in(bytes);
  const std::uint32_t count = in.u32();
  if (!in.ok) return std::nullopt;
  SessionMap sessions;
  if (count == 0) return sessions;
  // Refuses an impossible count before the loop: each session needs at least 24 bytes, so a count
  // of 1000 cannot fit in 100 bytes.
  if (!in.can_hold(count, kFixedSessionBytes)) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    Session session;
    session.start = in.i64();
    session.end = in.i64();
    config::JsonValue keys = in.json();
    if (!in.ok) return std::nullopt;
    if (auto* object = std::get_if<config::JsonValue::Object>(&keys.value)) {
      session.row = row_columns_from_json(std::move(*object));
    }
    const std::uint32_t states = in.u32();
    if (!in.ok || !in.can_hold(states, kLeastStateBytes)) return std::nullopt;
    session.accs.reserve(states);
    for (std::uint32_t s = 0; s < states; ++s) {
      session.accs.push_back(agg_codec_detail::decode_agg_state(in));
      if (!in.ok) return std::nullopt;
    }
    // The first of two sessions with one start is kept.
    sessions.try_emplace(session.start, std::move(session));
  }
  return sessions;
}

// Adds counts value by value: {a: 2} taking in {a: 3, b: 1} becomes {a: 5, b: 1}. A sum beyond
// int32 throws, and entries added before that stay.
template <typename Multiset>
void add_counts(Multiset& into, const Multiset& from) {
  for (const auto& [value, count] : from) {
    auto [it, inserted] = into.try_emplace(value, 0);
    std::int32_t sum = 0;
    if (__builtin_add_overflow(it->second, count, &sum)) throw_multiplicity_overflow();
    it->second = sum;
  }
}

void merge_udaf(AggState& into, const AggState& from, const AggSpec& spec) {
  // Tested before the closure and DISTINCT checks, so a source that never initialised its
  // accumulator merges as a no-op instead of throwing.
  if (!from.udaf_initialised) return;
  ensure_udaf_init(into, spec.udaf->init);
  if (!spec.udaf->merge) {
    throw std::runtime_error("UDAF '" + spec.fn +
                             "' used in a SESSION window but has no merge closure; register a merge closure or use it "
                             "only with TUMBLE/HOP/CUMULATE/GROUP BY");
  }
  if (spec.distinct) {
    throw std::runtime_error("DISTINCT " + spec.fn +
                             " cannot merge SESSION windows (cross-session dedup is not possible over an opaque "
                             "accumulator); use TUMBLE/HOP/CUMULATE/GROUP BY");
  }
  AggStateExtras& x = into.extras();
  x.udaf_acc = spec.udaf->merge(x.udaf_acc, from.extras_read().udaf_acc);
}

void merge_state(AggState& into, const AggState& from, const AggSpec& spec) {
  into.sum += from.sum;
  into.sum_sq += from.sum_sq;
  into.count += from.count;
  if (from.has_dec_sum) agg_kernel_detail::add_to_dec_sum(into, from.extras_read().dec_sum);
  into.saw_decimal = into.saw_decimal || from.saw_decimal;
  // One inexact side is enough to make the merged decimal sum inexact.
  into.dec_sum_exact = into.dec_sum_exact && from.dec_sum_exact;
  if (from.has_extras()) {
    const AggStateExtras& f = from.extras_read();
    AggStateExtras& x = into.extras();
    add_value_keys(x, f);
    add_counts(x.json_values, f.json_values);
    // The source's values go behind the target's own, so the caller's choice of target decides the
    // order: the window operator passes the earlier session as the target.
    x.percentile_values.insert(x.percentile_values.end(), f.percentile_values.begin(), f.percentile_values.end());
    x.array_values.insert(x.array_values.end(), f.array_values.begin(), f.array_values.end());
  }
  // The source's extreme joins as one more value would, compared as the
  // kernels compare values.
  if ((spec.kind == AggFn::min || spec.kind == AggFn::max) && from.has_minmax) {
    const bool is_min = spec.kind == AggFn::min;
    agg_kernel_detail::fold_extreme(into, is_min, is_min ? from.min : from.max);
  }
}

}  // namespace

// A compact session has size 0, so each index throws here instead of reading words as states.
AggState& SessionStates::at(std::size_t i) {
  if (i >= size()) throw std::out_of_range("session states: no state " + std::to_string(i));
  return states_[i];
}

const AggState& SessionStates::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("session states: no state " + std::to_string(i));
  return states_[i];
}

SessionStates::SessionStates(const SessionStates& other) { *this = other; }

SessionStates& SessionStates::operator=(const SessionStates& other) {
  // Without this check, release_ would free the very states about to be copied.
  if (this == &other) return *this;
  if (other.compact()) {
    make_words(other.size_);
    std::copy_n(other.words(), size_, words());
    return *this;
  }
  release_();
  reserve(other.size_);
  for (const AggState& state : other) push_back(state);
  return *this;
}

// Copying the union's bytes moves whichever member is in use, a pointer or the single word itself,
// and room_ carries the form along. The source is left empty and owning nothing.
SessionStates::SessionStates(SessionStates&& other) noexcept
    : size_(std::exchange(other.size_, 0)), room_(std::exchange(other.room_, 0)) {
  std::memcpy(&word_, &other.word_, sizeof word_);
  other.states_ = nullptr;
}

SessionStates& SessionStates::operator=(SessionStates&& other) noexcept {
  if (this == &other) return *this;
  release_();
  std::memcpy(&word_, &other.word_, sizeof word_);
  size_ = std::exchange(other.size_, 0);
  room_ = std::exchange(other.room_, 0);
  other.states_ = nullptr;
  return *this;
}

void SessionStates::release_() noexcept {
  if (compact()) {
    // A single word lives inside the union, where there is no block to free; reading it as a
    // pointer would delete an arbitrary address.
    if (size_ > 1) delete[] words_;
  } else if (states_ != nullptr) {
    std::destroy_n(states_, size_);
    std::allocator<AggState>().deallocate(states_, room_);
  }
  states_ = nullptr;
  size_ = 0;
  room_ = 0;
}

// Needs states rather than words, and room for at least size_ of them. The size is saved because
// release_, which destroys the moved-from states and frees their block, also resets it to 0.
void SessionStates::regrow_(std::size_t room) {
  AggState* grown = std::allocator<AggState>().allocate(room);
  std::uninitialized_move_n(states_, size_, grown);
  const std::uint32_t size = size_;
  release_();
  states_ = grown;
  size_ = size;
  room_ = static_cast<std::uint32_t>(room);
}

// Grows to exactly n, and shrinking keeps the room: with size 2 and room 4, resize(3) constructs
// one state in place, and resize(1) then destroys two.
void SessionStates::resize(std::size_t n) {
  if (compact()) release_();
  if (n > room_) regrow_(n);
  if (n > size_) {
    std::uninitialized_value_construct_n(states_ + size_, n - size_);
  } else {
    std::destroy_n(states_ + n, size_ - n);
  }
  size_ = static_cast<std::uint32_t>(n);
}

void SessionStates::reserve(std::size_t n) {
  if (compact()) release_();
  if (n > room_) regrow_(n);
}

// Taken by value, so pushing one of the container's own states survives the regrow. Room doubles
// from 1: 1, 2, 4, 8.
void SessionStates::push_back(AggState state) {
  if (compact()) release_();
  if (size_ == room_) regrow_(std::max<std::size_t>(1, 2 * std::size_t{room_}));
  std::construct_at(states_ + size_, std::move(state));
  ++size_;
}

void SessionStates::make_words(std::size_t width) {
  // The states' room goes too: a session that takes words keeps no more.
  release_();
  if (width > 1) {
    words_ = new std::int64_t[width]();
  } else {
    word_ = 0;
  }
  size_ = static_cast<std::uint32_t>(width);
  room_ = kWords;
}

void SessionStates::drop_words() noexcept {
  if (compact()) release_();
}

Codec<SessionMap> session_map_codec() {
  Codec<SessionMap> c;
  c.encode = [](const SessionMap& sessions) {
    Bytes out;
    encode_session_map_into(sessions, out);
    return out;
  };
  c.decode = decode_session_map;
  c.encode_into = encode_session_map_into;
  return c;
}

// Room is charged by capacity, so unused slots count. Each state then adds what it retains beyond
// 104: capacity 2 with one state retaining 150 gives 208 + 46 = 254 for the states.
std::uint64_t session_retained_bytes(const Session& session) {
  std::uint64_t total = 104 + 40 * std::uint64_t(session.row.capacity());
  for (const auto& [name, cell] : session.row) total += cell.retained_bytes() - 32;
  total += 104 * std::uint64_t(session.accs.capacity());
  for (const AggState& state : session.accs) total += agg_state_retained_bytes(state) - 104;
  return total;
}

std::uint64_t session_map_retained_bytes(const SessionMap& sessions) {
  std::uint64_t total = 24;
  for (const auto& [start, session] : sessions) total += session_retained_bytes(session);
  return total;
}

// Bounds 100..200 taking in 350..400 become 100..400. If the start moves, the caller must re-key
// the session in its map. The loop stops at the shortest of the three lists, so a session still
// held as words would widen the bounds but fold no aggregate.
void merge_session_into(Session& into, const Session& from, std::span<const AggSpec> aggs, bool values_in_cells) {
  into.start = std::min(into.start, from.start);
  into.end = std::max(into.end, from.end);
  for (std::size_t j = 0; j < aggs.size() && j < into.accs.size() && j < from.accs.size(); ++j) {
    const AggSpec& spec = aggs[j];
    if (spec.is_udaf) {
      merge_udaf(into.accs[j], from.accs[j], spec);
    } else if (!(values_in_cells && splits_aggregate_values(spec))) {
      merge_state(into.accs[j], from.accs[j], spec);
    }
  }
}

}  // namespace rivul::sql
