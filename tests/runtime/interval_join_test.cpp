// The keyed interval join run as a graph on the executor. The test fills both
// input channels before the graph starts, so the join's turns (one element of
// each input per turn, the left first) fix the order in which it sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "plugin/builtin_joins.h"
#include "runtime/dag.h"
#include "runtime/interval_join.h"
#include "runtime/local_executor.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "support/elements.h"
#include "support/wiring.h"

namespace rivul {
namespace {

using rivul::testing::barrier;
using rivul::testing::describe;
using rivul::testing::drain;
using rivul::testing::wm;
using Element = StreamElement<std::int64_t>;
using Script = std::vector<Element>;
using JoinType = Dag::JoinType;
using Late = Dag::LateArrivalPolicy;

constexpr std::int64_t kJoinMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kJoinMin = std::numeric_limits<std::int64_t>::min();

// One record of value v at event time t; the key is v / 1000.
Element at(std::int64_t v, std::int64_t t) {
  Batch<std::int64_t> b;
  b.emplace(v, t);
  return Element::data(std::move(b));
}
Element bare(std::int64_t v) {
  Batch<std::int64_t> b;
  b.emplace(v);
  return Element::data(std::move(b));
}
// Takes the join's turn for its input without changing anything.
Element join_pad() { return wm(kJoinMin); }
Element idle() { return wm(0, true); }

std::string side(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "_"; }

// Output elements as texts: a record as "<left>:<right>@<time>" ("_" for an
// empty side), anything else as in elements.h; then "end" or "end_cancelled".
// The join's text output travels in columnar form, rows built only here.
std::string text(const StreamElement<std::string>& e) {
  if (!e.is_data()) return describe(e);
  EXPECT_TRUE(e.batch().is_columnar());
  std::string s;
  for (const auto& r : e.batch().rows()) {
    s += (s.empty() ? "" : ",") + r.value + "@" + (r.event_time ? std::to_string(*r.event_time) : "none");
  }
  return s;
}

enum class End { normal, cancelled };

struct JoinSpec {
  JoinType type = JoinType::inner;
  std::int64_t lower = 10;
  std::int64_t upper = 20;
  Late late = Late::keep;
  bool codecs = false;
  Script left;
  Script right;
  End left_end = End::normal;
  End right_end = End::normal;
};

using Channel = BoundedChannel<Element>;

std::shared_ptr<Channel> filled(const Script& script, End end) {
  auto channel = std::make_shared<Channel>(256);
  for (const Element& e : script) channel->push(e);
  channel->close(end == End::cancelled);
  return channel;
}

constexpr char kJoinName[] = "join";

// The join's operator id in a graph built by run_join.
OperatorId join_id() { return Dag(64).derive_id(kJoinName); }

std::vector<std::string> run_join(const JoinSpec& spec, JobConfig config = {}) {
  Dag dag(64);
  auto key = [](const std::int64_t& v) { return v / 1000; };
  auto out = [](const std::optional<std::int64_t>& l, const std::optional<std::int64_t>& r) {
    return side(l) + ":" + side(r);
  };
  std::optional<Codec<std::int64_t>> codec;
  if (spec.codecs) codec = int64_codec();
  EXPECT_EQ(dag.derive_id(kJoinName), join_id());
  auto joined = dag.interval_join<std::int64_t, std::int64_t, std::int64_t, std::string>(
      {filled(spec.left, spec.left_end), 0}, {filled(spec.right, spec.right_end), 0}, key, key,
      std::chrono::milliseconds(spec.lower), std::chrono::milliseconds(spec.upper), out, spec.type, kJoinName, codec,
      codec, codec, spec.late);
  auto recorded = rivul::testing::record_stages<std::string>(dag, {joined}, text);
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  EXPECT_TRUE(executor.operator_errors().empty());
  return recorded->seen[0];
}

struct JoinCase {
  std::string name;
  JoinSpec spec;
  std::vector<std::string> expected;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class IntervalJoinCases : public ::testing::TestWithParam<JoinCase> {};

TEST_P(IntervalJoinCases, EmitsWhatTheCaseExpects) { EXPECT_EQ(run_join(GetParam().spec), GetParam().expected); }

// One left and one right record matched, one of each unmatched, under every
// join type; the end of both inputs expires everything.
JoinCase of_type(std::string name, JoinType type, std::vector<std::string> expected) {
  JoinSpec spec;
  spec.type = type;
  spec.left = {at(1000, 100), at(2000, 100)};
  spec.right = {at(1105, 105), at(3000, 100)};
  expected.push_back("wmax");
  expected.push_back("end");
  return {std::move(name), std::move(spec), std::move(expected)};
}

JoinSpec spec_of(JoinType type, Script left, Script right, std::int64_t lower = 10, std::int64_t upper = 20) {
  JoinSpec spec;
  spec.type = type;
  spec.lower = lower;
  spec.upper = upper;
  spec.left = std::move(left);
  spec.right = std::move(right);
  return spec;
}

const Script kRightsAround100 = {[] {
  Batch<std::int64_t> b;
  for (std::int64_t t : {89, 90, 100, 120, 121}) b.emplace(1000 + t, t);
  b.emplace(2100, 100);  // another key
  return Element::data(std::move(b));
}()};

INSTANTIATE_TEST_SUITE_P(
    Join, IntervalJoinCases,
    ::testing::Values(
        of_type("Inner", JoinType::inner, {"1000:1105@105"}),
        of_type("LeftOuter", JoinType::left_outer, {"1000:1105@105", "2000:_@100"}),
        of_type("RightOuter", JoinType::right_outer, {"1000:1105@105", "_:3000@100"}),
        // What one input element or one watermark sends leaves as one batch.
        of_type("FullOuter", JoinType::full_outer, {"1000:1105@105", "2000:_@100,_:3000@100"}),
        of_type("LeftSemi", JoinType::left_semi, {"1000:_@100"}),
        of_type("LeftAnti", JoinType::left_anti, {"2000:_@100"}),
        of_type("RightSemi", JoinType::right_semi, {"_:1105@105"}),
        of_type("RightAnti", JoinType::right_anti, {"_:3000@100"}),
        // Bounds 10/20 around a left record at 100: 90, 100 and 120 match,
        // 89 and 121 do not; a match carries the later time. The same
        // whichever side arrives first.
        JoinCase{"BoundsRightFirst",
                 spec_of(JoinType::inner, {join_pad(), at(1000, 100)}, kRightsAround100),
                 {"1000:1090@100,1000:1100@100,1000:1120@120", "wmax", "end"}},
        JoinCase{"BoundsLeftFirst",
                 spec_of(JoinType::inner, {at(1000, 100)}, {join_pad(), kRightsAround100[0]}),
                 {"1000:1090@100,1000:1100@100,1000:1120@120", "wmax", "end"}},
        // Two left and three right records of one key: six matches, each
        // arrival meeting the other side's entries in their arrival order.
        JoinCase{"EveryPairOnce",
                 spec_of(JoinType::inner, {at(1000, 100), at(1001, 105)},
                         {at(1100, 100), at(1101, 101), at(1102, 102)}),
                 {"1000:1100@100", "1001:1100@105", "1000:1101@101,1001:1101@105", "1000:1102@102,1001:1102@105",
                  "wmax", "end"}},
        JoinCase{"NoEventTimeCountsAsZero",
                 spec_of(JoinType::inner, {bare(1000)}, {bare(1005)}),
                 {"1000:1005@0", "wmax", "end"}},
        // An unmatched left entry at 100 (upper 20) is still buffered at 120
        // and leaves at 121; the matched one leaves silently.
        JoinCase{"LeftOuterExpiresPastTheBound",
                 spec_of(JoinType::left_outer, {at(1000, 100), at(2000, 100), wm(120), wm(121)},
                         {join_pad(), at(2110, 110), wm(120), wm(121)}),
                 {"2000:2110@110", "w120", "1000:_@100", "w121", "wmax", "end"}},
        // Expiry takes keys by the earliest time one of their entries
        // expires, and a key's expired entries in arrival order; what has
        // not expired stays.
        JoinCase{"ExpiryInTimeOrder",
                 spec_of(JoinType::left_outer, {at(2000, 50), at(1000, 100), at(3000, 10), at(2001, 5), wm(60)},
                         {join_pad(), join_pad(), join_pad(), join_pad(), wm(60)}),
                 {"2001:_@5,3000:_@10", "w60", "2000:_@50,1000:_@100", "wmax", "end"}},
        // A watermark of one input alone moves nothing; an idle input is left
        // out, and when it comes back it starts at the combined watermark.
        JoinCase{"OneSidedWatermarkMovesNothing",
                 spec_of(JoinType::left_outer, {at(1000, 100), wm(500)}, {join_pad(), join_pad(), at(1110, 110)}),
                 {"1000:1110@110", "wmax", "end"}},
        JoinCase{"IdleInputIsLeftOut",
                 spec_of(JoinType::left_outer, {at(1000, 100), wm(500), join_pad(), wm(700)},
                         {join_pad(), idle(), wm(300), wm(600)}),
                 {"1000:_@100", "w500", "w600", "wmax", "end"}},
        // lower + upper below 0: nothing ever matches, and entries still
        // expire on time.
        JoinCase{"EmptyWindow",
                 spec_of(JoinType::full_outer, {at(1000, 100), wm(121)}, {at(1100, 100), wm(121)}, -30, 20),
                 {"1000:_@100,_:1100@100", "w121", "wmax", "end"}},
        // A left barrier holds the left input until the right delivers it;
        // right records keep meeting the left entries meanwhile.
        JoinCase{"BarrierHoldsTheLeft",
                 spec_of(JoinType::inner, {at(1000, 100), barrier(1), at(1001, 100)},
                         {join_pad(), at(1100, 100), at(1101, 101), barrier(1)}),
                 {"1000:1100@100", "1000:1101@101", "b1", "1001:1100@100,1001:1101@101", "wmax", "end"}},
        // Times at the ends of the range: matches, expiry at the end of input
        // and the late check neither overflow nor lose the entry at the top.
        JoinCase{"EndsOfTheTimeRange",
                 spec_of(JoinType::left_outer, {at(1000, kJoinMax), at(2000, kJoinMax), at(3000, kJoinMin + 5)},
                         {at(1005, kJoinMax - 5), join_pad(), at(3001, kJoinMin)}),
                 {"1000:1005@" + std::to_string(kJoinMax), "3000:3001@" + std::to_string(kJoinMin + 5),
                  "2000:_@" + std::to_string(kJoinMax), "wmax", "end"}},
        // A drain marker from each input reaches the output; after a drained
        // end nothing expires and no final watermark follows.
        JoinCase{"DrainedEnd",
                 spec_of(JoinType::left_outer, {at(1000, 100), drain(0)}, {drain(0)}),
                 {"m0", "m0", "end"}},
        JoinCase{"DrainedEndAfterACancelledInput",
                 [] {
                   JoinSpec spec = spec_of(JoinType::left_outer, {at(1000, 100), drain(0)}, {drain(0)});
                   spec.right_end = End::cancelled;
                   return spec;
                 }(),
                 {"m0", "m0", "end_cancelled"}},
        JoinCase{"LateCheckAtTheTopOfTheRange",
                 [] {
                   JoinSpec spec = spec_of(JoinType::inner, {wm(200), at(4000, kJoinMax - 5)}, {wm(200), at(4001, kJoinMax)});
                   spec.late = Late::drop;
                   return spec;
                 }(),
                 {"w200", "4000:4001@" + std::to_string(kJoinMax), "wmax", "end"}}),
    [](const auto& info) { return info.param.name; });

// A full outer join over many keys beside a plain model of its rules: each
// record meets the other side's entries of its key in arrival order; at a
// watermark the unmatched entries that expire leave, the left side's first,
// keys by the earliest expiry among their entries, a key's in arrival order.
// Every other watermark reaches most buffered keys at once and the ones
// between only a few, so expiry changes between passing over every key and
// taking keys from the queue; a run of watermarks that each reach a key or
// two at the end brings the keys back to the queue. The output must not tell
// which.
TEST(IntervalJoinTest, ManyKeysExpireAsFewDo) {
  constexpr std::int64_t kKeys = 300, kRounds = 12, kPerRound = 100, kBound = 300;
  struct Entry {
    std::int64_t value, ts;
    bool matched;
  };
  std::vector<Entry> lefts, rights;
  std::vector<std::string> expected;
  auto text_of = [](const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : ",") + p;
    return s;
  };
  auto meet = [&](std::vector<Entry>& other, Entry mine, bool left, std::vector<std::string>& out) {
    for (Entry& e : other) {
      if (e.value / 1000 != mine.value / 1000) continue;
      if (!detail::interval_matches(left ? mine.ts : e.ts, left ? e.ts : mine.ts, kBound, kBound)) continue;
      out.push_back(left ? std::to_string(mine.value) + ":" + std::to_string(e.value) + "@" +
                               std::to_string(std::max(mine.ts, e.ts))
                         : std::to_string(e.value) + ":" + std::to_string(mine.value) + "@" +
                               std::to_string(std::max(mine.ts, e.ts)));
      mine.matched = e.matched = true;
    }
    (left ? lefts : rights).push_back(mine);
  };
  auto expire = [&](std::vector<Entry>& side, std::int64_t w, bool left, std::vector<std::string>& out) {
    std::map<std::int64_t, std::int64_t> first_due;  // key -> earliest expiry of its entries
    for (const Entry& e : side) {
      if (e.ts + kBound >= w) continue;
      auto [it, fresh] = first_due.try_emplace(e.value / 1000, e.ts + kBound);
      if (!fresh) it->second = std::min(it->second, e.ts + kBound);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> order;  // (due, key)
    for (const auto& [key, due] : first_due) order.emplace_back(due, key);
    std::sort(order.begin(), order.end());
    for (const auto& [due, key] : order) {
      for (const Entry& e : side) {
        if (e.value / 1000 != key || e.ts + kBound >= w || e.matched) continue;
        out.push_back(left ? std::to_string(e.value) + ":_@" + std::to_string(e.ts)
                           : "_:" + std::to_string(e.value) + "@" + std::to_string(e.ts));
      }
    }
    std::erase_if(side, [&](const Entry& e) { return e.ts + kBound < w; });
  };

  JoinSpec spec;
  spec.type = JoinType::full_outer;
  spec.lower = spec.upper = kBound;
  std::uint64_t seed = 7;
  auto next_key = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int64_t>((seed >> 33) % kKeys);
  };
  for (std::int64_t r = 0; r < kRounds; ++r) {
    Batch<std::int64_t> lb, rb;
    std::vector<std::string> from_left, from_right;
    // Times distinct within a side and out of order within a round.
    for (std::int64_t i = 0; i < kPerRound; ++i) {
      const Entry e{next_key() * 1000 + i, r * 1000 + ((i * 37 + r * 11) % kPerRound) * 10 + 3, false};
      lb.emplace(e.value, e.ts);
      meet(rights, e, true, from_left);
    }
    for (std::int64_t i = 0; i < kPerRound; ++i) {
      const Entry e{next_key() * 1000 + 500 + i, r * 1000 + ((i * 53 + r * 7) % kPerRound) * 10 + 7, false};
      rb.emplace(e.value, e.ts);
      meet(lefts, e, false, from_right);
    }
    const std::int64_t w = r * 1000 + (r % 2 == 0 ? 400 : 1200);
    spec.left.push_back(Element::data(std::move(lb)));
    spec.right.push_back(Element::data(std::move(rb)));
    spec.left.push_back(wm(w));
    spec.right.push_back(wm(w));
    if (!from_left.empty()) expected.push_back(text_of(from_left));
    if (!from_right.empty()) expected.push_back(text_of(from_right));
    std::vector<std::string> expired;
    expire(lefts, w, true, expired);
    expire(rights, w, false, expired);
    if (!expired.empty()) expected.push_back(text_of(expired));
    expected.push_back("w" + std::to_string(w));
  }
  // The last round's watermark left its latest tenth; times lie 10 apart.
  for (std::int64_t w = kRounds * 1000 + 210; w <= kRounds * 1000 + 300; w += 10) {
    spec.left.push_back(wm(w));
    spec.right.push_back(wm(w));
    std::vector<std::string> expired;
    expire(lefts, w, true, expired);
    expire(rights, w, false, expired);
    if (!expired.empty()) expected.push_back(text_of(expired));
    expected.push_back("w" + std::to_string(w));
  }
  std::vector<std::string> rest;
  expire(lefts, kJoinMax, true, rest);
  expire(rights, kJoinMax, false, rest);
  if (!rest.empty()) expected.push_back(text_of(rest));
  expected.push_back("wmax");
  expected.push_back("end");
  EXPECT_EQ(run_join(spec), expected);
}

std::uint64_t counter(const MetricsRegistry& registry, const std::string& name) {
  for (const auto& [n, v] : registry.snapshot().counters) {
    if (n == name) return v;
  }
  return 0;
}

// Under drop, a record whose last chance to match lies below the combined
// watermark (left: t + upper, right: t + lower) is counted and skipped; under
// keep it is joined and buffered like any other.
TEST(IntervalJoinTest, LateRecordsAreDroppedAndCountedOnlyUnderDrop) {
  struct Case {
    Late late;
    std::vector<std::string> expected;
    std::uint64_t late_left, late_right, matches;
  };
  const Case cases[] = {
      {Late::drop, {"w200", "1180:1195@195", "1180:1190@190", "wmax", "end"}, 1, 1, 2},
      {Late::keep,
       {"w200", "1179:1189@189", "1180:1189@189", "1179:1195@195,1180:1195@195", "1179:1190@190,1180:1190@190", "wmax",
        "end"},
       0, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.late));
    MetricsRegistry registry;
    JobConfig config;
    config.metrics = &registry;
    JoinSpec spec = spec_of(JoinType::inner, {wm(200), at(1179, 179), at(1180, 180), join_pad()},
                            {wm(200), at(1189, 189), at(1195, 195), at(1190, 190)});
    spec.late = c.late;
    EXPECT_EQ(run_join(spec, std::move(config)), c.expected);
    const std::string prefix = "interval_join." + std::to_string(join_id().value());
    EXPECT_EQ(counter(registry, prefix + ".late_dropped.left"), c.late_left);
    EXPECT_EQ(counter(registry, prefix + ".late_dropped.right"), c.late_right);
    EXPECT_EQ(counter(registry, metrics::op_metric_name(metrics::op_measure::join_matches_total, join_id().value())),
              c.matches);
    EXPECT_EQ(counter(registry, metrics::op_metric_name(metrics::op_measure::records_out_total, join_id().value())),
              c.matches);
  }
}

TEST(IntervalJoinTest, CancellingTheGraphEndsTheJoinAndClosesItsOutputCancelled) {
  Dag dag(64);
  auto left = std::make_shared<Channel>(16);
  auto right = std::make_shared<Channel>(16);
  left->push(at(1000, 100));
  auto key = [](const std::int64_t& v) { return v; };
  auto joined = dag.interval_join<std::int64_t, std::int64_t, std::int64_t, std::string>(
      {left, 0}, {right, 0}, key, key, std::chrono::milliseconds(10), std::chrono::milliseconds(20),
      [](const auto& l, const auto& r) { return side(l) + ":" + side(r); }, JoinType::inner, kJoinName);
  auto recorded = rivul::testing::record_stages<std::string>(dag, {joined}, text);
  LocalExecutor executor(std::move(dag), JobConfig{});
  executor.start();
  executor.cancel();
  executor.await_termination();
  EXPECT_TRUE(executor.operator_errors().empty());
  ASSERT_FALSE(recorded->seen[0].empty());
  EXPECT_EQ(recorded->seen[0].back(), "end_cancelled");
  EXPECT_TRUE(left->closed_aborted());
  EXPECT_TRUE(right->closed_aborted());
}

using EntryVector = std::vector<detail::IntervalJoinEntry<std::int64_t>>;

Codec<EntryVector> stored_form() { return vector_codec(detail::interval_join_entry_codec(int64_codec())); }

Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(std::byte(b));
  return out;
}

