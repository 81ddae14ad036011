#pragma once

// Stages for tests of graph wiring: a source that emits a script of
// elements, a sink and plain readers that write down what reaches them, and a
// scripted parallel upstream for the parallel builders. What sinks and readers
// write down is read after the executor has finished.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "runtime/dag.h"
#include "runtime/base/emitter.h"
#include "runtime/local_executor.h"
#include "support/elements.h"

namespace rivul::testing {

// Runs a graph to its end on the executor; the errors of its stages.
inline std::vector<LocalExecutor::StageError> run_graph(Dag dag) {
  LocalExecutor executor(std::move(dag), JobConfig{});
  executor.run();
  return executor.operator_errors();
}

// Emits its script one element per produce call, then ends (or, with
// `hold_open`, waits until it is cancelled). With `end_cancelled` its end
// counts as cancelled, and its output is closed so.
template <typename T>
class ScriptSource final : public Source<T> {
 public:
  explicit ScriptSource(std::vector<StreamElement<T>> script) : script_(std::move(script)) {}

  bool hold_open = false;
  bool end_cancelled = false;
  // Called before element i leaves.
  std::function<void(std::size_t)> before;

  bool produce(Emitter<T>& out) override {
    if (next_ < script_.size()) {
      if (before) before(next_);
      (void)out.emit(script_[next_++]);
      return next_ < script_.size() || hold_open;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return this->cancelled(); });
    return false;
  }
  void cancel() override {
    {
      std::lock_guard lock(mu_);
      Source<T>::cancel();
    }
    cv_.notify_all();
  }
  bool exit_cancelled() const override { return end_cancelled || Source<T>::exit_cancelled(); }
  std::string name() const override { return "script"; }

 private:
  std::vector<StreamElement<T>> script_;
  std::size_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Writes down every element it is handed and how it was closed ("close" or
// "close_cancelled"). With `columnar_text`, Arrow-backed batches are taken
// whole and written down by it instead, without their rows.
template <typename T>
class RecordingSink final : public Sink<T> {
 public:
  std::vector<std::string> seen;
  std::vector<const void*> record_batches;  // of the Arrow-backed batches, in order
  std::function<std::string(const Batch<T>&)> columnar_text;
  std::function<void(const CheckpointBarrier&)> on_barrier_hook;
  std::function<void()> on_data_hook;

  void on_data(const Batch<T>& batch) override {
    if (batch.arrow) record_batches.push_back(batch.arrow.get());
    seen.push_back(describe(batch));
    if (on_data_hook) on_data_hook();
  }
  bool supports_columnar() const override { return static_cast<bool>(columnar_text); }
  bool on_data_columnar(const Batch<T>& batch) override {
    record_batches.push_back(batch.arrow.get());
    seen.push_back(columnar_text(batch));
    return true;
  }
  void on_watermark(Watermark w) override { seen.push_back(describe(StreamElement<T>(w))); }
  void on_barrier(CheckpointBarrier b) override {
    seen.push_back(describe(StreamElement<T>(b)));
    if (on_barrier_hook) on_barrier_hook(b);
  }
  void close() override { seen.push_back("close"); }
  void close_cancelled() override { seen.push_back("close_cancelled"); }
};

// A recording sink on each handle, in order.
template <typename T>
std::vector<std::shared_ptr<RecordingSink<T>>> record_each(Dag& dag, const std::vector<StageHandle<T>>& handles) {
  std::vector<std::shared_ptr<RecordingSink<T>>> sinks;
  for (const auto& h : handles) {
    sinks.push_back(std::make_shared<RecordingSink<T>>());
    dag.add_sink<T>(h, sinks.back());
  }
  return sinks;
}

// A parallel upstream of one stage per script: subtask i emits script i
// through its emitter, then closes it (as cancelled with `end_cancelled`).
template <typename T>
Dag::ParallelStageHandle<T> add_parallel_feed(Dag& dag, std::vector<std::vector<StreamElement<T>>> scripts,
                                              bool end_cancelled = false) {
  Dag::ParallelStageHandle<T> handle;
  handle.parallelism = scripts.size();
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    auto emitter = std::make_shared<SubtaskEmitter<T>>();
    handle.emitters.push_back(emitter);
    const std::string name = "feed/sub" + std::to_string(i);
    handle.op_ids.push_back(dag.derive_id(name));
    detail::OperatorRunner runner;
    runner.name = name;
    runner.id = handle.op_ids.back();
    runner.run = [emitter, script = std::move(scripts[i]), end_cancelled](RuntimeContext&,
                                                                          const detail::StopPredicate& stop) {
      Emitter<T> out(emitter.get());
      for (const auto& e : script) (void)out.emit(e);
      emitter->close(end_cancelled || stop());
    };
    runner.cancel = [emitter] { emitter->close(true); };
    (void)dag.append_runner_(std::move(runner));
  }
  return handle;
}

// What a set of readers read: per channel the elements in order, then "end"
// or "end_cancelled" (closed as cancelled).
struct Recorded {
  std::vector<std::vector<std::string>> seen;
};

template <typename T>
using DescribeFn = std::function<std::string(const StreamElement<T>&)>;

// One reader stage per channel, each writing down what it pops (drain
// markers included, which sinks never see).
template <typename T>
std::shared_ptr<Recorded> record_channels(Dag& dag,
                                          std::vector<std::shared_ptr<BoundedChannel<StreamElement<T>>>> channels,
                                          std::type_identity_t<DescribeFn<T>> text = nullptr) {
  if (!text) text = [](const StreamElement<T>& e) { return describe(e); };
  auto record = std::make_shared<Recorded>();
  record->seen.resize(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto channel = channels[i];
    detail::OperatorRunner runner;
    runner.name = "record/" + std::to_string(i);
    runner.id = dag.derive_id(runner.name);
    runner.run = [channel, record, i, text](RuntimeContext&, const detail::StopPredicate&) {
      while (auto e = channel->pop()) record->seen[i].push_back(text(*e));
      record->seen[i].push_back(channel->closed_aborted() ? "end_cancelled" : "end");
    };
    runner.cancel = [channel] { channel->close(true); };
    (void)dag.append_runner_(std::move(runner));
  }
  return record;
}

template <typename T>
std::shared_ptr<Recorded> record_stages(Dag& dag, const std::vector<StageHandle<T>>& handles,
                                        std::type_identity_t<DescribeFn<T>> text = nullptr) {
  std::vector<std::shared_ptr<BoundedChannel<StreamElement<T>>>> channels;
  for (const auto& h : handles) channels.push_back(h.channel);
  return record_channels<T>(dag, std::move(channels), std::move(text));
}

// Reads every subtask of `handle` through a channel of its own.
template <typename T>
std::shared_ptr<Recorded> record_parallel(Dag& dag, const Dag::ParallelStageHandle<T>& handle) {
  std::vector<std::shared_ptr<BoundedChannel<StreamElement<T>>>> channels;
  for (const auto& emitter : handle.emitters) {
    channels.push_back(std::make_shared<BoundedChannel<StreamElement<T>>>(dag.channel_capacity()));
    emitter->attach({channels.back()}, {});
  }
  return record_channels<T>(dag, std::move(channels));
}

}  // namespace rivul::testing
