#pragma once

// Before a job restores one of its checkpoints: whether the job binary can
// read the state versions the checkpoint stored, and the subtasks the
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

struct LoadedPlugin;

// Asks the job's plugin libraries (as the loader opened them from the bytes
// that passed the plugin trust policy, in the job's order) whether the state versions and
// fingerprints stored in `checkpoint` can be restored by this job binary. The
// stored maps come from the snapshot of the checkpoint's lowest participant
// in the state directory of its generation. The first library exporting
// rivul_job_check_restore_compatibility decides alone; empty when nothing is
// objected or there is not enough to judge.
std::string check_restore_compatibility_via_plugins(const std::vector<LoadedPlugin>& plugins,
                                                    const std::string& restore_dir, std::uint64_t checkpoint);

// The subtasks of the "subtasks=" line of the one COMPLETED marker of
// `checkpoint` under `restore_dir`/_jobs; none when the directory is not a
// plain path or a file URI, no job or two jobs hold the marker, or the line
// is missing or malformed.
std::optional<std::set<std::uint32_t>> recorded_restore_participants(const std::string& restore_dir,
                                                                     std::uint64_t checkpoint);

// The generation (the "v<g>" level of the state paths) that the COMPLETED
// marker of `checkpoint` names: job `job`'s marker when it has one, else the
// one marker of any job under `restore_dir`/_jobs. None when there is no
// such marker or it names no generation. Never throws.
std::optional<std::uint32_t> recorded_restore_generation(const std::string& restore_dir, std::uint64_t checkpoint,
                                                         std::uint64_t job);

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
