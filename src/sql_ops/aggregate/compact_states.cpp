/*
 * Keeps a group's counts, integer sums, averages, minima and maxima as a flat block of 64-bit
 * words, with strings beside it for text extremes. The layout comes from plan, which has to run
 * before any call that reads or writes a block. Folding unpacks the block into the caller's
 * scratch accumulators, adds the input there and packs the result back. When a result does not fit
 * the words exactly, the call returns false and leaves block and strings as they were. Two further
 * paths convert between these blocks and full AggStates.
 */
#include "sql_ops/aggregate/compact_states.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "expr/column_lookup.h"
#include "json/decimal.h"
#include "sql_ops/aggregate/int128.h"

namespace rivul::sql {

using config::JsonValue;

namespace {

// An integer folded into an accumulator as the row kernels fold it: into a
// sum (and its count) or an extreme.
void fold_integer(AggFold fold, std::int64_t v, CompactAcc& acc) {
  // The exact and the double sum advance together, because store later compares them to see
  // whether the integer alone can stand for both.
  if (fold == AggFold::sum) {
    acc.exact += v;
    acc.sum += static_cast<double>(v);
    ++acc.count;
  } else if (!acc.has_extreme || (fold == AggFold::min ? v < acc.extreme : v > acc.extreme)) {
    acc.extreme = v;
    acc.has_extreme = true;
  }
}

}  // namespace

// Judges the specs alone, not the column types: a min over doubles passes here, and the fold then
// returns false at the first value that is no integer. An empty list does not suit.
bool CompactStates::suits(std::span<const AggSpec> aggs) {
  for (const AggSpec& spec : aggs) {
    const bool plain = spec.kind == AggFn::count || spec.kind == AggFn::sum || spec.kind == AggFn::avg ||
                       ((spec.kind == AggFn::min || spec.kind == AggFn::max) && !spec.retractable);
    if (spec.is_udaf || spec.distinct || !plain) return false;
  }
  return !aggs.empty();
}

// Gives each aggregate a count word and, where needed, a value word. For count(*), sum(a) and an
// integer min(a), the count words are 0, 1 and 1, the value words none, 2 and 3, and the width is
// 4. The texts flags may be fewer than the aggregates; those without a flag hold no text.
void CompactStates::plan(std::span<const AggSpec> aggs, std::span<const char> texts) {
  aggs_ = aggs;
  text_at_.assign(aggs.size(), -1);
  texts_ = 0;
  for (std::size_t j = 0; j < texts.size() && j < aggs.size(); ++j) {
    if (texts[j] != 0) text_at_[j] = static_cast<int>(texts_++);
  }
  rows_only_ = !aggs.empty() && std::all_of(aggs.begin(), aggs.end(),
                                            [](const AggSpec& spec) { return spec.fold == AggFold::count_rows; });
  count_at_.clear();
  own_at_.clear();
  sharing_.clear();
  width_ = 0;
  std::vector<std::pair<std::string, std::uint32_t>> column_counts;
  for (std::size_t j = 0; j < aggs.size(); ++j) {
    const AggSpec& spec = aggs[j];
    std::uint32_t count_at = static_cast<std::uint32_t>(width_);
    // Aggregates of one column skip the same nulls, so they can share one count word. A DISTINCT
    // aggregate or one without a column takes its own.
    if (!spec.distinct && !spec.input_column.empty()) {
      auto it = std::find_if(column_counts.begin(), column_counts.end(),
                             [&](const auto& c) { return c.first == spec.input_column; });
      if (it == column_counts.end()) {
        column_counts.emplace_back(spec.input_column, count_at);
        ++width_;
      } else {
        count_at = it->second;
      }
    } else {
      ++width_;
    }
    // Each pair on one count word is recorded, so that store can check that both agree before
    // either writes it.
    for (std::size_t k = 0; k < j; ++k) {
      if (count_at_[k] == count_at) sharing_.emplace_back(k, j);
    }
    count_at_.push_back(count_at);
    const bool own = spec.kind != AggFn::count && text_at_[j] < 0;
    own_at_.push_back(own ? static_cast<int>(width_++) : -1);
  }
}

// Rebuilds the accumulators from the words; accs needs one entry per aggregate. The double sum is
// derived from the integer, which is exact to the bit only because store refused any other sum.
void CompactStates::load(const std::int64_t* block, const std::string* texts, CompactAcc* accs) const {
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    const std::int64_t count = block[count_at_[j]];
    const std::int64_t own = own_at_[j] >= 0 ? block[own_at_[j]] : 0;
    CompactAcc& acc = accs[j];
    acc = CompactAcc{};
    switch (aggs_[j].kind) {
      case AggFn::count: acc.count = count; break;
      case AggFn::sum:
      case AggFn::avg:
        acc.count = count;
        acc.exact = own;
        acc.sum = static_cast<double>(own);
        break;
      default:
        acc.extreme = own;
        // The count word doubles as the presence flag, so an extreme of 0 differs from no extreme
        // at all.
        acc.has_extreme = count != 0;
        if (text_at_[j] >= 0) {
          acc.text = texts[text_at_[j]];
        }
        break;
    }
  }
}