// One unmatched entry at 1000 holding 5, under the integer codec.
const Bytes kOneEntry = hex({0x01, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0xe8, 0x03, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00});

TEST(IntervalJoinTest, EntryFormDecodesOnlyExactEntries) {
  const auto entry = detail::interval_join_entry_codec(int64_codec());
  const Bytes exact(kOneEntry.begin() + 8, kOneEntry.end());
  ASSERT_EQ(exact.size(), 21u);
  const auto decoded = entry.decode(exact);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->ts, 1000);
  EXPECT_EQ(decoded->value, 5);
  EXPECT_FALSE(decoded->matched);

  Bytes flagged = exact;
  flagged[8] = std::byte{7};
  ASSERT_TRUE(entry.decode(flagged));
  EXPECT_TRUE(entry.decode(flagged)->matched);

  Bytes longer = exact;
  longer.push_back(std::byte{0});
  const Bytes shorter(exact.begin(), exact.end() - 1);
  const Bytes header_only(exact.begin(), exact.begin() + 12);
  for (const Bytes& bad : {longer, shorter, header_only}) EXPECT_FALSE(entry.decode(bad)) << bad.size();

  // A buffer holding one damaged entry does not decode at all.
  Bytes damaged = stored_form().encode({{1, 2, false}, {3, 4, true}});
  damaged[4] = std::byte{22};  // the first entry claims one byte more than it has
  EXPECT_FALSE(stored_form().decode(damaged));
}

