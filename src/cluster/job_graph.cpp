/*
 * Reads and writes job graphs as text, checks their structure and computes the fingerprint that
 * identifies one. from_json checks each operator by itself and then runs validate over the whole
 * graph, which uses topological_order to detect cycles. to_json writes the same form, and
 * job_graph_fingerprint hashes that text after normalising a copy of the graph. References between
 * operators are split by parse_input_ref both when validating and when ordering. The line form of
 * serialize and parse stands apart: it carries only types and parameters.
 */
#include "cluster/job_graph.h"

#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "cluster/content_hash.h"
#include "cluster/json_form.h"
#include "json/json.h"

namespace rivul::cluster {

using config::JsonValue;

namespace {

[[noreturn]] void validate_error(const std::string& what) {
  throw std::runtime_error("JobGraphSpec::validate: " + what);
}

[[noreturn]] void from_json_error(const std::string& what) {
  throw std::runtime_error("JobGraphSpec::from_json: " + what);
}

constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Reads a parallelism member; values that do not fit 32 bits are refused
// rather than cut to their low bits.
std::uint32_t parallelism_member(const JsonValue& obj, std::string_view key, std::int64_t fallback,
                                 std::int64_t least, const std::string& id) {
  // An empty v skips the lower bound and is reported by the second check. With least at 1, a value
  // of 0 is told it must be >= 1, while 4294967296 is told it does not fit 32 bits.
  const auto v = detail::whole_member(obj, key, fallback);
  if (v && *v < least) {
    from_json_error("op '" + id + "' " + std::string(key) + " must be >= " + std::to_string(least));
  }
  if (!v || *v > kU32Max) {
    from_json_error("op '" + id + "' " + std::string(key) + " " + detail::member_text(obj, key) +
                    " does not fit 32 bits");
  }
  return static_cast<std::uint32_t>(*v);
}

const JsonValue::Object& as_object(const JsonValue& v) { return v.get<JsonValue::Object>(); }

// Lenient on purpose of its callers' optional lists: an absent key or a value that is not an array
// gives an empty list, not an error.
std::vector<std::string> string_list_or_empty(const JsonValue& obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj.contains(key)) return out;
  const auto& m = obj.at(key);
  if (!m.is<JsonValue::Array>()) return out;
  for (const auto& e : m.get<JsonValue::Array>()) out.push_back(e.get<std::string>());
  return out;
}

void append_udf(std::string& out, const UdfSpec& u) {
  detail::JsonObjectWriter w(out);
  w.string("name", u.name);
  w.string("language", u.language);
  detail::append_string_array(w.key("arg_names"), u.arg_names);
  detail::append_string_array(w.key("arg_types"), u.arg_types);
  w.string("return_type", u.return_type);
  detail::append_string_array(w.key("definitions"), u.definitions);
  w.string("module_b64", u.module_b64);
  if (!u.kind.empty()) w.string("kind", u.kind);
  w.close();
}

void append_udfs(std::string& out, const std::vector<UdfSpec>& udfs) { detail::append_array(out, udfs, append_udf); }

// Optional members are written only when set. The member order and these omissions feed the text
// that job_graph_fingerprint hashes, so changing either changes the fingerprints of existing
// graphs.
void append_operator(std::string& out, const OperatorSpec& op) {
  detail::JsonObjectWriter w(out);
  w.string("id", op.id);
  w.string("type", op.type);
  if (!op.uid.empty()) w.string("uid", op.uid);
  if (!op.display_name.empty()) w.string("display_name", op.display_name);
  w.string("out_channel", op.out_channel);
  w.number("parallelism", op.parallelism);
  // One set bound is enough to write both, so a half-set pair stays visible in the text and
  // validate refuses it when the text is read back.
  if (op.min_parallelism != 0 || op.max_parallelism != 0) {
    w.number("min_parallelism", op.min_parallelism);
    w.number("max_parallelism", op.max_parallelism);
  }
  detail::append_string_array(w.key("inputs"), op.inputs);
  detail::append_string_object(w.key("params"), op.params);
  if (!op.key_by.empty()) w.string("key_by", op.key_by);
  if (!op.side_outputs.empty()) detail::append_side_outputs(w.key("side_outputs"), op.side_outputs);
  w.close();
}

// Checks only what one operator can show by itself; comparing the bounds and resolving the inputs
// is left to validate. The id is read early because later messages quote it.
OperatorSpec operator_from_json(const JsonValue& e) {
  if (!e.is<JsonValue::Object>()) from_json_error("each op must be an object");
  OperatorSpec op;
  op.type = e.string_or("type", "");
  if (op.type.empty()) from_json_error("op missing 'type'");
  op.id = e.string_or("id", "");
  if (op.id.empty()) from_json_error("op missing 'id'");
  op.uid = e.string_or("uid", "");
  op.display_name = e.string_or("display_name", "");
  op.out_channel = e.string_or("out_channel", "");
  if (op.out_channel.empty()) from_json_error("op '" + op.id + "' missing 'out_channel'");
  // Absent members take the fallback, 1 for the parallelism and 0 for the bounds. A written 0 is
  // refused for the parallelism but accepted for a bound, where it means not set.
  op.parallelism = parallelism_member(e, "parallelism", 1, 1, op.id);
  op.min_parallelism = parallelism_member(e, "min_parallelism", 0, 0, op.id);
  op.max_parallelism = parallelism_member(e, "max_parallelism", 0, 0, op.id);
  if (e.contains("inputs")) {
    const auto& inputs = e.at("inputs");
    if (!inputs.is<JsonValue::Array>()) from_json_error("'inputs' must be an array");
    for (const auto& in : inputs.get<JsonValue::Array>()) {
      if (!in.is<std::string>()) from_json_error("input ids must be strings");
      op.inputs.push_back(in.get<std::string>());
    }
  }
  if (e.contains("params")) {
    const auto& params = e.at("params");
    if (!params.is<JsonValue::Object>()) from_json_error("'params' must be an object");
    for (const auto& [k, v] : as_object(params)) {
      // params holds strings, so numbers and booleans are stored as their text; a value without
      // such a text is refused.
      auto text = detail::param_text(v);
      if (!text) from_json_error("param '" + k + "' must be string/number/bool");
      op.params.emplace(k, std::move(*text));
    }
  }
  op.key_by = e.string_or("key_by", "");
  if (e.contains("side_outputs")) {
    const auto& sides = e.at("side_outputs");
    if (!sides.is<JsonValue::Array>()) from_json_error("'side_outputs' must be an array");
    for (const auto& s : sides.get<JsonValue::Array>()) {
      if (!s.is<JsonValue::Object>()) from_json_error("side_output entry must be an object");
      SideOutputDecl d;
      d.tag = s.string_or("tag", "");
      if (d.tag.empty()) from_json_error("side_output missing 'tag'");
      d.channel_type = s.string_or("channel_type", "");
      if (d.channel_type.empty()) from_json_error("side_output '" + d.tag + "' has unknown channel_type ''");
      op.side_outputs.push_back(std::move(d));
    }
  }
  return op;
}

// Within the items of a schema text ("name:type;..."), the millisecond
// timestamp types count as strings.
std::string normalise_time_types(const std::string& value) {
  // Both type names matched below contain this text, so a value without it cannot change and needs
  // no scan.
  if (value.find("_ms") == std::string::npos) return value;
  std::string out;
  out.reserve(value.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = value.find(';', start);
    std::string_view item(value.data() + start, (end == std::string::npos ? value.size() : end) - start);
    // The type is what follows the last colon, so a name may itself contain colons. "a:ts_ms;b:x"
    // becomes "a:str;b:x", and an item without a colon is copied as it is.
    const std::size_t colon = item.rfind(':');
    if (colon != std::string_view::npos && (item.substr(colon + 1) == "ts_ms" || item.substr(colon + 1) == "tstz_ms")) {
      out.append(item.substr(0, colon + 1)).append("str");
    } else {
      out.append(item);
    }
    // A separator is written only where one was read, so a trailing ';' survives and nothing but
    // the type names differs.
    if (end == std::string::npos) break;
    out.push_back(';');
    start = end + 1;
  }
  return out;
}

// The aggregate entries without the CASE a count takes itself, as they were
// planned before counts took it; entries without one are left as written.
std::string without_input_cases(const std::string& value) {
  // Avoids parsing in the common case. A hit may still lie inside some value, which is why erased
  // records whether a member was really removed.
  if (value.find("\"input_case\"") == std::string::npos) return value;
  JsonValue entries;
  try {
    entries = config::parse(value);
  } catch (const config::ParseError&) {
    return value;
  }
  if (!entries.is<JsonValue::Array>()) return value;
  bool erased = false;
  for (JsonValue& entry : entries.get<JsonValue::Array>()) {
    auto* object = std::get_if<JsonValue::Object>(&entry.value);
    if (object != nullptr && object->erase("input_case")) erased = true;
  }
  // Serialising again could change spacing or number forms and with them the fingerprint, so text
  // that lost no member is returned exactly as it came.
  return erased ? entries.serialize(0) : value;
}

}  // namespace

