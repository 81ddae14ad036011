#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/strong_id.h"

namespace rivul {

struct RuntimeContext;

namespace detail {

// Answers whether the stage has been asked to stop; stage bodies poll it.
using StopPredicate = std::function<bool()>;

// One runnable stage of a graph. Its functions hold shared pointers to what
// they use, so a runner stays valid when moved.
struct OperatorRunner {
  std::string name;
  OperatorId id{};
  std::string node;  // job-graph node id; empty when not built from a job graph
  std::string uid;
  OperatorId owner_id{};  // the operator a subtask runs on behalf of; 0 unless set
  std::function<void(RuntimeContext&, const StopPredicate&)> run;
  // Wakes the stage so that it stops; safe to call repeatedly and concurrently.
  std::function<void()> cancel;
  std::function<std::uint64_t()> input_depth;
  std::function<std::uint64_t()> input_capacity;
  std::function<std::uint64_t()> input_depth_high_water;
};

// Calls a cancel-path hook (plugin code among them) so that nothing it throws
// leaves: the failure is logged under `what` and the caller goes on waking
// the other stages.
void call_cancel_hook(std::string_view what, const std::function<void()>& hook) noexcept;

}  // namespace detail

}  // namespace rivul
