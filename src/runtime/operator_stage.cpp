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

AsyncStageState::~AsyncStageState() {
  settle();
  if (replaced != nullptr) ctx.state_backend = replaced;
}

void AsyncStageState::install_coalescing() {
  replaced = ctx.state_backend;
  wrapper = std::make_unique<CoalescingBackend>(*replaced);
  ctx.state_backend = wrapper.get();
}

void AsyncStageState::warn_coalesced_deadline_order() const {
  logging::op_log(ctx.logger, LogSeverity::warn, ctx.operator_name,
                  "operator declares both coalesce_reads() and deadline_aware(): read coalescing resumes batches "
                  "inline, so deadline (priority) reordering is inert and the order_key is ignored");
}

void AsyncStageState::settle() noexcept {
  if (!controller) return;
  if (controller->in_flight() == 0 || controller->quiesce(kAsyncQuiesceGrace)) {
    controller.reset();
    return;
  }
  logging::op_log(ctx.logger, LogSeverity::warn, ctx.operator_name,
                  "asynchronous records still wait for state reads after the stage ended; their memory is kept");
  new std::shared_ptr<AsyncExecutionController>(std::move(controller));  // deliberately never freed
  (void)wrapper.release();
}

template class OperatorStage<std::int64_t, std::int64_t>;
template class OperatorStage<std::int64_t, std::string>;
template class OperatorStage<std::string, std::int64_t>;
template class OperatorStage<std::string, std::string>;

}  // namespace rivul::detail
