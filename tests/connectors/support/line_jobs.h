#pragma once

// Jobs of the line connectors built by kind name as a worker builds them,
// run on the local executor: one source subtask (paced, so a test decides
// after which batch a barrier leaves) routed by a key to N sink subtasks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "cluster/operator_registry.h"
#include "operators/map_filter_operators.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
// The parallel builders are instantiated in the library for strings and
// integers only.
#include "runtime/parallel_stage_impl.h"
#include "sql/rows/row.h"

namespace rivul::testing {

using Params = std::map<std::string, std::string>;

// A source built by kind whose produce call k starts only once k calls are
// allowed. A barrier injected while call k waits leaves right after it.
template <typename T>
class PacedSource final : public Source<T> {
 public:
  static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

  explicit PacedSource(std::shared_ptr<Source<T>> inner, std::uint64_t allowed = kUnlimited)
      : inner_(std::move(inner)), allowed_(allowed) {}

  void open() override {
    inner_->set_context(this->context());
    inner_->open();
  }
  void close() override {
    inner_->close();
    inner_->set_context(nullptr);
  }
  bool produce(Emitter<T>& out) override {
    {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return entered_ <= allowed_ || this->cancelled(); });
      if (this->cancelled()) return false;
    }
    return inner_->produce(out);
  }
  void cancel() override {
    {
      std::lock_guard lock(mu_);
      Source<T>::cancel();
      inner_->cancel();
    }
    cv_.notify_all();
  }
  bool exit_cancelled() const override { return inner_->exit_cancelled() || Source<T>::exit_cancelled(); }
  bool is_bounded() const override { return inner_->is_bounded(); }
  std::string name() const override { return inner_->name(); }
  void snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId checkpoint) override {
    inner_->snapshot_offset(backend, op, checkpoint);
  }
  bool restore_offset(StateBackend& backend, OperatorId op) override { return inner_->restore_offset(backend, op); }

  void allow(std::uint64_t calls) {
    {
      std::lock_guard lock(mu_);
      allowed_ = calls;
    }
    cv_.notify_all();
  }
  // True once produce call k has started (and waits, when not allowed).
  bool wait_entered(std::uint64_t k, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_ >= k; });
  }

 private:
  std::shared_ptr<Source<T>> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t entered_ = 0;
  std::uint64_t allowed_;
};

// The channel name a record type is registered under.
template <typename T>
std::string channel_of();
template <>
inline std::string channel_of<std::string>() {
  return "string";
}
template <>
inline std::string channel_of<sql::Row>() {
  return "row";
}
template <>
inline std::string channel_of<std::int64_t>() {
  return "int64";
}

template <typename T>
std::shared_ptr<Source<T>> source_by_kind(const std::string& kind, Params params, std::uint32_t subtask = 0,
                                          std::uint32_t parallelism = 1) {
  auto factory = cluster::OperatorRegistry::default_instance().find_source(kind, channel_of<T>());
  if (!factory) throw std::runtime_error("no source kind " + kind);
  return std::static_pointer_cast<Source<T>>(factory->build({std::move(params), subtask, parallelism}));
}

template <typename T>
std::shared_ptr<Sink<T>> sink_by_kind(const std::string& kind, Params params, std::uint32_t subtask = 0,
                                      std::uint32_t parallelism = 1) {
  auto factory = cluster::OperatorRegistry::default_instance().find_sink(kind, channel_of<T>());
  if (!factory) throw std::runtime_error("no sink kind " + kind);
  return std::static_pointer_cast<Sink<T>>(factory->build({std::move(params), subtask, parallelism}));
}

// One paced source subtask, records routed by `key` to the sink subtasks.
template <typename T>
struct LineJob {
  std::shared_ptr<PacedSource<T>> source;
  std::vector<std::shared_ptr<Sink<T>>> sinks;
  Dag dag{64};

  LineJob(std::shared_ptr<Source<T>> built, std::vector<std::shared_ptr<Sink<T>>> sink_subtasks,
          std::function<std::uint64_t(const T&)> key, std::uint64_t allowed = PacedSource<T>::kUnlimited)
      : source(std::make_shared<PacedSource<T>>(std::move(built), allowed)), sinks(std::move(sink_subtasks)) {
    auto upstream = dag.add_parallel_source<T>([this](std::uint64_t) { return source; }, 1);
    const std::uint64_t n = sinks.size();
    if (n > 1) {
      upstream = dag.add_parallel_operator_shuffled<T, T>(
          std::move(upstream),
          [](std::uint64_t) { return std::make_shared<MapOperator<T, T>>([](const T& v) { return v; }, "route"); },
          n, [key](const T& v) { return static_cast<std::int64_t>(key(v) >> 1); });
    }
    dag.add_parallel_sink<T>(
        std::move(upstream), [this](std::uint64_t i) { return sinks[i]; }, n);
  }

  std::vector<Dag::BarrierInjector> injectors() const { return dag.barrier_injectors(); }
};

// What a sink subtask received, as text: "d:<v>|<v>..." per batch, "wmax"
// for the end-of-input watermark, "w<t>" for others, "b<id>" per barrier.
template <typename T>
class RecordingSink final : public Sink<T> {
 public:
  explicit RecordingSink(std::function<std::string(const T&)> show) : show_(std::move(show)) {}

  void on_data(const Batch<T>& batch) override {
    std::string text = "d:";
    bool first = true;
    for (const auto& record : batch.rows()) {
      if (!first) text += '|';
      first = false;
      text += show_(record.value);
      std::lock_guard lock(mu_);
      values_.push_back(record.value);
    }
    add(std::move(text));
  }
  void on_watermark(Watermark w) override {
    add(w.timestamp == Watermark::kEndOfInput ? "wmax" : "w" + std::to_string(w.timestamp));
  }
  void on_barrier(CheckpointBarrier b) override {
    if (b.checkpoint_id != CheckpointBarrier::kTerminalId) add("b" + std::to_string(b.checkpoint_id));
  }
  std::string name() const override { return "recording"; }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<T> values() const {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  void add(std::string text) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(text));
  }

  std::function<std::string(const T&)> show_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<T> values_;
};

// Acknowledgements of a run, waited on with a bound.
class Acks {
 public:
  CheckpointCallback callback() {
    return [this](CheckpointId id, bool ok, std::string text) {
      {
        std::lock_guard lock(mu_);
        entries_.emplace_back(id.value(), ok, std::move(text));
      }
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entries_.size() >= n; });
  }
  std::vector<std::tuple<std::uint64_t, bool, std::string>> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::tuple<std::uint64_t, bool, std::string>> entries_;
};

// The errors of a finished run, "stage: text" each.
inline std::vector<std::string> errors_of(const LocalExecutor& executor) {
  std::vector<std::string> out;
  for (const auto& [stage, text] : executor.operator_errors()) out.push_back(stage + ": " + text);
  return out;
}

inline std::vector<std::byte> bytes_of(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return std::vector<std::byte>(p, p + text.size());
}

// The names of a directory's entries, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace rivul::testing
