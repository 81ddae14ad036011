#pragma once

// Before a job restores one of its checkpoints: the subtasks the
// checkpoint's COMPLETED marker records against the subtasks the new plan
// deploys. State is restored by job-global subtask index, so another set
// would hand operators each other's state. Each answer is a refusal text,
// empty when there is nothing to object or not enough to judge.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rivul::cluster {

// The subtasks of the "subtasks=" line of the one COMPLETED marker of
// `checkpoint` under `restore_dir`/_jobs; none when the directory is not a
// plain path or a file URI, no job or two jobs hold the marker, or the line
// is missing or malformed.
std::optional<std::set<std::uint32_t>> recorded_restore_participants(const std::string& restore_dir,
                                                                     std::uint64_t checkpoint);

// Empty when the sets are equal; else the refusal, naming the operators the
// plan runs as single instances as the likely cause.
std::string restore_layout_refusal(const std::string& restore_dir, std::uint64_t checkpoint,
                                   const std::set<std::uint32_t>& recorded, const std::set<std::uint32_t>& deployed,
                                   const std::vector<std::string>& forced_singletons);

// The refusal for restoring `checkpoint` with the `deployed` subtasks; empty
// when it matches or cannot be judged.
std::string check_restore_layout(const std::string& restore_dir, std::uint64_t checkpoint,
                                 const std::set<std::uint32_t>& deployed,
                                 const std::vector<std::string>& forced_singletons);

}  // namespace rivul::cluster