// With codecs and a backend, every change of a key's buffer is written
// through: a key keeps its whole remaining vector, a key whose last entry
// expired is erased.
TEST(IntervalJoinTest, BuffersAreWrittenThroughToKeyedState) {
  auto backend = std::make_shared<InMemoryStateBackend>();
  JobConfig config;
  config.state_backend = backend;
  JoinSpec spec = spec_of(JoinType::inner, {at(5, 2000), at(2001, 100), at(2002, 5000), at(3001, 100), wm(1100)},
                          {join_pad(), join_pad(), join_pad(), join_pad(), wm(1100)});
  spec.codecs = true;
  spec.left_end = spec.right_end = End::cancelled;
  EXPECT_EQ(run_join(spec, std::move(config)), (std::vector<std::string>{"w1100", "end_cancelled"}));

  KeyedState<std::int64_t, EntryVector> left(*backend, join_id(), "left_buf", int64_codec(), stored_form());
  std::string stored_key;
  left.encode_key_into(0, stored_key);
  const auto raw = backend->get(join_id(), stored_key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, hex({0x01, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0xd0, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(stored_form().encode({{1000, 5, false}}), kOneEntry);

  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> keys;
  left.scan([&](const std::int64_t& k, const EntryVector& v) {
    for (const auto& e : v) keys[k].emplace_back(e.ts, e.value);
  });
  using Entries = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(keys, (std::map<std::int64_t, Entries>{{0, {{2000, 5}}}, {2, {{5000, 2002}}}}));
}

// The built-in integer join keeps its buffers in keyed state: a right record
// after a restore meets the left entry buffered before it. Without codecs the
// buffers live in memory only and the same record finds nothing.
TEST(IntervalJoinTest, BuiltInIntegerJoinBuffersSurviveARestore) {
  for (const bool built_in : {true, false}) {
    SCOPED_TRACE(built_in);
    auto build = [&](Dag& dag, const Script& left, const Script& right, End end) {
      const StageHandle<std::int64_t> l{filled(left, end), 0};
      const StageHandle<std::int64_t> r{filled(right, end), 0};
      if (built_in) return cluster::add_int64_int64_match_join(dag, l, r);
      auto identity = [](const std::int64_t& v) { return v; };
      return dag.interval_join<std::int64_t, std::int64_t, std::int64_t, std::string>(
          l, r, identity, identity, cluster::kInt64MatchJoinBound, cluster::kInt64MatchJoinBound,
          [](const auto& a, const auto& b) { return side(a) + ":" + side(b); }, JoinType::inner,
          cluster::kInt64MatchJoin);
    };

    // A run that stops without reaching the end of its input.
    Snapshot savepoint;
    {
      Dag dag(64);
      auto recorded = rivul::testing::record_stages<std::string>(
          dag, {build(dag, {at(7, 100)}, {join_pad()}, End::cancelled)}, text);
      JobConfig config;
      config.state_backend = std::make_shared<InMemoryStateBackend>();
      LocalExecutor executor(std::move(dag), std::move(config));
      executor.run();
      ASSERT_TRUE(executor.operator_errors().empty());
      EXPECT_EQ(recorded->seen[0], (std::vector<std::string>{"end_cancelled"}));
      savepoint = executor.take_savepoint(CheckpointId(1));
    }

    Dag dag(64);
    auto recorded =
        rivul::testing::record_stages<std::string>(dag, {build(dag, {join_pad()}, {at(7, 200)}, End::normal)}, text);
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    config.restore_snapshot = savepoint;
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.run();
    ASSERT_TRUE(executor.operator_errors().empty());
    const std::vector<std::string> restored = {"7:7@200", "wmax", "end"};
    const std::vector<std::string> lost = {"wmax", "end"};
    EXPECT_EQ(recorded->seen[0], built_in ? restored : lost);
  }
}

// Records-only event list of values at times; `cut` bytes dropped from the end.
std::string inflight_body(std::initializer_list<std::pair<std::int64_t, std::int64_t>> records, std::size_t cut) {
  Bytes out;
  detail::append_u32_le(out, static_cast<std::uint32_t>(records.size()));
  for (const auto& [v, t] : records) {
    out.push_back(std::byte{1});
    detail::append_le(out, static_cast<std::uint64_t>(t));
    detail::append_u32_le(out, 8);
    detail::append_le(out, static_cast<std::uint64_t>(v));
  }
  out.resize(out.size() - cut);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Queued records of a side stored under the join's own in-flight key are
// read before that side's channel, and the entry is erased; a damaged list
// fails the start and stays.
TEST(IntervalJoinTest, InFlightRecordsAreReadFirstAndErased) {
  auto backend = std::make_shared<InMemoryStateBackend>();
  backend->put(join_id(), "__interval_join_left_inflight__", inflight_body({{1000, 100}, {1001, 101}, {1002, 102}}, 0));
  JobConfig config;
  config.state_backend = backend;
  JoinSpec spec = spec_of(JoinType::inner, {}, {join_pad(), at(1100, 100)});
  spec.codecs = true;
  EXPECT_EQ(run_join(spec, std::move(config)),
            (std::vector<std::string>{"1000:1100@100,1001:1100@101", "1002:1100@102", "wmax", "end"}));
  EXPECT_FALSE(backend->get(join_id(), "__interval_join_left_inflight__"));

  const std::string damaged = inflight_body({{1000, 100}, {1001, 101}}, 3);
  backend->put(join_id(), "__interval_join_right_inflight__", damaged);
  Dag dag(64);
  auto key = [](const std::int64_t& v) { return v / 1000; };
  (void)dag.interval_join<std::int64_t, std::int64_t, std::int64_t, std::string>(
      {filled({}, End::normal), 0}, {filled({}, End::normal), 0}, key, key, std::chrono::milliseconds(10),
      std::chrono::milliseconds(20), [](const auto& l, const auto& r) { return side(l) + ":" + side(r); },
      JoinType::inner, kJoinName, int64_codec(), int64_codec(), int64_codec());
  JobConfig again;
  again.state_backend = backend;
  LocalExecutor executor(std::move(dag), std::move(again));
  executor.run();
  ASSERT_EQ(executor.operator_errors().size(), 1u);
  EXPECT_EQ(executor.operator_errors()[0].second,
            "co_operator: in-flight records under '__interval_join_right_inflight__' are damaged at record 1");
  EXPECT_EQ(backend->get(join_id(), "__interval_join_right_inflight__"),
            std::optional<Bytes>(Bytes(reinterpret_cast<const std::byte*>(damaged.data()),
                                       reinterpret_cast<const std::byte*>(damaged.data()) + damaged.size())));
}

}  // namespace
}  // namespace rivul
