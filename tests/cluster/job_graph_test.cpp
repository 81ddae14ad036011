/*
 * Pins down how a job graph specification behaves: which broken rule validation reports first, how
 * input references split, what the JSON and line forms write and read back, how job parallelism is
 * applied, and what the fingerprint leaves out. Most tests are tables whose rows pair an input
 * with an exact result or message, so rewording a message in the library breaks them. Graphs are
 * built with make_graph and make_op, and full_graph supplies one rich specification for the round
 * trips. Reading JSON ends in validation, while the line form and the fingerprint accept graphs
 * that validation would refuse. The tests share no mutable state and need no particular order.
 */
#include "cluster/job_graph.h"

#include <gtest/gtest.h>

#include <variant>

#include "cluster/content_hash.h"
#include "common/error_of.h"
#include "json/json.h"
#include "support/graph_builders.h"

namespace rivul::cluster {
namespace {

using rivul::testing::error_of;
using test::make_graph;
using test::make_op;

// Takes the operator by value and returns the changed copy, so it can wrap make_op inside a graph
// literal. The bounds are stored unchecked, which lets tests build pairs that validation refuses.
OperatorSpec bounded(OperatorSpec op, std::uint32_t min, std::uint32_t max) {
  op.min_parallelism = min;
  op.max_parallelism = max;
  return op;
}

// Stands for the result of error_of when the call does not throw, so valid and broken graphs can
// share one table.
constexpr const char* kValid = "<no error>";

TEST(JobGraphValidateTest, FirstBrokenRuleIsReported) {
  // The value is "false" on purpose: the presence of the key alone makes an operator a forced
  // singleton, whatever its value says.
  const std::map<std::string, std::string> singleton{{"forced_singleton", "false"}};
  struct Case {
    const char* name;
    JobGraphSpec graph;
    std::string error;
  };
  // Rows that break several rules fix the order of the checks. The duplicate 'x' is reported
  // although the first 'x' also reads the unknown 'nowhere', and of two empty ids the one listed
  // first is named. A bound of 0 counts as not set, so 2 with 0 is half a pair. The references
  // src::late and src.0 resolve to src even though src declares neither a side output nor a
  // selector, since validation checks only that the operator exists.
  const Case cases[] = {
      {"empty graph", make_graph({}), kValid},
      {"two empty ids fail on the first", make_graph({make_op("", "a"), make_op("", "b")}),
       "JobGraphSpec::validate: op type 'a' has empty id"},
      {"ids are checked before inputs",
       make_graph({make_op("x", "t", {"nowhere"}), make_op("y", "t"), make_op("x", "t")}),
       "JobGraphSpec::validate: duplicate op id 'x'"},
      {"one bound only", make_graph({bounded(make_op("x", "t", {}, 2), 2, 0)}),
       "JobGraphSpec::validate: op 'x' must set both min_parallelism and max_parallelism, or neither"},
      {"below min", make_graph({bounded(make_op("x", "t", {}, 1), 2, 4)}),
       "JobGraphSpec::validate: op 'x' min_parallelism 2 exceeds current parallelism 1"},
      {"above max", make_graph({bounded(make_op("x", "t", {}, 4), 1, 3)}),
       "JobGraphSpec::validate: op 'x' max_parallelism 3 is below current parallelism 4"},
      {"forced singleton whatever the value", make_graph({make_op("x", "t", {}, 2, singleton)}),
       "JobGraphSpec::validate: op 'x' is a forced singleton and must run at parallelism 1"},
      {"forced singleton bounds", make_graph({bounded(make_op("x", "t", {}, 1, singleton), 1, 2)}),
       "JobGraphSpec::validate: op 'x' is a forced singleton and its rescale bounds must both be 1"},
      {"forced singleton without bounds", make_graph({make_op("x", "t", {}, 1, singleton)}), kValid},
      {"forced singleton bounds 1 and 1", make_graph({bounded(make_op("x", "t", {}, 1, singleton), 1, 1)}), kValid},
      {"side, branch and dotted references",
       make_graph({make_op("src", "s"), make_op("src.x", "s"), make_op("src.", "s"),
                   make_op("k", "t", {"src::late", "src.0", "src.x", "src."})}),
       kValid},
      {"a reference starting with digits after a full stop", make_graph({make_op("k", "t", {".3"})}),
       "JobGraphSpec::validate: op 'k' references unknown input '.3'"},
      {"a reference starting with two colons", make_graph({make_op("k", "t", {"::t"})}),
       "JobGraphSpec::validate: op 'k' references unknown input '::t'"},
      {"self loop", make_graph({make_op("a", "t", {"a"})}), "JobGraphSpec::validate: cycle detected in graph"},
      {"two operators reading each other", make_graph({make_op("a", "t", {"b"}), make_op("b", "t", {"a::x"})}),
       "JobGraphSpec::validate: cycle detected in graph"},
      {"the same upstream twice", make_graph({make_op("a", "s"), make_op("b", "t", {"a", "a"})}), kValid},
  };
  // Cycle detection works on the resolved operator, so reading a::x closes a loop just as reading
  // a does, while naming the same upstream twice is no cycle.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { c.graph.validate(); }), c.error) << c.name;
  }
}

TEST(InputRefTest, FormsAndPrecedence) {
  struct Case {
    const char* text;
    // The four values are, in order, the operator id, the branch number, whether a branch was
    // written, and the side output tag. The flag is needed because branch 0 and no branch both
    // hold the number 0.
    InputRef ref;
  };
  // Two colons are looked for first, so x::y.2 has the tag y.2 and no branch. Without them the
  // last full stop splits off a branch if digits alone follow it: a.1.2 is branch 2 of a.1, while
  // src.x and src. remain whole ids. 4294967297 is 2^32 + 1 and wraps to 1, but twenty nines
  // exceed 64 bits, so that text stays an id as a whole.
  const Case cases[] = {
      {"src", {"src", 0, false, ""}},
      {"src::late", {"src", 0, false, "late"}},
      {"src::", {"src", 0, false, ""}},
      {"src.12", {"src", 12, true, ""}},
      {"a.b::c", {"a.b", 0, false, "c"}},
      {"x::y.2", {"x", 0, false, "y.2"}},
      {"src.x", {"src.x", 0, false, ""}},
      {"src.", {"src.", 0, false, ""}},
      {"a.1.2", {"a.1", 2, true, ""}},
      {"a.4294967297", {"a", 1, true, ""}},  // kept in 32 bits
      {"a.99999999999999999999", {"a.99999999999999999999", 0, false, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_input_ref(c.text), c.ref) << c.text;
}

// Gives nearly all members a value other than the default, so that the equality check after a
// round trip notices a member that the writer or the reader drops. The UDF list test borrows its
// udfs as well.
JobGraphSpec full_graph() {
  JobGraphSpec g;
  // The quotes inside the name force the writer to escape it and the reader to undo that.
  g.name = "job \"one\"";
  g.determinism_coverage = "sql-planner";
  OperatorSpec src = make_op("src", "int64_range_source", {}, 2, {{"count", "10"}});
  src.uid = "u-src";
  src.display_name = "Source";
  src.side_outputs = {{"late", "string"}, {"dead", "int64"}};
  // The second input needs src to exist, because from_json validates what it has read. The
  // parameters are given as b, a and are expected in the text as a, b, the order of the map that
  // holds them.
  OperatorSpec map = make_op("map", "multiply_int64", {"src", "src::late"}, 4, {{"b", "2"}, {"a", "x y"}});
  // The range 1 to 8 has to contain the parallelism 4, otherwise validation would refuse the graph
  // when it is read back.
  map.min_parallelism = 1;
  map.max_parallelism = 8;
  map.key_by = "int64_key";
  map.out_channel = "string";
  g.ops = {src, map};
  // This is JSON kept as text. The writer inserts it as an object, not as a quoted string, and the
  // round trip compares it as text again, so spacing matters here.
  g.column_lineage = R"({"map":[{"column":"v","sources":[]}]})";
  g.expected_state_versions.set(7, "agg", 3, "slot1");
  g.expected_state_fingerprints.set(7, "slot1", 0xabcdef);
  UdfSpec u;
  u.name = "f";
  u.language = "python";
  u.arg_names = {"a"};
  u.arg_types = {"int64"};
  u.return_type = "int64";
  u.definitions = {"return a"};
  u.module_b64 = "AAEC";
  u.kind = "aggregate";
  // Only the name and the language are set. The expected text below shows the consequence: empty
  // lists and strings are still written out, but an empty kind is omitted, unlike the "aggregate"
  // of the first entry.
  g.udfs = {u, UdfSpec{"g", "wasm", {}, {}, "", {}, "", ""}};
  return g;
}

TEST(JobGraphJsonTest, WritesMembersInFixedOrderAndReadsBackEqual) {
  // Members at their defaults are left out, apart from ops, which the reader insists on.
  EXPECT_EQ(JobGraphSpec().to_json(), R"({"ops":[]})");
  EXPECT_EQ(JobGraphSpec::from_json(R"({"ops":[]})"), JobGraphSpec());

  // Operator k has bounds 0 and 5 and both are written, zero included, whereas s has neither and
  // writes neither. This graph is only written, not read back, so the half-set pair does not meet
  // validation.
  JobGraphSpec small = make_graph({make_op("s", "src", {}, 1), bounded(make_op("k", "sink", {"s"}, 2), 0, 5)});
  EXPECT_EQ(small.to_json(),
            R"({"ops":[{"id":"s","type":"src","out_channel":"int64","parallelism":1,"inputs":[],"params":{}},)"
            R"({"id":"k","type":"sink","out_channel":"int64","parallelism":2,"min_parallelism":0,)"
            R"("max_parallelism":5,"inputs":["s"],"params":{}}]})");

  const JobGraphSpec g = full_graph();
  const std::string text = g.to_json();
  // Comparing the position with 0 ties this fragment to the very start of the document, which
  // fixes the order of the leading members and of the members inside an operator.
  EXPECT_EQ(text.find(R"({"name":"job \"one\"","determinism_coverage":"sql-planner","ops":[{"id":"src",)"
                      R"("type":"int64_range_source","uid":"u-src","display_name":"Source","out_channel":"int64",)"
                      R"("parallelism":2,"inputs":[],"params":{"count":"10"},"side_outputs":[{"tag":"late",)"
                      R"("channel_type":"string"},{"tag":"dead","channel_type":"int64"}]},)"),
            0u)
      << text;
  // The fragment runs across the end of the ops array, so it also fixes that the state
  // fingerprints come directly after the operators.
  EXPECT_NE(text.find(R"("min_parallelism":1,"max_parallelism":8,"inputs":["src","src::late"],"params":{"a":"x y","b":"2"},)"
                      R"("key_by":"int64_key"}],"expected_state_fingerprints":)"),
            std::string::npos)
      << text;
  // The last brace of the fragment closes the document itself, which makes column_lineage the
  // final member, after the udfs.
  EXPECT_NE(text.find(R"(,"udfs":[{"name":"f","language":"python","arg_names":["a"],"arg_types":["int64"],)"
                      R"("return_type":"int64","definitions":["return a"],"module_b64":"AAEC","kind":"aggregate"},)"
                      R"({"name":"g","language":"wasm","arg_names":[],"arg_types":[],"return_type":"",)"
                      R"("definitions":[],"module_b64":""}],"column_lineage":{"map":[{"column":"v","sources":[]}]}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(JobGraphSpec::from_json(text), g);
}

TEST(JobGraphJsonTest, StringsAreEscapedByTheEngineWriter) {
  // The literal is split after \x01 because a hex escape takes as many hex digits as follow, and
  // the b would become part of it. The nine bytes are a, 0x01, b, tab, c, the two bytes of é, a
  // quote and a backslash.
  JobGraphSpec g = make_graph({make_op(std::string("a\x01" "b\tc\xc3\xa9\"\\", 9), "t")});
  g.ops[0].params["k"] = "line\nbreak";
  const std::string text = g.to_json();
  EXPECT_NE(text.find(R"("id":"a\u0001b\tcé\"\\")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("k":"line\nbreak")"), std::string::npos) << text;
  EXPECT_EQ(JobGraphSpec::from_json(text), g);
  // The result includes the surrounding quotes, and the hex digits are lower case.
  EXPECT_EQ(escape_json_string("\x1b"), "\"\\u001b\"");
  // A stray byte that is not UTF-8 would make the document unreadable; it
  // is written as U+FFFD so every document parses back.
  EXPECT_EQ(escape_json_string("x\xc3"), "\"x\xEF\xBF\xBD\"");
}

TEST(JobGraphJsonTest, NumbersAndParameterKinds) {
  // The argument is spliced in after a complete operator, so it must start with a comma or be
  // empty. The graph is validated too, which means that the numbers have to fit together.
  const auto read = [](const std::string& op_members) {
    return JobGraphSpec::from_json(R"({"ops":[{"id":"o","type":"t","out_channel":"int64")" + op_members + "}]}");
  };
  EXPECT_EQ(read(R"(,"parallelism":2.7)").ops[0].parallelism, 2u);
  // Parameters are stored as strings whatever their JSON kind. Numbers lose their fraction towards
  // zero, so 1.5 gives 1 and -2.9 gives -2. 9007199254740993 is 2^53 + 1, which a double cannot
  // represent, and it comes out as the neighbour 9007199254740992.
  const auto params =
      read(R"(,"params":{"a":1.5,"b":-2.9,"c":1e3,"d":true,"e":false,"f":9007199254740993,"g":"s"})").ops[0].params;
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"a", "1"}, {"b", "-2"}, {"c", "1000"}, {"d", "true"},
                                                         {"e", "false"}, {"f", "9007199254740992"}, {"g", "s"}}));
  // 4294967295 is 2^32 - 1, the largest value of the 32-bit field, and must be read unchanged.
  const auto op = read(R"(,"parallelism":3,"min_parallelism":1,"max_parallelism":4294967295)").ops[0];
  EXPECT_EQ(op.max_parallelism, 4294967295u);

  // An explicit null is an error, not the same as an absent member. Cut to 32 bits, 4294967297 and
  // 8589934593 would both turn into a plausible 1. Parallelism starts at 1, but a minimum of 0 is
  // accepted by its own check. In the row with two bad parameters 'a' is named although 'b' stands
  // first in the text, so parameters are visited in key order.
  const std::pair<const char*, std::string> errors[] = {
      {R"(,"parallelism":0)", "JobGraphSpec::from_json: op 'o' parallelism must be >= 1"},
      {R"(,"parallelism":-3)", "JobGraphSpec::from_json: op 'o' parallelism must be >= 1"},
      {R"(,"parallelism":"2")", "JsonValue::int_or: 'parallelism' is not a number"},
      {R"(,"parallelism":null)", "JsonValue::int_or: 'parallelism' is not a number"},
      // Too large for the 32-bit field: refused, never cut to its low bits.
      {R"(,"parallelism":4294967297)", "JobGraphSpec::from_json: op 'o' parallelism 4294967297 does not fit 32 bits"},
      {R"(,"parallelism":1e300)", "JobGraphSpec::from_json: op 'o' parallelism 1e+300 does not fit 32 bits"},
      {R"(,"min_parallelism":-1,"max_parallelism":2)", "JobGraphSpec::from_json: op 'o' min_parallelism must be >= 0"},
      {R"(,"min_parallelism":1,"max_parallelism":8589934593)",
       "JobGraphSpec::from_json: op 'o' max_parallelism 8589934593 does not fit 32 bits"},
      {R"(,"params":{"b":null,"a":[1]})", "JobGraphSpec::from_json: param 'a' must be string/number/bool"},
      {R"(,"params":{"z":{}})", "JobGraphSpec::from_json: param 'z' must be string/number/bool"},
  };
  for (const auto& [members, error] : errors) EXPECT_EQ(error_of([&] { read(members); }), error) << members;
}

TEST(JobGraphJsonTest, ReadErrorsInOrder) {
  // Many rows supply what the previous one lacked, which fixes the order type, id, out_channel.
  // The operator can be named only once its id is known. A missing channel_type is reported as the
  // unknown type ''. The last row gets through the reader and fails in validation, hence the other
  // prefix.
  const std::pair<const char*, std::string> cases[] = {
      {"[]", "JobGraphSpec::from_json: top-level must be an object"},
      {"{}", "JobGraphSpec::from_json: missing 'ops' array"},
      {R"({"ops":{}})", "JobGraphSpec::from_json: 'ops' must be an array"},
      {R"({"ops":[1]})", "JobGraphSpec::from_json: each op must be an object"},
      {R"({"ops":[{"id":"a"}]})", "JobGraphSpec::from_json: op missing 'type'"},
      {R"({"ops":[{"type":"t"}]})", "JobGraphSpec::from_json: op missing 'id'"},
      {R"({"ops":[{"type":"t","id":"a"}]})", "JobGraphSpec::from_json: op 'a' missing 'out_channel'"},
      {R"({"ops":[{"type":"t","id":"a","out_channel":"x","inputs":"b"}]})",
       "JobGraphSpec::from_json: 'inputs' must be an array"},
      {R"({"ops":[{"type":"t","id":"a","out_channel":"x","inputs":[1]}]})",
       "JobGraphSpec::from_json: input ids must be strings"},
      {R"({"ops":[{"type":"t","id":"a","out_channel":"x","params":[]}]})",
       "JobGraphSpec::from_json: 'params' must be an object"},
      {R"({"ops":[{"type":"t","id":"a","out_channel":"x","side_outputs":{}}]})",
       "JobGraphSpec::from_json: 'side_outputs' must be an array"},
      {R"({"ops":[{"type":"t","id":"a","out_channel":"x","side_outputs":[1]}]})",
       "JobGraphSpec::from_json: side_output entry must be an object"},
      {R"({"ops":[{"type":"t","id":"a","out_channel":"x","side_outputs":[{"channel_type":"int64"}]}]})",
       "JobGraphSpec::from_json: side_output missing 'tag'"},
      {R"({"ops":[{"type":"t","id":"a","out_channel":"x","side_outputs":[{"tag":"late"}]}]})",
       "JobGraphSpec::from_json: side_output 'late' has unknown channel_type ''"},
      {R"({"ops":[{"type":7,"id":"a"}]})", "JsonValue::string_or: 'type' is not a string"},
      {R"({"ops":[],"name":null})", "JsonValue::string_or: 'name' is not a string"},
      {R"({"ops":[],"expected_state_versions":"x"})", "StateVersionMap::unpack: missing '|' separator in line"},
      {R"({"ops":[],"udfs":[{"name":"f"}]})", "udfs: entries need non-empty 'name' and 'language'"},
      {R"({"ops":[{"type":"t","id":"a","out_channel":"x","inputs":["b"]}]})",
       "JobGraphSpec::validate: op 'a' references unknown input 'b'"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of([&] { JobGraphSpec::from_json(text); }), error) << text;
  // Text that is not JSON fails with the parser's own exception type, so only the type is checked
  // here.
  EXPECT_THROW(JobGraphSpec::from_json("{"), config::ParseError);

  // Members of unexpected kinds that the form ignores.
  const auto g = JobGraphSpec::from_json(R"({"ops":[],"column_lineage":[1],"udfs":"x","other":1})");
  // A column_lineage or udfs of the wrong kind is dropped without an error, in contrast to ops,
  // which must be an array.
  EXPECT_TRUE(g.column_lineage.empty());
  EXPECT_TRUE(g.udfs.empty());
}

// A client's graph is measured against the host's bounds before it costs
// anything: the text before it is parsed, the operators before any is read.
TEST(JobGraphJsonTest, TheHostsBoundsComeBeforeTheWork) {
  // The graph is valid in itself, so a refusal below can come only from the limits.
  const std::string two_ops =
      R"({"ops":[{"id":"a","type":"t","out_channel":"int64"},{"id":"b","type":"t","out_channel":"int64","inputs":["a"]}]})";
  JobGraphLimits limits;
  limits.max_text_bytes = two_ops.size() - 1;
  EXPECT_EQ(error_of([&] { JobGraphSpec::from_json(two_ops, limits); }),
            "JobGraphSpec::from_json: the text is " + std::to_string(two_ops.size()) +
                " bytes; this host takes job graphs of at most " + std::to_string(two_ops.size() - 1) +
                " bytes (max_text_bytes)");
  // Not even a broken text is parsed once it is too long.
  EXPECT_EQ(error_of([&] { JobGraphSpec::from_json(std::string(two_ops.size(), '['), limits); }),
            error_of([&] { JobGraphSpec::from_json(two_ops, limits); }));
  // The limits are reset first, because the text bound would otherwise refuse the document before
  // its operators are counted.
  limits = JobGraphLimits{};
  limits.max_operators = 1;
  EXPECT_EQ(error_of([&] { JobGraphSpec::from_json(two_ops, limits); }),
            "JobGraphSpec::from_json: the graph has 2 operators; this host takes at most 1 (max_operators)");
  // The bound is inclusive: two operators pass a maximum of two.
  limits.max_operators = 2;
  EXPECT_EQ(JobGraphSpec::from_json(two_ops, limits).ops.size(), 2u);
  // The defaults refuse a text of a million operators by its size alone.
  EXPECT_LT(JobGraphLimits{}.max_text_bytes, 1'000'000u * 40);
}

// A number the JSON parser cannot hold names the member it stands in.
TEST(JobGraphJsonTest, ANumberPast64BitsNamesItsMember) {
  const auto error = [](const std::string& op_members) {
    return error_of([&] {
      JobGraphSpec::from_json(R"({"ops":[{"id":"o","type":"t","out_channel":"int64")" + op_members + "}]}");
    });
  };
  // These values fail in the parser, before the graph reader sees them. -9223372036854775809 is
  // one below the smallest signed 64-bit integer, and 1e999 is beyond the range of a double. An
  // array element has no name of its own, so the member holding the array is named, even though
  // 'w' means nothing to the graph.
  const std::pair<const char*, const char*> cases[] = {
      {R"(,"parallelism":99999999999999999999)", "'parallelism' holds 99999999999999999999, which does not fit 64 bits"},
      {R"(,"params":{"a":"x","n":-9223372036854775809})", "'n' holds -9223372036854775809, which does not fit 64 bits"},
      {R"(,"params":{"n":1e999})", "'n' holds 1e999, which does not fit 64 bits"},
      {R"(,"inputs":[],"side_outputs":[{"tag":"t","channel_type":"x","w":[1,184467440737095516160]}])",
       "an element of 'w' holds 184467440737095516160, which does not fit 64 bits"},
  };
  for (const auto& [members, detail] : cases) {
    const std::string text = error(members);
    // Only the detail is searched for, so the rest of the parser's message may change without
    // breaking this test.
    EXPECT_NE(text.find(detail), std::string::npos) << text;
  }
  // The largest integers that fit are still read.
  EXPECT_NO_THROW(JobGraphSpec::from_json(
      R"({"ops":[{"id":"o","type":"t","out_channel":"int64","params":{"a":18446744073709551615,"b":-9223372036854775808}}]})"));
}

TEST(UdfListTest, PackedListReadsBack) {
  const auto udfs = full_graph().udfs;
  EXPECT_EQ(unpack_udf_specs(pack_udf_specs(udfs)), udfs);
  EXPECT_EQ(pack_udf_specs({}), "[]");
  EXPECT_TRUE(unpack_udf_specs("").empty());
  // A wrong top level is reported under the function's own name, while faults inside the list use
  // the prefix "udfs:", which from_json reports as well.
  EXPECT_EQ(error_of([] { unpack_udf_specs("{}"); }), "unpack_udf_specs: expected a JSON array");
  EXPECT_EQ(error_of([] { unpack_udf_specs("[1]"); }), "udfs: each entry must be a JSON object");
  // arg_names is a plain string here instead of an array, and it reads as an empty list without an
  // error.
  const auto read = unpack_udf_specs(R"([{"name":"f","language":"sql","arg_names":"a","definitions":["x"]}])");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].kind.empty());
  EXPECT_TRUE(read[0].arg_names.empty());
  EXPECT_EQ(read[0].definitions, std::vector<std::string>{"x"});
  // A wrong kind inside a list does throw, and with the variant's own exception type, which is why
  // the type is checked and not a message.
  EXPECT_THROW(unpack_udf_specs(R"([{"name":"f","language":"sql","arg_types":[1]}])"), std::bad_variant_access);
}

TEST(JobGraphLineFormTest, WritesTypeAndParametersInKeyOrder) {
  JobGraphSpec g = make_graph({make_op("a", "src", {}, 3, {{"rate", "5"}, {"name", "a"}}), make_op("b", "sink")});
  // The parameters appear in key order, although rate was given first. Ids and the parallelism of
  // 3 are absent from the text.
  EXPECT_EQ(g.serialize(), "src name=a rate=5\nsink\n");
  EXPECT_EQ(JobGraphSpec().serialize(), "");

  // Only type and parameters travel; everything else comes back at its default.
  const JobGraphSpec back = JobGraphSpec::parse(g.serialize());
  ASSERT_EQ(back.ops.size(), 2u);
  // The parallelism of 3 comes back as 1 and the ids are empty. Validation would refuse empty ids,
  // so parse evidently does not run it.
  EXPECT_EQ(back.ops[0], make_op("", "src", {}, 1, {{"rate", "5"}, {"name", "a"}}));
  EXPECT_EQ(back.ops[1], make_op("", "sink"));
  // The graph has lost members, but the text is stable: writing what was parsed gives the same
  // lines again.
  EXPECT_EQ(back.serialize(), g.serialize());
}

TEST(JobGraphLineFormTest, ReadsTokensAtBlanks) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> ops;
  };
  // Only the space character separates tokens, and runs of spaces count as one. A token splits at
  // its first '=', a repeated key keeps its first value, and a token without '=' is dropped. A
  // line that starts with a space has an empty type and yields no operator. Tabs and carriage
  // returns are ordinary characters, so they end up inside types and values.
  const Case cases[] = {
      {"t   name=a=b  x=\n", {{"t", {{"name", "a=b"}, {"x", ""}}}}},
      {"t a=1 a=2", {{"t", {{"a", "1"}}}}},
      {"t flag =v", {{"t", {{"", "v"}}}}},
      {" t a=1\nu", {{"u", {}}}},
      {"", {}},
      {"\n\n", {}},
      {"t\ta=1 b=2\r\nu\r\n", {{"t\ta=1", {{"b", "2\r"}}}, {"u\r", {}}}},
  };
  for (const auto& c : cases) {
    const auto g = JobGraphSpec::parse(c.text);
    // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(g.ops.size(), c.ops.size()) << c.text;
    for (std::size_t i = 0; i < g.ops.size(); ++i) {
      EXPECT_EQ(g.ops[i].type, c.ops[i].first) << c.text;
      EXPECT_EQ(g.ops[i].params, c.ops[i].second) << c.text;
      EXPECT_TRUE(g.ops[i].id.empty());
    }
  }
}

