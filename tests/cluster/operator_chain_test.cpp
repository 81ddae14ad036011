/*
 * Pins the JSON form of an operator chain in both directions, and the list of registration keys
 * taken from a chain. A fully populated fixture is written, compared with exact text and read
 * back, so a change in key order, in omitted fields or in escaping shows up as a string
 * difference. Further cases feed hand-written JSON to the reader, separating input that falls back
 * to defaults from input that is refused with an exact message. The last test builds small chains
 * directly and checks order, duplicates and empty ids.
 */
#include <gtest/gtest.h>

#include <variant>

#include "cluster/job_planner.h"
#include "json/json.h"
#include "common/error_of.h"
#include "support/graph_builders.h"

namespace rivul::cluster {
namespace {

using rivul::testing::error_of;

// Compared as a whole string, so key order counts. Zero indexes and empty arrays are written out,
// while the unset fused operators leave no key at all.
constexpr const char* kDefaultChain =
    R"({"subtask_idx":0,"subtask_idx_in_op":0,"ops":[],"input_edges":[],"output_routing":"broadcast",)"
    R"("output_selector_fn":"","output_groups":[]})";

// Populates each optional part in one place and leaves it empty in another, so a single text shows
// both the written and the omitted form. The map has a uid, display name and side output where the
// join has none, and only the second input edge names an upstream operator.
OperatorChainSpec sample_chain() {
  OperatorChainSpec c;
  c.subtask_idx = 7;
  c.subtask_idx_in_op = 1;
  ChainOp map{"map", "multiply_int64", "u1", "Map", OperatorKind::operator_, "int64", "string", 2,
              {{"factor", "3"}, {"tab", "a\tb\x1f\x80"}}, {{"late", "string"}}};
  ChainOp join{"j", "match_join", "", "", OperatorKind::join, "int64", "int64", 2, {}, {}};
  // The map must stay at index 1, because the read-back test patches ops[1].
  c.ops = {join, map};
  c.input_edges = {{"__rivul_subtask", 3, "int64", 0, "", 0}, {"__rivul_subtask", 4, "int64", 1, "up", 8}};
  c.output_routing = OperatorChainSpec::OutputRouting::split;
  c.output_selector_fn = "int64_mod_3";
  SubtaskOutputGroup hash{SubtaskOutputGroup::Mode::hash, {{"__rivul_subtask", 9, "string", 0, "", 0}},
                          "int64_key", "", "down", 16};
  // The zero maximum parallelism and empty extractor are left out of the text, in contrast to the
  // hash group above.
  SubtaskOutputGroup side{SubtaskOutputGroup::Mode::rebalance, {{"r", 10, "string", 0, "", 0}}, "", "late", "d2", 0};
  c.output_groups = {hash, side};
  c.fused_source = ChainOp{"s", "int64_range_source", "", "", OperatorKind::source, "int64", "int64", 1, {}, {}};
  c.fused_sink = ChainOp{"k", "file_line_sink", "", "", OperatorKind::sink, "string", "string", 1, {}, {}};
  return c;
}

TEST(OperatorChainJsonTest, DefaultAndFullChainsReadBackEqual) {
  EXPECT_EQ(OperatorChainSpec().to_json(), kDefaultChain);
  EXPECT_EQ(OperatorChainSpec::from_json(kDefaultChain), OperatorChainSpec());
  // Only 'ops' is required; the other keys fall back to the values of a default-constructed chain.
  EXPECT_EQ(OperatorChainSpec::from_json(R"({"ops":[]})"), OperatorChainSpec());

  const OperatorChainSpec c = sample_chain();
  const std::string text = c.to_json();
  // An input_index of 0 is written for input edges but omitted for edges inside output groups. The
  // raw literal is interrupted around \xEF\xBF\xBD because raw strings do not process escapes.
  EXPECT_EQ(text,
            R"({"subtask_idx":7,"subtask_idx_in_op":1,"ops":[{"id":"j","type":"match_join","kind":"join",)"
            R"("in_channel":"int64","out_channel":"int64","parallelism":2,"params":{}},{"id":"map",)"
            R"("type":"multiply_int64","uid":"u1","display_name":"Map","kind":"operator","in_channel":"int64",)"
            R"("out_channel":"string","parallelism":2,"params":{"factor":"3","tab":"a\tb\u001f)" "\xEF\xBF\xBD" R"("},)"
            R"("side_outputs":[{"tag":"late","channel_type":"string"}]}],"input_edges":[{"peer_role":)"
            R"("__rivul_subtask","peer_subtask_idx":3,"channel_type":"int64","input_index":0},{"peer_role":)"
            R"("__rivul_subtask","peer_subtask_idx":4,"channel_type":"int64","input_index":1,)"
            R"("upstream_op_id":"up","upstream_max_parallelism":8}],"output_routing":"split",)"
            R"("output_selector_fn":"int64_mod_3","output_groups":[{"mode":"hash","key_extractor_fn":"int64_key",)"
            R"("downstream_op_id":"down","downstream_max_parallelism":16,"edges":[{"peer_role":"__rivul_subtask",)"
            R"("peer_subtask_idx":9,"channel_type":"string"}]},{"mode":"rebalance","side_output_tag":"late",)"
            R"("downstream_op_id":"d2","edges":[{"peer_role":"r","peer_subtask_idx":10,"channel_type":"string"}]}],)"
            R"("fused_source":{"id":"s","type":"int64_range_source","kind":"source","in_channel":"int64",)"
            R"("out_channel":"int64","parallelism":1,"params":{}},"fused_sink":{"id":"k","type":"file_line_sink",)"
            R"("kind":"sink","in_channel":"string","out_channel":"string","parallelism":1,"params":{}}})");
  OperatorChainSpec expected = c;
  expected.ops[1].params["tab"] = "a\tb\x1f\xEF\xBF\xBD";  // a stray non-UTF-8 byte reads back as U+FFFD
  EXPECT_EQ(OperatorChainSpec::from_json(text), expected);
}

TEST(OperatorChainJsonTest, LenientReadingOfKindsAndParameters) {
  // Kind, routing and mode names match exactly, including case: "Source" becomes a plain operator,
  // "splits" becomes broadcast and "Hash" becomes forward, none of them an error.
  const auto c = OperatorChainSpec::from_json(
      R"({"ops":[{"type":"t","kind":"Source","params":{"a":2.9,"b":-0.5,"c":true,"d":null,"e":[1],"f":"x"}},)"
      R"({"type":"u","side_outputs":[1,{"tag":"t"}]}],"output_routing":"splits",)"
      R"("output_groups":[{"mode":"Hash"},{"mode":"rebalance","edges":[{"peer_role":"r"}]}],"other":1})");
  ASSERT_EQ(c.ops.size(), 2u);
  EXPECT_EQ(c.ops[0].kind, OperatorKind::operator_);
  EXPECT_EQ(c.ops[0].in_channel, "int64");
  EXPECT_EQ(c.ops[0].out_channel, "int64");
  EXPECT_EQ(c.ops[0].parallelism, 1u);
  EXPECT_TRUE(c.ops[0].id.empty());
  // Numbers are cut toward zero, so 2.9 gives "2" and -0.5 gives "0" without a sign. Booleans
  // become words, while null and array values drop their key.
  EXPECT_EQ(c.ops[0].params,
            (std::map<std::string, std::string>{{"a", "2"}, {"b", "0"}, {"c", "true"}, {"f", "x"}}));
  // The bare number 1 is not skipped: it yields an entry with an empty tag and the default
  // channel, unlike a non-object in 'ops', which is refused.
  EXPECT_EQ(c.ops[1].side_outputs, (std::vector<ChainSideOutput>{{"", "int64"}, {"t", "int64"}}));
  EXPECT_EQ(c.output_routing, OperatorChainSpec::OutputRouting::broadcast);
  EXPECT_EQ(c.output_groups[0].mode, SubtaskOutputGroup::Mode::forward);
  EXPECT_EQ(c.output_groups[1].mode, SubtaskOutputGroup::Mode::rebalance);
  EXPECT_EQ(c.output_groups[1].edges, (std::vector<SubtaskEdge>{{"r", 0, "int64", 0, "", 0}}));
}

TEST(OperatorChainJsonTest, ReadErrors) {
  // An absent channel type defaults to int64, but an explicit empty one is refused, and the
  // message names the operator or list it sits in. Likewise a missing id is accepted while a null
  // id is not. 4294967296 is 2^32, the first value past the unsigned 32-bit range.
  const std::pair<const char*, std::string> cases[] = {
      {"[]", "OperatorChainSpec::from_json: top-level must be an object"},
      {"{}", "OperatorChainSpec::from_json: missing 'ops' array"},
      {R"({"ops":{}})", "OperatorChainSpec::from_json: missing 'ops' array"},
      {R"({"ops":[1]})", "OperatorChainSpec::from_json: each op must be an object"},
      {R"({"ops":[{"id":"a"}]})", "OperatorChainSpec::from_json: op missing 'type'"},
      {R"({"ops":[{"id":"a","type":"t","params":[]}]})", "OperatorChainSpec::from_json: 'params' must be object"},
      {R"({"ops":[{"id":"a","type":"t","out_channel":""}]})", "OperatorChainSpec: unknown channel_type '' in a"},
      {R"({"ops":[{"id":"a","type":"t","side_outputs":[{"channel_type":""}]}]})",
       "OperatorChainSpec: unknown channel_type '' in a"},
      {R"({"ops":[],"input_edges":[{"peer_role":"r","channel_type":""}]})",
       "OperatorChainSpec: unknown channel_type '' in input_edges"},
      {R"({"ops":[],"input_edges":[{"peer_subtask_idx":1}]})",
       "OperatorChainSpec: edge missing 'peer_role' in input_edges"},
      {R"({"ops":[],"input_edges":[1]})", "OperatorChainSpec: edge missing 'peer_role' in input_edges"},
      {R"({"ops":[],"output_groups":[{"edges":[{"peer_role":"r","channel_type":""}]}]})",
       "OperatorChainSpec: unknown channel_type '' in output_groups.edges"},
      {R"({"ops":[],"output_groups":[1]})", "OperatorChainSpec::from_json: each output group must be an object"},
      {R"({"ops":[{"type":"t","id":null}]})", "JsonValue::string_or: 'id' is not a string"},
      {R"({"ops":[],"subtask_idx":"1"})", "JsonValue::int_or: 'subtask_idx' is not a number"},
      // Indexes and parallelism that do not fit 32 bits are refused, not cut.
      {R"({"ops":[{"type":"t","parallelism":4294967296}]})",
       "OperatorChainSpec::from_json: 'parallelism' 4294967296 does not fit 32 bits"},
      {R"({"ops":[],"subtask_idx":-1})", "OperatorChainSpec::from_json: 'subtask_idx' -1 does not fit 32 bits"},
      {R"({"ops":[],"input_edges":[{"peer_role":"r","peer_subtask_idx":4294967300}]})",
       "OperatorChainSpec::from_json: 'peer_subtask_idx' 4294967300 does not fit 32 bits"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(error_of([&] { OperatorChainSpec::from_json(text); }), error) << text;
  }
  // Malformed text fails with the parser's own exception type, apart from the worded errors above.
  EXPECT_THROW(OperatorChainSpec::from_json("{"), config::ParseError);
  for (const char* text : {R"({"ops":[],"input_edges":{}})", R"({"ops":[],"output_groups":1})",
                           R"({"ops":[],"output_groups":[{"edges":"x"}]})",
                           R"({"ops":[{"type":"t","side_outputs":{}}]})"}) {
    // A non-array under these optional keys surfaces as the variant's access exception instead of
    // a worded message, so callers that catch errors must expect this type too.
    EXPECT_THROW(OperatorChainSpec::from_json(text), std::bad_variant_access) << text;
  }
}

ChainOp op_with_id(std::string id) {
  ChainOp op;
  op.id = std::move(id);
  op.type = "t";
  return op;
}

// Ids keep the order of their first appearance. The second "a" and the empty id add nothing, the
// fused source repeats "b", and the fused sink contributes "s" at the end. The role name is used
// only when no id remains, so the result is not empty even then.
TEST(DrainRegistrationKeysTest, DistinctIdsThenFusedOperators) {
  OperatorChainSpec c;
  c.ops = {op_with_id("a"), op_with_id("b"), op_with_id("a"), op_with_id("")};
  c.fused_source = op_with_id("b");
  c.fused_sink = op_with_id("s");
  EXPECT_EQ(drain_registration_keys(c, "role"), (std::vector<std::string>{"a", "b", "s"}));
  OperatorChainSpec empty;
  empty.ops = {op_with_id("")};
  EXPECT_EQ(drain_registration_keys(empty, "role"), std::vector<std::string>{"role"});
}

}  // namespace
}  // namespace rivul::cluster
