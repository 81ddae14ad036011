#pragma once

// Where each operator's state lies in a job's checkpoints, and how the
// subtasks of a new plan take theirs from there. State is kept by job-global
// subtask index, and a rescale moves operators to other indexes: a checkpoint
// is restored through the layout it was taken in, whatever the job runs now.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cluster/rescale_dispatch.h"
#include "coordinator/coordinator.h"

namespace rivul::cluster {

struct JobPlan;

// One operator's subtasks in a checkpoint: job-global indexes first to
// first + count - 1.
struct SubtaskBlock {
  std::uint32_t first = 0;
  std::uint32_t count = 0;

  bool operator==(const SubtaskBlock&) const = default;
};
using SubtaskLayout = std::map<std::string, SubtaskBlock>;  // by operator id

// "<first>,<count>,<id length>:<id>;" per operator in id order, so that an
// id may hold any byte.
std::string subtask_layout_text(const SubtaskLayout& layout);
// None when the text is not such a list (a block without subtasks included).
std::optional<SubtaskLayout> parse_subtask_layout(std::string_view text);

// The operators a task's chain runs: its members, fused source and sink.
std::vector<std::string> chain_members(const std::string& extra_config);

// The index block of every operator the job's tasks run, the members of a
// chain beside its head.
std::unordered_map<std::string, OpIndexBlock> member_op_blocks(const Coordinator::JobState& job);
// The blocks of checkpoint `restore_id`: the current deployment's, and for a
// checkpoint taken before the job's last rescale the blocks the rescaled
// operators had then.
std::unordered_map<std::string, OpIndexBlock> layout_at(const Coordinator::JobState& job, std::uint64_t restore_id);
// The consistent blocks, with subtasks.
SubtaskLayout consistent_layout(const std::unordered_map<std::string, OpIndexBlock>& blocks);

// Gives every task of `plan` whose operator the layout holds the parents it
// restores from there, and returns the indexes the plan restores from (a task
// without parents restores its own). Throws std::runtime_error naming the
// operator and subtask when no parents fit, or when a chain runs operators
// the checkpoint holds in different subtasks.
std::set<std::uint32_t> map_onto_layout(JobPlan& plan, const SubtaskLayout& layout);

}  // namespace rivul::cluster
