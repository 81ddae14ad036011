#pragma once

// One asynchronous call per input record, or per input batch, a bounded
// number of them outstanding, the results in input order or as the calls
// complete.
//
// The function starts a call: it returns a task of the record's result, or,
// in the batch form, of the batch of results of an input batch, one per
// record in their order, each with its record's event time and partition; a
// batch call that gives another number fails. The batch form is handed the
// input batch in the form it came in (columnar too); it stays valid, and
// may be moved from, until the call finishes. A
// task that waits for work done elsewhere awaits an async::Completion, whose
// complete() may come from any thread; the operator then resumes it on the
// stage thread and waits without spinning meanwhile. A task that suspends on
// anything else is resumed every 100 microseconds until it finishes, and
// must then look again and suspend again while its work is not done.
//
// Every result leaves with its input record's event time and source
// partition; the results ready at one time leave as one batch, in order. A
// watermark or a barrier leaves only after the results of every record
// before it, and end of input waits for all of them. In input order a
// watermark waits in line behind those calls while later input goes on
// starting calls; a barrier, or a watermark in completion order, waits for
// every call to finish. A call that fails fails the operator when its
// result is due, after the results before it.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/completion.h"
#include "async/task.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "operators/operator_base.h"
#include "runtime/base/async_execution_controller.h"
#include "runtime/base/runtime_context.h"

namespace rivul {

template <typename In, typename Out>
class AsyncLookupOperator : public Operator<In, Out> {
 public:
  using typename Operator<In, Out>::Input;
  using typename Operator<In, Out>::Output;
  using Function = std::function<async::Task<Out>(const In&)>;
  using BatchFunction = std::function<async::Task<Batch<Out>>(Batch<In>&)>;

  // How often calls that wait without a Completion are resumed.
  static constexpr std::chrono::microseconds kPollInterval{100};

  // A max_in_flight of 0 is taken as 1.
  AsyncLookupOperator(Function function, std::size_t max_in_flight, bool ordered, std::string name)
      : AsyncLookupOperator(std::move(function), nullptr, max_in_flight, ordered, std::move(name)) {}
  // One call per input batch; max_in_flight bounds the batch calls.
  AsyncLookupOperator(BatchFunction function, std::size_t max_in_flight, bool ordered, std::string name)
      : AsyncLookupOperator(nullptr, std::move(function), max_in_flight, ordered, std::move(name)) {}
  // Calls still outstanding are dropped: a completion that comes later
  // resumes nothing.
  ~AsyncLookupOperator() override;
  AsyncLookupOperator(const AsyncLookupOperator&) = delete;
  AsyncLookupOperator& operator=(const AsyncLookupOperator&) = delete;

  void open() override;
  void process(const Input& element, Output& out) override;
  void process(Input&& element, Output& out) override;
  void flush(Output& out) override;
  // Watermarks waiting in line leave once the calls before them finished,
  // also while no input comes: the stage then looks again within a millisecond.
  void fire_due_timers(Output& out, std::int64_t now) override;
  std::optional<std::int64_t> next_timer_deadline_ms() const override;
  // Columnar batches go to the batch form as they are.
  bool supports_columnar() const override { return static_cast<bool>(batch_function_); }
  bool process_columnar(const Input& element, Output& out) override;
  std::string name() const override { return name_; }

  std::size_t max_in_flight() const noexcept { return max_in_flight_; }
  bool ordered() const noexcept { return ordered_; }
  bool batched() const noexcept { return static_cast<bool>(batch_function_); }
  // Calls started whose results have not left yet.
  std::size_t outstanding() const noexcept { return outstanding_; }

 private:
  // What a call's resumer hands completions to; cut off once the operator goes.
  struct Gate {
    std::mutex mutex;
    AsyncExecutionController* controller = nullptr;
    // Numbers the calls' ends in the order they happened, on any thread.
    std::atomic<std::uint64_t> ends{0};
  };

