/*
 * Adds a model's predictions to rows as extra columns. The factory gathers the model's options,
 * creates its provider and picks one of three ways to call it: one row at a time on the operator's
 * thread, in buffered batches, or on a thread pool behind the asynchronous lookup operator. All
 * three share ModelCall, which cuts the feature columns out of a row and writes the output columns
 * back. With null_on_error set, a failed prediction gives null outputs; otherwise its exception
 * goes on to the caller.
 */
#include "sql_ops/external/ml_predict_row.h"

#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "async/completion.h"
#include "async/completion_executor.h"
#include "sql_ops/external/async_lookup_row.h"
#include "sql_ops/external/call_params.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

Row ModelCall::features_of(const Row& input) const {
  Row features;
  for (const std::string& column : feature_columns) {
    const auto it = input.find(std::string_view(column));
    // A feature column the row lacks is left out, not passed as null.
    if (it != input.end()) features[it->first] = it->second;
  }
  return features;
}

Row ModelCall::with_outputs(Row input, const Row& output) const {
  for (const config::InternedName& column : output_columns) {
    const auto it = output.find(column);
    // Every output column ends up in the row: null where the model gave none, and in place of an
    // input column of the same name.
    input[column] = it == output.end() ? config::JsonValue() : it->second;
  }
  return input;
}

void MlPredictRowOp::process(const Input& element, Output& out) {
  if (!element.is_data()) {
    sql_ops::forward_control(*this, element, out);
    return;
  }
  const auto& rows = element.batch().rows();
  Batch<Row> predicted;
  predicted.records.reserve(rows.size());
  // Stands for the output of a failed prediction: with no cells in it, with_outputs sets each
  // output column to null.
  static const Row kNoOutput;
  for (const Record<Row>& record : rows) {
    Row output;
    bool failed = false;
    try {
      output = call_.provider->predict(call_.features_of(record.value));
    } catch (const std::exception&) {
      if (!call_.null_on_error) throw;
      failed = true;
    }
    // The row keeps its event time but not its source partition.
    predicted.records.push_back(
        Record<Row>{call_.with_outputs(record.value, failed ? kNoOutput : output), record.event_time, std::nullopt});
  }
  if (!predicted.records.empty()) out.emit_data(std::move(predicted));
}

MlPredictBatchRowOp::MlPredictBatchRowOp(ModelCall call, std::size_t batch_size)
    : call_(std::move(call)), batch_size_(batch_size < 1 ? 1 : batch_size) {
  buffer_rows_.reserve(batch_size_);
}

void MlPredictBatchRowOp::open() {
  // Without a context the budget is null, and buffer_ and predict_ then skip the accounting.
  std::shared_ptr<MemoryBudget> budget = ctx_ == nullptr ? nullptr : ctx_->memory_budget;
  charged_ = MemoryReservation(std::move(budget), MemoryCategory::State, 0);
}

void MlPredictBatchRowOp::process(const Input& element, Output& out) {
  if (element.is_data()) {
    for (const Record<Row>& record : element.batch().rows()) buffer_(record, out);
    return;
  }
  // Nothing buffered crosses a watermark or a barrier.
  predict_(out);
  sql_ops::forward_control(*this, element, out);
}

void MlPredictBatchRowOp::flush(Output& out) { predict_(out); }

void MlPredictBatchRowOp::buffer_(const Record<Row>& record, Output& out) {
  // Charged before the row is stored, so the buffer never holds a row the budget refused.
  const std::uint64_t bytes = ValueRetainedBytes<Row>::of(record.value) + sizeof(Record<Row>);
  if (charged_.budget() != nullptr) {
    try {
      charged_.resize(charged_.bytes() + bytes);
    } catch (const MemoryLimitExceeded&) {
      // With nothing buffered, a prediction would free no memory, so the refusal stands.
      if (buffer_rows_.empty()) throw;
      // Predicting empties the buffer and sets the charge to 0, so the second try asks for this
      // row alone; if that is refused too, the exception leaves the operator.
      predict_(out);
      charged_.resize(charged_.bytes() + bytes);
    }
  }
  buffer_rows_.push_back(Record<Row>{record.value, record.event_time, std::nullopt});
  if (buffer_rows_.size() >= batch_size_) predict_(out);
}

