#pragma once

// Settling commits that are in doubt after a failure: checkpoints whose
// COMPLETED marker is on disk but whose CONFIRMED marker is not. Walking up
// from the latest confirmed checkpoint, each one is decided from the
// transactions its sinks staged (resume handles kept in their operator
// state): a commit receipt proves a handle committed, otherwise the resolver
// the handle names is asked. A checkpoint whose handles are all proven (or
// that staged none) gets a CONFIRMED marker with "resolved=in-doubt" and the
// walk goes on; at the first one that cannot be settled it stops, leaving
// ".unresolved" markers for the owning sinks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace rivul::cluster {

// One staged transaction found for a checkpoint.
struct StagedHandle {
  std::uint32_t subtask = 0;      // the subtask that staged it (receipt and marker names)
  std::uint32_t participant = 0;  // whose snapshot held it
  std::string handle;             // the JSON text the resolver reads
};

// Walks the checkpoints above `confirmed` up to `upper` and returns the new
// confirmed id, never below `confirmed`. Every checkpoint up to the result
// that completed has a CONFIRMED marker on disk. Blocks while resolvers answer
// and between attempts (`retry_delay`); stops early once `cancel` (may be
// null) is set. Failures to read snapshots or write markers are logged, not
// thrown; only opening the checkpoint directory's store may throw.
std::uint64_t resolve_in_doubt_commits(const std::string& checkpoint_dir, std::uint64_t job, std::uint64_t confirmed,
                                       std::uint64_t upper, std::chrono::milliseconds retry_delay,
                                       const std::atomic<bool>* cancel);

}  // namespace rivul::cluster