TEST(JobParallelismTest, AppliesToEveryOperatorButSingletons) {
  JobGraphSpec g = make_graph({make_op("a", "s", {}, 4), make_op("b", "t", {"a"}, 4, {{"forced_singleton", ""}}),
                               bounded(make_op("c", "t", {"a"}, 4), 1, 2)});
  // A forced singleton has to run at 1, so b is brought to that value before the job parallelism
  // is applied.
  g.ops[1].parallelism = 1;
  // Both 0 and 1 leave the graph as it is; in particular, 1 does not lower the operators that run
  // at 4.
  for (std::uint32_t p : {0u, 1u}) {
    JobGraphSpec copy = g;
    apply_job_parallelism(copy, p);
    EXPECT_EQ(copy, g);
  }
  // The new value replaces the operator's own even when it is lower (a goes from 4 to 3) and even
  // when it lies outside the bounds (c allows 1 to 2). The bounds themselves are untouched, so the
  // conflict shows up only when validate runs afterwards.
  apply_job_parallelism(g, 3);
  EXPECT_EQ(g.ops[0].parallelism, 3u);
  EXPECT_EQ(g.ops[1].parallelism, 1u);
  EXPECT_EQ(g.ops[2].parallelism, 3u);
  EXPECT_EQ(g.ops[2].max_parallelism, 2u);
  EXPECT_EQ(error_of([&] { g.validate(); }),
            "JobGraphSpec::validate: op 'c' max_parallelism 2 is below current parallelism 3");
}

