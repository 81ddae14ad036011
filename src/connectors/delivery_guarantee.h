#pragma once

// Which end-to-end delivery guarantee a pipeline can give: its facts and
// their analysis into a report. The facts of a job graph and the check that
// refuses a job asking for more than it can give: cluster/pipeline_facts.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/capabilities/capability.h"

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
