#pragma once

// What the stages that feed several channels share: handing one element to
// each of them, and closing them all when the stage ends.

#include <memory>
#include <utility>
#include <vector>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/operator_runner.h"

namespace rivul::detail {

// A copy into every channel but the last, the element itself into the last,
// in order. A full channel holds the caller; a closed one drops its copy and
// the others are still served.
template <typename T>
void push_to_each(const std::vector<std::shared_ptr<BoundedChannel<StreamElement<T>>>>& channels,
                  StreamElement<T> element) {
  if (channels.empty()) return;
  for (std::size_t i = 0; i + 1 < channels.size(); ++i) (void)channels[i]->push(element);
  (void)channels.back()->push(std::move(element));
}

// Each channel keeps the mark of its first close.
template <typename Channel>
void close_each(const std::vector<std::shared_ptr<Channel>>& channels, bool aborted) {
  for (const auto& channel : channels) channel->close(aborted);
}

// A stage that ended closes its outputs as cancelled when it was stopped or
// its input was itself closed as cancelled.
template <typename Channel>
bool ended_cancelled(const StopPredicate& stop, const Channel& input) {
  return stop() || input.closed_aborted();
}

}  // namespace rivul::detail
