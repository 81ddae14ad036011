#pragma once

// The hand-over point through which a running union adopts further inputs,
// for instance the channels of new upstream peers after a rescale. Shared by
// pointer between the union stage and the rebind hooks.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/stream_element.h"
#include "operators/source_operator.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/base/emitter.h"

namespace rivul {

template <typename T>
struct UnionRebindSlot {
  using Channel = BoundedChannel<StreamElement<T>>;

  // Guards `pending` and the union's wake-up signal.
  std::mutex mutex;
  // New inputs not yet adopted, in the order to adopt them.
  std::vector<std::shared_ptr<Channel>> pending;
  // Set by the rebind hooks when new inputs are about to arrive: the union
  // does not finish while it is set. The union clears it once it adopted
  // everything it took from `pending`.
  std::atomic<bool> hold_open{false};

  // Appends a new input under `mutex` and wakes the union at once (a writer
  // that appends to `pending` directly is seen within the union's idle wait).
  // Once the union has finished, nothing reads the channel any more: it is
  // closed aborted instead, so that its producer stops, and false returned.
  bool add_pending(std::shared_ptr<Channel> channel) {
    std::shared_ptr<ChannelReadySignal> signal;
    {
      std::lock_guard lock(mutex);
      if (!finished_) {
        pending.push_back(channel);
        signal = signal_;
        channel.reset();
      }
    }
    if (channel) {
      channel->close(true);
      return false;
    }
    if (signal) signal->notify();
    return true;
  }

  // Used by the union stage: the start of its run with its wake-up signal, and
  // the end after which late inputs are refused (any still pending are closed
  // aborted).
  void attach_signal_(std::shared_ptr<ChannelReadySignal> signal) {
    std::lock_guard lock(mutex);
    signal_ = std::move(signal);
    finished_ = false;
  }
  void finish_() {
    std::vector<std::shared_ptr<Channel>> orphans;
    {
      std::lock_guard lock(mutex);
      finished_ = true;
      signal_.reset();
      orphans.swap(pending);
    }
    for (auto& channel : orphans) channel->close(true);
  }

 private:
  std::shared_ptr<ChannelReadySignal> signal_;  // guarded by mutex
  bool finished_ = false;                       // guarded by mutex
};

// Feeds an adopted input on the calling thread: lets the source produce into
// the channel until it has nothing more, then closes the channel. The close is
// aborted when the source was cancelled or reports its upstream cancelled
// (exit_cancelled), so that the union downstream does not take an abort for a
// clean end of input. An exception from produce closes the channel aborted
// and propagates.
template <typename T>
void feed_adopted_input(Source<T>& source, BoundedChannel<StreamElement<T>>& channel) {
  Emitter<T> out(&channel);
  try {
    while (source.produce(out)) {
    }
  } catch (...) {
    channel.close(true);
    throw;
  }
  channel.close(source.exit_cancelled());
}

}  // namespace rivul
