#pragma once

// Process functions: user code that receives the records of a stream one at
// a time, with timers and the runtime context, and emits any number of
// records. A keyed one sees the key of each record and timer; its keyed
// state (RuntimeContext::keyed_state) and timers belong to that key. The
// adapters below run a function as an operator on the stage thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record.h"
#include "operators/operator_base.h"
#include "runtime/base/runtime_context.h"
#include "runtime/base/timer_service.h"

namespace rivul {

// What a function emits. The records leave as one batch once the function
// returns from the call it was given the collector in.
template <typename Out>
class Collector {
 public:
  explicit Collector(std::optional<EventTime> time = std::nullopt) : time_(time) {}

  // With the event time of the record or timer being handled (none in flush).
  void collect(Out value) { records_.push_back(Record<Out>{std::move(value), time_, std::nullopt}); }
  void collect(Record<Out> record) { records_.push_back(std::move(record)); }

  // The adapter's: sends what was collected, when anything was.
  void emit_to(Emitter<Out>& out) {
    if (!records_.empty()) out.emit_data(Batch<Out>(std::move(records_)));
    records_.clear();
  }

 private:
  std::optional<EventTime> time_;
  Records<Out> records_;
};

template <typename In, typename Out>
class ProcessFunction {
 public:
  // The record being handled: its event time, the timers and the runtime
  // context (null when the operator runs without one).
  struct Context {
    std::int64_t timestamp = 0;
    bool has_timestamp = false;
    TimerService* timers = nullptr;
    RuntimeContext* runtime = nullptr;
    // The text the current key's timers are registered under ("" unkeyed).
    const std::string* timer_key = nullptr;

    // A timer of the current key; registering one twice keeps one.
    void register_event_time_timer(std::int64_t time) const { timer_service_().register_event_time_timer(time, key_()); }
    void register_processing_time_timer(std::int64_t time) const {
      timer_service_().register_processing_time_timer(time, key_());
    }
    // The watermark event-time timers last fired at; none before the first.
    std::optional<std::int64_t> current_watermark() const {
      return timers == nullptr ? std::nullopt : timers->current_watermark();
    }
    std::int64_t current_processing_time() const { return timer_service_().current_processing_time(); }

   private:
    TimerService& timer_service_() const {
      if (timers == nullptr) throw std::logic_error("process function: no timer service (no runtime context bound)");
      return *timers;
    }
    std::string key_() const { return timer_key == nullptr ? std::string() : *timer_key; }
  };

  // A timer being handled: its time is the timestamp.
  struct OnTimerContext : Context {
    static constexpr std::uint8_t kProcessingTime = 0;
    static constexpr std::uint8_t kEventTime = 1;
    std::uint8_t domain = kProcessingTime;
  };

  virtual ~ProcessFunction() = default;

  // When the operator opens with a runtime context.
  virtual void open(RuntimeContext&) {}
  virtual void close() {}
  virtual void process_element(const Record<In>& record, Context& ctx, Collector<Out>& out) = 0;
  virtual void on_timer(std::int64_t, OnTimerContext&, Collector<Out>&) {}
  // At end of input, after the last record and timer; not after a drain.
  virtual void flush(Collector<Out>&) {}
};

// A process function over records keyed by Key: the adapter sets the key of
// each record, and of each timer, before it calls the function.
template <typename Key, typename In, typename Out>
class KeyedProcessFunction : public ProcessFunction<In, Out> {
 public:
  const Key& current_key() const noexcept { return current_key_; }
  void set_current_key(Key key) { current_key_ = std::move(key); }

 private:
  Key current_key_{};
};

namespace detail {

// Runs a process function as an operator. Its timers are state-touching:
// the stage fires them under the gate of other state work.
template <typename In, typename Out>
class ProcessFunctionAdapter : public Operator<In, Out> {
 public:
  using typename Operator<In, Out>::Input;
  using typename Operator<In, Out>::Output;

  ProcessFunctionAdapter(std::shared_ptr<ProcessFunction<In, Out>> function, std::string name)
      : function_(std::move(function)), name_(std::move(name)) {
    if (!function_) throw std::invalid_argument(name_ + ": no process function");
  }

  void open() override {
    if (this->ctx_ != nullptr) function_->open(*this->ctx_);
  }
  void close() override { function_->close(); }

