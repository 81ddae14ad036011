// The keyed pattern-matching operator built directly: the matches a pattern
// finds in a key's rows, how completed matches evict the others, and the
// deadline of a trailing negative step; the same matches with and without a
// state backend, and with rows that carry no times.

#include "sql_ops/cep/cep_operator.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row_json_codec.h"
#include "state/in_memory_state_backend.h"

namespace rivul::cep {
namespace {

using sql::Row;

Row row_of(const std::string& json) {
  return sql::row_columns_from_json(config::parse(json).get<config::JsonValue::Object>());
}

// A missing column reads as empty text, which matches no prefix of one or more characters. The
// cell has to hold text, so this does not work for "k", which is a number.
std::string cell_text(const Row& row, const char* column) {
  const auto it = row.find(column);
  return it == row.end() ? "" : it->second.get<std::string>();
}

Pattern<Row> skipping(Pattern<Row> p, SkipKind kind) {
  p.set_skip({kind, ""});
  return p;
}

// A step that takes the rows whose "v" starts with `prefix`.
Pattern<Row>::Predicate starts(std::string prefix) {
  // Takes a copy of the prefix, because the predicate lives on in the pattern after this call
  // returns. The match so far is ignored.
  return [prefix](const Row& row, const MatchView<Row>&) { return cell_text(row, "v").starts_with(prefix); };
}

Step<Row> step(std::string name, EdgeKind kind, std::string prefix) {
  Step<Row> s;
  s.name = std::move(name);
  s.kind = kind;
  s.predicate = starts(std::move(prefix));
  return s;
}

// A match as "A=a1,a2 B=b", the variables in the order they captured rows.
Row describe(const MatchView<Row>& view) {
  std::string text;
  for (const auto& variable : view) {
    if (!text.empty()) text += ' ';
    text += std::string(variable.name) + "=";
    for (std::size_t i = 0; i < variable.rows.size(); ++i) text += (i ? "," : "") + cell_text(*variable.rows[i], "v");
  }
  Row out;
  out["match"] = config::JsonValue(text);
  return out;
}

// One element of the input: a batch of rows ("v" and "k", at a time unless
// the time is empty), or a watermark.
struct In {
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows;
  // When set, run sends only the watermark and does not look at rows.
  std::optional<std::int64_t> watermark;
};

In rows(std::vector<std::pair<std::string, std::optional<std::int64_t>>> r) { return {std::move(r), std::nullopt}; }
In row(std::string v, std::optional<std::int64_t> t) { return rows({{std::move(v), t}}); }
In watermark(std::int64_t t) { return {{}, t}; }

// pattern is a function because each run hands its pattern to a new operator, and a case is run
// two or four times.
struct Case {
  const char* title;
  std::function<Pattern<Row>()> pattern;
  std::vector<In> input;
  // One line per emitted batch: its matches as "<match> @<time>", "; " between.
  std::vector<std::string> output;
  bool needs_times = false;  // the matches depend on the rows' times
};

// A then B+, B taking each row whose "v" is below the row captured before it.
Pattern<Row> falls(SkipKind kind) {
  // A has no condition here, so a match may start at any row.
  Pattern<Row> p = Pattern<Row>::begin("A");
  Step<Row> b;
  b.name = "B";
  b.kind = EdgeKind::Next;
  b.predicate = [](const Row& row, const MatchView<Row>& view) {
    // The last row captured by either step: A's row for the first B, then the B before. Over 5, 3,
    // 2, 9 the checks are 3 < 5, 2 < 3 and then 9 < 2, which fails and ends B.
    const Row* prev = view.latest();
    // Compares numbers, since as text "10" would be below "9"; std::stoi throws on a row whose "v"
    // does not start with a number.
    return prev != nullptr && std::stoi(cell_text(row, "v")) < std::stoi(cell_text(*prev, "v"));
  };
  b.max = kUnbounded;
  p.steps().push_back(std::move(b));
  p.set_contiguous(true);
  return skipping(std::move(p), kind);
}

// The prefix of A is fixed at "a". Skipping past the last row is what a case gets unless it wraps
// this in skipping.
Pattern<Row> a_then(EdgeKind kind, const char* name, const char* prefix) {
  Pattern<Row> p = Pattern<Row>::begin("A").where(starts("a"));
  p.steps().push_back(step(name, kind, prefix));
  p.set_skip({SkipKind::SkipPastLastRow, ""});
  return p;
}


// Rows are "v" values; "k:v" gives the key k (default 0).
std::vector<std::string> run(const Case& c, bool backend, bool times) {
  // Declared before op, as is ctx, so both are destroyed after it: op is given a pointer to ctx,
  // and ctx holds a plain pointer to state.
  std::shared_ptr<InMemoryStateBackend> state;
  RuntimeContext ctx;
  CepOperator<Row, Row> op(
      c.pattern(), sql::row_json_codec(),
      [](const Row& r) {
        // Rows without "k" share key 0, so a case that names no key tests a single sequence of
        // rows.
        const auto it = r.find("k");
        return it == r.end() ? std::int64_t{0} : it->second.get<std::int64_t>();
      },
      CepOperator<Row, Row>::EmitOne(describe), "cep");
  if (backend) {
    state = std::make_shared<InMemoryStateBackend>();
    ctx.state_backend = state.get();
    ctx.operator_id = OperatorId(3);
    op.set_context(&ctx);
  }
  op.open();
  std::vector<std::string> lines;
  Emitter<Row> out([&](StreamElement<Row> e) {
    if (e.kind() == StreamElement<Row>::kWatermark) {
      lines.push_back("watermark " + std::to_string(e.watermark().timestamp));
      return true;
    }
    // One line per batch, so the expected output also fixes which matches travel together.
    std::string line;
    for (const auto& r : e.batch().rows()) {
      if (!line.empty()) line += "; ";
      line += r.value.at("match").get<std::string>();
      if (r.event_time) line += " @" + std::to_string(*r.event_time);
    }
    lines.push_back(line);
    return true;
  });
  for (const In& in : c.input) {
    if (in.watermark) {
      op.process(StreamElement<Row>(Watermark{*in.watermark, false}), out);
      continue;
    }
    Batch<Row>::Rows records;
    // Splits at the first colon: "2:x" becomes {"k":2,"v":"x"} and "a" becomes {"v":"a"}. The text
    // goes into the JSON as it is, so a case must not use quotes or backslashes.
    for (const auto& [v, t] : in.rows) {
      const auto colon = v.find(':');
      Row r = colon == std::string::npos
                  ? row_of("{\"v\":\"" + v + "\"}")
                  : row_of("{\"k\":" + v.substr(0, colon) + ",\"v\":\"" + v.substr(colon + 1) + "\"}");
      records.push_back(Record<Row>{std::move(r), times ? t : std::nullopt, std::nullopt});
    }
    op.process(StreamElement<Row>::data(Batch<Row>(std::move(records))), out);
  }
  // The operator is not closed or flushed here, so a match still open at the end is seen only if
  // the case ends with a watermark that completes it.
  return lines;
}

std::string without_times(std::string line) {
  // Searches from the start again after each cut, and ends because a cut removes at least the two
  // characters of " @". "A=a1 @1; A=a2 @3" becomes "A=a1; A=a2". Only digits are cut, so the text
  // of a time below zero would stay behind.
  for (std::size_t at; (at = line.find(" @")) != std::string::npos;) {
    std::size_t end = at + 2;
    while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) != 0)) ++end;
    line.erase(at, end - at);
  }
  return line;
}

