#pragma once

// Graphs of SQL row operators on the local executor: a source of given
// elements, the operators under test and a sink that keeps what it is
// handed. Columnar batches stay columnar in the sink, so a run materializes
// rows only where an operator does.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "network/support/stages.h"
#include "operators/build_context.h"
#include "runtime/columnar_delivery.h"
#include "runtime/local_executor.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql/support/rows.h"
#include "sql_ops/basic/row_stages.h"

namespace rivul::sql_ops::testing {

using namespace rivul::sql::testing;  // NOLINT(google-build-using-namespace)

template <typename T>
class KeepingSink final : public Sink<T> {
 public:
  std::vector<Batch<T>> batches;
  // "data", "watermark:<time>[:idle]" and "barrier:<id>", in arrival order.
  std::vector<std::string> log;

  bool supports_columnar() const override { return true; }
  bool on_data_columnar(const Batch<T>& batch) override {
    keep(batch);
    return true;
  }
  void on_data(const Batch<T>& batch) override { keep(batch); }
  void on_watermark(Watermark w) override {
    log.push_back("watermark:" + std::to_string(w.timestamp) + (w.idle ? ":idle" : ""));
  }
  void on_barrier(CheckpointBarrier b) override { log.push_back("barrier:" + std::to_string(b.checkpoint_id)); }
  std::string name() const override { return "keep"; }

  Records<T> records() const {
    Records<T> out;
    for (const auto& b : batches) {
      for (const auto& r : b.rows()) out.push_back(r);
    }
    return out;
  }

 private:
  void keep(const Batch<T>& batch) {
    batches.push_back(batch);
    log.push_back("data");
  }
};

template <typename Out>
struct GraphRun {
  std::shared_ptr<KeepingSink<Out>> sink;
  std::vector<LocalExecutor::StageError> errors;
  // rivul_op_records_dropped_total of each operator stage, in order.
  std::vector<std::uint64_t> dropped;
  // Columnar batches whose rows were built while the graph ran.
  std::uint64_t materialized = 0;
};

// Settings of a run beyond the metrics, given the ids of the operator stages.
using ConfigureRun = std::function<void(JobConfig&, const std::vector<OperatorId>&)>;

// Runs source -> stages -> sink to completion. `wire` adds the operator
// stages and returns the handle the sink reads, recording each operator
// stage's runner index.
template <typename In, typename Out>
GraphRun<Out> run_graph(std::vector<StreamElement<In>> input,
                        const std::function<StageHandle<Out>(Dag&, StageHandle<In>, std::vector<std::uint64_t>&)>& wire,
                        const ConfigureRun& configure = {}) {
  MetricsRegistry metrics;
  Dag dag(64);
  auto source = dag.add_source<In>(std::make_shared<network::testing::ScriptSource<In>>(std::move(input)));
  std::vector<std::uint64_t> stages;
  auto last = wire(dag, source, stages);
  GraphRun<Out> run;
  run.sink = std::make_shared<KeepingSink<Out>>();
  dag.add_sink<Out>(last, run.sink);
  std::vector<std::string> dropped_names;
  std::vector<OperatorId> ids;
  for (std::uint64_t index : stages) {
    ids.push_back(dag.runners()[index].id);
    dropped_names.push_back(metrics::op_metric_name(metrics::op_measure::records_dropped_total, ids.back().value()));
  }
  JobConfig config;
  config.metrics = &metrics;
  if (configure) configure(config, ids);
  const std::uint64_t before = detail::batch_materialize_counter().load();
  {
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.run_to_completion();
    run.errors = executor.operator_errors();
  }
  run.materialized = detail::batch_materialize_counter().load() - before;
  for (const auto& name : dropped_names) run.dropped.push_back(metrics.counter(name).value());
  return run;
}

// One element for one input: 0 the only or the left one, 1 the right one.
struct Step {
  std::size_t side = 0;
  StreamElement<sql::Row> element;
};

// The order in which the steps of a case of two inputs reach the operator:
// a step is given once the operator took the one before it from its
// channel, and the operator's stage takes its inputs' elements one at a time
// on one thread, so it handles them in that order.
class Sequence {
 public:
  explicit Sequence(std::vector<std::size_t> sides) : sides_(std::move(sides)) {}

  void watch(const BoundedChannel<StreamElement<sql::Row>>* left, const BoundedChannel<StreamElement<sql::Row>>* right) {
    channels_ = {left, right};
  }
  bool ready(std::size_t step) const {
    return next_.load() == step && (step == 0 || channels_[sides_[step - 1]]->size() == 0);
  }
  void taken() { next_.fetch_add(1); }
  // Whether an input may end: every step was taken, and the right input
  // waits for the end of the left one.
  bool may_end(std::size_t side) const {
    if (next_.load() < sides_.size() || channels_[0]->size() > 0 || channels_[1]->size() > 0) return false;
    return side == 0 || channels_[0]->is_closed();
  }

 private:
  std::vector<std::size_t> sides_;
  std::array<const BoundedChannel<StreamElement<sql::Row>>*, 2> channels_{};
  std::atomic<std::size_t> next_{0};
};

// One input of a case of two: its steps, each given in its turn; it ends as
// a table's file does.
class SequencedSource final : public Source<sql::Row> {
 public:
  SequencedSource(std::shared_ptr<Sequence> sequence, std::size_t side,
                  std::vector<std::pair<std::size_t, StreamElement<sql::Row>>> steps)
      : sequence_(std::move(sequence)), side_(side), steps_(std::move(steps)) {}

