#pragma once

// The pattern a keyed pattern-matching operator looks for: an ordered list of
// steps, one per pattern variable, each with how it relates to the step
// before it, an optional predicate and a quantifier; the time bounds of a
// match and what a completed match does to the other matches of its key.
// Instantiated for SQL rows only (pattern.cpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/rows/row.h"

namespace rivul::cep {

// Values fixed: they are part of what a pattern means, not an order of use.
enum class EdgeKind : std::uint8_t {
  Begin = 0,          // the first step; a row it rejects before its min is skipped
  Next = 1,           // strict contiguity: a row it rejects before its min ends the match
  FollowedBy = 2,     // relaxed contiguity: a row it rejects before its min is skipped
  NotNext = 3,        // the next row must not match
  NotFollowedBy = 4,  // no later row may match; last, it holds the match open until `within`
};

inline bool is_negative(EdgeKind kind) noexcept { return kind == EdgeKind::NotNext || kind == EdgeKind::NotFollowedBy; }

// The largest quantifier bound, which means unbounded.
inline constexpr std::uint32_t kUnbounded = 4294967295u;

// One row a match in progress captured: the row, shared with the key's
// other matches that captured it, the variable that took it (a name that
// outlives the match) and the row's event time, 0 without one. Every
// capture the engine makes has all three; only a match read back from a
// stored form whose lists differ in length lacks some (null, or `timed`
// false), and is viewed through its rows and variables paired in order.
template <typename T>
struct Capture {
  std::shared_ptr<const T> row;
  const std::string* variable = nullptr;
  std::int64_t time = 0;
  bool timed = true;
};

// The rows a match in progress has captured, by variable, each variable's in
// capture order; variables without rows are absent. Holds pointers into the
// match it was built from and lives no longer than that match is unchanged.
// The grouping by variable is made on first use: a predicate that reads only
// the latest row never pays for it.
template <typename T>
class MatchView {
 public:
  struct Variable {
    std::string_view name;
    std::vector<const T*> rows;
  };

  // Rebuilt in place, so that a view reused for match after match allocates
  // only while it grows.
  void assign(const std::vector<Capture<T>>& captures) noexcept {
    captures_ = &captures;
    captured_ = captures.size();
    grouped_ = false;
  }

  // The row captured last, or null when none was.
  const T* latest() const noexcept { return captured_ == 0 ? nullptr : (*captures_)[captured_ - 1].row.get(); }
  // The rows of `variable`, or null when it captured none.
  const std::vector<const T*>* find(std::string_view variable) const;
  bool empty() const noexcept { return captured_ == 0; }
  // The variables with rows, in the order of their first captured row.
  typename std::vector<Variable>::const_iterator begin() const {
    group_();
    return variables_.begin();
  }
  typename std::vector<Variable>::const_iterator end() const {
    group_();
    return variables_.begin() + static_cast<std::ptrdiff_t>(used_);
  }

 private:
  void group_() const;

  const std::vector<Capture<T>>* captures_ = nullptr;
  std::size_t captured_ = 0;
  mutable bool grouped_ = true;
  mutable std::vector<Variable> variables_;
  mutable std::size_t used_ = 0;
};

template <typename T>
struct Step {
  using Predicate = std::function<bool(const T&, const MatchView<T>&)>;

  std::string name;
  EdgeKind kind = EdgeKind::Begin;
  Predicate predicate;  // empty: every row matches
  std::uint32_t min = 1;
  std::uint32_t max = 1;  // kUnbounded: no bound
  // A repeating step past its min hands a row to the next step when that
  // step accepts it too, instead of keeping it.
  bool reluctant = false;
};

enum class SkipKind : std::uint8_t {
  NoSkip = 0,
  SkipPastLastRow = 1,
  SkipToNextRow = 2,
  SkipToFirst = 3,
  SkipToLast = 4,
};

// Which other partial matches of a key a completed match removes.
struct SkipStrategy {
  SkipKind kind = SkipKind::NoSkip;
  std::string variable;  // of SkipToFirst and SkipToLast
};

template <typename T>
class Pattern {
 public:
  using Predicate = typename Step<T>::Predicate;

  Pattern() = default;

  // A pattern of one Begin step named `name` that accepts every row once.
  static Pattern begin(std::string name);
  Pattern& not_followed_by(std::string name);
  // The predicate of the last step.
  Pattern& where(Predicate predicate);
  // The quantifiers set the last step's; min 0 makes it optional.
  Pattern& times(std::uint32_t min, std::uint32_t max);
  Pattern& optional();
  Pattern& one_or_more();
  // The longest event-time span of a match from its first row, in ms.
  Pattern& within(std::int64_t ms);

  // Empty when the pattern is usable, otherwise what is wrong with it.
  std::string validate() const;

  std::vector<Step<T>>& steps() noexcept { return steps_; }
  const std::vector<Step<T>>& steps() const noexcept { return steps_; }
  const std::optional<std::int64_t>& within() const noexcept { return within_; }
  // A further bound on how long a partial match lives, applied on watermarks.
  const std::optional<std::int64_t>& partial_ttl() const noexcept { return partial_ttl_; }
  void set_partial_ttl(std::optional<std::int64_t> ms) { partial_ttl_ = ms; }
  const SkipStrategy& skip() const noexcept { return skip_; }
  void set_skip(SkipStrategy skip) { skip_ = std::move(skip); }
  // Whether the first step too ends a match at a row it rejects before its
  // min, as every Next step does: the rows of a match are then consecutive.
  bool contiguous() const noexcept { return contiguous_; }
  void set_contiguous(bool contiguous) noexcept { contiguous_ = contiguous; }

 private:
  void check_quantifiable_(const char* operation) const;

  std::vector<Step<T>> steps_;
  std::optional<std::int64_t> within_;
  std::optional<std::int64_t> partial_ttl_;
  SkipStrategy skip_;
  bool contiguous_ = false;
};

extern template class MatchView<sql::Row>;
extern template class Pattern<sql::Row>;

}  // namespace rivul::cep
