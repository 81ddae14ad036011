#pragma once

// The keyed pattern-matching engine: for every input row it takes the row's
// key and advances each of that key's partial matches against it, in the
// order they were started; every row also starts a new one. The matches
// started at one row form a group, ordered by preference: where a step could
// take the row or leave it to the next step, both ways go on, the greedy one
// (taking it) first. The first way to complete holds the group's match and
// ends the less preferred ways; the match is final once the ways preferred to
// it have all died, and it is emitted once the groups started before it are
// final too. Then the pattern's skip strategy decides which other matches of
// the key survive it. Watermarks drop the matches that outlived the pattern's
// time bounds, completing those that waited out a trailing negative step, and
// the end of the input completes every match whose remaining steps may be
// empty.
//
// A key's partial matches are kept decoded in memory, charged to the job's
// budget when it has one. With a state backend the keys that changed are
// written to the keyed slot "__cep_partials__" at each checkpoint, and open
// reads the slot back; an entry there that does not decode fails the stage.
// Instantiated for rows in and rows out only (cep_operator.cpp).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql/rows/working_set.h"
#include "sql_ops/cep/key_table.h"
#include "sql_ops/cep/partial_match.h"
#include "sql_ops/cep/pattern.h"

namespace rivul::cep {

template <typename T, typename Out>
class CepOperator final : public Operator<T, Out> {
 public:
  using Input = typename Operator<T, Out>::Input;
  using Output = typename Operator<T, Out>::Output;
  using KeyFn = std::function<std::int64_t(const T&)>;
  // ONE ROW PER MATCH: one output row of a completed match.
  using EmitOne = std::function<Out(const MatchView<T>&)>;
  // ALL ROWS PER MATCH: any number of output rows of a completed match.
  using EmitAll = std::function<std::vector<Out>(const MatchView<T>&)>;
  using Matches = std::vector<detail::PartialMatch<T>>;

  static constexpr char kSlot[] = "__cep_partials__";

  // Both throw std::runtime_error "CepOperator: invalid pattern - <why>" for
  // a pattern that does not validate.
  CepOperator(Pattern<T> pattern, Codec<T> row_codec, KeyFn key_fn, EmitAll emit_all, std::string name);
  CepOperator(Pattern<T> pattern, Codec<T> row_codec, KeyFn key_fn, EmitOne emit_one, std::string name);
  // Captures point at the pattern's variable names.
  CepOperator(const CepOperator&) = delete;
  CepOperator& operator=(const CepOperator&) = delete;

  void open() override;
  void process(const Input& element, Output& out) override;
  void on_watermark(Watermark watermark, Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) override;
  std::string name() const override { return name_; }

  // The stored value of one key: the key's partial matches in the order they
  // were started.
  static Codec<Matches> matches_codec(Codec<T> row_codec);

 private:
  // A partial match as held in memory: its stored form with each capture's
  // row, variable and time side by side, and the row shared with the key's
  // other matches that captured it, so a row is copied once however many
  // matches take it.
  struct Match {
    std::int64_t start_time = 0;
    std::vector<Capture<T>> captures;
    std::uint32_t step_index = 0;  // the step count: a group's match, complete
    std::uint32_t step_count = 0;
    bool uneven = false;  // read back with lists of different lengths
    std::uint64_t group = 0;  // the row it started at, as a number of this operator
    // A group's match completed by the row being processed carries its time
    // until the step ends; one held longer is emitted at the time of the row
    // (or watermark) that makes it final.
    std::optional<std::int64_t> accept_time;
  };
  using Live = std::vector<Match>;

  struct KeyMatches {
    Live matches;
    bool dirty = false;  // changed since the last checkpoint
  };
  // By the key's 8 little-endian bytes. With a state backend a key whose
  // matches are all gone keeps an empty entry until the next checkpoint
  // erases it from the slot.
  using Table = KeyTable<KeyMatches>;
  using OutRows = typename Batch<Out>::Rows;

  void validate_();
  // Reads the key of the row kAhead rows on, and starts loading what
  // advancing the rows between will read, a step per row: a row's key's
  // index slot, entry and matches, their first and latest captures, those
  // captures' rows, and the cells of the row whose key is read next, so
  // that the cache misses of a key overlap the work on the rows before it.
  void warm_(const typename Batch<T>::Rows& rows, std::size_t i);
  // Reads row j's key into batch_keys_ and starts loading its index slot.
  void read_key_(const typename Batch<T>::Rows& rows, std::size_t j);
  static constexpr std::size_t kAhead = 8;
  void advance_for_key_(std::int64_t key, const Record<T>& record, OutRows& out);
  // Offers the row to p and to every way p may go on with it, in order of
  // preference: the ways that live on are kept in `alive`, and the first way
  // that completes becomes `accepted` and ends the offering (true).
  bool expand_(Match p, const Record<T>& record, Live& alive, std::optional<Match>& accepted, std::size_t depth);
  // Keeps m unless its group holds a more preferred way in the same state.
  void keep_(Live& alive, Match m);
  // Emits the final matches of the groups at the front of the list, oldest
  // first, and applies the skip strategy of each; stops at the first group
  // that still has ways in progress.
  void resolve_(Live& list, OutRows& out, std::optional<std::int64_t> now);
  // At the end of the input: each group's most preferred way whose remaining
  // steps may be empty completes.
  void finish_(Live& list);
  bool can_end_(const Match& p) const;
  void emit_match_(const Match& p, OutRows& out, std::optional<EventTime> time);
  // Points the view at p's captures; an uneven match's rows and variables
  // are paired in order first.
  void view_of_(const Match& p);
  static bool has_rows_(const Match& p);
  bool should_evict_for_strategy_(const Match& completed, const Match& candidate) const;
  // At the trailing NotFollowedBy step, waiting for its deadline.
  bool waits_out_negative_(const Match& p) const;
  void prune_expired_(std::int64_t horizon, Watermark watermark, Output& out);
  void mark_dirty_(const std::string& key, KeyMatches& entry);
  static Matches stored_(const Live& matches);
  Live live_(Matches matches);
  // The pattern's own name, or a lasting copy of one only stored matches use.
  const std::string* variable_(const std::string& name);

  Pattern<T> pattern_;
  Codec<T> row_codec_;
  KeyFn key_fn_;
  EmitOne emit_one_;
  EmitAll emit_all_;
  std::string name_;
  Table partials_;
  sql::WorkingSet<Table> working_{partials_};
  bool keyed_ = false;  // a state backend holds the slot
  std::vector<std::string> dirty_;
  // A dropped match, emptied, to start a later one with: its lists keep
  // their room.
  Match fresh_();
  void recycle_(Match& m);
  std::uint64_t next_group_ = 0;
  Live next_;  // the key's list being rebuilt
  // The row being processed is copied on its first capture and shared by
  // every match of the key that captures it.
  void capture_(Match& m, const T& row, const std::string* variable, std::int64_t time);

  // Reused from row to row.
  std::string key_bytes_;
  std::size_t last_output_ = 0;  // rows the last batch emitted
  std::vector<std::int64_t> batch_keys_;  // of the batch being processed
  Live spare_;
  std::vector<std::shared_ptr<T>> spare_rows_;
  static constexpr std::size_t kSpareRows = 256;
  std::shared_ptr<const T> current_;
  std::deque<std::string> other_variables_;
  MatchView<T> view_;
  std::vector<Capture<T>> paired_;
};

extern template class CepOperator<sql::Row, sql::Row>;

}  // namespace rivul::cep