  bool produce(Emitter<sql::Row>& out) override {
    // Long enough for any case; an operator that failed cancels the sources.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!this->cancelled() && std::chrono::steady_clock::now() < give_up) {
      if (next_ < steps_.size()) {
        auto& [step, element] = steps_[next_];
        if (sequence_->ready(step)) {
          switch (element.kind()) {
            case StreamElement<sql::Row>::kData:
              out.emit_data(std::move(element.batch()));
              break;
            case StreamElement<sql::Row>::kWatermark:
              out.emit_watermark(element.watermark());
              break;
            default:
              out.emit_barrier(element.barrier());
              break;
          }
          ++next_;
          sequence_->taken();
          return true;
        }
      } else if (sequence_->may_end(side_)) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
  }
  bool is_bounded() const override { return true; }
  std::string name() const override { return side_ == 0 ? "left" : "right"; }

 private:
  std::shared_ptr<Sequence> sequence_;
  std::size_t side_;
  std::vector<std::pair<std::size_t, StreamElement<sql::Row>>> steps_;
  std::size_t next_ = 0;
};

// The two sources of a graph of two inputs, giving the steps in their order.
inline std::pair<StageHandle<sql::Row>, StageHandle<sql::Row>> add_sequenced_sources(Dag& dag, std::vector<Step> steps) {
  std::vector<std::size_t> sides;
  std::array<std::vector<std::pair<std::size_t, StreamElement<sql::Row>>>, 2> by_side;
  for (Step& step : steps) {
    by_side[step.side].emplace_back(sides.size(), std::move(step.element));
    sides.push_back(step.side);
  }
  auto sequence = std::make_shared<Sequence>(std::move(sides));
  auto left = dag.add_source<sql::Row>(std::make_shared<SequencedSource>(sequence, 0, std::move(by_side[0])));
  auto right = dag.add_source<sql::Row>(std::make_shared<SequencedSource>(sequence, 1, std::move(by_side[1])));
  sequence->watch(left.channel.get(), right.channel.get());
  return {left, right};
}

using RowOp = std::shared_ptr<Operator<sql::Row, sql::Row>>;

// A chain of row operators.
inline GraphRun<sql::Row> run_rows(std::vector<StreamElement<sql::Row>> input, std::vector<RowOp> ops,
                                   const ConfigureRun& configure = {}) {
  return run_graph<sql::Row, sql::Row>(
      std::move(input),
      [&](Dag& dag, StageHandle<sql::Row> h, std::vector<std::uint64_t>& stages) {
        for (auto& op : ops) {
          h = dag.add_operator<sql::Row, sql::Row>(h, op);
          stages.push_back(h.index);
        }
        return h;
      },
      configure);
}

using CoRowOp = std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>>;

// Two sequenced inputs -> an operator of two inputs -> sink, to completion.
inline GraphRun<sql::Row> run_co(std::vector<Step> steps, CoRowOp op, const ConfigureRun& configure = {}) {
  MetricsRegistry metrics;
  Dag dag(64);
  const auto [left, right] = add_sequenced_sources(dag, std::move(steps));
  const auto out = dag.add_co_operator<sql::Row, sql::Row, sql::Row>(left, right, std::move(op), std::nullopt,
                                                                     std::nullopt);
  GraphRun<sql::Row> run;
  run.sink = std::make_shared<KeepingSink<sql::Row>>();
  dag.add_sink<sql::Row>(out, run.sink);
  JobConfig config;
  config.metrics = &metrics;
  if (configure) configure(config, {dag.runners()[out.index].id});
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run_to_completion();
  run.errors = executor.operator_errors();
  return run;
}

inline plugin::BuildContext params(std::map<std::string, std::string> values) {
  plugin::BuildContext ctx;
  ctx.params = std::move(values);
  return ctx;
}

inline StreamElement<sql::Row> columnar(const std::shared_ptr<columnar::RecordBatch>& rb) {
  return StreamElement<sql::Row>::data(
      Batch<sql::Row>(rb, static_cast<std::uint64_t>(rb->num_rows()), sql::row_materialize_fn()));
}

// The same rows in row form.
inline StreamElement<sql::Row> row_form(const std::shared_ptr<columnar::RecordBatch>& rb) {
  return StreamElement<sql::Row>::data(Batch<sql::Row>(*sql::rows_from_record_batch(*rb)));
}

inline std::vector<StreamElement<sql::Row>> all_columnar(const std::vector<std::shared_ptr<columnar::RecordBatch>>& rbs) {
  std::vector<StreamElement<sql::Row>> out;
  for (const auto& rb : rbs) out.push_back(columnar(rb));
  return out;
}

inline std::vector<StreamElement<sql::Row>> all_rows(const std::vector<std::shared_ptr<columnar::RecordBatch>>& rbs) {
  std::vector<StreamElement<sql::Row>> out;
  for (const auto& rb : rbs) out.push_back(row_form(rb));
  return out;
}

inline bool all_batches_columnar(const GraphRun<sql::Row>& run) {
  for (const auto& b : run.sink->batches) {
    if (!b.is_columnar()) return false;
  }
  return true;
}

}  // namespace rivul::sql_ops::testing
