#pragma once

// ml_predict_row: a registered model's outputs appended to every row. The
// provider the model's options name decides the form: batches of its
// preferred size, calls on a pool of threads several rows at a time (an
// asynchronous lookup named "async_ml_predict_row"), or one call per row.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "expr/model_provider_registry.h"
#include "memory/memory_budget.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"

namespace rivul::sql {

// What each form shares: the model, the columns it reads and writes, and
// whether a failed prediction gives nulls instead of failing the operator.
struct ModelCall {
  std::shared_ptr<ModelProvider> provider;
  std::vector<std::string> feature_columns;
  std::vector<config::InternedName> output_columns;
  bool null_on_error = false;

  // The input's cells of the feature columns; a column it lacks is left out.
  Row features_of(const Row& input) const;
  // The input with each output column set from the model's output row, null
  // where that lacks it.
  Row with_outputs(Row input, const Row& output) const;
};

// One prediction per row, on the stage thread.
class MlPredictRowOp final : public Operator<Row, Row> {
 public:
  explicit MlPredictRowOp(ModelCall call) : call_(std::move(call)) {}
  void process(const Input& element, Output& out) override;
  std::string name() const override { return "ml_predict_row"; }

 private:
  ModelCall call_;
};

// Rows buffered until the provider's batch size, then one predict_batch
// call; the rows buffered so far are predicted before every watermark,
// barrier and at end of input. A batch whose prediction fails, or that comes
// back with another number of rows, gets null outputs under on_error 'null'.
// The buffer is charged to the operator's memory budget; a refusal predicts
// early what is buffered.
class MlPredictBatchRowOp final : public Operator<Row, Row> {
 public:
  MlPredictBatchRowOp(ModelCall call, std::size_t batch_size);
  void open() override;
  void process(const Input& element, Output& out) override;
  void flush(Output& out) override;
  std::string name() const override { return "ml_predict_batch_row"; }

 private:
  void buffer_(const Record<Row>& record, Output& out);
  void predict_(Output& out);

  ModelCall call_;
  std::size_t batch_size_;
  Records<Row> buffer_rows_;
  MemoryReservation charged_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_ml_predict_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
