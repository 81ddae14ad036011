#pragma once

// Compact states: the count, sum, avg, min and max of integers held as one
// block of 8-byte words per owner (a group, a window, a session) instead of
// AggStates: per aggregate a count, a count and an int64 exact sum whose
// double is the double sum, or an extreme and whether there is one; the
// aggregates of one column share its count. The AggStates are made exactly
// from the words when a path that needs them (a result, a checkpoint, a
// value that is no integer, a sum past 64 bits) reaches the owner, so
// results and stored bytes are those of the states.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/rows/row.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/agg_state.h"
#include "sql_ops/aggregate/columnar_fold.h"

namespace rivul::sql {

// What a result needs of one aggregate's state.
struct CompactAcc {
  std::int64_t count = 0;
  __int128 exact = 0;
  double sum = 0;
  std::int64_t extreme = 0;
  std::string_view text;  // the extreme of a text column
  bool has_extreme = false;
};

class CompactStates {
 public:
  // Whether words can stand for the states of every aggregate.
  static bool suits(std::span<const AggSpec> aggs);
  // The words of the aggregates, which stay the owner's and in place;
  // `texts[j]` set (when given) keeps min or max j as a text beside the
  // block instead of a word.
  void plan(std::span<const AggSpec> aggs, std::span<const char> texts = {});
  std::size_t width() const noexcept { return width_; }
  // Texts a block keeps beside it.
  std::size_t texts() const noexcept { return texts_; }
  bool text(std::size_t j) const noexcept { return text_at_[j] >= 0; }
  std::uint32_t count_at(std::size_t j) const noexcept { return count_at_[j]; }

  // The accumulators of a block (and its texts, when it keeps any).
  void load(const std::int64_t* block, const std::string* texts, CompactAcc* accs) const;
  // False when a total passes 64 bits, or a double sum is not its exact
  // sum's double: the caller then makes the states.
  bool store(std::int64_t* block, std::string* texts, const CompactAcc* accs) const;
  // Folds one row, or the listed rows of a batch, into a block as the row
  // kernels fold an integer, a null or a missing cell; false, with the
  // block unchanged, when a value is not an integer (or a sum passes 64
  // bits). `accs` is room for one accumulator per aggregate.
  bool fold_row(std::int64_t* block, std::string* texts, const Row& row, CompactAcc* accs) const;
  bool fold_slice(std::int64_t* block, std::string* texts, std::span<const VecAggCol> columns,
                  std::span<const std::int64_t> rows, CompactAcc* accs) const;
  // The states a block stands for, written over `states` (one per
  // aggregate, each reset first).
  void states_of(const std::int64_t* block, const std::string* texts, AggState* states, CompactAcc* accs) const;
  // The block of the states (a block without texts), when words can stand
  // for them exactly: false otherwise, the block then unspecified.
  bool block_of(std::span<const AggState> states, std::int64_t* block, CompactAcc* accs) const;

  // The fields the row kernels keep for these functions, read from a state;
  // false for a state words do not continue exactly as they would (a sum or
  // mean that holds a decimal, a double or more than 100 bits, an extreme
  // that is no integer, or of a text column no text but a decimal's).
  static bool acc_of(const AggState& state, const AggSpec& spec, CompactAcc& acc, bool text = false);
  // The state the row kernels leave after the rows the accumulator took.
  static void state_of(const CompactAcc& acc, const AggSpec& spec, AggState& state, bool text = false);

 private:
  std::span<const AggSpec> aggs_;
  // Per aggregate, its words in a block: its count (of rows, or of values
  // of its input column, which every aggregate of that column shares and a
  // min or max keeps as whether it took one), and its own word (a sum's
  // exact total, an integer extreme; -1: none). The pairs of aggregates
  // that share a count.
  std::vector<std::uint32_t> count_at_;
  std::vector<int> own_at_;
  std::vector<std::pair<std::size_t, std::size_t>> sharing_;
  std::size_t width_ = 0;
  bool rows_only_ = false;  // every aggregate counts rows: a fold adds to their words alone
  // Per aggregate, its place among a block's texts (else -1).
  std::vector<int> text_at_;
  std::size_t texts_ = 0;
};

}  // namespace rivul::sql
