/*
 * Hands due timers to the asynchronous controller as tasks under their keys. Both functions first
 * drain the due timers from the operator's context into a local list, then submit the tasks in
 * order and finally poll the controller. The processing-time form makes one task per timer, the
 * event-time form one per key. A refused submission ends the call at once, without the final poll.
 */
#pragma once

// Definitions of the gated timer firing; include only where an operator's
// element types are explicitly instantiated.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "operators/operator_base.h"
#include "runtime/base/async_execution_controller.h"
#include "runtime/gated_timer_fire.h"

namespace rivul::detail {

namespace gated {

// The key is taken by value so that the coroutine frame owns it, as the caller moves its own
// string into the submission. The operator and the emitter are held by reference and must outlive
// the task.
template <typename Op, typename Out>
async::Task<void> processing_time_timer_task(Op& op, Emitter<Out>& out, std::int64_t time, std::string key) {
  op.on_processing_time_timer(time, key, out);
  co_return;
}

}  // namespace gated

template <typename Op, typename Out>
void gated_fire_processing_time_timers(Op& op, Emitter<Out>& out, std::int64_t now,
                                       AsyncExecutionController& controller) {
  RuntimeContext* ctx = op.context();
  if (ctx == nullptr) return;
  std::vector<std::pair<std::int64_t, std::string>> due;
  // Timers are copied out before any task is submitted, so a task that registers timers cannot
  // disturb this pass over them.
  ctx->timers.poll_due(now, [&due](std::int64_t time, const std::string& key) { due.emplace_back(time, key); });
  if (due.empty()) return;
  for (auto& [time, key] : due) {
    // Lazy: it runs when the controller starts it.
    async::Task<void> task = gated::processing_time_timer_task(op, out, time, key);
    // Refused only when the stage is cancelled meanwhile; the rest is dropped
    // with it.
    if (!controller.submit_with_retry(std::move(key), std::move(task))) return;
  }
  controller.poll();
}

template <typename Op, typename Out>
void gated_fire_event_time_timers(Op& op, Emitter<Out>& out, std::int64_t watermark,
                                  AsyncExecutionController& controller) {
  RuntimeContext* ctx = op.context();
  if (ctx == nullptr) return;
  // In (time, key) order.
  std::vector<std::pair<std::int64_t, std::string>> due;
  ctx->timers.poll_due_event_time(watermark, [&](std::int64_t time, const std::string& key) {
    due.emplace_back(time, key);
  });
  if (due.empty()) return;
  // All due at one time, each key comes once and in order: no grouping.
  if (due.front().first == due.back().first) {
    for (auto& [time, key] : due) {
      // The task is made in a statement of its own because the next one moves the key away; within
      // a single call the order of the two would not be fixed.
      async::Task<void> task = op.on_event_time_timers_async(std::vector<std::int64_t>{time}, key, out);
      if (!controller.submit_with_retry(std::move(key), std::move(task))) return;
    }
    controller.poll();
    return;
  }
  // Groups are kept in a vector, as the map has no useful order; index gives each key's position
  // in it. Due timers (10, a), (12, b), (15, a) become a with 10 and 15, then b with 12.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& [time, key] : due) {
    // try_emplace copies the key, which leaves the original free to be moved into the new group.
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) {
      groups.emplace_back(std::move(key), std::vector<std::int64_t>{time});
    } else {
      // Due times arrive in ascending order, so appending keeps each key's list oldest first.
      groups[it->second].second.push_back(time);
    }
  }
  for (auto& [key, times] : groups) {
    async::Task<void> task = op.on_event_time_timers_async(std::move(times), key, out);
    if (!controller.submit_with_retry(std::move(key), std::move(task))) return;
  }
  controller.poll();
}

// Instantiates both functions for one operator type; Out must be the operator's own output type,
// as it also selects the emitter.
#define RIVUL_GATED_TIMERS(In, Out)                                                                           \
  template void gated_fire_processing_time_timers<Operator<In, Out>, Out>(Operator<In, Out>&, Emitter<Out>&, \
                                                                          std::int64_t,                      \
                                                                          AsyncExecutionController&);        \
  template void gated_fire_event_time_timers<Operator<In, Out>, Out>(Operator<In, Out>&, Emitter<Out>&,      \
                                                                     std::int64_t, AsyncExecutionController&);

}  // namespace rivul::detail