TEST(JobGraphFingerprintTest, IgnoresSubmissionParametersOnly) {
  const auto fp = [](const JobGraphSpec& g) { return job_graph_fingerprint(g); };
  const JobGraphSpec base = make_graph({make_op("s", "src"), make_op("k", "sink", {"s"}, 1, {{"path", "x"}})});
  const std::string f = fp(base);
  ASSERT_EQ(f.size(), 16u);
  EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Without submission parameters the fingerprint is the hash of the JSON text itself. A change to
  // what to_json writes for such a graph therefore changes its fingerprint.
  EXPECT_EQ(f, fnv1a_64_hex(std::as_bytes(std::span(base.to_json().data(), base.to_json().size()))));

  // Neither adding these two parameters nor changing the value of collect_scope may alter the
  // fingerprint.
  JobGraphSpec scoped = base;
  scoped.ops[1].params["collect_scope"] = "engine-7";
  scoped.ops[0].params["row_layout"] = "2";
  EXPECT_EQ(fp(scoped), f);
  scoped.ops[1].params["collect_scope"] = "engine-8";
  EXPECT_EQ(fp(scoped), f);

  JobGraphSpec wider = base;
  wider.ops[0].parallelism = 2;
  EXPECT_NE(fp(wider), f);
  // The listing order of the operators is part of the JSON text and so counts here, even when the
  // connections are the same.
  JobGraphSpec swapped = make_graph({base.ops[1], base.ops[0]});
  EXPECT_NE(fp(swapped), f);
  JobGraphSpec other = base;
  other.ops[1].params["path"] = "y";
  EXPECT_NE(fp(other), f);

  // Hashing no bytes returns the starting value of 64-bit FNV-1a.
  EXPECT_EQ(fnv1a_64_hex({}), "cbf29ce484222325");
}