  void process(const Input& element, Output& out) override {
    if (!element.is_data()) {
      // The stage keeps drain markers to itself.
      if (element.kind() == Input::kBarrier) {
        this->on_barrier(element.barrier(), out);
      } else {
        this->on_watermark(element.watermark(), out);
      }
      return;
    }
    for (const Record<In>& record : element.batch().rows()) {
      typename ProcessFunction<In, Out>::Context ctx;
      ctx.has_timestamp = record.event_time.has_value();
      ctx.timestamp = record.event_time.value_or(0);
      bind_(ctx);
      pre_dispatch_(record);
      Collector<Out> collector(record.event_time);
      function_->process_element(record, ctx, collector);
      collector.emit_to(out);
    }
  }

  void on_processing_time_timer(std::int64_t time, const std::string& key, Output& out) override {
    fire_(time, key, ProcessFunction<In, Out>::OnTimerContext::kProcessingTime, out);
  }
  void on_event_time_timer(std::int64_t time, const std::string& key, Output& out) override {
    fire_(time, key, ProcessFunction<In, Out>::OnTimerContext::kEventTime, out);
  }

  void flush(Output& out) override {
    Collector<Out> collector;
    function_->flush(collector);
    collector.emit_to(out);
  }

  std::string name() const override { return name_; }
  bool fires_state_touching_timers() const override { return true; }

 protected:
  virtual void pre_dispatch_(const Record<In>&) {}
  virtual void pre_dispatch_timer_(const std::string&) {}
  // The text the current key's timers go under.
  virtual const std::string& timer_key_() const { return no_key_; }

 private:
  void bind_(typename ProcessFunction<In, Out>::Context& ctx) {
    if (this->ctx_ != nullptr) {
      ctx.timers = &this->ctx_->timers;
      ctx.runtime = this->ctx_;
    }
    ctx.timer_key = &timer_key_();
  }

  void fire_(std::int64_t time, const std::string& key, std::uint8_t domain, Output& out) {
    typename ProcessFunction<In, Out>::OnTimerContext ctx;
    ctx.timestamp = time;
    ctx.has_timestamp = true;
    ctx.domain = domain;
    pre_dispatch_timer_(key);
    bind_(ctx);
    Collector<Out> collector(time);
    function_->on_timer(time, ctx, collector);
    collector.emit_to(out);
  }

  std::shared_ptr<ProcessFunction<In, Out>> function_;
  std::string name_;
  const std::string no_key_;
};

// The keyed form: each record's key comes from the key selector; a timer's
// key from its stored key text through the decoder (without one, the key of
// the last record stays). Timers are stored under the key's text, so the key
// is text.
template <typename Key, typename In, typename Out>
class KeyedProcessFunctionAdapter : public ProcessFunctionAdapter<In, Out> {
  static_assert(std::is_same_v<Key, std::string>, "timers are stored under text keys");

 public:
  using KeySelector = std::function<Key(const In&)>;
  using TimerKeyDecoder = std::function<Key(const std::string&)>;

  KeyedProcessFunctionAdapter(std::shared_ptr<KeyedProcessFunction<Key, In, Out>> function, KeySelector key_selector,
                              TimerKeyDecoder timer_key_decoder, std::string name)
      : ProcessFunctionAdapter<In, Out>(function, std::move(name)),
        function_(std::move(function)),
        key_selector_(std::move(key_selector)),
        timer_key_decoder_(std::move(timer_key_decoder)) {
    if (!key_selector_) throw std::invalid_argument(this->name() + ": no key selector");
  }

 protected:
  void pre_dispatch_(const Record<In>& record) override { set_key_(key_selector_(record.value)); }
  void pre_dispatch_timer_(const std::string& key) override {
    if (timer_key_decoder_) set_key_(timer_key_decoder_(key));
  }
  const std::string& timer_key_() const override { return function_->current_key(); }

 private:
  void set_key_(Key key) { function_->set_current_key(std::move(key)); }

  std::shared_ptr<KeyedProcessFunction<Key, In, Out>> function_;
  KeySelector key_selector_;
  TimerKeyDecoder timer_key_decoder_;
};

}  // namespace detail

}  // namespace rivul