InputRef parse_input_ref(std::string_view text) {
  InputRef ref;
  // Splitting at the first "::" before looking for a full stop keeps ids such as "a.1" whole in
  // "a.1::late", which gives op_id "a.1" and side_tag "late".
  if (const auto p = text.find("::"); p != std::string_view::npos) {
    ref.op_id = text.substr(0, p);
    ref.side_tag = text.substr(p + 2);
    return ref;
  }
  // "split.2" gives op_id "split" and branch 2, while "split.x" and "split." stay whole ids: the
  // first has no digits after the stop, the second has nothing there.
  if (const auto dot = text.rfind('.'); dot != std::string_view::npos && dot + 1 < text.size()) {
    std::uint64_t n = 0;
    bool digits = true;
    for (std::size_t i = dot + 1; i < text.size() && digits; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') {
        // Tests before multiplying whether n * 10 plus the digit still fits, because unsigned
        // arithmetic would wrap without notice. The final 6 of 18446744073709551616 fails here.
        digits = false;
      } else if (n > (std::numeric_limits<std::uint64_t>::max() - std::uint64_t(c - '0')) / 10) {
        digits = false;  // too many digits: the whole text is the id
      } else {
        n = n * 10 + std::uint64_t(c - '0');
      }
    }
    if (digits) {
      ref.op_id = text.substr(0, dot);
      ref.branch = static_cast<std::uint32_t>(n);
      ref.has_branch = true;
      return ref;
    }
  }
  ref.op_id = text;
  return ref;
}

