/*
 * Builds fork stages into the Dag and defines their run loops. Dag::fork and Dag::fork_parallel
 * check the input handle, create channels or emitters for the branches, and append a runner that
 * shares them with the returned handles. A running stage pops one element at a time, hands it to
 * each branch, and closes the branches once its input ends or stop() holds. In the parallel form
 * each upstream subtask has its own channel and its own stage, so subtasks are not mixed.
 */
#pragma once

// Definitions of the fork stages and of Dag::fork and Dag::fork_parallel;
// include only where an element type is explicitly instantiated.

#include <stdexcept>
#include <utility>

#include "runtime/dag.h"
#include "runtime/fork_stage.h"
#include "runtime/parallel_stage_impl.h"
#include "runtime/stage_fanout.h"

namespace rivul {

namespace detail {

template <typename T>
ForkStage<T>::ForkStage(std::shared_ptr<Channel> input, std::vector<std::shared_ptr<Channel>> branches)
    : input_(std::move(input)), branches_(std::move(branches)) {}

template <typename T>
void ForkStage<T>::cancel() {
  input_->close(true);
  close_each(branches_, true);
}

template <typename T>
void ForkStage<T>::run(RuntimeContext&, const StopPredicate& stop) {
  while (!stop()) {
    auto element = input_->pop();
    if (!element) break;
    push_to_each(branches_, std::move(*element));
  }
  // Reached both by stop() and by an empty pop; ended_cancelled() tells the two kinds of end apart
  // for the branches.
  close_each(branches_, ended_cancelled(stop, *input_));
}

template <typename T>
ParallelForkStage<T>::ParallelForkStage(std::shared_ptr<Channel> input,
                                        std::vector<std::shared_ptr<SubtaskEmitter<T>>> branches)
    : input_(std::move(input)), branches_(std::move(branches)) {}

template <typename T>
void ParallelForkStage<T>::cancel() {
  input_->close(true);
  for (const auto& branch : branches_) branch->close(true);
}

template <typename T>
void ParallelForkStage<T>::run(RuntimeContext&, const StopPredicate& stop) {
  while (!stop()) {
    auto element = input_->pop();
    if (!element) break;
    if (element->is_data()) {
      // With three branches, 0 and 1 get copies and 2 gets the moved batch, so the last branch
      // must come after the others. The results are ignored: a branch that returns false does not
      // stop the rest.
      for (std::size_t k = 0; k + 1 < branches_.size(); ++k) (void)branches_[k]->emit_data(element->batch());
      (void)branches_.back()->emit_data(std::move(element->batch()));
      continue;
    }
    for (const auto& branch : branches_) (void)branch->broadcast(*element);
  }
  const bool aborted = ended_cancelled(stop, *input_);
  // Closing goes through the emitters, so it reaches every channel a consumer has attached to a
  // branch.
  for (const auto& branch : branches_) branch->close(aborted);
}

}  // namespace detail

template <typename T>
std::vector<StageHandle<T>> Dag::fork(StageHandle<T> input, std::size_t branches) {
  // A fork without branches would have nowhere to deliver its input.
  if (branches == 0) throw std::invalid_argument("Dag::fork: branch count must be >= 1");
  if (!input.channel) throw std::invalid_argument("Dag::fork: the input handle has no channel");
  // Claimed after both checks, so a rejected call leaves the Dag as it was.
  claim_input_(input.channel.get(), "fork_" + std::to_string(branches));
  std::vector<std::shared_ptr<BoundedChannel<StreamElement<T>>>> channels;
  channels.reserve(branches);
  for (std::size_t i = 0; i < branches; ++i) channels.push_back(make_budgetable_channel_<T>());

  const OperatorId id = derive_id("fork");
  // The stage gets its own copy of the channel list, because the handles below take the pointers
  // out of this one.
  auto stage = std::make_shared<detail::ForkStage<T>>(input.channel, channels);
  const std::uint64_t index =
      append_runner_(detail::stage_runner("fork_" + std::to_string(branches), id, std::move(stage), input.channel));
  mark_no_inline_readers_(index);

  std::vector<StageHandle<T>> handles;
  handles.reserve(branches);
  // One runner feeds all branches, hence the same index in each handle.
  for (auto& branch : channels) handles.push_back(StageHandle<T>{std::move(branch), index});
  return handles;
}

template <typename T>
std::vector<Dag::ParallelStageHandle<T>> Dag::fork_parallel(ParallelStageHandle<T> upstream, std::size_t branches) {
  // Unlike fork(), which accepts a single branch, this refuses one.
  if (branches < 2) {
    throw std::invalid_argument(
        "Dag::fork_parallel: branch count must be >= 2 (use the producer's handle directly for a single consumer).");
  }
  static const std::string malformed =
      "Dag::fork_parallel: upstream ParallelStageHandle is malformed (parallelism vs emitter count mismatch).";
  if (upstream.parallelism == 0) throw std::invalid_argument(malformed);
  detail::check_parallel_upstream(upstream, malformed, "Dag::fork_parallel");

  const std::uint64_t p = upstream.parallelism;
  std::vector<std::shared_ptr<BoundedChannel<StreamElement<T>>>> inputs;
  inputs.reserve(p);
  for (std::uint64_t g = 0; g < p; ++g) {
    inputs.push_back(make_budgetable_channel_<T>());
    // One target and no key function: each batch passes whole from upstream subtask g to fork
    // stage g. The split by key happens later, in the branch emitters, by the key function of the
    // consumer that attaches there.
    upstream.emitters[g]->attach({inputs.back()}, {});
  }

  // handles[k].emitters[g] is branch k of subtask g. With parallelism 2 and 3 branches there are 2
  // stages and 3 handles of 2 emitters each.
  std::vector<ParallelStageHandle<T>> handles(branches);
  for (auto& handle : handles) {
    handle.parallelism = p;
    handle.emitters.reserve(p);
    handle.op_ids.reserve(p);
  }
  for (std::uint64_t g = 0; g < p; ++g) {
    std::string name = "fork_parallel/sub" + std::to_string(g);
    const OperatorId id = derive_id(name);
    std::vector<std::shared_ptr<SubtaskEmitter<T>>> emitters;
    emitters.reserve(branches);
    for (std::size_t k = 0; k < branches; ++k) {
      // Shared by the stage that writes to it and the handle through which a consumer attaches its
      // channels. It starts without targets.
      auto emitter = std::make_shared<SubtaskEmitter<T>>();
      emitters.push_back(emitter);
      handles[k].emitters.push_back(emitter);
      // The branches of one subtask carry the same operator id, since one stage serves them all.
      handles[k].op_ids.push_back(id);
      // The callback holds the emitter by shared pointer, so it stays valid for as long as the
      // callback is kept.
      track_output_(name, "branch " + std::to_string(k), [emitter] { return emitter->wired(); });
    }

    auto stage = std::make_shared<detail::ParallelForkStage<T>>(inputs[g], std::move(emitters));
    (void)append_runner_(detail::stage_runner(std::move(name), id, std::move(stage), inputs[g]));
  }
  return handles;
}

}  // namespace rivul
