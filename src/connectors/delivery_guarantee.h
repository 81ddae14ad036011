#pragma once

// Which end-to-end delivery guarantee a job can give: the facts of its graph
// and checkpoint configuration, their analysis into a report, and the check
// that refuses a job asking for more than it can give.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/capability.h"

namespace rivul::cluster {
struct JobGraphSpec;
struct CheckpointConfig;
}  // namespace rivul::cluster

namespace rivul::connectors {

// One source or sink of a job.
struct PipelineConnector {
  std::string op_type;
  std::string connector;  // empty when no declaration covers the type
  bool is_source = false;
  std::vector<std::string> supplied_options;  // parameter names, ascending
  bool undeclared = false;
  std::string commit_group;

  bool operator==(const PipelineConnector&) const = default;
};

struct PipelineFacts {
  std::vector<PipelineConnector> connectors;  // sources and sinks, in operator order
  bool checkpointing_enabled = false;
  bool durable_state = false;
  bool external_calls = false;
  bool nondeterministic_code = false;
  std::vector<std::string> nondeterminism_notes;
  bool determinism_declared = false;
  std::vector<std::string> undeclared_operators;  // "<id> (<type>)"
  std::optional<DeliveryGuarantee> requested_guarantee;

  bool operator==(const PipelineFacts&) const = default;
};

enum class EndToEndGuarantee : std::uint8_t {
  no_recovery_guarantee = 0,
  at_most_once_source = 1,
  state_exactly_once_output_at_least_once = 2,
  effectively_once_requires_idempotent_key = 3,
  end_to_end_exactly_once = 4,
};

// "NO_RECOVERY_GUARANTEE" ... "END_TO_END_EXACTLY_ONCE"; "?" for other values.
std::string_view to_string(EndToEndGuarantee g) noexcept;

struct GuaranteeReport {
  EndToEndGuarantee level = EndToEndGuarantee::no_recovery_guarantee;
  std::string limiting_factor;
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
  std::vector<std::string> rejections;  // empty: the job is acceptable

  std::string render_text() const;
  std::string render_json() const;
};

// Never throws for any facts; reads the capability registry.
GuaranteeReport analyse_pipeline(const PipelineFacts& facts);

}  // namespace rivul::connectors

namespace rivul::cluster {

// The longest declared connector name that op_type begins with; empty when none.
std::string connector_name_for_op_type(const std::string& op_type);

// Whether a sink of this type must confirm its commits before a checkpoint
// counts as confirmed: an exactly-once sink that is not exempt.
bool op_type_needs_commit_confirmation(const std::string& op_type);

connectors::PipelineFacts pipeline_facts_from_graph(const JobGraphSpec& graph, const CheckpointConfig& checkpoint);

// Empty when the job may run, else the refusal text with the report. The
// report, when asked for, is handed over whatever the outcome.
std::string check_delivery_guarantee(const JobGraphSpec& graph, const CheckpointConfig& checkpoint,
                                     connectors::GuaranteeReport* report = nullptr);

}  // namespace rivul::cluster
