/*
 * Turns a job's task identities into blocks of subtask indexes per operator, and turns those
 * blocks into restore parents for a new plan. member_op_blocks describes the current deployment,
 * layout_at puts the earlier blocks over it for an older checkpoint, and consistent_layout keeps
 * the usable ones. map_onto_layout then writes the parents into the plan's tasks. The text
 * functions write such a layout as a string and read it back.
 */
#include "coordinator/restore_layout.h"

#include <charconv>
#include <stdexcept>

#include "cluster/job_planner.h"
#include "coordinator/job_state.h"

namespace rivul::cluster {

namespace {

// Digits up to `stop`, within 32 bits; advances `text` past the stop.
std::optional<std::uint32_t> take_number(std::string_view& text, char stop) {
  const std::size_t at = text.find(stop);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + at, value);
  // from_chars reports a value above 32 bits through `ec`; the test of `end` refuses trailing
  // characters, as in "1x,". `text` is untouched on failure.
  if (ec != std::errc() || end != text.data() + at) return std::nullopt;
  text.remove_prefix(at + 1);
  return value;
}

}  // namespace

std::string subtask_layout_text(const SubtaskLayout& layout) {
  std::string text;
  for (const auto& [op, block] : layout) {
    // An operator "map" in subtasks 4 and 5 becomes "4,2,3:map;".
    text += std::to_string(block.first) + "," + std::to_string(block.count) + "," + std::to_string(op.size()) + ":" +
            op + ";";
  }
  return text;
}

std::optional<SubtaskLayout> parse_subtask_layout(std::string_view text) {
  SubtaskLayout layout;
  while (!text.empty()) {
    const auto first = take_number(text, ',');
    // take_number consumes its input, so each field is read only once the one before it has
    // parsed.
    const auto count = first ? take_number(text, ',') : std::nullopt;
    const auto length = count ? take_number(text, ':') : std::nullopt;
    // The size is tested before `text[*length]` is read. The sum is made in size_t so that a
    // length near the 32-bit limit does not wrap to 0 where size_t is wider.
    if (!length || *count == 0 || text.size() < std::size_t{*length} + 1 || text[*length] != ';') return std::nullopt;
    // An operator listed twice voids the whole text. Empty text is valid and gives an empty
    // layout.
    if (!layout.emplace(std::string(text.substr(0, *length)), SubtaskBlock{*first, *count}).second) return std::nullopt;
    text.remove_prefix(*length + 1);
  }
  return layout;
}

std::vector<std::string> chain_members(const std::string& extra_config) {
  if (extra_config.empty()) return {};
  try {
    auto ops = drain_registration_keys(OperatorChainSpec::from_json(extra_config), {});
    std::erase(ops, std::string());
    return ops;
  } catch (const std::exception&) {
    // A config that does not parse counts as having no members, like an empty one.
    return {};
  }
}

// A replan may split a chain, and each operator that leaves it takes its
// state from the subtasks that ran it.
std::unordered_map<std::string, OpIndexBlock> member_op_blocks(const Coordinator::JobState& job) {
  auto blocks = derive_op_index_blocks(job.task_identities);
  std::unordered_map<std::string, std::unordered_map<std::string, TaskOpIdentity>> members;
  for (const auto& [key, identity] : job.task_identities) {
    const auto placed = job.tasks.find(key);
    if (identity.op_id.empty() || placed == job.tasks.end()) continue;
    for (const auto& op : chain_members(placed->second.second.extra_config))
      if (op != identity.op_id) members[op][key] = {op, identity.op_subtask_idx};
  }
  for (const auto& [op, identities] : members) {
    const auto found = derive_op_index_blocks(identities);
    const auto own = found.find(op);
    if (own == found.end()) continue;
    // Heading one chain and inside another: no one block holds its state.
    if (const auto [at, inserted] = blocks.emplace(op, own->second); !inserted) at->second.consistent = false;
  }
  return blocks;
}

std::unordered_map<std::string, OpIndexBlock> layout_at(const Coordinator::JobState& job, std::uint64_t restore_id) {
  auto blocks = member_op_blocks(job);
  // With `pre_rescale_checkpoint` 7, checkpoint 7 gets the earlier blocks and checkpoint 8 the
  // current ones.
  if (restore_id == 0 || restore_id > job.pre_rescale_checkpoint) return blocks;
  for (const auto& [op, block] : job.pre_rescale_blocks) {
    // Adds the operator if the current deployment lacks it; operators without an earlier block
    // keep their current one.
    OpIndexBlock& b = blocks[op];
    b.first_index = block.first;
    b.count = block.parallelism;
    b.consistent = true;
    b.has_first = true;
  }
  return blocks;
}

SubtaskLayout consistent_layout(const std::unordered_map<std::string, OpIndexBlock>& blocks) {
  SubtaskLayout layout;
  for (const auto& [op, block] : blocks)
    if (block.consistent && block.count != 0) layout[op] = {block.first_index, block.count};
  return layout;
}

// Counts the planned subtasks per operator first, because each mapping needs the operator's full
// new parallelism. A throw leaves the tasks handled before it already changed, so the plan is then
// only partly mapped.
std::set<std::uint32_t> map_onto_layout(JobPlan& plan, const SubtaskLayout& layout) {
  std::unordered_map<std::string, std::uint32_t> planned_per_op;
  for (const auto& task : plan.tasks)
    if (!task.op_id.empty()) ++planned_per_op[task.op_id];
  std::set<std::uint32_t> restored;
  for (auto& task : plan.tasks) {
    const auto block = task.op_id.empty() ? layout.end() : layout.find(task.op_id);
    if (block == layout.end()) {
      restored.insert(task.subtask_idx);
      continue;
    }
    const std::string subtask = "op_id=" + task.op_id + " subtask " + std::to_string(task.op_subtask_idx);
    const ParentMapping m = rescale_parent_mapping(block->second.count, planned_per_op[task.op_id], task.op_subtask_idx);
    if (!m.ok) throw std::runtime_error(subtask + ": no parent mapping (" + m.error + ")");
    // One set of parents serves the whole chain: every operator in it must
    // have run in the same old subtasks as its head.
    for (const auto& op : chain_members(task.extra_config)) {
      if (op == task.op_id) continue;
      const auto other = layout.find(op);
      if (other == layout.end() || other->second != block->second)
        throw std::runtime_error(subtask + ": its chain now also runs '" + op +
                                 "', which ran in other subtasks before the rescale; one subtask cannot restore both");
    }
    // The mapping counts from the operator's first subtask, while state is kept by job-global
    // index. For a block starting at 4, parent 1 with a count of 2 means subtasks 5 and 6, which
    // the loop below records.
    task.keyed_parent_first = block->second.first + m.parent_first;
    task.keyed_parent_count = m.parent_count;
    task.operator_parent_first = m.primary_parent_first;
    task.operator_parent_count = m.primary_parent_count;
    for (std::uint32_t i = 0; i < m.parent_count; ++i) restored.insert(task.keyed_parent_first + i);
  }
  return restored;
}

}  // namespace rivul::cluster