TEST(JobGraphFingerprintTest, MillisecondTimeTypesCountAsStrings) {
  const auto with = [](const char* key, const std::string& value) {
    return job_graph_fingerprint(make_graph({make_op("s", "src", {}, 1, {{key, value}})}));
  };
  // Entries are separated by semicolons, and the type is what follows the last colon, as a:b:ts_ms
  // shows. The type must match as a whole, so ts_ms_x stays, as does an entry without a colon.
  const std::pair<std::string, std::string> same[] = {
      {"a:int64;t:ts_ms;u:tstz_ms;v:ts_ms_x;w", "a:int64;t:str;u:str;v:ts_ms_x;w"},
      {"t:ts_ms;", "t:str;"},
      {"a:b:ts_ms", "a:b:str"},
  };
  for (const auto& [a, b] : same) {
    EXPECT_EQ(with("schema_columns", a), with("schema_columns", b)) << a;
    EXPECT_EQ(with("columnar_output", a), with("columnar_output", b)) << a;
  }
  // The limits of the rule: the time types equal str but not int64, and a parameter under another
  // key is taken literally.
  EXPECT_NE(with("schema_columns", "t:ts_ms"), with("schema_columns", "t:int64"));
  EXPECT_NE(with("other", "t:ts_ms"), with("other", "t:str"));
}

TEST(JobGraphFingerprintTest, ColumnarOutputReadByRowBindCountsOnlyThroughTaggedReferences) {
  const auto fp = [](const std::string& ref, const std::string& columnar) {
    return job_graph_fingerprint(make_graph({make_op("x", "src", {}, 1, {{"columnar_output", columnar}}),
                                             make_op("b", "row_bind_columns", {ref})}));
  };
  // Through a plain reference the columnar_output of x does not count, so even different columns
  // and types give one fingerprint.
  EXPECT_EQ(fp("x", "a:int64"), fp("x", "b:string"));
  // A side output tag or a branch number in the reference makes the parameter count again. Its
  // time types are still treated as strings in that case.
  for (const char* ref : {"x::tag", "x.0"}) {
    EXPECT_NE(fp(ref, "a:int64"), fp(ref, "b:string")) << ref;
    EXPECT_EQ(fp(ref, "t:ts_ms"), fp(ref, "t:str")) << ref;
  }
}

}  // namespace
}  // namespace rivul::cluster
