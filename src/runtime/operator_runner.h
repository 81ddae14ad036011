#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  // Set for a stage that runs inside the loop of the stage at this index, on
  // that stage's thread, fed through an inline channel. Then `run` readies
  // it, on that thread, before the host's own run, and `finish` ends it
  // there once the host's run returned, whatever ended it.
  std::optional<std::size_t> host;
  std::function<void()> finish;
  // Set for a stage that may need no thread at all: called once at the
  // start, on the starting thread, with the stage's context and `decide`,
  // which the stage's owner then calls once, from any thread: true has the
  // stage's thread started then, false tells that it will not run.
  std::function<void(RuntimeContext&, std::function<void(bool)> decide)> on_demand;
};

// What a stage's input probes read: the depths and capacities of its input
// channels summed, and the highest high-water mark among them.
struct InputLevels {
  std::uint64_t depth = 0;
  std::uint64_t capacity = 0;
  std::uint64_t high_water = 0;

  template <typename Channel>
  InputLevels& add(const Channel& channel) {
    depth += channel.size();
    capacity += channel.capacity();
    high_water = std::max(high_water, channel.high_water());
    return *this;
  }
  // Each channel of a range of pointers to channels.
  template <typename Channels>
  InputLevels& add_all(const Channels& channels) {
    for (const auto& channel : channels) add(*channel);
    return *this;
  }
};

// Points the runner's three input probes at `levels()`, asked anew at every
// reading.
template <typename Levels>
void set_input_probes(OperatorRunner& runner, Levels levels) {
  runner.input_depth = [levels] { return levels().depth; };
  runner.input_capacity = [levels] { return levels().capacity; };
  runner.input_depth_high_water = [levels] { return levels().high_water; };
}

// Calls a cancel-path hook (plugin code among them) so that nothing it throws
// leaves: the failure is logged under `what` and the caller goes on waking
// the other stages.
void call_cancel_hook(std::string_view what, const std::function<void()>& hook) noexcept;

// The runner of a stage object that has run(ctx, stop) and cancel(), without
// probes.
template <typename Stage>
OperatorRunner bare_stage_runner(std::string name, OperatorId id, std::shared_ptr<Stage> stage) {
  OperatorRunner runner;
  runner.name = std::move(name);
  runner.id = id;
  runner.run = [stage](RuntimeContext& ctx, const StopPredicate& stop) { stage->run(ctx, stop); };
  runner.cancel = [stage] { stage->cancel(); };
  return runner;
}

// With the stage's own input_levels() as probes.
template <typename Stage>
OperatorRunner stage_runner(std::string name, OperatorId id, std::shared_ptr<Stage> stage) {
  OperatorRunner runner = bare_stage_runner(std::move(name), id, stage);
  set_input_probes(runner, [stage] { return stage->input_levels(); });
  return runner;
}

// For a stage that reads one channel, whose probes read it.
template <typename Stage, typename Channel>
OperatorRunner stage_runner(std::string name, OperatorId id, std::shared_ptr<Stage> stage,
                            std::shared_ptr<Channel> input) {
  OperatorRunner runner = bare_stage_runner(std::move(name), id, std::move(stage));
  set_input_probes(runner, [input] { return InputLevels{}.add(*input); });
  return runner;
}

}  // namespace detail

}  // namespace rivul