// Kahn's algorithm: an operator is placed once all its known inputs are placed, and placing it
// lowers the count of its consumers. Operators on a cycle, or downstream of one, never reach zero
// and are missing from the result.
std::vector<std::size_t> detail::topological_order(const JobGraphSpec& graph) {
  const std::size_t n = graph.ops.size();
  // The keys are views of the ids inside graph, which must not change while the map is in use. Of
  // duplicate ids the first position is kept; validate refuses duplicates before it calls this.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(n);
  for (std::size_t i = 0; i < n; ++i) position.emplace(graph.ops[i].id, i);
  std::vector<std::size_t> in_degree(n, 0);
  std::vector<std::vector<std::size_t>> consumers(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& in : graph.ops[i].inputs) {
      auto it = position.find(parse_input_ref(in).op_id);
      if (it == position.end()) continue;
      // An operator that reads the same input twice appears twice here and is counted twice in
      // in_degree, so both entries must be taken off before it is ready. Counting only one side
      // once would release it early or never.
      consumers[it->second].push_back(i);  // once per reference
      ++in_degree[i];
    }
  }
  // Of the operators ready at once the one with the smallest id goes first, so
  // the order depends on the graph's content, not on how it is listed.
  const auto later = [&](std::size_t a, std::size_t b) { return graph.ops[a].id > graph.ops[b].id; };
  // The queue hands out its greatest element, so the reversed comparison brings the smallest id to
  // the top. Ids compare as text: "op10" leaves before "op2".
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> ready(later);
  for (std::size_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0) ready.push(i);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t i = ready.top();
    ready.pop();
    order.push_back(i);
    for (std::size_t c : consumers[i]) {
      if (--in_degree[c] == 0) ready.push(c);
    }
  }
  return order;
}

