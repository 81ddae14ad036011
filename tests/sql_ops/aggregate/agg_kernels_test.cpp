/*
 * Folds rows into aggregate states and checks the finalized values. A specification is resolved
 * first, by spec_of, make_agg_spec or resolve_agg_spec, and then goes with its state through
 * update_agg, retract_agg and finalize_agg. User-defined aggregates live in a global registry, so
 * a CountingUdaf has to exist before spec_of looks up its name and for as long as the kernels use
 * it. The later tests cover how entries are read, which of them are refused and which columns they
 * name.
 */
#include "sql_ops/aggregate/agg_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "expr/agg_function_registry.h"
#include "support/aggregate.h"

namespace rivul::sql {
namespace {

using config::JsonValue;
using testing::dec;
using testing::same_cell;
using testing::spec_of;
using rivul::testing::error_of;

using testing::kNaN;
using testing::kTwo53;
using testing::x_row;

// Two of these make 2^63 = 9223372036854775808, one more than the largest int64.
constexpr std::int64_t kTwo62 = std::int64_t{1} << 62;

// One row fed to a state, with cell in column x; retract chooses retract_agg over update_agg.
// Order counts, since a delete that comes before its insert finds nothing to take away.
struct Step {
  bool retract;
  JsonValue cell;
};
Step fold(JsonValue v) { return {false, std::move(v)}; }
Step unfold(JsonValue v) { return {true, std::move(v)}; }

// One table entry: the steps run on a fresh state, and the finalized value has to match expected
// in kind as well as in value.
struct KernelCase {
  std::string what;
  std::string fn;
  std::string keys;  // the entry beyond name and fn
  // Copied into the specification after spec_of, not passed in keys.
  bool retractable;
  std::vector<Step> steps;
  JsonValue expected;
};

// Bare JSON members without braces, since they go into an entry that already has its name and fn.
const std::string kX = R"("input_column":"x")";
const std::string kDistinct = R"("input_column":"x","distinct":true)";

// A sum is kept as a double and as an exact decimal. Integers and decimals give the exact total,
// even beyond int64: twice the int64 minimum plus the maximum is -9223372036854775809. A double
// among the inputs gives the double sum, and so does a total of more than 38 digits: 38 nines plus
// 1 is 10^38, with 39 digits, so 1e38 comes back.
TEST(AggKernels, EachFunctionOverItsEdgeCases) {
  const std::vector<KernelCase> cases = {
      {"count(*) counts rows", "count", "", false, {fold(nullptr), fold(1), fold("a")}, JsonValue(3)},
      {"count skips nulls", "count", kX, false, {fold(1), fold(nullptr), fold(2)}, JsonValue(2)},
      {"count of nothing", "count", kX, false, {}, JsonValue(0)},
      {"count distinct: one key for 5, 5.0 and 5.00", "count", kDistinct, false, {fold(5), fold(5.0), fold(dec("5.00"))},
       JsonValue(1)},
      {"count distinct: NaN once", "count", kDistinct, false, {fold(kNaN), fold(kNaN), fold(1)}, JsonValue(2)},
      {"sum of int64 is int64", "sum", kX, false, {fold(1), fold(2)}, JsonValue(3)},
      {"sum with a decimal is a decimal at its scale", "sum", kX, false, {fold(1), fold(dec("2.50"))}, dec("3.50")},
      {"sum with a double is the double sum", "sum", kX, false, {fold(1), fold(2.5)}, JsonValue(3.5)},
      {"sum past int64 is a decimal", "sum", kX, false, {fold(kTwo62), fold(kTwo62)}, dec("9223372036854775808")},
      {"sum past 38 digits falls back to the double sum", "sum", kX, false,
       {fold(dec("99999999999999999999999999999999999999")), fold(1)}, JsonValue(1e38)},
      {"sum below -10^38 falls back to the double sum", "sum", kX, false,
       {fold(dec("-99999999999999999999999999999999999999")), fold(-1)}, JsonValue(-1e38)},
      {"sum to the last of 38 digits stays exact", "sum", kX, false,
       {fold(dec("99999999999999999999999999999999999990")), fold(4), fold(5)},
       dec("99999999999999999999999999999999999999")},
      {"sum of int64 near both ends of int64 stays exact", "sum", kX, false,
       {fold(std::numeric_limits<std::int64_t>::min()), fold(std::numeric_limits<std::int64_t>::min()),
        fold(std::numeric_limits<std::int64_t>::max())},
       dec("-9223372036854775809")},
      {"sum: a boolean counts but adds nothing", "sum", kX, false, {fold(true), fold(4)}, JsonValue(4)},
      {"avg: a boolean counts but adds nothing", "avg", kX, false, {fold(true), fold(4)}, JsonValue(2.0)},
      {"sum of nothing", "sum", kX, false, {fold(nullptr)}, JsonValue()},
      {"avg of nothing", "avg", kX, false, {}, JsonValue()},
      {"variance of one value", "variance", kX, false, {fold(7)}, JsonValue()},
      {"var_pop of one value", "var_pop", kX, false, {fold(7)}, JsonValue(0.0)},
      {"stddev of 2 and 4", "stddev", kX, false, {fold(2), fold(dec("4"))}, JsonValue(std::sqrt(2.0))},
      {"stddev_pop of nothing", "stddev_pop", kX, false, {}, JsonValue()},
      {"max keeps the kind of its first value", "max", kX, false, {fold("b"), fold(7)}, JsonValue("b")},
      {"retractable max: strings above numbers", "max", kX, true, {fold("b"), fold(7)}, JsonValue("b")},
      {"retractable min", "min", kX, true, {fold("b"), fold(7)}, JsonValue(7)},
      {"min of int64 and decimal", "min", kX, false, {fold(3), fold(dec("2.5"))}, dec("2.5")},
      {"min of 0.5 and decimal 0.25 compares as doubles", "min", kX, false, {fold(0.5), fold(dec("0.25"))},
       dec("0.25")},
      {"max over 2^53 and 2^53 + 1", "max", kX, false, {fold(kTwo53), fold(kTwo53 + 1)}, JsonValue(kTwo53 + 1)},
      {"max of double 2^53 and int64 2^53 + 1", "max", kX, false, {fold(double(kTwo53)), fold(kTwo53 + 1)},
       JsonValue(kTwo53 + 1)},
      {"min of int64 2^53 + 1 and double 2^53", "min", kX, false, {fold(kTwo53 + 1), fold(double(kTwo53))},
       JsonValue(double(kTwo53))},
      {"max: a NaN is never replaced", "max", kX, false, {fold(kNaN), fold(5)}, JsonValue(kNaN)},
      {"max: a NaN never replaces", "max", kX, false, {fold(5), fold(kNaN)}, JsonValue(5)},
      {"retractable max: NaN above every number", "max", kX, true, {fold(5), fold(kNaN), fold(1e308)},
       JsonValue(kNaN)},
      {"min of strings, bytewise", "min", kX, false, {fold("b"), fold("ab"), fold("\xff")}, JsonValue("ab")},
      {"string_agg in key order", "string_agg", R"("input_column":"x","separator":",")", false,
       {fold("b"), fold("a"), fold("b")}, JsonValue("a,b,b")},
      {"string_agg distinct", "string_agg", R"("input_column":"x","separator":",","distinct":true)", false,
       {fold("b"), fold("a"), fold("b")}, JsonValue("a,b")},
      {"string_agg: decimals canonical, doubles as JSON", "string_agg", R"("input_column":"x","separator":"|")", false,
       {fold(dec("1.50")), fold(2.0), fold(kNaN)}, JsonValue("1.5|2|NaN")},
      {"string_agg of nothing", "string_agg", kX, false, {}, JsonValue()},
      {"array_agg distinct by compact text", "array_agg", kDistinct, false, {fold(1), fold(2), fold(1.0)},
       JsonValue(JsonValue::Array{JsonValue(1), JsonValue(2)})},
      {"array_agg keeps arrival order and kinds", "array_agg", kX, false, {fold("b"), fold(1.0), fold(true)},
       JsonValue(JsonValue::Array{JsonValue("b"), JsonValue(1.0), JsonValue(true)})},
      {"percentile 0.5 of 1..4", "percentile", R"("input_column":"x","percentile":0.5)", false,
       {fold(4), fold(1), fold(3), fold(2)}, JsonValue(2.5)},
      {"percentile 0.25 of 10 and 20; decimals ignored", "approx_percentile",
       R"("input_column":"x","percentile":0.25)", false, {fold(20), fold(dec("1")), fold(10.0)}, JsonValue(12.5)},
      {"percentile 1 is the maximum", "percentile", R"("input_column":"x","percentile":1)", false,
       {fold(3), fold(9), fold(1)}, JsonValue(9.0)},
      {"percentile of nothing", "percentile", R"("input_column":"x","percentile":0.5)", false, {}, JsonValue()},

      // Retraction.
      {"int64 sum stays int64 after a delete", "sum", kX, false, {fold(5), fold(7), unfold(5)}, JsonValue(7)},
      {"a double delete makes the sum a double", "sum", kX, false, {fold(1), fold(2), unfold(0.5), fold(1)},
       JsonValue(3.5)},
      {"a sum delete on an empty state changes nothing", "sum", kX, false, {unfold(5), fold(3)}, JsonValue(3)},
      {"an avg delete on an empty state changes nothing", "avg", kX, false, {unfold(5), fold(3)}, JsonValue(3.0)},
      {"a variance delete on an empty state changes nothing", "var_pop", kX, false, {unfold(9), fold(3)},
       JsonValue(0.0)},
      {"a variance delete of text still uncounts", "var_pop", kX, false, {fold(2), fold(4), fold("t"), unfold("t")},
       JsonValue(1.0)},
      {"count(*) never below 0", "count", "", false, {unfold(1), fold(1)}, JsonValue(1)},
      {"count of a null delete", "count", kX, false, {fold(1), unfold(nullptr)}, JsonValue(1)},
      {"retractable max over 3, 5, 5 after one delete", "max", kX, true, {fold(3), fold(5), fold(5), unfold(5)},
       JsonValue(5)},
      {"retractable max over 3, 5, 5 after two deletes", "max", kX, true,
       {fold(3), fold(5), fold(5), unfold(5), unfold(5)}, JsonValue(3)},
      {"plain min ignores deletes", "min", kX, false, {fold(3), unfold(3)}, JsonValue(3)},
      {"count distinct with every value retracted", "count", kDistinct, false,
       {fold("a"), fold("a"), fold("b"), unfold("a"), unfold("b"), unfold("a"), unfold("c")}, JsonValue(0)},
      {"string_agg keeps the other copy", "string_agg", R"("input_column":"x","separator":",")", false,
       {fold("x"), fold("y"), fold("x"), unfold("x")}, JsonValue("x,y")},
      {"array_agg removes the first equal value", "array_agg", kX, false, {fold(1), fold(2), fold(1), unfold(1.0)},
       JsonValue(JsonValue::Array{JsonValue(2), JsonValue(1)})},
      {"percentile removes the first equal number only", "percentile", R"("input_column":"x","percentile":0.5)",
       false, {fold(1), fold(2), fold(3), unfold(2), unfold(dec("3")), unfold("3")}, JsonValue(2.0)},
  };
  // A boolean is counted but adds nothing, so the average of true and 4 is 4 / 2 = 2.0. A
  // percentile is interpolated at position p * (n - 1) of the sorted numbers: 0.5 over 1 to 4
  // lands at 1.5, halfway between 2 and 3, hence 2.5. The stddev of 2 and 4 divides the sum of
  // squares 2 by n - 1 = 1, hence the root of 2.
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(c.what);
    AggSpec spec = spec_of(c.fn, c.keys);
    // With the flag a max can step back: 3, 5, 5 with both fives deleted gives 3. Without it a
    // delete is ignored, so a min of 3 outlives the delete of that 3. The flag also changes how
    // NaN ranks: above every number, whereas a plain max keeps a NaN that came first and ignores a
    // later one.
    spec.retractable = c.retractable;
    AggState state;
    for (const Step& s : c.steps) {
      if (s.retract) {
        // A delete that finds nothing must not count below 0: taking 5 from an empty sum and then
        // adding 3 gives 3, not -2. In array_agg the first equal value goes, so deleting 1.0 from
        // 1, 2, 1 leaves 2, 1.
        retract_agg(state, spec, x_row(s.cell));
      } else {
        update_agg(state, spec, x_row(s.cell));
      }
    }
    const JsonValue got = finalize_agg(state, spec);
    // same_cell tells an int64 3 from a double 3.0 and accepts NaN for NaN, which the cases with a
    // NaN result need.
    EXPECT_TRUE(same_cell(got, c.expected)) << got.serialize() << " expected " << c.expected.serialize();
  }
}

TEST(AggKernels, AStateKeepsItsFormWhereNothingCanBeTakenAway) {
  // A retraction that finds nothing leaves the state exactly as it was.
  for (const std::string fn : {"sum", "avg", "var_samp", "count"}) {
    const AggSpec spec = spec_of(fn);
    AggState state;
    retract_agg(state, spec, x_row(5));
    EXPECT_EQ(testing::bytes_of(state), testing::bytes_of(AggState())) << fn;
    // Needed besides the byte comparison, because empty extras are encoded like absent ones.
    EXPECT_FALSE(state.has_extras()) << fn;
  }
  // Finalizing changes nothing, however often.
  const AggSpec p = spec_of("percentile", R"("input_column":"x","percentile":0.5)");
  AggState state;
  // Given out of order, so finding the median 3 takes a sorted view; a finalize_agg that changed
  // the state to get it would show in the bytes compared below.
  for (int v : {5, 1, 3}) update_agg(state, p, x_row(v));
  const Bytes before = testing::bytes_of(state);
  EXPECT_EQ(finalize_agg(state, p), JsonValue(3.0));
  EXPECT_EQ(finalize_agg(state, p), JsonValue(3.0));
  EXPECT_EQ(testing::bytes_of(state), before);
}

TEST(AggKernels, CommonFunctionsLeaveTheExtrasAlone) {
  for (const std::string fn : {"count", "variance", "min", "max"}) {
    const AggSpec spec = spec_of(fn);
    AggState state;
    // An integer, a double, a decimal and a string: none of these kinds may create the extras for
    // the four functions.
    for (const JsonValue& v : {JsonValue(1), JsonValue(2.5), dec("3.25"), JsonValue("s")}) {
      update_agg(state, spec, x_row(v));
    }
    EXPECT_FALSE(state.has_extras()) << fn;
  }
  // sum keeps its exact sum there, created once.
  const AggSpec sum = spec_of("sum");
  AggState state;
  update_agg(state, sum, x_row(2.5));
  // The exact sum takes no doubles, so 2.5 alone creates nothing; the integer that follows is its
  // first value.
  EXPECT_FALSE(state.has_extras());
  update_agg(state, sum, x_row(1));
  EXPECT_TRUE(state.has_extras());
}

// A registered user-defined aggregate that sums its first argument and
// counts its calls.
struct CountingUdaf {
  // The closures hold this, so the object has to stay in place while its entry is registered, and
  // a copy would remove that entry when destroyed.
  explicit CountingUdaf(std::string name, bool with_retract = true) : name_(std::move(name)) {
    AggFunctionRegistry::Entry e;
    e.init = [] { return JsonValue(0); };
    // Without arguments a call adds 1, which turns the sum into a count of rows.
    e.accumulate = [this](JsonValue acc, const AggFunctionRegistry::Arguments& args) {
      ++accumulates;
      return JsonValue(acc.as_int() + (args.empty() ? 1 : args[0].as_int()));
    };
    e.finalize = [](const JsonValue& acc) { return acc; };
    // When this is skipped the entry's retract stays empty, the condition under which a delete is
    // refused.
    if (with_retract) {
      e.retract = [this](JsonValue acc, const AggFunctionRegistry::Arguments& args) {
        ++retracts;
        return JsonValue(acc.as_int() - (args.empty() ? 1 : args[0].as_int()));
      };
    }
    AggFunctionRegistry::global().register_function(name_, std::move(e));
  }
  // Takes the entry out before the counters its closures write to are gone; left in the global
  // registry, it would reach into a dead object when a later test used the name.
  ~CountingUdaf() { AggFunctionRegistry::global().remove(name_); }

