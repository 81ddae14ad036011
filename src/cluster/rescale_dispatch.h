#pragma once

// Which deployed task is which subtask of which operator, and which old
// subtasks a new subtask takes its state from when an operator is rescaled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cluster/job_planner.h"

namespace rivul::cluster {

// The job-global subtask indexes of one operator's subtasks.
struct OpIndexBlock {
  std::uint32_t first_index = 0;
  std::uint32_t count = 0;
  bool consistent = true;
  bool has_first = false;
};

// Old subtasks [parent_first, parent_first + parent_count) hand their keyed
// state to the new subtask; it is the primary successor (the one that takes
// operator state) of [primary_parent_first, + primary_parent_count).
// Indexes are relative to the operator.
struct ParentMapping {
  std::uint32_t parent_first = 0;
  std::uint32_t parent_count = 1;
  std::uint32_t primary_parent_first = 0;
  std::uint32_t primary_parent_count = 1;
  bool ok = false;
  std::string error;
};

// The subtask index of a task key (role, ':' and the index): the decimal
// number after the first colon, leading blanks and a trailing rest allowed.
std::optional<std::uint32_t> task_key_subtask_index(std::string_view key);

// The operator and index within it that a worker's report about a task
// (role, subtask index) counts for. A task without an identity was deployed
// under its operator's id as role.
TaskOpIdentity op_scoped_ack(const std::unordered_map<std::string, TaskOpIdentity>& identities,
                             const std::string& role, std::uint32_t subtask_idx);
// Whether the task runs the operator op_id.
bool task_hosts_op(const std::unordered_map<std::string, TaskOpIdentity>& identities, const std::string& role,
                   std::uint32_t subtask_idx, const std::string& op_id);

// Groups the deployed identities by operator. A block is consistent when all
// its tasks imply one first index.
std::unordered_map<std::string, OpIndexBlock> derive_op_index_blocks(
    const std::unordered_map<std::string, TaskOpIdentity>& identities);

// Parents of new subtask c when an operator goes from current to target
// subtasks; only whole factors are allowed.
ParentMapping rescale_parent_mapping(std::uint32_t current, std::uint32_t target, std::uint32_t c);

}  // namespace rivul::cluster