void JobGraphSpec::validate() const {
  std::unordered_set<std::string_view> ids;
  ids.reserve(ops.size());
  for (const auto& op : ops) {
    if (op.id.empty()) validate_error("op type '" + op.type + "' has empty id");
    if (!ids.insert(op.id).second) validate_error("duplicate op id '" + op.id + "'");
    if ((op.min_parallelism == 0) != (op.max_parallelism == 0)) {
      validate_error("op '" + op.id + "' must set both min_parallelism and max_parallelism, or neither");
    }
    // The pair check above makes a nonzero minimum imply a nonzero maximum, so testing the minimum
    // is enough. With bounds 2 and 8 a parallelism of 4 passes, while 1 and 9 are refused.
    if (op.min_parallelism != 0) {
      if (op.parallelism < op.min_parallelism) {
        validate_error("op '" + op.id + "' min_parallelism " + std::to_string(op.min_parallelism) +
                       " exceeds current parallelism " + std::to_string(op.parallelism));
      }
      if (op.max_parallelism < op.parallelism) {
        validate_error("op '" + op.id + "' max_parallelism " + std::to_string(op.max_parallelism) +
                       " is below current parallelism " + std::to_string(op.parallelism));
      }
    }
    if (op.is_forced_singleton()) {
      if (op.parallelism != 1) {
        validate_error("op '" + op.id + "' is a forced singleton and must run at parallelism 1");
      }
      // The parallelism is 1 by now and a minimum above it has already been refused, so in effect
      // this catches a maximum above 1. Leaving both bounds unset is allowed.
      if (op.min_parallelism != 0 && (op.min_parallelism != 1 || op.max_parallelism != 1)) {
        validate_error("op '" + op.id + "' is a forced singleton and its rescale bounds must both be 1");
      }
    }
  }
  // Needs its own pass, because an input may name an operator listed later and ids is complete
  // only now.
  for (const auto& op : ops) {
    for (const auto& in : op.inputs) {
      if (!ids.contains(parse_input_ref(in).op_id)) {
        validate_error("op '" + op.id + "' references unknown input '" + in + "'");
      }
    }
  }
  // Has to follow the check for unknown inputs, since the ordering skips those silently. If a
  // reads b and b reads a, neither becomes ready and the order has 0 of 2 positions.
  if (detail::topological_order(*this).size() < ops.size()) validate_error("cycle detected in graph");
}

std::string escape_json_string(std::string_view text) {
  std::string out;
  // Two more for the quotes; escapes can still make the text grow beyond this.
  out.reserve(text.size() + 2);
  config::escape_string(out, text);
  return out;
}

std::string JobGraphSpec::to_json() const {
  std::string out;
  out.reserve(256 * (ops.size() + 1));
  detail::JsonObjectWriter w(out);
  // Empty parts are left out, and from_json reads a missing one as empty, so leaving them out
  // loses nothing.
  if (!name.empty()) w.string("name", name);
  if (!determinism_coverage.empty()) w.string("determinism_coverage", determinism_coverage);
  detail::append_array(w.key("ops"), ops, append_operator);
  if (!expected_state_fingerprints.empty()) {
    w.string("expected_state_fingerprints", expected_state_fingerprints.pack());
  }
  if (!expected_state_versions.empty()) w.string("expected_state_versions", expected_state_versions.pack());
  if (!udfs.empty()) append_udfs(w.key("udfs"), udfs);
  // Inserted as raw JSON, neither quoted nor escaped, so the field must already hold valid JSON
  // text. from_json stores it in that form.
  if (!column_lineage.empty()) w.key("column_lineage").append(column_lineage);
  w.close();
  return out;
}

