/*
 * Runs the asynchronous side of a stage: it swaps a coalescing wrapper into the context, ties a
 * controller to the backend's schedulers, and takes both down again. Wrapping has to precede
 * start, whose backend is the one the context then holds. finish settles a normal end, and the
 * destructor covers the paths that never reach it.
 */
#include "runtime/operator_stage_impl.h"

#include <chrono>

#include "logging/logging.h"
#include "state/coalescing_backend.h"

namespace rivul::detail {

namespace {

// How long a failed or cancelled asynchronous stage waits for the reads its
// records still have in flight before it gives up on them.
constexpr std::chrono::milliseconds kAsyncQuiesceGrace{10000};

}  // namespace

AsyncStageState::AsyncStageState(RuntimeContext& c) : ctx(c) {}

// After finish the controller is already null and settle returns at once. The context gets its old
// backend back before the wrapper member is destroyed, so it is not left pointing at a freed one.
AsyncStageState::~AsyncStageState() {
  settle();
  if (replaced != nullptr) ctx.state_backend = replaced;
}

void AsyncStageState::install_coalescing() {
  replaced = ctx.state_backend;
  wrapper = std::make_unique<CoalescingBackend>(*replaced);
  ctx.state_backend = wrapper.get();
}

AsyncExecutionController& AsyncStageState::start(StateBackend& backend, const StopPredicate& stop,
                                                 bool deadline_aware) {
  controller = std::make_shared<AsyncExecutionController>(kAsyncCapacity);
  AsyncExecutionController& started = *controller;
  started.cancel_check = [&stop] { return stop(); };
  // The schedulers stay with the backend, so they hold the controller weakly: a completion that
  // comes after its release finds nothing to lock and is dropped.
  std::weak_ptr<AsyncExecutionController> weak = controller;
  backend.set_async_resume_scheduler([weak](std::coroutine_handle<> handle) {
    if (auto alive = weak.lock()) alive->schedule_resume(handle, 0);
  });
  if (wrapper) started.read_flush_hook = [b = &backend] { return b->flush_pending_reads(); };
  if (deadline_aware) {
    if (wrapper) {
      logging::op_log(ctx.logger, LogSeverity::warn, ctx.operator_name,
                      "operator declares both coalesce_reads() and deadline_aware(): read coalescing resumes batches "
                      "inline, so deadline (priority) reordering is inert and the order_key is ignored");
    }
    started.resume_order = AsyncExecutionController::ResumeOrder::kDeadline;
    backend.set_deadline_resume_scheduler([weak](std::coroutine_handle<> handle, std::uint64_t deadline) {
      if (auto alive = weak.lock()) alive->schedule_resume(handle, deadline);
    });
  }
  return started;
}

// A poll may resume records that queue further reads, so one flush is not enough.
void AsyncStageState::flush_reads(StateBackend& backend) {
  if (!wrapper) return;
  while (backend.flush_pending_reads()) controller->poll();
}

void AsyncStageState::finish(StateBackend& backend) noexcept {
  // Completions still on their way come back through the schedulers.
  settle();
  // Cleared only after settling, which relies on them to bring completions back.
  backend.set_async_resume_scheduler({});
  backend.set_deadline_resume_scheduler({});
}

void AsyncStageState::settle() noexcept {
  if (!controller) return;
  // With nothing in flight there is no wait; otherwise it lasts at most the grace of 10000 ms.
  if (controller->in_flight() == 0 || controller->quiesce(kAsyncQuiesceGrace)) {
    controller.reset();
    return;
  }
  logging::op_log(ctx.logger, LogSeverity::warn, ctx.operator_name,
                  "asynchronous records still wait for state reads after the stage ended; their memory is kept");
  // The move also empties the controller member, so a second settle from the destructor neither
  // waits nor warns again.
  new std::shared_ptr<AsyncExecutionController>(std::move(controller));  // deliberately never freed
  (void)wrapper.release();
}

// These match the extern declarations in the header; a new pair of types needs a line in both
// places.
template class OperatorStage<std::int64_t, std::int64_t>;
template class OperatorStage<std::int64_t, std::string>;
template class OperatorStage<std::string, std::int64_t>;
template class OperatorStage<std::string, std::string>;

}  // namespace rivul::detail