// Every check comes before the first write, so a false return leaves the block and the texts
// unchanged.
bool CompactStates::store(std::int64_t* block, std::string* texts, const CompactAcc* accs) const {
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    // Only the final sum has to fit 64 bits: a slice may pass the int64 maximum and come back.
    if (accs[j].exact > std::numeric_limits<std::int64_t>::max() ||
        accs[j].exact < std::numeric_limits<std::int64_t>::min()) {
      return false;
    }
    // The double sum is kept as the exact sum's double: one added in steps
    // that rounded (past 2^53) is not.
    const auto kind = aggs_[j].kind;
    // Starting at 2^53 and adding 1 twice, the double stays at 2^53 while the exact sum reaches
    // 2^53 + 2, so the state is refused. Comparing bits also tells -0.0 from 0.0.
    if ((kind == AggFn::sum || kind == AggFn::avg) &&
        std::bit_cast<std::uint64_t>(accs[j].sum) !=
            std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<std::int64_t>(accs[j].exact)))) {
      return false;
    }
  }
  // The aggregates of one column count its values alike, a min or max by
  // whether it took one; any other state keeps its own fields.
  const auto extreme = [&](std::size_t j) {
    const AggFn kind = aggs_[j].kind;
    return kind != AggFn::count && kind != AggFn::sum && kind != AggFn::avg;
  };
  const auto counted = [&](std::size_t j) {
    return extreme(j) ? std::int64_t{accs[j].has_extreme ? 1 : 0} : accs[j].count;
  };
  // Against a min or max, a count is reduced to zero or not zero: a sum of 3 values agrees with a
  // min that has an extreme. Two counts have to be equal.
  for (const auto& [j, k] : sharing_) {
    const std::int64_t a = extreme(k) ? std::int64_t{counted(j) != 0} : counted(j);
    const std::int64_t b = extreme(j) ? std::int64_t{counted(k) != 0} : counted(k);
    if (a != b) return false;
  }
  // A min or max writes its count first, so that a count of the same values
  // writes over it.
  for (const bool extremes : {true, false}) {
    for (std::size_t j = 0; j < aggs_.size(); ++j) {
      if (extreme(j) == extremes) block[count_at_[j]] = counted(j);
    }
  }
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    const CompactAcc& acc = accs[j];
    switch (aggs_[j].kind) {
      case AggFn::count: break;
      case AggFn::sum:
      case AggFn::avg: block[own_at_[j]] = static_cast<std::int64_t>(acc.exact); break;
      default:
        if (own_at_[j] >= 0) block[own_at_[j]] = acc.extreme;
        if (text_at_[j] >= 0) {
          // The text may be a batch's, or this one itself.
          std::string& text = texts[text_at_[j]];
          if (text.data() != acc.text.data() || text.size() != acc.text.size()) text.assign(acc.text);
        }
        break;
    }
  }
  return true;
}

// Folds one row. The text slots are carried through unchanged, since a cell that is neither null
// nor an int64 makes a min, max or sum return false.
bool CompactStates::fold_row(std::int64_t* block, std::string* texts, const Row& row, CompactAcc* accs) const {
  if (rows_only_) {
    for (const std::uint32_t at : count_at_) ++block[at];
    return true;
  }
  load(block, texts, accs);
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    const AggSpec& spec = aggs_[j];
    CompactAcc& acc = accs[j];
    if (spec.fold == AggFold::count_rows) {
      ++acc.count;
      continue;
    }
    const JsonValue& cell = *operators::row_cell(row, spec.input);
    if (cell.kind() == JsonValue::null_kind) continue;
    if (spec.fold == AggFold::count_cells) {
      ++acc.count;
      continue;
    }
    const auto* v = std::get_if<std::int64_t>(&cell.value);
    // Aggregates earlier in the list have already advanced, but only in accs; the block is written
    // by store alone.
    if (v == nullptr) return false;
    fold_integer(spec.fold, *v, acc);
  }
  return store(block, texts, accs);
}