JobGraphSpec JobGraphSpec::from_json(std::string_view text, const JobGraphLimits& limits) {
  if (text.size() > limits.max_text_bytes) {
    from_json_error("the text is " + std::to_string(text.size()) + " bytes; this host takes job graphs of at most " +
                    std::to_string(limits.max_text_bytes) + " bytes (max_text_bytes)");
  }
  const JsonValue doc = config::parse(text);
  if (!doc.is<JsonValue::Object>()) from_json_error("top-level must be an object");
  if (!doc.contains("ops")) from_json_error("missing 'ops' array");
  const auto& ops_value = doc.at("ops");
  if (!ops_value.is<JsonValue::Array>()) from_json_error("'ops' must be an array");
  const std::size_t op_count = ops_value.get<JsonValue::Array>().size();
  if (op_count > limits.max_operators) {
    from_json_error("the graph has " + std::to_string(op_count) + " operators; this host takes at most " +
                    std::to_string(limits.max_operators) + " (max_operators)");
  }
  JobGraphSpec g;
  g.ops.reserve(op_count);
  for (const auto& e : ops_value.get<JsonValue::Array>()) g.ops.push_back(operator_from_json(e));
  g.name = doc.string_or("name", "");
  g.determinism_coverage = doc.string_or("determinism_coverage", "");
  // A column_lineage that is not an object is ignored, as is a udfs member that is not an array,
  // whereas a wrong type for ops is an error.
  if (doc.contains("column_lineage") && doc.at("column_lineage").is<JsonValue::Object>()) {
    g.column_lineage = doc.at("column_lineage").serialize(0);
  }
  // An empty string counts as absent, so unpack is not called for it.
  if (auto fp = doc.string_or("expected_state_fingerprints", ""); !fp.empty()) {
    g.expected_state_fingerprints = StateFingerprintMap::unpack(fp);
  }
  if (auto sv = doc.string_or("expected_state_versions", ""); !sv.empty()) {
    g.expected_state_versions = StateVersionMap::unpack(sv);
  }
  if (doc.contains("udfs") && doc.at("udfs").is<JsonValue::Array>()) g.udfs = udf_specs_from_value(doc.at("udfs"));
  // Comes last because the rules span the whole graph; a graph that breaks one leaves as an
  // exception and is never returned.
  g.validate();
  return g;
}

std::string pack_udf_specs(const std::vector<UdfSpec>& udfs) {
  std::string out;
  append_udfs(out, udfs);
  return out;
}

std::vector<UdfSpec> unpack_udf_specs(std::string_view text) {
  if (text.empty()) return {};
  const JsonValue doc = config::parse(text);
  if (!doc.is<JsonValue::Array>()) throw std::runtime_error("unpack_udf_specs: expected a JSON array");
  return udf_specs_from_value(doc);
}

// The argument must already be a JSON array, which from_json and unpack_udf_specs both test first.
// Only name and language are required; the other members default to empty.
std::vector<UdfSpec> udf_specs_from_value(const JsonValue& array) {
  std::vector<UdfSpec> out;
  for (const auto& e : array.get<JsonValue::Array>()) {
    if (!e.is<JsonValue::Object>()) throw std::runtime_error("udfs: each entry must be a JSON object");
    UdfSpec u;
    u.name = e.string_or("name", "");
    u.language = e.string_or("language", "");
    if (u.name.empty() || u.language.empty()) {
      throw std::runtime_error("udfs: entries need non-empty 'name' and 'language'");
    }
    u.arg_names = string_list_or_empty(e, "arg_names");
    u.arg_types = string_list_or_empty(e, "arg_types");
    u.return_type = e.string_or("return_type", "");
    u.definitions = string_list_or_empty(e, "definitions");
    u.module_b64 = e.string_or("module_b64", "");
    u.kind = e.string_or("kind", "");
    out.push_back(std::move(u));
  }
  return out;
}