  // One call, from its start until its result leaves. A Completion the call
  // awaits keeps it, so it can outlive the operator; the call's coroutines
  // are the controller's and never outlive it.
  struct Slot final : async::Resumer {
    std::shared_ptr<Gate> gate;
    std::size_t* armed = nullptr;  // the operator's count; touched on the stage thread only
    // Until the call starts: a record's, or a batch's.
    async::Task<Out> task;
    async::Task<Batch<Out>> batch;
    std::coroutine_handle<> top;  // the function's task, resumed by polls
    // A record's call: its result, and where it goes.
    std::optional<Out> result;
    std::optional<EventTime> event_time;
    std::optional<std::int32_t> partition;
    // A watermark waiting in line: no call, finished from the start.
    std::optional<Watermark> watermark;
    Batch<In> input;  // a batch's call, until it finishes
    Batch<Out> produced;
    std::exception_ptr error;
    bool finished = false;
    bool waits_on_completion = false;
    bool taken = false;
    // Last resumed by a completion handed in as the `handed_in`th end.
    bool last_handed_in = false;
    std::uint64_t handed_in = 0;
    std::uint64_t done_at = 0;  // where the call's end falls among the others'

    void on_suspend() noexcept override {
      waits_on_completion = true;
      ++*armed;
    }
    void on_resume() noexcept override {
      waits_on_completion = false;
      last_handed_in = true;
      --*armed;
    }
    void resume_later(std::coroutine_handle<> waiting) noexcept override {
      std::lock_guard lock(gate->mutex);
      handed_in = gate->ends.fetch_add(1, std::memory_order_relaxed);
      if (gate->controller != nullptr) gate->controller->schedule_resume(waiting, 0);
    }
    void end() noexcept {
      done_at = last_handed_in ? handed_in : gate->ends.fetch_add(1, std::memory_order_relaxed);
      finished = true;
      top = {};
    }
  };

  AsyncLookupOperator(Function function, BatchFunction batch, std::size_t max_in_flight, bool ordered,
                      std::string name);
  // `owned`: the element's records, when they may be moved from.
  void process_(const Input& element, Records<In>* owned, Output& out);
  // Waits until another call may start; false when the job was cancelled.
  bool wait_for_room_(Output& out);
  void start_(const Record<In>& record);
  void start_batch_(Batch<In> input);
  // Resumes what the calls just started and emits what is ready.
  void started_(Output& out);
  void submit_(std::shared_ptr<Slot> slot);
  async::Task<void> run_(std::shared_ptr<Slot> slot);
  async::Task<void> run_batch_(std::shared_ptr<Slot> slot);
  // Emits the results that may leave now; rethrows a failed call's error
  // once the results before it left.
  void emit_ready_(Output& out);
  // Waits for every call; false when the job was cancelled meanwhile.
  bool settle_(Output& out);
  // The controller's hook: resumes the calls that wait without a Completion.
  bool poll_calls_();
  void resume_polled_();
  // Resumes the calls whose completions came in, and those that wait without one.
  void resume_handed_in_();
  void compact_();

