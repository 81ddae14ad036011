#pragma once

#include <cstdint>

// SQL front end and planner metrics in the global registry.
namespace rivul::metrics::sql {

void parse_failed();
void parse_completed(std::uint64_t duration_ns);
void bind_completed(std::uint64_t duration_ns);
void bind_failed();
void physical_plan_completed(std::uint64_t duration_ns);
void unbounded_state_override();
void optimize_failed();
void optimize_completed(std::uint64_t duration_ns);

}  // namespace rivul::metrics::sql
