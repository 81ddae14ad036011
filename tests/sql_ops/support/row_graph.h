#pragma once

// Graphs of SQL row operators on the local executor: a source of given
// elements, the operators under test and a sink that keeps what it is
// handed. Columnar batches stay columnar in the sink, so a run materializes
// rows only where an operator does.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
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

  std::vector<Record<T>> records() const {
    std::vector<Record<T>> out;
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