  Function function_;
  BatchFunction batch_function_;
  std::size_t max_in_flight_;
  bool ordered_;
  std::string name_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::size_t armed_ = 0;       // calls waiting on a Completion
  std::size_t unfinished_ = 0;  // calls started and not finished
  std::size_t outstanding_ = 0;
  std::size_t held_watermarks_ = 0;  // in window_
  std::uint64_t next_key_ = 0;
  // Every call whose result has not been taken, in input order; unordered,
  // taken calls stay until the ones before them are taken too.
  std::deque<std::shared_ptr<Slot>> window_;
  std::vector<std::shared_ptr<Slot>> finished_;  // unordered: in completion order
  bool cancelled_ = false;
  Counter* hits_ = nullptr;
  // Last: the calls' coroutines go before anything they may use.
  AsyncExecutionController controller_;
};

template <typename In, typename Out>
AsyncLookupOperator<In, Out>::AsyncLookupOperator(Function function, BatchFunction batch, std::size_t max_in_flight,
                                                  bool ordered, std::string name)
    : function_(std::move(function)),
      batch_function_(std::move(batch)),
      max_in_flight_(max_in_flight == 0 ? 1 : max_in_flight),
      ordered_(ordered),
      name_(std::move(name)),
      controller_(max_in_flight_) {
  if (!function_ && !batch_function_) throw std::invalid_argument(name_ + ": the call function is empty");
  gate_->controller = &controller_;
  controller_.read_flush_hook = [this] { return poll_calls_(); };
}

template <typename In, typename Out>
AsyncLookupOperator<In, Out>::~AsyncLookupOperator() {
  // Only completions move calls on now; calls that wait to be polled are dropped.
  controller_.read_flush_hook = nullptr;
  {
    async::ScopedResumer none(nullptr);
    (void)controller_.quiesce(std::chrono::milliseconds(0));
  }
  std::lock_guard lock(gate_->mutex);
  gate_->controller = nullptr;
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::open() {
  const RuntimeContext* ctx = this->ctx_;
  if (ctx == nullptr) return;
  if (ctx->metrics != nullptr) {
    hits_ = &ctx->metrics->counter(metrics::op_metric_name(metrics::op_measure::async_lookup_hits_total,
                                                           ctx->operator_id.value()));
  }
  if (ctx->cancelled || ctx->external_cancel) {
    controller_.cancel_check = [cancelled = ctx->cancelled, external = ctx->external_cancel] {
      return (cancelled && cancelled->load(std::memory_order_acquire)) ||
             (external && external->load(std::memory_order_acquire));
    };
  }
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::process(const Input& element, Output& out) {
  process_(element, nullptr, out);
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::process(Input&& element, Output& out) {
  process_(element, element.is_data() ? &element.batch().rows() : nullptr, out);
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::process_(const Input& element, Records<In>* owned, Output& out) {
  if (cancelled_) return;
  if (!element.is_data()) {
    if (ordered_ && element.kind() != Input::kBarrier && !window_.empty()) {
      auto held = std::make_shared<Slot>();
      held->watermark = element.watermark();
      held->finished = true;
      window_.push_back(std::move(held));
      ++held_watermarks_;
      started_(out);
      return;
    }
    if (!settle_(out)) return;
    // The stage keeps drain markers to itself.
    if (element.kind() == Input::kBarrier) {
      this->on_barrier(element.barrier(), out);
    } else {
      this->on_watermark(element.watermark(), out);
    }
    return;
  }
  const Records<In>& records = element.batch().rows();
  if (batch_function_) {
    if (records.empty()) return;
    if (!wait_for_room_(out)) return;
    // In row form: a columnar batch comes here only when its rows are wanted.
    start_batch_(owned != nullptr ? Batch<In>(std::move(*owned)) : Batch<In>(records));
  } else {
    for (const Record<In>& record : records) {
      if (!wait_for_room_(out)) return;
      start_(record);
    }
  }
  started_(out);
}

template <typename In, typename Out>
bool AsyncLookupOperator<In, Out>::process_columnar(const Input& element, Output& out) {
  if (!batch_function_ || !element.is_data()) return false;
  if (cancelled_ || element.batch().empty()) return true;
  if (!wait_for_room_(out)) return true;
  start_batch_(element.batch());
  started_(out);
  return true;
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::started_(Output& out) {
  {
    async::ScopedResumer none(nullptr);
    controller_.poll();
  }
  emit_ready_(out);
}

template <typename In, typename Out>
bool AsyncLookupOperator<In, Out>::wait_for_room_(Output& out) {
  while (outstanding_ >= max_in_flight_) {
    emit_ready_(out);
    if (outstanding_ < max_in_flight_) break;
    async::ScopedResumer none(nullptr);
    if (!controller_.wait_for_retirement()) {
      cancelled_ = true;
      return false;
    }
  }
  return true;
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::flush(Output& out) {
  if (!cancelled_) (void)settle_(out);
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::fire_due_timers(Output& out, std::int64_t now) {
  Operator<In, Out>::fire_due_timers(out, now);
  if (held_watermarks_ > 0 && !cancelled_) started_(out);
}

template <typename In, typename Out>
std::optional<std::int64_t> AsyncLookupOperator<In, Out>::next_timer_deadline_ms() const {
  std::optional<std::int64_t> next = Operator<In, Out>::next_timer_deadline_ms();
  if (held_watermarks_ == 0 || this->ctx_ == nullptr) return next;
  const std::int64_t soon = this->ctx_->timers.current_processing_time() + 1;
  return next && *next < soon ? next : std::optional<std::int64_t>(soon);
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::start_(const Record<In>& record) {
  async::Task<Out> task = function_(record.value);
  auto slot = std::make_shared<Slot>();
  slot->top = task.handle();
  slot->task = std::move(task);
  slot->event_time = record.event_time;
  slot->partition = record.partition;
  submit_(std::move(slot));
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::start_batch_(Batch<In> input) {
  auto slot = std::make_shared<Slot>();
  slot->input = std::move(input);
  async::Task<Batch<Out>> task = batch_function_(slot->input);
  slot->top = task.handle();
  slot->batch = std::move(task);
  submit_(std::move(slot));
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::submit_(std::shared_ptr<Slot> slot) {
  slot->gate = gate_;
  slot->armed = &armed_;
  window_.push_back(slot);
  ++outstanding_;
  ++unfinished_;
  // One key per call: no call waits behind another.
  async::ScopedResumer current(slot.get());
  const bool accepted = controller_.submit(std::to_string(next_key_++), [this, slot = std::move(slot)] {
    return function_ ? run_(slot) : run_batch_(slot);
  });
  if (!accepted) throw std::logic_error(name_ + ": the call controller refused a call within its capacity");
}

template <typename In, typename Out>
async::Task<void> AsyncLookupOperator<In, Out>::run_(std::shared_ptr<Slot> slot) {
  async::Task<Out> task = std::move(slot->task);
  if (!task.valid()) {
    slot->error = std::make_exception_ptr(std::logic_error("rivul::async::Task::get(): empty task"));
  } else {
    try {
      slot->result.emplace(co_await std::move(task));
    } catch (...) {
      slot->error = std::current_exception();
    }
  }
  slot->end();
  --unfinished_;
  if (!ordered_) finished_.push_back(std::move(slot));
}

template <typename In, typename Out>
async::Task<void> AsyncLookupOperator<In, Out>::run_batch_(std::shared_ptr<Slot> slot) {
  async::Task<Batch<Out>> task = std::move(slot->batch);
  try {
    if (!task.valid()) throw std::logic_error("rivul::async::Task::get(): empty task");
    const std::size_t wanted = slot->input.size();
    slot->produced = co_await std::move(task);
    if (slot->produced.size() != wanted) {
      throw std::runtime_error(name_ + ": a call gave " + std::to_string(slot->produced.size()) +
                               " results for a batch of " + std::to_string(wanted));
    }
  } catch (...) {
    slot->error = std::current_exception();
  }
  slot->input = Batch<In>();
  slot->end();
  --unfinished_;
  if (!ordered_) finished_.push_back(std::move(slot));
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::emit_ready_(Output& out) {
  Records<Out> ready;
  std::exception_ptr error;
  const auto send = [&](Batch<Out> batch) {
    const std::size_t n = batch.size();
    out.emit_data(std::move(batch));
    if (hits_ != nullptr) hits_->inc(n);
  };
  // Rows gathered so far leave ahead of a batch that leaves as it is.
  const auto emit = [&](Batch<Out> batch) {
    if (!ready.empty()) send(Batch<Out>(std::exchange(ready, {})));
    send(std::move(batch));
  };
  const auto take = [&](Slot& slot) {
    slot.taken = true;
    if (slot.watermark) {
      // The rows before it leave first.
      if (!ready.empty()) send(Batch<Out>(std::exchange(ready, {})));
      --held_watermarks_;
      this->on_watermark(*slot.watermark, out);
      return true;
    }
    --outstanding_;
    if (slot.error) {
      if (!error) error = slot.error;
      return false;
    }
    if (!batch_function_) {
      ready.push_back(Record<Out>{std::move(*slot.result), slot.event_time, slot.partition});
    } else if (slot.produced.is_columnar()) {
      emit(std::move(slot.produced));
    } else {
      for (Record<Out>& record : slot.produced.rows()) ready.push_back(std::move(record));
    }
    return true;
  };
  if (ordered_) {
    while (!window_.empty() && window_.front()->finished) {
      const std::shared_ptr<Slot> slot = std::move(window_.front());
      window_.pop_front();
      if (!take(*slot)) break;
    }
  } else {
    const auto failed = [this] {
      Slot* first = nullptr;
      for (const auto& slot : finished_) {
        if (slot->error && (first == nullptr || slot->done_at < first->done_at)) first = slot.get();
      }
      return first;
    };
    if (failed() == nullptr) {
      for (const auto& slot : finished_) (void)take(*slot);
    } else {
      // A call that finished within its start, or at a poll, can overtake
      // calls whose completions came in before it ended: those are resumed
      // now, and the results of every call that ended before the failed one
      // leave ahead of the failure. A polled call's work may have ended at
      // any time before its poll.
      const std::size_t known = finished_.size();
      resume_handed_in_();
      Slot* first = failed();
      for (std::size_t i = 0; i < finished_.size(); ++i) {
        Slot& slot = *finished_[i];
        const bool before = slot.done_at < first->done_at || (i >= known && !slot.last_handed_in);
        if (&slot == first || (!slot.error && before)) (void)take(slot);
      }
    }
    finished_.clear();
    compact_();
  }
  if (!ready.empty()) send(Batch<Out>(std::move(ready)));
  if (error) std::rethrow_exception(error);
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::compact_() {
  while (!window_.empty() && window_.front()->taken) window_.pop_front();
  // A call that takes long holds the taken ones behind it.
  if (window_.size() > 2 * max_in_flight_ + 16) {
    std::erase_if(window_, [](const std::shared_ptr<Slot>& slot) { return slot->taken; });
  }
}

template <typename In, typename Out>
bool AsyncLookupOperator<In, Out>::settle_(Output& out) {
  bool settled = false;
  {
    async::ScopedResumer none(nullptr);
    settled = controller_.drain();
  }
  if (!settled) {
    cancelled_ = true;
    return false;
  }
  emit_ready_(out);
  return true;
}

template <typename In, typename Out>
bool AsyncLookupOperator<In, Out>::poll_calls_() {
  if (unfinished_ <= armed_) return false;
  std::this_thread::sleep_for(kPollInterval);
  resume_polled_();
  return true;
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::resume_handed_in_() {
  async::ScopedResumer none(nullptr);
  (void)controller_.poll();
  resume_polled_();
}

template <typename In, typename Out>
void AsyncLookupOperator<In, Out>::resume_polled_() {
  // Indexes: a resumed call may finish and change nothing of the window, but
  // the window must not be walked by an iterator a resumption could move.
  for (std::size_t i = 0; i < window_.size(); ++i) {
    Slot& slot = *window_[i];
    if (slot.finished || slot.waits_on_completion || !slot.top || slot.top.done()) continue;
    async::ScopedResumer current(&slot);
    slot.last_handed_in = false;
    slot.top.resume();
  }
}

}  // namespace rivul