// Takes one aggregate at a time over all the rows, so the state is loaded and stored once per
// slice. The range and rounding checks therefore apply to the slice's end result.
bool CompactStates::fold_slice(std::int64_t* block, std::string* texts, std::span<const VecAggCol> columns,
                               std::span<const std::int64_t> rows, CompactAcc* accs) const {
  if (rows_only_) {
    for (const std::uint32_t at : count_at_) block[at] += static_cast<std::int64_t>(rows.size());
    return true;
  }
  load(block, texts, accs);
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    const AggSpec& spec = aggs_[j];
    const VecAggCol& c = columns[j];
    CompactAcc& acc = accs[j];
    if (spec.fold == AggFold::count_rows) {
      acc.count += static_cast<std::int64_t>(rows.size());
      continue;
    }
    // A column the batch lacks counts as all null and leaves the accumulator as loaded.
    if (c.column == nullptr) continue;
    const bool nulls = c.column->null_count() > 0;
    if (spec.fold == AggFold::count_cells) {
      for (const std::int64_t r : rows) acc.count += !nulls || !c.column->IsNull(r) ? 1 : 0;
      continue;
    }
    if (c.int64_values == nullptr && c.int32_values == nullptr) return false;
    for (const std::int64_t r : rows) {
      if (nulls && c.column->IsNull(r)) continue;
      fold_integer(spec.fold, c.integer_at(r), acc);
    }
  }
  return store(block, texts, accs);
}

// Reads a full state into an accumulator, or returns false when integers cannot express it. A text
// extreme is borrowed from the state, which has to outlive the use of acc.
bool CompactStates::acc_of(const AggState& s, const AggSpec& spec, CompactAcc& acc, bool text) {
  acc = CompactAcc{};
  acc.count = s.count;
  acc.sum = s.sum;
  switch (spec.kind) {
    case AggFn::count: return true;
    case AggFn::sum:
    case AggFn::avg: {
      // Values without an exact sum were doubles (or unreadable decimals):
      // words would store them as integers that summed to the double.
      if (!s.has_dec_sum) return s.count == 0;
      const config::Decimal& d = s.extras_read().dec_sum;
      // A decimal input is refused even when its total is whole, because the words have no place
      // for the saw_decimal flag.
      if (!s.dec_sum_exact || s.saw_decimal || d.scale != 0) return false;
      acc.exact = agg_detail::int128_of(d.value);
      constexpr __int128 kReach = __int128(1) << 100;
      // The bound is far above what a block holds, and leaves the 128-bit sum room for further
      // int64 values.
      return acc.exact < kReach && acc.exact > -kReach;
    }
    default: {
      if (!s.has_minmax) return true;
      const JsonValue& v = spec.kind == AggFn::min ? s.min : s.max;
      if (text) {
        const auto* t = std::get_if<std::string>(&v.value);
        // A decimal cell is also held as a string, but must not pass for plain text.
        if (t == nullptr || config::is_dec_cell(v)) return false;
        acc.text = *t;
        acc.has_extreme = true;
        return true;
      }
      if (!v.is<std::int64_t>()) return false;
      acc.extreme = v.get<std::int64_t>();
      acc.has_extreme = true;
      return true;
    }
  }
}

// Writes only the fields its kind uses and nothing for an absent extreme, so whatever s held
// before remains unless the caller resets it.
void CompactStates::state_of(const CompactAcc& acc, const AggSpec& spec, AggState& s, bool text) {
  switch (spec.kind) {
    case AggFn::count: s.count = acc.count; return;
    case AggFn::sum:
    case AggFn::avg:
      // No value ever: a state that took some and gave them back keeps its total.
      if (acc.count == 0 && !s.has_dec_sum) return;
      s.count = acc.count;
      s.sum = acc.sum;
      s.extras().dec_sum = config::Decimal{agg_detail::decimal128_of(acc.exact), 0};
      s.has_dec_sum = true;
      return;
    default: {
      if (!acc.has_extreme) return;
      JsonValue& v = spec.kind == AggFn::min ? s.min : s.max;
      s.has_minmax = true;
      if (!text) {
        v = JsonValue(acc.extreme);
        return;
      }
      // The text may be the state's own: it is kept when unchanged.
      const auto* t = std::get_if<std::string>(&v.value);
      if (t == nullptr || *t != acc.text) v = JsonValue(std::string(acc.text));
      return;
    }
  }
}

// Overwrites one state per aggregate; accs is scratch space of the same length.
void CompactStates::states_of(const std::int64_t* block, const std::string* texts, AggState* states,
                              CompactAcc* accs) const {
  load(block, texts, accs);
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    // Reset states keep their extras, which read as a fresh state's.
    states[j].reset();
    state_of(accs[j], aggs_[j], states[j], text_at_[j] >= 0);
  }
}

// The reverse of states_of, for integer layouts only: there is no place to put texts, and store is
// handed a null pointer for them. On false the block is untouched, though accs may be partly
// overwritten.
bool CompactStates::block_of(std::span<const AggState> states, std::int64_t* block, CompactAcc* accs) const {
  if (texts_ > 0 || states.size() != aggs_.size()) return false;
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    if (!acc_of(states[j], aggs_[j], accs[j])) return false;
  }
  return store(block, nullptr, accs);
}

}  // namespace rivul::sql
