/*
 * Turns task keys and deployed identities into operator-relative subtask numbers, and computes
 * which old subtasks feed a new one after a rescale. Acks and hosting checks share one identity
 * lookup, and both fall back to the role when it finds nothing. The block derivation works the
 * other way: it recovers an operator's first job-global index from the keys and identities of its
 * tasks. All functions are stateless and work on the caller's maps.
 */
#include "cluster/rescale_dispatch.h"

#include <algorithm>
#include <limits>

namespace rivul::cluster {

std::optional<std::uint32_t> task_key_subtask_index(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t i = colon + 1;
  while (i < key.size() && (key[i] == ' ' || (key[i] >= '\t' && key[i] <= '\r'))) ++i;
  if (i < key.size() && key[i] == '+') ++i;
  const std::size_t digits = i;
  std::uint64_t n = 0;
  for (; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
    n = n * 10 + std::uint64_t(key[i] - '0');
    // Checked after every digit: n is at most 32 bits wide before the multiplication, so the
    // 64-bit sum cannot wrap however long the number is.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (i == digits) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

namespace {

// The result points into the caller's map, so it is valid only while that entry lives. An identity
// with an empty op_id counts as absent.
const TaskOpIdentity* known_identity(const std::unordered_map<std::string, TaskOpIdentity>& identities,
                                     const std::string& role, std::uint32_t subtask_idx) {
  const auto it = identities.find(role + ":" + std::to_string(subtask_idx));
  if (it == identities.end() || it->second.op_id.empty()) return nullptr;
  return &it->second;
}

}  // namespace

TaskOpIdentity op_scoped_ack(const std::unordered_map<std::string, TaskOpIdentity>& identities,
                             const std::string& role, std::uint32_t subtask_idx) {
  if (const auto* identity = known_identity(identities, role, subtask_idx)) return *identity;
  return TaskOpIdentity{role, subtask_idx};
}

bool task_hosts_op(const std::unordered_map<std::string, TaskOpIdentity>& identities, const std::string& role,
                   std::uint32_t subtask_idx, const std::string& op_id) {
  const auto* identity = known_identity(identities, role, subtask_idx);
  return (identity != nullptr ? identity->op_id : role) == op_id;
}

std::unordered_map<std::string, OpIndexBlock> derive_op_index_blocks(
    const std::unordered_map<std::string, TaskOpIdentity>& identities) {
  std::unordered_map<std::string, OpIndexBlock> blocks;
  for (const auto& [key, identity] : identities) {
    if (identity.op_id.empty()) continue;
    const auto n = task_key_subtask_index(key);
    if (!n) continue;
    OpIndexBlock& b = blocks[identity.op_id];
    // An operator-relative index above the job-global one would make the unsigned subtraction
    // below wrap. Such a task marks the block inconsistent and is not counted.
    if (*n < identity.op_subtask_idx) {
      b.consistent = false;
      continue;
    }
    // Example: key "map:5" with op_subtask_idx 2 implies that the operator starts at index 3.
    const std::uint32_t offset = *n - identity.op_subtask_idx;
    if (b.has_first && offset != b.first_index) b.consistent = false;
    // After a disagreement the lowest implied index is kept, so the result does not depend on the
    // map's iteration order.
    b.first_index = b.has_first ? std::min(b.first_index, offset) : offset;
    b.has_first = true;
    ++b.count;
  }
  return blocks;
}

ParentMapping rescale_parent_mapping(std::uint32_t current, std::uint32_t target, std::uint32_t c) {
  ParentMapping m;
  if (current == 0 || target == 0) {
    m.error = "rescale: parallelism must be non-zero (old=" + std::to_string(current) +
              " new=" + std::to_string(target) + ")";
    return m;
  }
  if (c >= target) {
    m.error = "rescale: subtask index " + std::to_string(c) + " is outside the new parallelism " +
              std::to_string(target);
    return m;
  }
  if (target == current) {
    m.parent_first = m.primary_parent_first = c;
  } else if (target > current) {
    if (target % current != 0) {
      m.error = "rescale: target parallelism " + std::to_string(target) + " must be an integer multiple of current " +
                std::to_string(current);
      return m;
    }
    const std::uint32_t k = target / current;
    // Scaling 2 to 6 gives k = 3: new subtasks 3, 4 and 5 all read old subtask 1.
    m.parent_first = m.primary_parent_first = c / k;
    // Only the first of the k successors is primary, so operator state is taken over once: here by
    // subtask 3, not by 4 or 5.
    m.primary_parent_count = c % k == 0 ? 1 : 0;
  } else {
    if (current % target != 0) {
      m.error = "rescale: current parallelism " + std::to_string(current) + " must be an integer multiple of target " +
                std::to_string(target);
      return m;
    }
    const std::uint32_t k = current / target;
    // Scaling 6 to 2 gives k = 3: new subtask 1 merges old subtasks 3 to 5 and is primary for all
    // of them.
    m.parent_first = m.primary_parent_first = c * k;
    m.parent_count = m.primary_parent_count = k;
  }
  m.ok = true;
  return m;
}

}  // namespace rivul::cluster
