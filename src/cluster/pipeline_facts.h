#pragma once

// A job graph seen by the delivery-guarantee analysis: the connectors its
// sources and sinks belong to, and the check that refuses a job whose
// pipeline cannot keep the guarantee it asks for.

#include <string>

#include "connectors/delivery_guarantee.h"

namespace rivul::cluster {

struct JobGraphSpec;
struct CheckpointConfig;

// The longest declared connector name that op_type begins with, or
// "<connector>_2pc" when that is declared and op_type is the exactly-once
// kind of the connector's row in the connector table; empty when none.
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
