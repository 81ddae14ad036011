// The MATCH_RECOGNIZE operator's factory: what it refuses, with which
// exception and text, in the order it reads its parameters. What the
// operator it builds emits is in cases.txt.

#include "sql_ops/cep/match_recognize.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <variant>

#include "json/json.h"

namespace rivul::sql_ops {
namespace {

using Params = std::map<std::string, std::string>;

// "built", or the exception's kind and text.
std::string outcome(const Params& params) {
  // Turns every result into one string, so a single equality check covers success, the kind of
  // exception and its text. An exception of a type not caught here leaves the function and fails
  // the test.
  try {
    const auto op = make_match_recognize_row(plugin::BuildContext{params});
    // A factory that returned some other operator yields "built as ..." with that name, which
    // matches no expected string and shows the wrong name in the failure.
    return op->name() == "match_recognize_row" ? "built" : "built as " + op->name();
  } catch (const config::ParseError&) {
    // This handler comes first so that the kind stays distinct even if ParseError derives from one
    // of the standard types caught below. Its text is dropped, so the cases pin the kind alone.
    return "ParseError";
  } catch (const std::logic_error& e) {
    // The prefix is part of what is compared: the same text thrown as a runtime_error would fail
    // the case.
    return std::string("logic_error: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  } catch (const std::bad_variant_access&) {
    // The text of this standard exception is left to the library implementation, so only the kind
    // is reported.
    return "bad_variant_access";
  }
}

// A pattern that builds by itself, each variable taking exactly one row. Cases that use it put
// their fault in another parameter, so whatever is reported comes from there.
constexpr char kAB[] = R"([{"name":"A","min":1,"max":1},{"name":"B","min":1,"max":1}])";
constexpr char kEqA[] = R"({"op":"eq","col":"t","literal":"a"})";

// Makes one element of the defines array; callers add the brackets and commas. The predicate is
// spliced in as raw JSON, which lets a case pass a malformed predicate object. The variable name
// is not escaped, so it must hold no quotes or backslashes. define("Z", faulty) gives
// {"var":"Z","predicate":{"col":"t"}}.
std::string define(const std::string& var, const std::string& predicate) {
  return R"({"var":")" + var + R"(","predicate":)" + predicate + "}";
}

TEST(MatchRecognizeFactory, RefusesBadParametersInTheOrderItReadsThem) {
  // Valid JSON that lacks 'op', so parsing accepts it and it fails only when a predicate is built
  // from it. That is how the cases tell a define that is built from one that is skipped or
  // replaced.
  const std::string faulty = R"({"col":"t"})";
  // A well-formed measure placed ahead of a bad one, so the error must come from the second
  // element of the array.
  const std::string measure = R"({"name":"m","fn":"last","var":"A","column":"x"})";
  struct Case {
    const char* title;
    // Values are JSON text, and the bounds in it are converted before they are checked. A max of
    // 2.9 becomes 2 and is refused against a min of 3, while a min of 0.5 becomes 0 and is
    // accepted.
    Params params;
    std::string expected;
  };
  // Cases holding two faults fix the order of the checks: the JSON texts are parsed, then the
  // defines elements are read, then an empty pattern is refused. Next come the variables, where a
  // faulty predicate of A is reported before the bad bounds of B, then the measures, and last the
  // repeated names. Moving a check in the factory changes which message such a case gets.
  const Case cases[] = {
      {"no pattern", {}, "runtime_error: match_recognize_row: 'pattern' param is required"},
      {"an empty pattern text", {{"pattern", ""}}, "runtime_error: match_recognize_row: 'pattern' param is required"},
      {"empty defines and measures texts read as none", {{"pattern", kAB}, {"defines", ""}, {"measures", ""}}, "built"},
      {"malformed pattern JSON", {{"pattern", "[{"}}, "ParseError"},
      {"malformed measures before a bad defines element and an empty pattern",
       {{"pattern", "[]"}, {"defines", "[1]"}, {"measures", "[{"}}, "ParseError"},
      {"a defines element that is no object before an empty pattern", {{"pattern", "[]"}, {"defines", "[1]"}},
       "runtime_error: JsonValue::at: not an object"},
      {"a defines element without a predicate", {{"pattern", kAB}, {"defines", R"([{"var":"A"}])"}},
       "runtime_error: JsonValue::at: missing key 'predicate'"},
      {"a defines element without a var", {{"pattern", kAB}, {"defines", R"([{"predicate":{}}])"}},
       "runtime_error: JsonValue::at: missing key 'var'"},
      {"defines that are no array", {{"pattern", kAB}, {"defines", "{}"}}, "bad_variant_access"},
      {"a var that is no string", {{"pattern", kAB}, {"defines", R"([{"var":1,"predicate":{}}])"}},
       "bad_variant_access"},
      {"an empty pattern", {{"pattern", "[]"}}, "runtime_error: match_recognize_row: empty pattern"},
      {"a pattern that is no array", {{"pattern", "{}"}}, "bad_variant_access"},
      {"a pattern element without max", {{"pattern", R"([{"name":"A","min":1}])"}},
       "runtime_error: JsonValue::at: missing key 'max'"},
      {"a min that is no number", {{"pattern", R"([{"name":"A","min":"1","max":1}])"}}, "bad_variant_access"},
      {"min 1 and max -1: max converts to 0", {{"pattern", R"([{"name":"A","min":1,"max":-1}])"}},
       "logic_error: Pattern::times: require 1 <= min <= max (got min=1, max=0)"},
      {"min 3 and max 2", {{"pattern", R"([{"name":"A","min":3,"max":2.9}])"}},
       "logic_error: Pattern::times: require 1 <= min <= max (got min=3, max=2)"},
      {"bounds truncate and saturate", {{"pattern", R"([{"name":"A","min":0.5,"max":1e12}])"}}, "built"},
      {"a faulty predicate", {{"pattern", kAB}, {"defines", "[" + define("B", faulty) + "]"}},
       "runtime_error: json_predicate: missing 'op'"},
      {"a fault deep in a predicate",
       {{"pattern", kAB},
        {"defines", "[" + define("A", R"({"op":"and","args":[)" + std::string(kEqA) + R"(,{"op":"bogus","col":"t"}]})") + "]"}},
       "runtime_error: json_predicate: unknown op 'bogus'"},
      {"a fault in a computed operand",
       {{"pattern", kAB},
        {"defines", "[" + define("A", R"({"op":"gt","col_expr":{"op":"add","args":[{"nope":1}]},"literal":1})") + "]"}},
       "runtime_error: json_value_expr: missing 'op'/'col'/'lit'"},
      {"a faulty predicate of a variable the pattern does not have is never built",
       {{"pattern", kAB}, {"defines", "[" + define("Z", faulty) + "]"}}, "built"},
      {"a later define of a variable replaces a faulty earlier one",
       {{"pattern", kAB}, {"defines", "[" + define("A", faulty) + "," + define("A", kEqA) + "]"}}, "built"},
      {"a faulty predicate before a bad quantifier of a later variable",
       {{"pattern", R"([{"name":"A","min":1,"max":1},{"name":"B","min":0,"max":0}])"},
        {"defines", "[" + define("A", faulty) + "]"}},
       "runtime_error: json_predicate: missing 'op'"},
      {"a bad quantifier before a bad measure",
       {{"pattern", R"([{"name":"A","min":2,"max":1}])"}, {"measures", R"([{"name":"m"}])"}},
       "logic_error: Pattern::times: require 1 <= min <= max (got min=2, max=1)"},
      {"a measure without a column", {{"pattern", kAB}, {"measures", R"([{"name":"m","fn":"last","var":"A"}])"}},
       "runtime_error: JsonValue::at: missing key 'column'"},
      {"measures that are no array", {{"pattern", kAB}, {"measures", "{}"}}, "bad_variant_access"},
      {"an unknown measure function",
       {{"pattern", kAB}, {"measures", "[" + measure + R"(,{"name":"n","fn":"avg","var":"A","column":"x"}])"}},
       "runtime_error: match_recognize_row: unknown measure function 'avg'"},
      {"an unknown measure function before a variable named twice",
       {{"pattern", R"([{"name":"A","min":1,"max":1},{"name":"A","min":1,"max":1}])"},
        {"measures", R"([{"name":"n","fn":"LAST","var":"A","column":"x"}])"}},
       "runtime_error: match_recognize_row: unknown measure function 'LAST'"},
      {"a variable named twice", {{"pattern", R"([{"name":"A","min":1,"max":1},{"name":"A","min":0,"max":1}])"}},
       "runtime_error: CepOperator: invalid pattern - duplicate step name 'A'"},
      {"parameters are taken as written, never as environment references", {{"pattern", "env://HOME"}},
       "ParseError"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.params), c.expected) << c.title;
}

}  // namespace
}  // namespace rivul::sql_ops
