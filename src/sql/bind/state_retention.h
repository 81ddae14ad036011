#pragma once

// State retention of a plan and the check that refuses a plan whose state
// grows without bound over an input that never ends.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/bind/logical_plan.h"

namespace rivul::sql {

struct StateRetention {
  int64_t ttl_ms = 0;  // 0 or less: none
  bool allow_unbounded = false;
};

struct UnboundedStateFinding {
  std::string operator_kind;  // the node's kind()
  std::string retains;
  std::string fix;
};

struct BoundedStateReport {
  std::vector<UnboundedStateFinding> findings;  // plan pre-order; empty: the plan may run
  bool all_inputs_bounded = true;
  bool override_applied = false;
  // Connectors of scanned tables that declare no boundedness ("(unnamed
  // connector)" for a table without one), in scan order.
  std::vector<std::string> unknown_connectors;

  // The one error text of all findings; empty without findings.
  std::string error_message() const;
};

// Aggregate, Distinct, EquiJoin, SemiJoin, SetOp and RowNumber.
bool retains_unbounded_state(std::string_view kind);

// The smallest positive state_ttl of the scanned tables in milliseconds, 0 for
// none; std::invalid_argument for a malformed value.
int64_t resolve_plan_retention(const LogicalPlan& plan);
// False when a scanned table counts its retention in processing time.
bool plan_retention_uses_event_time(const LogicalPlan& plan);

// Reads the scanned tables' retention and their connectors' boundedness. A
// connector that declares no boundedness (unknown to the capability registry,
// or no connector at all) counts as unbounded: it may be a stream.
BoundedStateReport check_plan_bounded_state(const LogicalPlan& plan, bool allow_unbounded);
// The same walk from given facts; never throws.
BoundedStateReport check_bounded_state(const LogicalPlan& plan, const StateRetention& retention,
                                       bool all_inputs_bounded);

}  // namespace rivul::sql
