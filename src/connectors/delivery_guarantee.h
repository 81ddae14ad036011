#pragma once

// What the planner asks of the declared connector capabilities about one
// operator type.

#include <string>

namespace rivul::cluster {

// The longest declared connector name that op_type begins with; empty when none.
std::string connector_name_for_op_type(const std::string& op_type);

// Whether a sink of this type must confirm its commits before a checkpoint
// counts as confirmed: an exactly-once sink that is not exempt.
bool op_type_needs_commit_confirmation(const std::string& op_type);

}  // namespace rivul::cluster
