/*
 * Joins two integer streams on equal values within the same bound on either side and emits text
 * pairs.
 */
#include "cluster/builtin_joins.h"

#include <optional>

#include "core/codec.h"

namespace rivul::cluster {

StageHandle<std::string> add_int64_int64_match_join(Dag& dag, const StageHandle<std::int64_t>& left,
                                                     const StageHandle<std::int64_t>& right) {
  // The value is its own join key, so 7 meets only 7 and gives "7:7".
  auto identity = [](const std::int64_t& v) { return v; };
  // A side without a value would print as 0.
  auto text = [](const std::optional<std::int64_t>& l, const std::optional<std::int64_t>& r) {
    return std::to_string(l.value_or(0)) + ":" + std::to_string(r.value_or(0));
  };
  return dag.interval_join<std::int64_t, std::int64_t, std::int64_t, std::string>(
      left, right, identity, identity, kInt64MatchJoinBound, kInt64MatchJoinBound, text, Dag::JoinType::inner,
      kInt64MatchJoin, int64_codec(), int64_codec(), int64_codec(), Dag::LateArrivalPolicy::keep);
}

}  // namespace rivul::cluster
