/*
 * Builds and checks patterns, and groups a match's captured rows by variable for the predicates
 * that ask. The builder methods act on the step added last, so their order matters; misuse they
 * can see at once throws std::logic_error, while rules about the pattern as a whole wait for
 * validate(). A view groups lazily, at most once per assign(), and keeps its storage for the next
 * match.
 */
#include "sql_ops/cep/pattern.h"

#include <algorithm>
#include <stdexcept>

namespace rivul::cep {

namespace {

// Captures name their variable by the pattern's own string, and callers
// mostly ask by it too: the same characters need no compare.
bool same_name(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.data() == b.data() || a == b);
}

}  // namespace

template <typename T>
void MatchView<T>::group_() const {
  if (grouped_) return;
  grouped_ = true;
  // Entries from used_ on are spares with empty rows, kept for their capacity; clearing the used
  // ones before resetting used_ keeps that true.
  for (std::size_t v = 0; v < used_; ++v) variables_[v].rows.clear();
  used_ = 0;
  for (std::size_t i = 0; i < captured_; ++i) {
    const std::string_view name = *(*captures_)[i].variable;
    // A variable's rows are captured one after another: the last variable is
    // nearly always the one.
    std::size_t v = used_;
    // v == used_ means not found. For captures A, B, A the third misses the last variable B, and
    // the loop then finds A at 0, so A holds two rows and the order stays A, B.
    if (used_ > 0 && same_name(variables_[used_ - 1].name, name)) {
      v = used_ - 1;
    } else {
      for (std::size_t w = 0; w + 1 < used_; ++w) {
        if (same_name(variables_[w].name, name)) {
          v = w;
          break;
        }
      }
    }
    if (v == used_) {
      if (used_ == variables_.size()) variables_.emplace_back();
      variables_[used_].name = name;
      ++used_;
    }
    variables_[v].rows.push_back((*captures_)[i].row.get());
  }
}

template <typename T>
const std::vector<const T*>* MatchView<T>::find(std::string_view variable) const {
  // The pointer returned leads into the view's own storage, which the next grouping after an
  // assign() refills.
  group_();
  for (std::size_t v = 0; v < used_; ++v) {
    if (same_name(variables_[v].name, variable)) return &variables_[v].rows;
  }
  return nullptr;
}

template <typename T>
Pattern<T> Pattern<T>::begin(std::string name) {
  Pattern pattern;
  Step<T> first;
  first.name = std::move(name);
  pattern.steps_.push_back(std::move(first));
  return pattern;
}

template <typename T>
Pattern<T>& Pattern<T>::not_followed_by(std::string name) {
  // Also accepted on an empty pattern; validate() then rejects it, as the first step is not a
  // Begin.
  Step<T> step;
  step.name = std::move(name);
  step.kind = EdgeKind::NotFollowedBy;
  steps_.push_back(std::move(step));
  return *this;
}

template <typename T>
Pattern<T>& Pattern<T>::where(Predicate predicate) {
  if (steps_.empty()) throw std::logic_error("Pattern::where called before begin()");
  steps_.back().predicate = std::move(predicate);
  return *this;
}

template <typename T>
void Pattern<T>::check_quantifiable_(const char* operation) const {
  if (steps_.empty()) throw std::logic_error(std::string("Pattern::") + operation + " called before any step");
  if (is_negative(steps_.back().kind)) {
    throw std::logic_error(std::string("Pattern::") + operation + " cannot apply to negative step '" +
                           steps_.back().name + "'");
  }
}

template <typename T>
Pattern<T>& Pattern<T>::times(std::uint32_t min, std::uint32_t max) {
  // Comes first because it also proves that there is a last step to change. After it, times(0, 3)
  // passes, while times(0, 0) and times(3, 2) throw.
  check_quantifiable_("times");
  // min 0 passes despite the wording: it makes the step optional.
  if (max == 0 || min > max) {
    throw std::logic_error("Pattern::times: require 1 <= min <= max (got min=" + std::to_string(min) +
                           ", max=" + std::to_string(max) + ")");
  }
  steps_.back().min = min;
  steps_.back().max = max;
  return *this;
}

template <typename T>
Pattern<T>& Pattern<T>::optional() {
  check_quantifiable_("optional");
  // Replaces both bounds: one_or_more() followed by optional() means zero or one row, not zero or
  // more.
  steps_.back().min = 0;
  steps_.back().max = 1;
  return *this;
}

template <typename T>
Pattern<T>& Pattern<T>::one_or_more() {
  check_quantifiable_("one_or_more");
  steps_.back().min = 1;
  steps_.back().max = kUnbounded;
  return *this;
}

template <typename T>
Pattern<T>& Pattern<T>::within(std::int64_t ms) {
  within_ = ms;
  return *this;
}

template <typename T>
std::string Pattern<T>::validate() const {
  // Reports only the first problem found. The empty check must lead, since front() and back()
  // below need a step.
  if (steps_.empty()) return "pattern is empty (call begin(...))";
  if (steps_.front().kind != EdgeKind::Begin) return "first step must have Begin edge kind";
  for (std::size_t i = 1; i < steps_.size(); ++i) {
    if (steps_[i].kind == EdgeKind::Begin) return "step '" + steps_[i].name + "' has Begin edge but is not first";
  }
  for (const Step<T>& step : steps_) {
    // The quantifier methods refuse negative steps, but steps() hands out mutable steps, so the
    // bounds are checked again.
    if (is_negative(step.kind) && (step.min != 1 || step.max != 1)) {
      return "negative step '" + step.name + "' cannot carry a quantifier";
    }
  }
  // Only within() satisfies this; a partial_ttl does not count.
  if (steps_.back().kind == EdgeKind::NotFollowedBy && !within_) {
    return "trailing not_followed_by step '" + steps_.back().name +
           "' requires .within(duration) so the negative deadline is bounded";
  }
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    for (std::size_t j = i + 1; j < steps_.size(); ++j) {
      // Rows are grouped by step name, so two steps sharing one would have their rows merged in a
      // view.
      if (steps_[i].name == steps_[j].name) return "duplicate step name '" + steps_[i].name + "'";
    }
  }
  return {};
}

// The member templates are defined only in this file, so another row type needs its own
// instantiations here.
template class MatchView<sql::Row>;
template class Pattern<sql::Row>;

}  // namespace rivul::cep