  std::string name_;
  int accumulates = 0;
  int retracts = 0;
};

TEST(AggKernels, UserDefinedAggregates) {
  CountingUdaf udaf("test_sum_of_a");
  // The name has to be registered by now, as resolving the entry decides whether it is a
  // user-defined aggregate.
  const AggSpec spec = spec_of("test_sum_of_a", R"("input_column":"a,b")");
  ASSERT_TRUE(spec.is_udaf);
  EXPECT_EQ(spec.udaf_args, (std::vector<std::string>{"a", "b"}));

  AggState state;
  EXPECT_EQ(finalize_agg(state, spec), JsonValue(0));  // finalize of a fresh init
  update_agg(state, spec, testing::row_of({{"a", JsonValue(4)}, {"b", JsonValue(1)}}));
  update_agg(state, spec, testing::row_of({{"a", JsonValue(3)}}));  // b missing: no tuple
  update_agg(state, spec, testing::row_of({{"a", JsonValue(3)}, {"b", JsonValue(nullptr)}}));
  // A null argument drops the row just as a missing one does, so of the three updates only the
  // first reaches accumulate.
  EXPECT_EQ(udaf.accumulates, 1);
  EXPECT_EQ(finalize_agg(state, spec), JsonValue(4));
  retract_agg(state, spec, testing::row_of({{"a", JsonValue(4)}, {"b", JsonValue(1)}}));
  EXPECT_EQ(finalize_agg(state, spec), JsonValue(0));

  // DISTINCT: a tuple counts once, and goes with its last copy.
  CountingUdaf distinct_udaf("test_distinct_sum");
  const AggSpec d = spec_of("test_distinct_sum", R"("input_column":"a","distinct":true)");
  AggState ds;
  const Row seven = testing::row_of({{"a", JsonValue(7)}});
  update_agg(ds, d, seven);
  update_agg(ds, d, seven);
  EXPECT_EQ(distinct_udaf.accumulates, 1);
  retract_agg(ds, d, seven);
  // One copy of 7 is still held after the first delete, so the retract closure waits for the
  // second, and then 7 - 7 gives 0.
  EXPECT_EQ(distinct_udaf.retracts, 0);
  retract_agg(ds, d, seven);
  EXPECT_EQ(distinct_udaf.retracts, 1);
  retract_agg(ds, d, testing::row_of({{"a", JsonValue(9)}}));  // never seen
  EXPECT_EQ(distinct_udaf.retracts, 1);
  EXPECT_EQ(finalize_agg(ds, d), JsonValue(0));

  // No argument columns: every row passes an empty tuple.
  const AggSpec none = spec_of("test_sum_of_a", "");
  // Even a row without cells counts here, and the two calls add 1 each.
  AggState ns;
  update_agg(ns, none, testing::row_of({}));
  update_agg(ns, none, testing::row_of({{"z", JsonValue(1)}}));
  EXPECT_EQ(finalize_agg(ns, none), JsonValue(2));
}

TEST(AggKernels, AUserDefinedAggregateWithoutRetractFailsOnTheFirstDelete) {
  CountingUdaf udaf("test_append_only", /*with_retract=*/false);
  const AggSpec spec = spec_of("test_append_only", R"("input_column":"a")");
  AggState state;
  update_agg(state, spec, testing::row_of({{"a", JsonValue(2)}}));
  // Taken after one accepted update, so the comparison at the end shows that the refused delete
  // left the state as it was.
  const Bytes before = testing::bytes_of(state);
  // Also when its argument is null: the check comes before the row.
  EXPECT_EQ(error_of<std::runtime_error>([&] { retract_agg(state, spec, testing::row_of({})); }),
            "UDAF 'test_append_only' received a changelog delete but has no retract closure; register a retract "
            "closure or use it only on append-only / windowed input");
  EXPECT_EQ(testing::bytes_of(state), before);
}

TEST(AggSpecs, EntriesAreReadAndResolved) {
  // Options of another JSON type keep their defaults; an integer fraction is a double.
  const AggSpec s = spec_of("percentile", R"("input_column":"x","distinct":"true","separator":1,"percentile":1)");
  EXPECT_FALSE(s.distinct);
  EXPECT_EQ(s.separator, "");
  EXPECT_EQ(s.percentile, 1.0);
  EXPECT_EQ(s.kind, AggFn::percentile);
  EXPECT_EQ(s.name.view(), "out");
  EXPECT_EQ(spec_of("count", R"("input_column":7)").input_column, "");

  // A registered aggregate under a built-in name is never used.
  CountingUdaf shadow("max");
  // A built-in name wins over the registry, so the entry registered as max changes nothing here.
  const AggSpec max = spec_of("max");
  EXPECT_FALSE(max.is_udaf);
  AggState state;
  for (int v : {3, 9, 4}) update_agg(state, max, x_row(v));
  EXPECT_EQ(finalize_agg(state, max), JsonValue(9));
  EXPECT_EQ(shadow.accumulates, 0);

  // Missing or mistyped required keys fail with the JSON value's errors.
  EXPECT_EQ(error_of([] { read_agg_entry(config::parse(R"({"fn":"count"})")); }),
            "JsonValue::at: missing key 'name'");
  EXPECT_EQ(error_of([] { read_agg_entry(config::parse("[1]")); }), "JsonValue::at: not an object");
  // A key that is present with the wrong type fails with another exception than a missing one.
  EXPECT_THROW(read_agg_entry(config::parse(R"({"name":"n","fn":3})")), std::bad_variant_access);

  // Specifications of an OVER or last-N output.
  const AggSpec over = make_agg_spec("running", "avg", "price");
  // The kind is already set when make_agg_spec returns, from the function name given as its second
  // argument.
  EXPECT_EQ(over.kind, AggFn::avg);
  EXPECT_EQ(over.input_column, "price");
  EXPECT_FALSE(over.distinct);
}

TEST(AggSpecs, UnknownFunctionsAndFractionsOutOfRangeAreRefused) {
  // Names are matched exactly, case included: SUM and Max are unknown although sum and max are
  // built in.
  for (const std::string fn : {"SUM", "Max", "listagg", "collect", "no_such_function"}) {
    EXPECT_EQ(error_of<std::invalid_argument>([&] { spec_of(fn); }),
              "aggregate 'out': unknown aggregate function '" + fn + "'");
  }
  // got is the number as the message prints it: the integer 2 is held as a double and still
  // appears as 2.
  const struct {
    std::string keys;
    std::string got;
  } fractions[] = {
      {R"("percentile":1.5)", "1.5"},
      {R"("percentile":-0.25)", "-0.25"},
      {R"("percentile":2)", "2"},
  };
  for (const auto& f : fractions) {
    EXPECT_EQ(error_of<std::invalid_argument>([&] { spec_of("approx_percentile", f.keys); }),
              "aggregate 'out': percentile fraction must be within [0, 1], got " + f.got);
  }
  // Filled by hand and passed straight to resolve_agg_spec. NaN is neither below 0 nor above 1, so
  // a check made of just those two comparisons would let it through.
  AggSpec nan;
  nan.name = config::InternedName::intern("p");
  nan.fn = "percentile";
  nan.percentile = kNaN;
  EXPECT_EQ(error_of<std::invalid_argument>([&] { resolve_agg_spec(nan); }),
            "aggregate 'p': percentile fraction must be within [0, 1], got NaN");
  // The fraction of another function is not looked at.
  EXPECT_NO_THROW(spec_of("sum", R"("percentile":7)"));
  // A specification that never went through resolution is refused by the kernels.
  AggSpec raw;
  // The name alone is not enough: even a known function is refused until the specification has
  // been resolved.
  raw.fn = "count";
  AggState state;
  EXPECT_THROW(update_agg(state, raw, x_row(1)), std::logic_error);
}

TEST(AggSpecs, WhereValuesAreHeldAndWhichColumnsAreRead) {
  // Has to come before the tables below, whose entries resolve this name.
  CountingUdaf udaf("test_two_args");
  AggSpec retractable_min = spec_of("min");
  retractable_min.retractable = true;
  // splits is true where the result needs the single values, as for string_agg, a percentile or a
  // min that can be retracted. A distinct count with no column named has no values to tell apart,
  // and a user-defined aggregate gives false even with distinct.
  const struct {
    AggSpec spec;
    bool splits;
  } cases[] = {
      {spec_of("count", kDistinct), true},
      {spec_of("count", R"("distinct":true)"), false},
      {spec_of("count"), false},
      {spec_of("min"), false},
      {retractable_min, true},
      {spec_of("string_agg"), true},
      {spec_of("array_agg"), true},
      {spec_of("approx_percentile"), true},
      {spec_of("sum"), false},
      {spec_of("test_two_args", R"("input_column":"a,b","distinct":true)"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(splits_aggregate_values(c.spec), c.splits) << c.spec.fn;

  EXPECT_TRUE(is_variance_fn("stddev_samp"));
  EXPECT_FALSE(is_variance_fn("avg"));

  // Every argument column of a user-defined aggregate is read, each column once.
  const std::vector<AggSpec> specs = {spec_of("sum", R"("input_column":"b")"), spec_of("count", ""),
                                      spec_of("test_two_args", R"("input_column":"a,b,")"), spec_of("max", kX)};
  // Columns come in the order of their first use: b from sum, none from the count, then a, as b is
  // already there and the trailing comma adds no empty name, and x from max.
  EXPECT_EQ(agg_input_columns(specs), (std::vector<std::string>{"b", "a", "x"}));
}

}  // namespace
}  // namespace rivul::sql