void MlPredictBatchRowOp::predict_(Output& out) {
  if (buffer_rows_.empty()) return;
  std::vector<Row> features;
  features.reserve(buffer_rows_.size());
  for (const Record<Row>& record : buffer_rows_) features.push_back(call_.features_of(record.value));
  std::vector<Row> outputs;
  bool failed = false;
  try {
    outputs = call_.provider->predict_batch(features);
  } catch (const std::exception&) {
    if (!call_.null_on_error) throw;
    failed = true;
  }
  // The rows are matched to outputs by position below, so a differing count spoils the whole
  // batch: 9 outputs for 10 rows make all 10 null, or throw.
  if (!failed && outputs.size() != features.size()) {
    if (!call_.null_on_error) {
      throw std::runtime_error("ml_predict_batch_row: the model gave " + std::to_string(outputs.size()) +
                               " rows for a batch of " + std::to_string(features.size()));
    }
    failed = true;
  }
  static const Row kNoOutput;
  Batch<Row> predicted;
  predicted.records.reserve(buffer_rows_.size());
  for (std::size_t i = 0; i < buffer_rows_.size(); ++i) {
    Record<Row>& record = buffer_rows_[i];
    // After a failure outputs may be empty or short, so it is indexed only when the call
    // succeeded.
    predicted.records.push_back(Record<Row>{call_.with_outputs(std::move(record.value), failed ? kNoOutput : outputs[i]),
                                            record.event_time, std::nullopt});
  }
  // Reached only once the prediction is settled: when the model's exception is let through, rows
  // and charge stay as they were.
  buffer_rows_.clear();
  if (charged_.budget() != nullptr) charged_.resize(0);
  out.emit_data(std::move(predicted));
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

namespace {

using sql::ModelCall;
using sql::Row;

// One prediction on the pool: the task copies its row before anything
// runs, and the job holds what it needs, so either may end first.
async::Task<Row> predict_on_pool(std::shared_ptr<const ModelCall> call,
                                 std::shared_ptr<async::ThreadPoolCompletionExecutor> pool, Row input) {
  struct Outcome {
    Row output;
    std::exception_ptr error;
  };
  // Shared by the job and the coroutine, so it lives until the later of the two lets go.
  auto outcome = std::make_shared<Outcome>();
  async::Completion done;
  pool->submit_blocking([provider = call->provider, features = call->features_of(input), outcome, done] {
    try {
      outcome->output = provider->predict(features);
    } catch (...) {
      // An exception must not escape on the pool's thread; it is kept here and handled by the
      // coroutine after it resumes.
      outcome->error = std::current_exception();
    }
    // Comes last, because the coroutine reads the outcome as soon as it resumes.
    done.complete();
  });
  co_await done;
  if (outcome->error) {
    if (!call->null_on_error) std::rethrow_exception(outcome->error);
    co_return call->with_outputs(std::move(input), Row());
  }
  co_return call->with_outputs(std::move(input), outcome->output);
}

}  // namespace

std::shared_ptr<Operator<sql::Row, sql::Row>> make_ml_predict_row(const plugin::BuildContext& ctx) {
  const std::string kind = kind::ml_predict_row;
  const std::string features = param(ctx, "feature_columns").value_or("");
  const std::string outputs = param(ctx, "output_columns").value_or("");
  // Both counts are read before the way of calling is chosen, so a malformed one fails even for a
  // model that uses neither.
  const std::size_t max_in_flight = max_in_flight_param(ctx, kind);
  const std::size_t threads = count_param(ctx, kind, "async_threads", 16, kAsyncThreadsCap);
  const auto ordered_text = param(ctx, "ordered");
  // Only the exact text "false" turns ordering off here; "0", which ordered_param also takes as
  // off, leaves it on.
  const bool ordered = !(ordered_text && *ordered_text == "false");

  // The model's options reach the provider resolved; messages show what was written.
  sql::ModelProviderRegistry::Options options;
  std::string provider_shown;
  static constexpr std::string_view kModelPrefix = "model.";
  for (const auto& [name, value] : ctx.params) {
    if (!name.starts_with(kModelPrefix)) continue;
    const auto resolved = ctx.resolve_param(kind, name);
    // "model.provider" becomes the option "provider"; parameters without the prefix are not passed
    // on by this loop.
    const std::string key = name.substr(kModelPrefix.size());
    // shown is empty when the text was no reference.
    if (key == "provider") provider_shown = resolved->shown.empty() ? resolved->value : resolved->shown;
    options[key] = resolved->value;
  }
  // Set after the loop, so these three replace model options of the same names.
  options["feature_columns"] = features;
  options["output_columns"] = outputs;
  options["output_schema"] = param(ctx, "output_schema").value_or("");
  const auto provider_name = options.find("provider");
  if (provider_name == options.end() || provider_name->second.empty()) {
    throw std::runtime_error(kind + ": model has no 'provider' (set it in CREATE MODEL WITH)");
  }
  auto& registry = sql::ModelProviderRegistry::global();
  if (!registry.contains(provider_name->second)) {
    throw std::runtime_error("ML_PREDICT: model provider '" + provider_shown +
                             "' is not registered (is its implementation linked / installed?)");
  }
  ModelCall call;
  call.provider = registry.create(provider_name->second, options);
  if (!call.provider) throw std::runtime_error(kind + ": model provider '" + provider_shown + "' made no model");
  call.feature_columns = split_list(features);
  for (const std::string& column : split_list(outputs)) {
    call.output_columns.push_back(config::InternedName::intern(column));
  }
  const auto on_error = options.find("on_error");
  // Only the exact text "null" turns failures into null outputs; when the option is absent or
  // differs, they throw.
  call.null_on_error = on_error != options.end() && on_error->second == "null";

  const std::size_t batch = call.provider->preferred_batch_size();
  // Batching wins over the pool: a preferred size of 32 gives the batch operator even when the
  // provider supports async calls, while 0 or 1 goes on to the next check.
  if (batch >= 2) return std::make_shared<sql::MlPredictBatchRowOp>(std::move(call), batch);
  if (!call.provider->supports_async()) return std::make_shared<sql::MlPredictRowOp>(std::move(call));
  auto shared = std::make_shared<const ModelCall>(std::move(call));
  auto pool = std::make_shared<async::ThreadPoolCompletionExecutor>(threads);
  // The function holds the model and the pool, so both live as long as the operator keeps it; each
  // job also holds the provider itself.
  return std::make_shared<RowLookupOperator>(
      [shared, pool](const Row& input) { return predict_on_pool(shared, pool, input); }, max_in_flight, ordered,
      "async_ml_predict_row");
}

}  // namespace rivul::sql_ops
