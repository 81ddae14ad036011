#pragma once

// The built-in join of two integer streams. Its subtask runner (reading the
// two input bridges, attaching the output groups) builds its graph around
// add_int64_int64_match_join.

#include <chrono>
#include <cstdint>
#include <string>

#include "cluster/runner_registry.h"
#include "runtime/dag.h"

namespace rivul::cluster {

inline constexpr char kInt64MatchJoin[] = "int64_int64_match_join";
inline constexpr std::chrono::milliseconds kInt64MatchJoinBound{3600000};

// Joins each left value with the equal right values whose event times lie at
// most an hour before or after its own (inner join, late records kept), and
// emits "<left>:<right>" in signed decimal (0 for an empty side). The stage
// is named and identified "int64_int64_match_join"; it gets the integer
// codecs, so with a state backend its buffers are keyed state and survive a
// restore.
StageHandle<std::string> add_int64_int64_match_join(Dag& dag, const StageHandle<std::int64_t>& left,
                                                     const StageHandle<std::int64_t>& right);

// Registers the subtask runner of the join under "int64_int64_match_join"
// (left and right "int64", out "string"): it joins its two input bridges
// and sends the matches to the subtask's output groups.
void register_builtin_joins(RunnerRegistry& registry);

}  // namespace rivul::cluster