TEST(CepOperator, FindsTheMatchesOfItsCases) {
  // Where a trailing negative step has 1000 to run from a row at time 0, a watermark of 1000 is
  // not enough and 1001 completes the match, with 1001 as its time; a row at 1500 completes it
  // with 1000. A fall still open at the last watermark instead takes the time of its last row, 4.
  // B+ in the falls takes rows as long as it can, so a match comes out only when a later row fails
  // the test, such as the 9 at time 4.
  const Case cases[] = {
      {"A B over a, b: one match at b's time", [] { return a_then(EdgeKind::Next, "B", "b"); },
       {row("a", 1), row("b", 2)}, {"A=a B=b @2"}},
      {"A B over a, x, b: x ends the match started at a", [] { return a_then(EdgeKind::Next, "B", "b"); },
       {row("a", 1), row("x", 2), row("b", 3)}, {}},
      {"A{2} B over a1, x, a2, b: the first step skips x, and the match started at a2 goes with the first",
       [] {
         // front() is step A, and equal min and max ask for exactly two rows.
         Pattern<Row> p = a_then(EdgeKind::Next, "B", "b");
         p.steps().front().min = p.steps().front().max = 2;
         return p;
       },
       {row("a1", 1), row("x", 2), row("a2", 3), row("b", 4)}, {"A=a1,a2 B=b @4"}},
      {"A B? C over a, c: the optional step is passed over",
       [] {
         Pattern<Row> p = a_then(EdgeKind::Next, "B", "b");
         // Applies to the step added last, B, so it has to come before C is pushed.
         p.optional();
         p.steps().push_back(step("C", EdgeKind::Next, "c"));
         return p;
       },
       {row("a", 1), row("c", 2)}, {"A=a C=c @2"}},
      {"A+ B over a, a, a, b skipping past the last row: one match; the matches started at the later a go with it",
       [] {
         Pattern<Row> p = Pattern<Row>::begin("A").where(starts("a")).one_or_more();
         p.steps().push_back(step("B", EdgeKind::Next, "b"));
         return skipping(std::move(p), SkipKind::SkipPastLastRow);
       },
       {row("a1", 1), row("a2", 2), row("a3", 3), row("b", 4)}, {"A=a1,a2,a3 B=b @4"}},
      {"A+ B over a, a, a, b without skipping: every match started runs to its end, oldest first, in one batch",
       [] {
         // The same pattern as in the case before; with no skipping, the matches started at a1, a2
         // and a3 all survive until b completes them.
         Pattern<Row> p = Pattern<Row>::begin("A").where(starts("a")).one_or_more();
         p.steps().push_back(step("B", EdgeKind::Next, "b"));
         return skipping(std::move(p), SkipKind::NoSkip);
       },
       {row("a1", 1), row("a2", 2), row("a3", 3), row("b", 4)},
       {"A=a1,a2,a3 B=b @4; A=a2,a3 B=b @4; A=a3 B=b @4"}},
      {"skipping to the next row drops the matches that started at another row of the same time",
       [] { return skipping(a_then(EdgeKind::FollowedBy, "B", "b"), SkipKind::SkipToNextRow); },
       {row("a1", 5), row("a2", 5), row("b", 6)}, {"A=a1 B=b @6"}, true},
      {"... and keeps those of a later time",
       [] { return skipping(a_then(EdgeKind::FollowedBy, "B", "b"), SkipKind::SkipToNextRow); },
       {row("a1", 5), row("a2", 6), row("b", 7)}, {"A=a1 B=b @7; A=a2 B=b @7"}, true},
      {"a reluctant A+ hands b to B, which takes it too",
       [] {
         // A has no condition and could take b as well; reluctant makes it give way as soon as B
         // can take the row.
         Pattern<Row> p = Pattern<Row>::begin("A").one_or_more();
         p.steps().front().reluctant = true;
         p.steps().push_back(step("B", EdgeKind::Next, "b"));
         return skipping(std::move(p), SkipKind::NoSkip);
       },
       {row("a", 1), row("b", 2)}, {"A=a B=b @2"}},
      {"A, not next X, B over a, y, b: y passes the negative step and is not offered to B",
       [] {
         Pattern<Row> p = a_then(EdgeKind::NotNext, "X", "x");
         p.steps().push_back(step("B", EdgeKind::Next, "b"));
         return p;
       },
       {row("a", 1), row("y", 2), row("b", 3)}, {"A=a B=b @3"}},
      {"A, not next X, B over a, x, b: x ends it",
       [] {
         Pattern<Row> p = a_then(EdgeKind::NotNext, "X", "x");
         p.steps().push_back(step("B", EdgeKind::Next, "b"));
         return p;
       },
       {row("a", 1), row("x", 2), row("b", 3)}, {}},
      {"a trailing not-followed-by: a matching row after the deadline is not offered; the match completes at it",
       [] { return Pattern<Row>::begin("A").where(starts("a")).not_followed_by("X").where(starts("x")).within(1000); },
       {row("a", 0), row("x", 1500)}, {"A=a @1000"}, true},
      {"a matching row before the deadline ends the match",
       [] { return Pattern<Row>::begin("A").where(starts("a")).not_followed_by("X").where(starts("x")).within(1000); },
       {row("a", 0), row("x", 500), watermark(1001)}, {"watermark 1001"}, true},
      {"a watermark past the deadline completes the match at the watermark's time",
       [] { return Pattern<Row>::begin("A").where(starts("a")).not_followed_by("X").where(starts("x")).within(1000); },
       {row("a", 0), watermark(1000), watermark(1001)}, {"watermark 1000", "A=a @1001", "watermark 1001"}, true},
      {"A B+ over 5, 3, 2, 9 skipping past the last row: one match, final when 9 ends B+",
       [] { return falls(SkipKind::SkipPastLastRow); }, {row("5", 1), row("3", 2), row("2", 3), row("9", 4)},
       {"A=5 B=3,2 @4"}},
      {"... without skipping: the match started at 3 too, in start order",
       [] { return falls(SkipKind::NoSkip); }, {row("5", 1), row("3", 2), row("2", 3), row("9", 4)},
       {"A=5 B=3,2 @4; A=3 B=2 @4"}},
      {"... skipping to the next row: only the matches of the same start go",
       [] { return falls(SkipKind::SkipToNextRow); }, {row("5", 1), row("3", 2), row("2", 3), row("9", 4)},
       {"A=5 B=3,2 @4; A=3 B=2 @4"}, true},
      {"... skipping to the last B: a match started before it goes, one started at it stays",
       [] {
         // falls sets the skip without a variable, so it is set again with "B". The last B is the
         // row of value 2, so the match started at 3 goes; one started at 2 stays but comes to
         // nothing, as 9 is not below 2.
         Pattern<Row> p = falls(SkipKind::SkipToLast);
         p.set_skip({SkipKind::SkipToLast, "B"});
         return p;
       },
       {row("5", 1), row("3", 2), row("2", 3), row("9", 4)}, {"A=5 B=3,2 @4"}, true},
      {"over 5, 3, 4, 2 the last fall is still open at the end of the input, and completes there",
       [] { return falls(SkipKind::SkipPastLastRow); },
       {row("5", 1), row("3", 2), row("4", 3), row("2", 4), watermark(std::numeric_limits<std::int64_t>::max())},
       {"A=5 B=3 @3", "A=4 B=2 @4", "watermark 9223372036854775807"}, true},
      {"the keys' matches never mix", [] { return a_then(EdgeKind::Next, "B", "b"); },
       {rows({{"1:a", 1}, {"2:a", 2}}), row("2:x", 3), row("1:b", 4), row("2:b", 5)}, {"A=a B=b @4"}},
      {"a batch gives one batch of all the matches it completed, and none when it completed none",
       [] { return Pattern<Row>::begin("A").where(starts("a")); },
       {rows({{"1:a1", 1}, {"2:x", 2}, {"1:a2", 3}}), rows({{"1:x", 4}, {"2:y", 5}})}, {"A=a1 @1; A=a2 @3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::vector<std::string> in_state = run(c, true, true);
    EXPECT_EQ(in_state, c.output);
    // Compared with the first run, not the table, so a failure here means that the runs with and
    // without a backend differ.
    EXPECT_EQ(run(c, false, true), in_state) << "without a state backend";
    if (c.needs_times) continue;
    std::vector<std::string> untimed;
    // Dropping the times changes no match in these cases, so the expected lines are the table's
    // with the times cut out.
    for (const std::string& line : c.output) untimed.push_back(without_times(line));
    EXPECT_EQ(run(c, false, false), untimed) << "rows without times";
    EXPECT_EQ(run(c, true, false), untimed) << "rows without times, in state";
  }
}

}  // namespace
}  // namespace rivul::cep
