#include "async/completion.h"

namespace rivul::async {

namespace {
thread_local Resumer* t_current = nullptr;
}  // namespace

Resumer* current_resumer() noexcept { return t_current; }

ScopedResumer::ScopedResumer(Resumer* resumer) noexcept : previous_(t_current) { t_current = resumer; }

ScopedResumer::~ScopedResumer() { t_current = previous_; }

Completion::Completion() : state_(std::make_shared<State>()) {}

void Completion::complete() const noexcept {
  State& state = *state_;
  if (state.phase.exchange(State::kDone, std::memory_order_acq_rel) != State::kWaiting) return;
  // The awaiter suspended: its handle and resumer were written before it
  // published kWaiting, and nothing writes them again.
  if (state.resumer) {
    state.resumer->resume_later(state.waiting);
  } else {
    state.waiting.resume();
  }
}

bool Completion::done() const noexcept { return state_->phase.load(std::memory_order_acquire) == State::kDone; }

bool Completion::Awaiter::await_ready() const noexcept {
  return state->phase.load(std::memory_order_acquire) == State::kDone;
}

bool Completion::Awaiter::await_suspend(std::coroutine_handle<> waiting) noexcept {
  state->waiting = waiting;
  if (Resumer* resumer = t_current) {
    state->resumer = resumer->shared_from_this();
    resumer->on_suspend();
  }
  std::uint8_t expected = State::kIdle;
  // Completed in the meantime: go on at once (await_resume balances on_suspend).
  return state->phase.compare_exchange_strong(expected, State::kWaiting, std::memory_order_acq_rel,
                                              std::memory_order_acquire);
}

void Completion::Awaiter::await_resume() const noexcept {
  if (Resumer* resumer = state->resumer.get()) {
    // Resumed by its stage: the task runs as one of that stage's again.
    t_current = resumer;
    resumer->on_resume();
  }
}

}  // namespace rivul::async
