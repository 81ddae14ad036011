/*
 * Reads operator parameters and event times, counts dropped rows, reads cells from Arrow batches,
 * and builds and filters rows. Dropped rows go to a metric named after the operator id; TimeDrops
 * also keeps its own total for one log line. RowCarrier settles output order and which cells may
 * be moved once, in its constructor, and every later build relies on that plan. RowPredicate
 * likewise compiles its predicate once and then evaluates it against the cells of each row.
 */
#include "sql_ops/row_operator_support.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sql/rows/row_kind.h"

#include "core/calendar.h"
#include "expr/columnar_expr_program.h"
#include "logging/logging.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row_columnar_batcher.h"

namespace rivul::sql_ops {

// An absent parameter gives nullopt, while one present but empty gives an empty string, so callers
// can tell the two apart.
std::optional<std::string> param(const plugin::BuildContext& ctx, std::string_view name) {
  auto it = ctx.params.find(std::string(name));
  if (it == ctx.params.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> event_time_of(const config::JsonValue& cell) noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&cell.value)) return *i;
  if (const auto* d = std::get_if<double>(&cell.value)) {
    // NaN passes both range tests below, so it has to be caught before the cast.
    if (std::isnan(*d)) return 0;
    // Casting a double outside the int64 range is undefined, so such values saturate. The bound is
    // 2^63 itself because the int64 maximum has no exact double. Within range the cast truncates
    // toward zero: -1.9 becomes -1.
    if (*d >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (*d < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  // A timestamp as text, as sources that keep it so hand it on.
  if (const auto* s = std::get_if<std::string>(&cell.value)) return calendar::parse_timestamp_literal(*s, true);
  return std::nullopt;
}

void count_dropped(const RuntimeContext* ctx, std::uint64_t n) {
  if (n == 0 || ctx == nullptr || ctx->metrics == nullptr) return;
  ctx->metrics->counter(metrics::op_metric_name(metrics::op_measure::records_dropped_total, ctx->operator_id.value()))
      .inc(n);
}

void TimeDrops::add(const RuntimeContext* ctx, std::uint64_t n) {
  // The total grows even without a context or metrics, so the report still counts these rows.
  dropped_ += n;
  count_dropped(ctx, n);
}

void TimeDrops::report(const RuntimeContext* ctx, const std::string& op) {
  if (reported_) return;
  // Set before logging, so only the first call writes a line; rows added afterwards are not
  // reported.
  reported_ = true;
  const std::string id = ctx != nullptr ? std::to_string(ctx->operator_id.value()) : std::string("?");
  logging::op_log(ctx != nullptr ? ctx->logger : nullptr, dropped_ == 0 ? LogSeverity::info : LogSeverity::warn, op,
                  op + " " + id + ": " + std::to_string(dropped_) + (dropped_ == 1 ? " row" : " rows") +
                      " dropped as late or without an event time");
}

void DroppedCount::add(const RuntimeContext* ctx, std::uint64_t n) {
  if (n == 0 || ctx == nullptr || ctx->metrics == nullptr) return;
  const std::uint64_t id = ctx->operator_id.value();
  // The counter is looked up by name only when the context, registry or operator id changes. The
  // kept pointer relies on the registry leaving the counter at its address.
  if (counter_ == nullptr || ctx != ctx_ || ctx->metrics != registry_ || id != operator_id_) {
    counter_ = &ctx->metrics->counter(metrics::op_metric_name(metrics::op_measure::records_dropped_total, id));
    ctx_ = ctx;
    registry_ = ctx->metrics;
    operator_id_ = id;
  }
  counter_->inc(n);
}

config::JsonValue ArrowRowReader::operator()(const std::string& name) const {
  // -2 means the name has not been looked up yet. Any other negative index is a column the schema
  // lacks; it is cached too, so a missing name is searched for only once.
  int index = -2;
  for (const auto& [known, field] : fields_) {
    if (known == name) {
      index = field;
      break;
    }
  }
  if (index == -2) {
    index = operators::row_field_index(*rb_.schema(), name);
    fields_.emplace_back(name, index);
  }
  if (index < 0) return config::JsonValue();
  return sql::row_columnar_detail::read_cell(*rb_.schema()->field(index)->type(), *rb_.column(index), row_);
}

RowCarrier::RowCarrier(std::vector<Column> columns, Absent absent)
    : columns_(std::move(columns)), absent_(absent), movable_(columns_.size(), false) {
  // inputs_ runs parallel to columns_: a column without an input gets an empty handle, so the
  // positions stay aligned.
  for (const Column& c : columns_) {
    auto& handle = inputs_.emplace_back();
    if (c.input) handle.emplace(std::string(c.input->view()));
  }
  // order_ lists column positions by output name: outputs c, a, b give 1, 2, 0.
  order_.resize(columns_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
    return columns_[a].output.view() < columns_[b].output.view();
  });
  // Sorting has put equal names side by side, so comparing neighbours finds any duplicate.
  for (std::size_t i = 1; i < order_.size(); ++i) {
    if (columns_[order_[i - 1]].output == columns_[order_[i]].output) usable_ = false;
  }
  // Columns are filled in output order: the last of them to read an input
  // column may take its cell.
  const config::InternedName kind = sql::row_kind_name();
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const Column& c = columns_[order_[i]];
    // The row kind is never movable, so building an output by taking cells leaves the source row's
    // kind in place.
    if (!c.input || *c.input == kind) continue;
    bool read_later = false;
    for (std::size_t j = i + 1; j < order_.size() && !read_later; ++j) {
      // With outputs a and b both reading x, a copies the cell and b, filled last, may move it.
      read_later = columns_[order_[j]].input == c.input;
    }
    movable_[order_[i]] = !read_later;
  }
  // Holds when every carried column keeps its name and no output is the row kind; only then can an
  // input row be reused as the output.
  keeps_names_ = usable_ && std::all_of(columns_.begin(), columns_.end(), [&](const Column& c) {
    return c.output != kind && (!c.input || *c.input == c.output);
  });
}

// Gives the slot of the column's cell in this row, or kNone when absent. The column must have an
// input, since its handle is dereferenced unchecked.
std::size_t RowCarrier::locate_(const sql::Row& row, std::size_t column) {
  const operators::ColumnHandle& handle = *inputs_[column];
  const config::JsonValue* cell = operators::row_cell(row, handle);
  // A cell of the row is where the handle's slot points; any other is the
  // shared null of an absent column.
  const std::size_t slot = handle.slot.load(std::memory_order_relaxed);
  // The size test comes first, so a slot beyond this row's end is never indexed.
  if (slot < row.size() && &row.entries()[slot].second == cell) return slot;
  return kNone;
}

template <bool Take, typename R>
sql::Row RowCarrier::build_(R& row, std::span<config::JsonValue> supplied) {
  if constexpr (Take) {
    // A row that holds just the output names, the i-th of them in the i-th
    // slot, becomes its own output, with no new entry vector: carried cells
    // stay, supplied ones replace the cells of their names.
    if (keeps_names_ && row.size() == order_.size()) {
      bool same = true;
      for (std::size_t i = 0; i < order_.size() && same; ++i) {
        same = row.entries()[i].first == columns_[order_[i]].output;
      }
      if (same) {
        for (std::size_t i = 0; i < order_.size(); ++i) {
          const std::size_t c = order_[i];
          // supplied is indexed by the column's original position, not its output slot, so the
          // span must reach the highest position without an input.
          if (!columns_[c].input) row.begin()[static_cast<std::ptrdiff_t>(i)].second = std::move(supplied[c]);
        }
        // row is a reference here, so without the move the whole row would be copied.
        return std::move(row);
      }
    }
  }
  sql::Row::container_type entries;
  // One spare entry, for the row kind callers may add.
  entries.reserve(order_.size() + 1);
  for (const std::size_t c : order_) {
    const Column& column = columns_[c];
    if (!column.input) {
      entries.emplace_back(column.output, std::move(supplied[c]));
      continue;
    }
    const std::size_t at = locate_(row, c);
    if (at == kNone) {
      // Under the other policy the column is left out, and the output has fewer entries than there
      // are columns.
      if (absent_ == Absent::null) entries.emplace_back(column.output, config::JsonValue());
      continue;
    }
    if constexpr (Take) {
      if (movable_[c]) {
        // Only the cell's value is moved out; the entry and its name stay, so later columns can
        // still be located in the row.
        entries.emplace_back(column.output, std::move(row.begin()[static_cast<std::ptrdiff_t>(at)].second));
        continue;
      }
    }
    entries.emplace_back(column.output, row.entries()[at].second);
  }
  return sql::Row::from_entries(std::move(entries));
}

// The input row is left untouched, but supplied cells are moved from in this variant too.
sql::Row RowCarrier::build(const sql::Row& row, std::span<config::JsonValue> supplied) {
  return build_<false>(row, supplied);
}

// Afterwards the row may be moved from, wholly or cell by cell, so the caller must not rely on its
// values.
sql::Row RowCarrier::build_taking(sql::Row& row, std::span<config::JsonValue> supplied) {
  return build_<true>(row, supplied);
}

RowPredicate::RowPredicate(const config::JsonValue& predicate)
    : operands_(operators::PredicateOperandExprs::build(predicate)),
      rewritten_(std::make_shared<const config::JsonValue>(operands_.predicate)),
      compiled_(operators::pred_detail::compile_pred(*rewritten_)) {}

bool RowPredicate::holds(const operators::ColumnLookup& cells) const {
  const operators::SynthOperandResolver resolver(operands_.exprs, cells);
  // Only True accepts the row; any other result of the evaluation rejects it.
  return compiled_->eval(resolver) == operators::pred_detail::PredResult::True;
}

}  // namespace rivul::sql_ops
