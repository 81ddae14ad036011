/*
 * Tests one predicate against row batches, record by record or as a boolean mask over an Arrow
 * batch. For each new schema the columnar path tries a column program, then a call program, and
 * tests row by row over the Arrow cells when neither gives a mask. Dropped rows are counted on
 * both paths, and a batch with no row left emits nothing. A false return from the columnar path
 * comes before any count or emit, so the same batch can still go through the row path without
 * being counted twice.
 */
#include "sql_ops/basic/filter_row_predicate.h"

#include <stdexcept>
#include <utility>

#include "columnar/builder.h"
#include "columnar/compute.h"
#include "expr/column_lookup.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/row_operator_support.h"

namespace rivul {

ColumnarRowFilterOperator::ColumnarRowFilterOperator(const config::JsonValue& predicate, std::string name)
    : predicate_(predicate), row_predicate_(predicate), name_(std::move(name)) {}

void ColumnarRowFilterOperator::process(const Input& element, Output& out) {
  if (element.kind() != Input::kData) {
    sql_ops::forward_control(*this, element, out);
    return;
  }
  const Batch<sql::Row>& batch = element.batch();
  const std::uint64_t rows = batch.size();
  Batch<sql::Row> kept;
  for (const auto& record : batch.rows()) {
    if (row_predicate_.holds(record.value)) kept.records.push_back(record);
  }
  // Counted even when nothing is emitted: 10 rows with 3 kept add 7.
  dropped_.add(ctx_, rows - kept.records.size());
  if (!kept.records.empty()) out.emit_data(std::move(kept));
}

bool ColumnarRowFilterOperator::process_columnar(const Input& element, Output& out) {
  if (element.kind() != Input::kData || !element.batch().arrow) return false;
  const columnar::RecordBatch& rb = *element.batch().arrow;
  // schema_ is stored even when neither program compiles, so a run of batches with such a schema
  // does not compile again each time.
  if (schema_ == nullptr || !rb.schema()->Equals(*schema_)) {
    program_ = operators::ColumnarPredicateProgram::compile(row_predicate_.program(), *rb.schema());
    calls_.reset();
    if (!program_) calls_ = operators::ColumnarCallProgram::compile_predicate(predicate_, *rb.schema());
    schema_ = rb.schema();
    ++compilations_;
  }
  const std::int64_t n = rb.num_rows();
  std::shared_ptr<columnar::Array> mask;
  std::int64_t selected = 0;
  // A stale call program is rebuilt for the unchanged schema; that does not raise compilations_.
  if (calls_ && calls_->stale()) calls_ = operators::ColumnarCallProgram::compile_predicate(predicate_, *rb.schema());
  if (program_) {
    if (auto evaluated = program_->evaluate(rb)) std::tie(mask, selected) = std::move(*evaluated);
  } else if (calls_) {
    // true_count leaves null slots out, so an unknown result counts as dropped.
    if ((mask = calls_->evaluate(rb))) selected = static_cast<const columnar::BooleanArray&>(*mask).true_count();
  }
  if (mask == nullptr) {
    // Row by row over the Arrow cells; the batch stays columnar.
    columnar::BooleanBuilder builder;
    if (!builder.Reserve(n).ok()) return false;
    sql_ops::ArrowRowReader reader(rb);
    for (std::int64_t i = 0; i < n; ++i) {
      reader.set_row(i);
      const bool keep = row_predicate_.holds(reader);
      if (!builder.Append(keep).ok()) return false;
      selected += keep ? 1 : 0;
    }
    auto finished = builder.Finish();
    if (!finished.ok()) return false;
    mask = *finished;
  }
  const std::int64_t dropped = n - selected;
  if (selected == 0) {
    dropped_.add(ctx_, std::uint64_t(dropped));
    return true;
  }
  // Every row kept: the batch goes on as it came, uncopied.
  if (selected == n) {
    out.emit_data(element.batch());
    return true;
  }
  auto filtered = columnar::compute::Filter(rb, *mask);
  if (!filtered.ok() || *filtered == nullptr) return false;
  // Added after Filter has succeeded, since the false return above leaves the batch uncounted.
  dropped_.add(ctx_, std::uint64_t(dropped));
  const auto count = static_cast<std::uint64_t>((*filtered)->num_rows());
  out.emit_data(Batch<sql::Row>(std::move(*filtered), count, sql::row_materialize_fn()));
  return true;
}

namespace sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_filter_row_predicate(const plugin::BuildContext& ctx) {
  auto text = param(ctx, "predicate");
  if (!text || text->empty()) throw std::runtime_error("filter_row_predicate: 'predicate' param is required");
  return std::make_shared<ColumnarRowFilterOperator>(config::parse(*text), "filter_row_predicate");
}

}  // namespace sql_ops

}  // namespace rivul
