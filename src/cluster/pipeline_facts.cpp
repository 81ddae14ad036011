/*
 * Gathers from a job graph and its checkpoint settings the facts that bear on its delivery
 * guarantee, and turns the analysis of them into log lines or a refusal text.
 * check_delivery_guarantee drives this: it has pipeline_facts_from_graph walk the operators and
 * UDFs, hands the result to the analyser and reports the outcome. Operator types are tied to
 * connectors by name, and the commit confirmation test uses the same lookup as the facts, so both
 * see the same connector.
 */
#include "cluster/pipeline_facts.h"

#include <unordered_set>

#include "cluster/built_in_factories.h"
#include "cluster/checkpoint_config.h"
#include "cluster/job_graph.h"
#include "connectors/capabilities/connector_table.h"
#include "logging/logging.h"

namespace rivul::cluster {

std::string connector_name_for_op_type(const std::string& op_type) {
  auto& registry = connectors::CapabilityRegistry::instance();
  std::string best;
  // The longest registered name that begins the type wins, whatever the order of the list. If "a"
  // and "a_b" are both registered, "a_b_sink" begins with both and gets "a_b". No match leaves
  // best empty.
  for (auto& c : registry.all()) {
    if (c.name.size() > best.size() && op_type.starts_with(c.name)) best = std::move(c.name);
  }
  // The exactly-once kind of a connector is declared as "<connector>_2pc",
  // which a kind that names its record type first ("parquet_row_2pc_sink")
  // does not begin with.
  if (const connectors::ConnectorRow* row = connectors::connector_of_kind(op_type);
      row != nullptr && (op_type == row->exactly_once_sink || op_type == row->text_exactly_once_sink)) {
    std::string declared = std::string(row->name) + "_2pc";
    // If the row is named "parquet", declared is "parquet_2pc", whose 11 characters beat a prefix
    // match on "parquet" with 7. It counts only when the registry has it; otherwise the prefix
    // match stands.
    if (declared.size() > best.size() && registry.find(declared)) best = std::move(declared);
  }
  return best;
}

bool op_type_needs_commit_confirmation(const std::string& op_type) {
  const std::string name = connector_name_for_op_type(op_type);
  if (name.empty()) return false;
  const auto c = connectors::CapabilityRegistry::instance().find(name);
  if (!c) return false;
  using connectors::DeliveryGuarantee;
  // All three conditions must hold: the connector can be a sink, its guarantee is one of the two
  // exactly-once kinds, and it is not exempt. A type without a known connector has already
  // returned false.
  return c->sink &&
         (c->delivery_guarantee == DeliveryGuarantee::exactly_once_atomic_publish ||
          c->delivery_guarantee == DeliveryGuarantee::exactly_once_two_phase_commit) &&
         !c->commit_confirmation_exempt;
}

connectors::PipelineFacts pipeline_facts_from_graph(const JobGraphSpec& graph, const CheckpointConfig& checkpoint) {
  ensure_built_ins_registered();
  connectors::PipelineFacts f;
  // An interval without a directory does not count as checkpointing, nor does a directory without
  // a positive interval.
  f.checkpointing_enabled = checkpoint.interval_ms > 0 && !checkpoint.checkpoint_dir.empty();
  // A named state backend decides alone, so a "memory" one is not durable even with a checkpoint
  // directory set. The directory counts only when no backend is named.
  f.durable_state = checkpoint.state_backend_uri.empty() ? !checkpoint.checkpoint_dir.empty()
                                                          : !checkpoint.state_backend_uri.starts_with("memory");

  std::unordered_set<std::string> consumed;
  for (const auto& op : graph.ops) {
    for (const auto& in : op.inputs) consumed.insert(parse_input_ref(in).op_id);
  }
  // Returns a pointer into op.params, so an absent key (null) stays distinct from an empty value.
  const auto param = [](const OperatorSpec& op, const std::string& key) -> const std::string* {
    auto it = op.params.find(key);
    return it == op.params.end() ? nullptr : &it->second;
  };

  for (const auto& op : graph.ops) {
    const bool source = op.inputs.empty();
    // Only the ends of the graph are kept: operators without inputs and operators whose output no
    // one reads. For a -> b -> c, consumed holds a and b, so b is skipped while a and c stay.
    if (!source && consumed.contains(op.id)) continue;
    connectors::PipelineConnector c;
    c.op_type = op.type;
    c.connector = connector_name_for_op_type(op.type);
    c.is_source = source;
    for (const auto& [name, value] : op.params) c.supplied_options.push_back(name);
    c.undeclared = c.connector.empty();
    if (const auto* group = param(op, "commit_group")) c.commit_group = *group;
    f.connectors.push_back(std::move(c));
  }

  for (const auto& op : graph.ops) {
    const auto* value = param(op, "delivery_guarantee");
    if (value == nullptr) continue;
    const auto parsed = connectors::delivery_from_string(*value);
    if (!parsed) continue;
    // The strongest request wins, whichever operator makes it; a tie keeps the earlier one. Values
    // that do not parse are passed over.
    if (!f.requested_guarantee || connectors::strength(*parsed) > connectors::strength(*f.requested_guarantee)) {
      f.requested_guarantee = parsed;
    }
  }

  const bool planner_coverage = graph.determinism_coverage == "sql-planner";
  // Planner coverage speaks for the whole graph, so operators without a declaration are then not
  // listed. Otherwise the flag is set at the end, once every operator has declared itself either
  // way.
  f.determinism_declared = planner_coverage;
  bool all_declared = true;
  for (const auto& op : graph.ops) {
    const auto* determinism = param(op, "determinism");
    if (determinism != nullptr && *determinism == "deterministic") {
      // declared, nothing to note
    } else if (determinism != nullptr && determinism->starts_with("nondeterministic")) {
      f.nondeterministic_code = true;
      std::string note = "operator '" + op.id + "' declares itself nondeterministic";
      // Text after the first colon is the reason: "nondeterministic:clock" adds ": clock" to the
      // note.
      if (const auto colon = determinism->find(':'); colon != std::string::npos) {
        note += ": " + determinism->substr(colon + 1);
      }
      f.nondeterminism_notes.push_back(std::move(note));
    } else {
      // An unrecognised value counts as no declaration.
      all_declared = false;
      if (!planner_coverage) f.undeclared_operators.push_back(op.id + " (" + op.type + ")");
    }
    // Tested apart from the declaration above, so an operator declared deterministic is still
    // noted when it calls out over http.
    if (op.type == "ml_predict_row") {
      const auto* provider = param(op, "model.provider");
      if (provider != nullptr && *provider == "http") {
        f.external_calls = true;
        std::string note = "ML_PREDICT over http";
        if (const auto* model = param(op, "model_name")) note += " (model '" + *model + "')";
        f.nondeterminism_notes.push_back(note + " calls a remote inference service");
      }
    }
    if (op.type == "async_lookup_row" || op.type == "async_lookup_join_row") {
      f.external_calls = true;
      std::string note = "async lookup";
      if (const auto* function = param(op, "function_name")) note += " '" + *function + "'";
      f.nondeterminism_notes.push_back(note + " reads an external system whose answers can change between runs");
    }
  }
  for (const auto& udf : graph.udfs) {
    if (udf.language == "wasm" || udf.language == "WASM") {
      // This can be set together with determinism_declared, which covers operators and not UDFs.
      f.nondeterministic_code = true;
      f.nondeterminism_notes.push_back("UDF '" + udf.name +
                                       "' (LANGUAGE WASM) is native guest code with no determinism declaration");
    }
  }
  // Without the test for operators, an empty graph would count as declared, as all_declared starts
  // out true.
  if (!graph.ops.empty() && all_declared) f.determinism_declared = true;
  return f;
}

// An empty result means the job is accepted, and its level and warnings are logged. A refusal logs
// nothing here and returns the rejections joined by "; ", then the rendered report on a new line.
std::string check_delivery_guarantee(const JobGraphSpec& graph, const CheckpointConfig& checkpoint,
                                     connectors::GuaranteeReport* report) {
  connectors::GuaranteeReport r = connectors::analyse_pipeline(pipeline_facts_from_graph(graph, checkpoint));
  std::string result;
  if (r.rejections.empty()) {
    std::string line = "job delivery guarantee: " + std::string(connectors::to_string(r.level));
    if (!r.limiting_factor.empty()) line += " (limited by " + r.limiting_factor + ")";
    log::info("coordinator.guarantee", std::move(line));
    for (const auto& w : r.warnings) log::warn("coordinator.guarantee", w);
  } else {
    result = "submit_job: ";
    for (std::size_t i = 0; i < r.rejections.size(); ++i) result.append(i == 0 ? "" : "; ").append(r.rejections[i]);
    result += "\n" + r.render_text();
  }
  // Moved last, because the texts above are built from r. The report is filled in for refused jobs
  // too.
  if (report != nullptr) *report = std::move(r);
  return result;
}

}  // namespace rivul::cluster
