#pragma once

// The job graph: the logical description of one streaming job, as the SQL
// planner builds it and the coordinator fingerprints, checks and plans it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "state/schema_version.h"

namespace rivul::config {
class JsonValue;
}

namespace rivul::cluster {

// A parameter key that, whatever its value, pins an operator to parallelism 1.
inline constexpr std::string_view kForcedSingletonParam = "forced_singleton";

// How much work a job graph may cause, set by the host for the graphs its
// clients send. Each bound is checked before the work it bounds allocates
// anything, and a graph beyond one is refused with a text that names it.
struct JobGraphLimits {
  std::uint64_t max_text_bytes = 16u << 20;  // of a graph's JSON text
  std::uint64_t max_operators = 10'000;
  std::uint64_t max_subtasks = 10'000;       // planned tasks, after chaining and fusion
  std::uint64_t max_edges = 1'000'000;       // subtask-to-subtask connections of a plan
  std::uint64_t max_plan_bytes = 256u << 20;  // of all the chains' JSON texts of a plan

  bool operator==(const JobGraphLimits&) const = default;
};

struct SideOutputDecl {
  std::string tag;
  std::string channel_type;

  bool operator==(const SideOutputDecl&) const = default;
};

// A user-defined function shipped with the job to its workers.
struct UdfSpec {
  std::string name;
  std::string language;
  std::vector<std::string> arg_names;
  std::vector<std::string> arg_types;
  std::string return_type;
  std::vector<std::string> definitions;
  std::string module_b64;
  std::string kind;  // "aggregate" or empty

  bool operator==(const UdfSpec&) const = default;
};

struct OperatorSpec {
  std::string type;
  std::string id;
  std::string display_name;
  std::string uid;
  // Input references: "op" (main output), "op::tag" (side output), "op.N"
  // (branch N of a splitting operator); input index j is the j-th entry.
  std::vector<std::string> inputs;
  std::uint32_t parallelism = 1;
  // Rescale bounds; both 0 means none.
  std::uint32_t min_parallelism = 0;
  std::uint32_t max_parallelism = 0;
  std::string out_channel = "int64";
  std::map<std::string, std::string> params;
  std::string key_by;
  std::vector<SideOutputDecl> side_outputs;

  bool is_forced_singleton() const { return params.contains(std::string(kForcedSingletonParam)); }

  bool operator==(const OperatorSpec&) const = default;
};

struct JobGraphSpec {
  std::vector<OperatorSpec> ops;
  std::string name;
  // Compact JSON object text: operator id to its column lineage entries.
  std::string column_lineage;
  StateVersionMap expected_state_versions;
  StateFingerprintMap expected_state_fingerprints;
  std::vector<UdfSpec> udfs;
  // Who vouches for the operators' determinism ("sql-planner" from the SQL planner).
  std::string determinism_coverage;

  // Throws std::runtime_error with the first rule the graph breaks: ids,
  // rescale bounds, forced singletons, then unknown inputs, then cycles.
  void validate() const;

  // The compact JSON form; from_json reads it back and validates the result.
  // A text longer than limits.max_text_bytes is refused before it is parsed,
  // more operators than limits.max_operators before any is read.
  std::string to_json() const;
  static JobGraphSpec from_json(std::string_view text, const JobGraphLimits& limits = {});

  // The lossy line form: one line per operator, its type and its parameters
  // as key=value separated by blanks. parse does not validate.
  std::string serialize() const;
  static JobGraphSpec parse(std::string_view text);

  bool operator==(const JobGraphSpec&) const = default;
};

// One parsed input reference.
struct InputRef {
  std::string op_id;
  std::uint32_t branch = 0;
  bool has_branch = false;
  std::string side_tag;

  bool operator==(const InputRef&) const = default;
};

// "a::t" names a's side output t (tried first); "a.N" branch N of a when
// everything after the last full stop is digits that fit 64 bits; any other
// text names the operator of that whole id. Never fails.
InputRef parse_input_ref(std::string_view text);

// The packed UDF list: a JSON array of UDF objects.
std::string pack_udf_specs(const std::vector<UdfSpec>& udfs);
// The empty text gives no UDFs; anything but a JSON array throws.
std::vector<UdfSpec> unpack_udf_specs(std::string_view text);
std::vector<UdfSpec> udf_specs_from_value(const config::JsonValue& array);

// text as a quoted JSON string, written by the engine's JSON writer.
std::string escape_json_string(std::string_view text);

// Parallelism 0 or 1 changes nothing; otherwise every operator runs at it,
// forced singletons at 1. Bounds are left as they are.
void apply_job_parallelism(JobGraphSpec& graph, std::uint32_t parallelism);

// 16 lower-case hex digits identifying the graph across runs; parameters the
// engine adds at submission (collect_scope, row_layout) do not count.
std::string job_graph_fingerprint(const JobGraphSpec& graph);

namespace detail {
// The operators' positions in an order where every operator comes after the
// operators it reads from; of the operators ready at once, the smallest id
// goes first, so the order does not depend on how the graph lists them.
// References to unknown operators are ignored. Fewer positions than operators
// means a cycle.
std::vector<std::size_t> topological_order(const JobGraphSpec& graph);
}  // namespace detail

}  // namespace rivul::cluster
