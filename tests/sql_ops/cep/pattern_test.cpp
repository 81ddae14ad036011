// Patterns as their builder operations make them and as validate judges
// them: every message, and the order in which the checks report.

#include "sql_ops/cep/pattern.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace rivul::cep {
namespace {

using sql::Row;
using P = Pattern<Row>;

// Leaves the bounds and the predicate at their defaults; the cases show the bounds as {1,1}.
// Building a step by hand gives edges at places the cases need, such as a Begin step in third
// position.
Step<Row> step(const char* name, EdgeKind kind) {
  Step<Row> s;
  s.name = name;
  s.kind = kind;
  return s;
}

// Appends directly to the step list, past the builder operations, so a misplaced step is left for
// validate to report. Calls nest from the inside out: with(with(P::begin("A"), B), C) holds A, B,
// C.
P with(P p, Step<Row> s) {
  p.steps().push_back(std::move(s));
  return p;
}

// The last step's quantifier, then what validate says ("valid" for nothing).
std::string judged(const P& p) {
  // Needs at least one step, since back() on an empty list is undefined. The case of an empty
  // pattern therefore calls validate directly, and times or where on an empty pattern throws
  // before this function is entered.
  const auto& last = p.steps().back();
  const std::string problem = p.validate();
  // For example, times(0, 3) gives "{0,3} valid", and one_or_more shows the largest 32-bit value
  // as its max, which stands for no upper limit.
  return "{" + std::to_string(last.min) + "," + std::to_string(last.max) + "} " + (problem.empty() ? "valid" : problem);
}

TEST(Pattern, BuilderOperationsAndValidateGiveTheirMessages) {
  struct Case {
    const char* title;
    // Held as a function so that the operations run inside the try block of the loop. Built
    // eagerly, a throwing case would end the test while the table was still being filled.
    std::function<std::string()> outcome;  // what the operations give, or "throws <message>"
    std::string expected;
  };
  // Bad bounds and misplaced operations throw at the call, while faults of the whole pattern come
  // back as text from validate. A min of 0 is taken as long as max is at least 1: 0..3 passes and
  // 0..0 throws.
  const Case cases[] = {
      {"begin alone: one step that takes one row", [] { return judged(P::begin("A")); }, "{1,1} valid"},
      {"an empty pattern", [] { return P().validate(); }, "pattern is empty (call begin(...))"},
      {"a first step that is not Begin",
       [] {
         P p = P::begin("A");
         p.steps().front().kind = EdgeKind::Next;
         return p.validate();
       },
       "first step must have Begin edge kind"},
      {"a Begin step third", [] { return with(with(P::begin("A"), step("B", EdgeKind::Next)), step("C", EdgeKind::Begin)).validate(); },
       "step 'C' has Begin edge but is not first"},
      {"a negative step with a quantifier set on its fields",
       [] {
         // Raising max alone, with min still 1, already counts as a quantifier; a later case does
         // the same by lowering min to 0.
         P p = with(P::begin("A"), step("X", EdgeKind::NotNext));
         p.steps().back().max = 2;
         return p.validate();
       },
       "negative step 'X' cannot carry a quantifier"},
      {"a trailing not_followed_by without within", [] { return P::begin("A").not_followed_by("X").validate(); },
       "trailing not_followed_by step 'X' requires .within(duration) so the negative deadline is bounded"},
      {"... with within", [] { return judged(P::begin("A").not_followed_by("X").within(1000)); }, "{1,1} valid"},
      {"a trailing NotNext, and a time-to-live without within",
       [] {
         // Unlike a trailing not_followed_by, this edge needs no within, and a time-to-live set
         // without within is accepted too.
         P p = with(P::begin("A"), step("X", EdgeKind::NotNext));
         p.set_partial_ttl(50);
         return judged(p);
       },
       "{1,1} valid"},
      {"names A, B, A", [] { return with(with(P::begin("A"), step("B", EdgeKind::Next)), step("A", EdgeKind::Next)).validate(); },
       "duplicate step name 'A'"},
      {"names A, A", [] { return with(P::begin("A"), step("A", EdgeKind::FollowedBy)).validate(); },
       "duplicate step name 'A'"},
      {"the first failing check is reported: kind before names",
       [] {
         // Two faults at once, a repeated name and a first step of the wrong kind; only the kind
         // may be reported.
         P p = with(P::begin("A"), step("A", EdgeKind::Next));
         p.steps().front().kind = EdgeKind::FollowedBy;
         return p.validate();
       },
       "first step must have Begin edge kind"},
      {"... a negative quantifier before the trailing deadline",
       [] {
         // This pattern also lacks within, so the expected message shows that the quantifier check
         // runs before the deadline check.
         P p = P::begin("A").not_followed_by("X");
         p.steps().back().min = 0;
         return p.validate();
       },
       "negative step 'X' cannot carry a quantifier"},
      {"times 0..3", [] { return judged(P::begin("A").times(0, 3)); }, "{0,3} valid"},
      {"times 2..2", [] { return judged(P::begin("A").times(2, 2)); }, "{2,2} valid"},
      {"times 3..2", [] { return judged(P::begin("A").times(3, 2)); },
       "throws Pattern::times: require 1 <= min <= max (got min=3, max=2)"},
      {"times 0..0", [] { return judged(P::begin("A").times(0, 0)); },
       "throws Pattern::times: require 1 <= min <= max (got min=0, max=0)"},
      {"optional", [] { return judged(P::begin("A").optional()); }, "{0,1} valid"},
      {"one_or_more", [] { return judged(P::begin("A").one_or_more()); }, "{1,4294967295} valid"},
      {"times on an empty pattern", [] { return judged(P().times(1, 2)); }, "throws Pattern::times called before any step"},
      {"times after a negative step, before its bounds are tested",
       [] { return judged(P::begin("A").not_followed_by("X").times(5, 1)); },
       "throws Pattern::times cannot apply to negative step 'X'"},
      {"optional after a negative step", [] { return judged(with(P::begin("A"), step("N", EdgeKind::NotNext)).optional()); },
       "throws Pattern::optional cannot apply to negative step 'N'"},
      {"one_or_more after a negative step", [] { return judged(P::begin("A").not_followed_by("X").one_or_more()); },
       "throws Pattern::one_or_more cannot apply to negative step 'X'"},
      {"where before begin", [] { return judged(P().where({})); }, "throws Pattern::where called before begin()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::string got;
    try {
      got = c.outcome();
    } catch (const std::logic_error& e) {
      // The prefix separates a thrown message from the same text returned by validate.
      got = std::string("throws ") + e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Pattern, WhereSetsTheLastStepsPredicateAndASecondReplacesIt) {
  const MatchView<Row> none;
  P p = P::begin("A").where([](const Row&, const MatchView<Row>&) { return false; });
  // The result is discarded, so where has to change p in place. Had the two predicates been joined
  // by "and", the check below would see false.
  p.where([](const Row&, const MatchView<Row>&) { return true; });
  EXPECT_TRUE(p.steps().back().predicate(Row(), none));
  // A step without a predicate is valid and takes every row.
  EXPECT_FALSE(P::begin("B").steps().back().predicate);
}

}  // namespace
}  // namespace rivul::cep