// An operator of type "map" with parameters a and b becomes "map a=1 b=2", in key order because
// params is a sorted map. Ids, inputs and parallelism are not written. Nothing is escaped, so only
// values free of blanks and line breaks read back whole.
std::string JobGraphSpec::serialize() const {
  std::string out;
  for (const auto& op : ops) {
    out.append(op.type);
    for (const auto& [k, v] : op.params) out.append(" ").append(k).append("=").append(v);
    out.push_back('\n');
  }
  return out;
}

JobGraphSpec JobGraphSpec::parse(std::string_view text) {
  JobGraphSpec g;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Moving past the end after the last line stops the loop, whose condition still admits start
    // == size. An empty text is thus one empty line, which is skipped.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty()) continue;
    const std::size_t blank = line.find(' ');
    OperatorSpec op;
    op.type = line.substr(0, blank);
    if (blank != std::string_view::npos) {
      std::size_t t = blank;
      while (t < line.size()) {
        if (line[t] == ' ') {
          ++t;
          continue;
        }
        // The last token has no blank after it, so find returns npos and the minimum brings it
        // back to the end of the line.
        const std::size_t e = std::min(line.find(' ', t), line.size());
        const std::string_view token = line.substr(t, e - t);
        t = e;
        const std::size_t eq = token.find('=');
        // Splits at the first '=', so "q=a=b" gives q the value "a=b". A token without '=' is
        // dropped, and of a repeated key the first value stays.
        if (eq != std::string_view::npos) op.params.emplace(token.substr(0, eq), token.substr(eq + 1));
      }
    }
    // A line that begins with a blank has an empty type and adds no operator.
    if (!op.type.empty()) g.ops.push_back(std::move(op));
  }
  return g;
}

void apply_job_parallelism(JobGraphSpec& graph, std::uint32_t parallelism) {
  if (parallelism <= 1) return;
  // Because the rescale bounds stay, an operator with bounds 1 and 4 that is raised to 8 no longer
  // passes validate.
  for (auto& op : graph.ops) op.parallelism = op.is_forced_singleton() ? 1 : parallelism;
}

std::string job_graph_fingerprint(const JobGraphSpec& graph) {
  JobGraphSpec copy = graph;
  // Gathered before the edits below, since a row_bind_columns may be listed after the operators it
  // reads.
  std::unordered_set<std::string> read_by_row_bind;
  for (const auto& op : graph.ops) {
    if (op.type == "row_bind_columns") read_by_row_bind.insert(op.inputs.begin(), op.inputs.end());
  }
  for (auto& op : copy.ops) {
    op.params.erase("collect_scope");
    op.params.erase("row_layout");
    // A projection whose computed CASE columns a GROUP BY's counts took over
    // counts as it was before; so do those counts.
    if (auto it = op.params.find("unfolded_outputs"); it != op.params.end()) {
      // The text is moved out before the erase destroys the entry that holds it. It then replaces
      // outputs, so the hash sees the unfolded form and not the folded one.
      std::string unfolded = std::move(it->second);
      op.params.erase(it);
      op.params["outputs"] = std::move(unfolded);
    }
    if (auto it = op.params.find("aggregates"); it != op.params.end()) it->second = without_input_cases(it->second);
    if (read_by_row_bind.contains(op.id)) op.params.erase("columnar_output");
    // Folding the millisecond timestamp types into str gives graphs that differ only in that
    // choice the same fingerprint.
    for (const char* key : {"schema_columns", "columnar_output"}) {
      if (auto it = op.params.find(key); it != op.params.end()) it->second = normalise_time_types(it->second);
    }
  }
  // Whatever to_json writes still counts, the graph's name and each operator's parallelism
  // included, so rescaling an operator changes the fingerprint.
  const std::string text = copy.to_json();
  return fnv1a_64_hex(std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace rivul::cluster
