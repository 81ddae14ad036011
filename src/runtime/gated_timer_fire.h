#pragma once

// Due timers of an asynchronous operator fire as controller tasks under their
// key, so a timer runs after the records of its key submitted before it and
// before those submitted after it, and a later watermark waits for it.

#include <cstdint>

#include "runtime/base/emitter.h"

namespace rivul {

class AsyncExecutionController;

namespace detail {

// One task per due processing-time timer, in (time, key) order.
template <typename Op, typename Out>
void gated_fire_processing_time_timers(Op& op, Emitter<Out>& out, std::int64_t now,
                                       AsyncExecutionController& controller);

// One task per key among the event-time timers due at `watermark`, carrying
// that key's due times oldest first; keys in the order of their earliest time.
template <typename Op, typename Out>
void gated_fire_event_time_timers(Op& op, Emitter<Out>& out, std::int64_t watermark,
                                  AsyncExecutionController& controller);

}  // namespace detail

}  // namespace rivul
