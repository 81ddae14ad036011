/*
 * Writes an OperatorChainSpec as compact JSON and reads it back. Writing appends every nested
 * object to one string through JsonObjectWriter, in a fixed member order; reading parses the whole
 * text first and then fills the spec from the document tree. Several members are left out when
 * empty or zero and rely on the reader's defaults to restore them, so the two directions must be
 * changed together. Malformed structure throws, while unknown words for kind, mode and routing
 * fall back to a default.
 */
#include <limits>
#include <stdexcept>

#include "cluster/job_planner.h"
#include "cluster/json_form.h"
#include "json/json.h"

namespace rivul::cluster {

using config::JsonValue;

namespace {

// Marked noreturn because callers go straight on to use the value just checked, as u32_member does
// with *v.
[[noreturn]] void chain_error(const std::string& what) {
  throw std::runtime_error("OperatorChainSpec::from_json: " + what);
}

std::string_view kind_text(OperatorKind k) {
  switch (k) {
    case OperatorKind::source: return "source";
    case OperatorKind::sink: return "sink";
    case OperatorKind::join: return "join";
    case OperatorKind::co_operator: return "co_operator";
    default: return "operator";
  }
}

// Any word but these four, "operator" included, gives operator_, which mirrors the default branch
// of kind_text. A new kind needs a line in both functions, or it comes back as a plain operator.
OperatorKind kind_from_text(std::string_view t) {
  if (t == "source") return OperatorKind::source;
  if (t == "sink") return OperatorKind::sink;
  if (t == "join") return OperatorKind::join;
  if (t == "co_operator") return OperatorKind::co_operator;
  return OperatorKind::operator_;
}

// Unsigned 32-bit members; a value that does not fit is refused rather than
// cut to its low bits.
std::uint32_t u32_member(const JsonValue& obj, std::string_view key, std::uint32_t fallback) {
  const auto v = detail::whole_member(obj, key, fallback);
  // The fallback is itself 32 bits wide, so a failure means the member is present and member_text
  // can look it up. 4294967295 passes, 4294967296 and -1 are refused, and 2.9 arrives already
  // truncated to 2.
  if (!v || *v < 0 || *v > std::int64_t(std::numeric_limits<std::uint32_t>::max())) {
    chain_error("'" + std::string(key) + "' " + detail::member_text(obj, key) + " does not fit 32 bits");
  }
  return static_cast<std::uint32_t>(*v);
}

// Callers test contains(key) first, so an absent list is allowed, but a present member of another
// kind is an error and not an empty list.
const JsonValue::Array& array_member(const JsonValue& obj, std::string_view key) {
  return obj.at(key).get<JsonValue::Array>();  // another kind: std::bad_variant_access
}

void append_edge(std::string& out, const SubtaskEdge& e, bool input) {
  detail::JsonObjectWriter w(out);
  w.string("peer_role", e.peer_role);
  w.number("peer_subtask_idx", e.peer_subtask_idx);
  w.string("channel_type", e.channel_type);
  // Only input edges carry these members; an output edge reads back with 0, an empty id and 0.
  if (input) {
    w.number("input_index", e.input_index);
    if (!e.upstream_op_id.empty()) w.string("upstream_op_id", e.upstream_op_id);
    if (e.upstream_max_parallelism != 0) w.number("upstream_max_parallelism", e.upstream_max_parallelism);
  }
  w.close();
}

void append_edges(std::string& out, const std::vector<SubtaskEdge>& edges, bool input) {
  detail::append_array(out, edges, [input](std::string& o, const SubtaskEdge& e) { append_edge(o, e, input); });
}

void append_group(std::string& out, const SubtaskOutputGroup& g) {
  detail::JsonObjectWriter w(out);
  w.string("mode", g.mode == SubtaskOutputGroup::Mode::hash        ? "hash"
                   : g.mode == SubtaskOutputGroup::Mode::rebalance ? "rebalance"
                                                                   : "forward");
  if (!g.key_extractor_fn.empty()) w.string("key_extractor_fn", g.key_extractor_fn);
  if (!g.side_output_tag.empty()) w.string("side_output_tag", g.side_output_tag);
  if (!g.downstream_op_id.empty()) w.string("downstream_op_id", g.downstream_op_id);
  if (g.downstream_max_parallelism != 0) w.number("downstream_max_parallelism", g.downstream_max_parallelism);
  // key() returns the shared output string, so the nested array lands right after its colon. It
  // must be complete before w adds another member.
  append_edges(w.key("edges"), g.edges, false);
  w.close();
}

// Serves the chain's operators and the fused source and sink alike, so a rule changed here applies
// to all of them. Only "type" is required.
ChainOp chain_op_from_json(const JsonValue& e) {
  if (!e.is<JsonValue::Object>()) chain_error("each op must be an object");
  ChainOp op;
  // Read before the channels, because op.id tells the reader of a channel error which operator it
  // concerns.
  op.id = e.string_or("id", "");
  op.type = e.string_or("type", "");
  if (op.type.empty()) chain_error("op missing 'type'");
  op.uid = e.string_or("uid", "");
  op.display_name = e.string_or("display_name", "");
  op.kind = kind_from_text(e.string_or("kind", "operator"));
  op.in_channel = decode_channel_type(e.string_or("in_channel", "int64"), op.id);
  op.out_channel = decode_channel_type(e.string_or("out_channel", "int64"), op.id);
  op.parallelism = u32_member(e, "parallelism", 1);
  if (e.contains("params")) {
    const auto& params = e.at("params");
    if (!params.is<JsonValue::Object>()) chain_error("'params' must be object");
    // Parameters are plain text from here on: {"a": 3.9, "b": true, "c": null} gives a = "3" and b
    // = "true", and no entry for c.
    for (const auto& [k, v] : params.get<JsonValue::Object>()) {
      // null, arrays and objects carry no parameter here
      if (auto text = detail::param_text(v)) op.params.emplace(k, std::move(*text));
    }
  }
  if (e.contains("side_outputs")) {
    for (const auto& s : array_member(e, "side_outputs")) {
      ChainSideOutput so{"", "int64"};
      if (s.is<JsonValue::Object>()) {
        so.tag = s.string_or("tag", "");
        so.channel_type = decode_channel_type(s.string_or("channel_type", "int64"), op.id);
      }
      op.side_outputs.push_back(std::move(so));
    }
  }
  return op;
}

}  // namespace

void append_chain_op_json(std::string& out, const ChainOp& op) {
  detail::JsonObjectWriter w(out);
  w.string("id", op.id);
  w.string("type", op.type);
  if (!op.uid.empty()) w.string("uid", op.uid);
  if (!op.display_name.empty()) w.string("display_name", op.display_name);
  w.string("kind", kind_text(op.kind));
  w.string("in_channel", op.in_channel);
  w.string("out_channel", op.out_channel);
  w.number("parallelism", op.parallelism);
  // Written as {} when there are no parameters, unlike the optional members around it.
  detail::append_string_object(w.key("params"), op.params);
  if (!op.side_outputs.empty()) detail::append_side_outputs(w.key("side_outputs"), op.side_outputs);
  w.close();
}

// Returns the text unchanged and refuses only an empty one. The callers here pass "int64" for an
// absent member, so in JSON an explicit "" throws while leaving the member out does not.
std::string decode_channel_type(const std::string& text, const std::string& where) {
  if (text.empty()) {
    throw std::runtime_error("OperatorChainSpec: unknown channel_type '" + text + "' in " + where);
  }
  return text;
}

// Reads input edges and output group edges; where names the list in errors. A value that is not an
// object leaves peer_role empty and fails the same check, so the later members are read from an
// object only.
SubtaskEdge edge_from_json(const JsonValue& value, const std::string& where) {
  SubtaskEdge e;
  if (value.is<JsonValue::Object>()) e.peer_role = value.string_or("peer_role", "");
  if (e.peer_role.empty()) throw std::runtime_error("OperatorChainSpec: edge missing 'peer_role' in " + where);
  e.peer_subtask_idx = u32_member(value, "peer_subtask_idx", 0);
  e.channel_type = decode_channel_type(value.string_or("channel_type", "int64"), where);
  e.input_index = u32_member(value, "input_index", 0);
  e.upstream_op_id = value.string_or("upstream_op_id", "");
  e.upstream_max_parallelism = u32_member(value, "upstream_max_parallelism", 0);
  return e;
}

std::string OperatorChainSpec::to_json() const {
  std::string out;
  out.reserve(512);
  detail::JsonObjectWriter w(out);
  w.number("subtask_idx", subtask_idx);
  w.number("subtask_idx_in_op", subtask_idx_in_op);
  detail::append_array(w.key("ops"), ops, append_chain_op_json);
  append_edges(w.key("input_edges"), input_edges, true);
  w.string("output_routing", output_routing == OutputRouting::split ? "split" : "broadcast");
  w.string("output_selector_fn", output_selector_fn);
  detail::append_array(w.key("output_groups"), output_groups, append_group);
  // An unset fused end is left out altogether, and from_json assigns the optional only when the
  // member is there, so unset stays distinct from an operator with default fields.
  if (fused_source) append_chain_op_json(w.key("fused_source"), *fused_source);
  if (fused_sink) append_chain_op_json(w.key("fused_sink"), *fused_sink);
  w.close();
  return out;
}

OperatorChainSpec OperatorChainSpec::from_json(std::string_view text) {
  const JsonValue doc = config::parse(text);
  if (!doc.is<JsonValue::Object>()) chain_error("top-level must be an object");
  OperatorChainSpec spec;
  spec.subtask_idx = u32_member(doc, "subtask_idx", 0);
  spec.subtask_idx_in_op = u32_member(doc, "subtask_idx_in_op", 0);
  // An empty array passes; an absent "ops" or one of another kind is refused. The order of the
  // array becomes the order of spec.ops.
  if (!doc.contains("ops") || !doc.at("ops").is<JsonValue::Array>()) chain_error("missing 'ops' array");
  for (const auto& e : doc.at("ops").get<JsonValue::Array>()) spec.ops.push_back(chain_op_from_json(e));
  if (doc.contains("input_edges")) {
    for (const auto& e : array_member(doc, "input_edges")) spec.input_edges.push_back(edge_from_json(e, "input_edges"));
  }
  spec.output_routing =
      doc.string_or("output_routing", "broadcast") == "split" ? OutputRouting::split : OutputRouting::broadcast;
  spec.output_selector_fn = doc.string_or("output_selector_fn", "");
  if (doc.contains("output_groups")) {
    for (const auto& g : array_member(doc, "output_groups")) {
      if (!g.is<JsonValue::Object>()) chain_error("each output group must be an object");
      SubtaskOutputGroup group;
      const std::string mode = g.string_or("mode", "forward");
      // Anything but these two exact words means forward, the same as an absent mode.
      group.mode = mode == "hash"        ? SubtaskOutputGroup::Mode::hash
                   : mode == "rebalance" ? SubtaskOutputGroup::Mode::rebalance
                                         : SubtaskOutputGroup::Mode::forward;
      group.key_extractor_fn = g.string_or("key_extractor_fn", "");
      group.side_output_tag = g.string_or("side_output_tag", "");
      group.downstream_op_id = g.string_or("downstream_op_id", "");
      group.downstream_max_parallelism = u32_member(g, "downstream_max_parallelism", 0);
      if (g.contains("edges")) {
        for (const auto& e : array_member(g, "edges")) group.edges.push_back(edge_from_json(e, "output_groups.edges"));
      }
      spec.output_groups.push_back(std::move(group));
    }
  }
  if (doc.contains("fused_source")) spec.fused_source = chain_op_from_json(doc.at("fused_source"));
  if (doc.contains("fused_sink")) spec.fused_sink = chain_op_from_json(doc.at("fused_sink"));
  return spec;
}

}  // namespace rivul::cluster
